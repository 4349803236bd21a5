#!/usr/bin/env bash
# Builds both Debian packages with CPack from a built tree, checks their
# contents and metadata with dpkg-deb and lintian (no errors allowed) and the
# unit with its cluster drop-in with systemd-analyze, then
# runs the packaged vemlo-relayd from an extracted tree: a key issued with
# its keys command lets the quic-go peer register over loopback, and SIGTERM
# stops it with status 0.
#
#   package_test.sh BUILD_DIR QUICGO_PEER VERSION
set -euo pipefail
build=$1
peer=$2
version=$3

work=$(mktemp -d)
relay_pid=
cleanup() {
  if [[ -n "$relay_pid" ]]; then kill -KILL "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package_test: $*" >&2
  exit 1
}

# cpack installs and strips into its own staging directory under $work.
(cd "$build" && cpack --config CPackConfig.cmake -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
relayd_deb=$work/packages/vemlo-relayd_${version}_${arch}.deb
gui_deb=$work/packages/vemlo-relay-gui_${version}_${arch}.deb
[[ -f "$relayd_deb" && -f "$gui_deb" ]] || { ls -l "$work/packages" >&2; fail "a package is missing"; }

# Every listed path must be in the package.
expect_files() {
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in "$@"; do
    grep -qxF "./$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}
expect_files "$relayd_deb" usr/bin/vemlo-relayd usr/share/man/man1/vemlo-relayd.1.gz \
  lib/systemd/system/vemlo-relayd.service usr/share/doc/vemlo-relayd/copyright \
  usr/share/doc/vemlo-relayd/changelog.gz usr/share/doc/vemlo-relayd/examples/cluster.conf.example \
  usr/share/doc/vemlo-relayd/examples/vemlo-relay-dashboard.json
gui_files=(usr/bin/vemlo-relay-gui usr/share/applications/vemlo-relay-gui.desktop
  usr/share/doc/vemlo-relay-gui/copyright usr/share/doc/vemlo-relay-gui/changelog.gz)
for size in 16 24 32 48 64 128 256; do
  gui_files+=("usr/share/icons/hicolor/${size}x${size}/apps/vemlo-relay-gui.png")
done
expect_files "$gui_deb" "${gui_files[@]}"
# Outputs are captured before grep -q reads them: grep stopping early would
# end the writer with SIGPIPE, which pipefail counts as a failure.
relayd_listing=$(dpkg-deb -c "$relayd_deb" | awk '{print $6}')
if grep -q '^\./var/' <<<"$relayd_listing"; then
  fail "vemlo-relayd ships files under /var; postinst creates its directory"
fi

# Dependencies: found by dpkg-shlibdeps, plus adduser for postinst.
relayd_depends=$(dpkg-deb -f "$relayd_deb" Depends)
gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
for dep in libc6 libgnutls30 libngtcp2 libsqlite3-0 libprometheus-cpp-pull adduser; do
  grep -q "$dep" <<<"$relayd_depends" || fail "vemlo-relayd does not depend on $dep: $relayd_depends"
done
for dep in libc6 libglfw3; do
  grep -q "$dep" <<<"$gui_depends" || fail "vemlo-relay-gui does not depend on $dep: $gui_depends"
done
relayd_info=$(dpkg-deb -I "$relayd_deb")
for script in postinst postrm; do
  grep -q " $script" <<<"$relayd_info" || fail "vemlo-relayd has no $script"
done

# The unit names the packaged program and its system user.
dpkg-deb -x "$relayd_deb" "$work/root"
unit=$work/root/lib/systemd/system/vemlo-relayd.service
grep -qx 'ExecStart=/usr/bin/vemlo-relayd --listen \[::\] --port 7879 --token-db /var/lib/vemlo-relay/tokens.db' "$unit" ||
  fail "unexpected ExecStart in the unit"
grep -qx 'User=vemlo-relay' "$unit" || fail "the unit does not run as vemlo-relay"
# The cluster node's drop-in replaces the packaged command with the packaged program.
dropin=$work/root/usr/share/doc/vemlo-relayd/examples/cluster.conf.example
grep -qx 'ExecStart=' "$dropin" || fail "the cluster drop-in does not clear ExecStart"
grep -q '^ExecStart=/usr/bin/vemlo-relayd .*--cluster ' <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$dropin") ||
  fail "the cluster drop-in does not start /usr/bin/vemlo-relayd with --cluster"
# systemd reads the unit with the drop-in (from a private unit path, naming
# the extracted program, which it checks is there).
mkdir -p "$work/units/vemlo-relayd.service.d"
sed "s|/usr/bin/vemlo-relayd|$work/root/usr/bin/vemlo-relayd|" "$unit" >"$work/units/vemlo-relayd.service"
sed "s|/usr/bin/vemlo-relayd|$work/root/usr/bin/vemlo-relayd|" "$dropin" >"$work/units/vemlo-relayd.service.d/cluster.conf"
SYSTEMD_UNIT_PATH="$work/units:" systemd-analyze verify vemlo-relayd.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd refuses the unit with the cluster drop-in"; }

lintian --fail-on error "$relayd_deb" "$gui_deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
cat "$work/lintian.log"

# The packaged program, run from the extracted tree.
relayd=$work/root/usr/bin/vemlo-relayd
[[ "$("$relayd" --version)" == "vemlo-relayd $version" ]] || fail "--version says $("$relayd" --version)"
mkdir "$work/state"
cd "$work/state"
key=$("$relayd" keys --token-db tokens.db add-relay-key --lifetime 1h 2>/dev/null)
[[ ${#key} -eq 43 ]] || fail "keys printed '$key'"

# A port picked at random; another try if something holds it (exit 1).
pin=
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$relayd" --listen 127.0.0.1 --port "$port" --token-db tokens.db >relayd.out 2>relayd.err &
  relay_pid=$!
  for _ in $(seq 1 600); do
    pin=$(sed -n 's/^PIN \([0-9a-f]\{64\}\)$/\1/p' relayd.out)
    [[ -n "$pin" ]] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$pin" ]] && break
  wait "$relay_pid" || true
  relay_pid=
done
[[ -n "$pin" ]] || { cat relayd.err >&2; fail "the packaged relay did not start"; }

key_hex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
coproc PEER { "$peer" -addr "127.0.0.1:$port" -pin "$pin"; }
# Bash unsets PEER_PID once the coprocess has ended; keep it.
peer_pid=$PEER_PID
read -r -t 20 first <&"${PEER[0]}" || fail "the quic-go peer said nothing"
[[ "$first" == "connected $pin"* ]] || fail "the quic-go peer: $first"
echo "register 7 $key_hex" >&"${PEER[1]}"
read -r -t 20 reply <&"${PEER[0]}" || fail "no reply to register"
[[ "$reply" == "reply 01000000" ]] || fail "register with the issued key: $reply"
echo quit >&"${PEER[1]}"
# The peer may end, and bash unset PEER, before its last line could be read:
# its end is what counts.
wait "$peer_pid" 2>/dev/null || true

kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=
[[ $status -eq 0 ]] || fail "the packaged relay exited with $status after SIGTERM"
grep -qF "$key" relayd.out relayd.err && fail "the relay printed the key"
echo "package_test: both packages built, checked and the packaged relay served a quic-go peer"
