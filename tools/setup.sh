#!/usr/bin/env bash
# Installs the Debian packages a task needs, by group:
#
#   tools/setup.sh [build] [test] [bench]     (no group: build)
#
#   build  building and running the programs (tools/run.sh, tools/build.sh)
#   test   what only the tests use: GoogleTest, Go and quic-go for the
#          independent peer, clang and the sanitizer runtimes, Xvfb and the X
#          tools, lintian and dpkg-dev for the packages' test (tools/test.sh,
#          sanitize.sh, fuzz.sh)
#   bench  what only the benchmarks use: valgrind, perf, iproute2 (tools/bench.sh)
#
# This is the single list of the project's system dependencies: each group is
# listed once, below. Packages that are already installed are skipped, so a
# second run costs one dpkg query.
set -euo pipefail

BUILD_PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make git
  # TLS, run time, storage, logging, JSON (QUIC comes from backports, below)
  libgnutls28-dev
  libasio-dev libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  # vemlo-relayd --metrics
  prometheus-cpp-dev
  # control panel
  libimgui-dev libglfw3-dev libgl-dev
  # the icon theme's PNG files, made at build time from the program's icon
  libpng-dev
  # Mesa's software OpenGL, so the window also runs without a GPU (Xvfb, CI)
  libgl1-mesa-dri
  fonts-dejavu-core fonts-fork-awesome
)

TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  golang-go golang-github-lucas-clemente-quic-go-dev
  gnutls-bin sqlite3
  xvfb xdotool xclip x11-apps x11-utils imagemagick
  # checks the installed desktop entry
  desktop-file-utils
  # a window manager under Xvfb, for the title bar's maximise and minimise
  openbox
  # fuzzing and sanitizers
  clang-14 libclang-rt-14-dev
  # the Debian packages' test: CPack's dpkg-shlibdeps and file, and lintian
  dpkg-dev file lintian
)

BENCH_PACKAGES=(
  # callgrind, system-call counts, a private loopback
  valgrind linux-perf iproute2
)

# ngtcp2 and its GnuTLS helper come from Debian 12's backports suite: the
# transport is written against the 1.x API, which bookworm itself lacks. Only
# these two (and what they alone need) are taken from backports.
BACKPORTS_SUITE=bookworm-backports
BACKPORTS_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
NGTCP2_MIN_VERSION=1.11
BACKPORTS_SOURCES=/etc/apt/sources.list.d/vemlo-bookworm-backports.sources

groups=("$@")
((${#groups[@]} > 0)) || groups=(build)
PACKAGES=()
for group in "${groups[@]}"; do
  case "$group" in
    build) PACKAGES+=("${BUILD_PACKAGES[@]}") ;;
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    *)
      echo "setup: unknown group '$group'; give build, test or bench" >&2
      exit 2
      ;;
  esac
done

installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]]
}

installed_at_least() { # package, version
  local version
  installed "$1" || return 1
  version=$(dpkg-query -W -f='${Version}' "$1")
  dpkg --compare-versions "$version" ge "$2"
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

missing_backports=()
for group in "${groups[@]}"; do
  [[ "$group" == build ]] || continue
  for pkg in "${BACKPORTS_PACKAGES[@]}"; do
    installed_at_least "$pkg" "$NGTCP2_MIN_VERSION" || missing_backports+=("$pkg")
  done
done

if ((${#missing[@]} == 0 && ${#missing_backports[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || {
    echo "setup: need root or sudo to install: ${missing[*]} ${missing_backports[*]}" >&2
    exit 1
  }
  sudo_cmd=(sudo)
fi

# Prints a deb822 entry for the backports suite on the archive this machine
# already uses for bookworm, so no archive is named here. Reads both source
# formats: deb822 (*.sources) and one-line (sources.list, *.list).
backports_entry() {
  local uri="" keyring="" file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" && "$file" != "$BACKPORTS_SOURCES" ]] || continue
    # Paragraphs whose Suites name bookworm itself; the first URI wins.
    read -r uri keyring < <(awk '
      function flush() {
        if (suites ~ /(^| )bookworm( |$)/ && types ~ /(^| )deb( |$)/ && uri != "")
          { print uri, key; found = 1; exit }
        suites = ""; types = ""; uri = ""; key = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" { $1 = ""; types = $0 " " }
      tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "signed-by:" { key = $2 }
      END { if (!found) flush() }' "$file") || true
    [[ -n "$uri" ]] && break
  done
  if [[ -z "$uri" ]]; then
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f "$file" ]] || continue
      uri=$(awk '$1 == "deb" {
          i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if ($(i + 1) == "bookworm") { print $i; exit } }' "$file")
      [[ -n "$uri" ]] && break
    done
  fi
  [[ -n "$uri" ]] || return 1
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$uri" "$BACKPORTS_SUITE"
  [[ -z "$keyring" ]] || printf 'Signed-By: %s\n' "$keyring"
}

backports_configured() {
  grep -rqsE "(^|[[:space:]])$BACKPORTS_SUITE([[:space:]]|$)" \
    /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

export DEBIAN_FRONTEND=noninteractive
updated=0
if ((${#missing_backports[@]} > 0)) && ! backports_configured; then
  entry=$(backports_entry) || {
    echo "setup: no bookworm entry in the apt sources to derive $BACKPORTS_SUITE from" >&2
    exit 1
  }
  echo "setup: adding $BACKPORTS_SUITE beside the configured bookworm archive"
  printf '%s\n' "$entry" | "${sudo_cmd[@]}" tee "$BACKPORTS_SOURCES" >/dev/null
fi

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  updated=1
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ((${#missing_backports[@]} > 0)); then
  echo "setup: installing ${missing_backports[*]} from $BACKPORTS_SUITE"
  ((updated)) || "${sudo_cmd[@]}" apt-get update -q
  # A separate command, so the target release applies to these packages alone.
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    -t "$BACKPORTS_SUITE" "${missing_backports[@]}"
  for pkg in "${missing_backports[@]}"; do
    installed_at_least "$pkg" "$NGTCP2_MIN_VERSION" || {
      echo "setup: $pkg is older than $NGTCP2_MIN_VERSION after installing from $BACKPORTS_SUITE" >&2
      exit 1
    }
  done
fi
