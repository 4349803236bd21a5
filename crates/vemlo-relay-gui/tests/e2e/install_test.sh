#!/usr/bin/env bash
# Installs the control panel's component from a build tree into a temporary
# staging root (DESTDIR, prefix /usr) and checks what a desktop gets: the
# program in bin/, a valid desktop entry that names it and its icon, and the
# flame icon as 8-bit RGBA PNG files in the icon theme's seven sizes.
#
#   install_test.sh <build-dir> <cmake> <version>
set -euo pipefail

build=$1
cmake=$2
version=$3

stage=$(mktemp -d "${TMPDIR:-/tmp}/vemlo-gui-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR="$stage" "$cmake" --install "$build" --component vemlo-relay-gui --prefix /usr >/dev/null

root=$stage/usr
sizes=(16 24 32 48 64 128 256)
expected=(
  "bin/vemlo-relay-gui"
  "share/applications/vemlo-relay-gui.desktop"
  # what the Debian package needs beside the program (cmake/Packaging.cmake)
  "share/doc/vemlo-relay-gui/copyright"
  "share/doc/vemlo-relay-gui/changelog.gz"
)
for n in "${sizes[@]}"; do
  expected+=("share/icons/hicolor/${n}x${n}/apps/vemlo-relay-gui.png")
done

# Exactly these files, nothing else.
actual=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./usr/||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [[ "$actual" != "$wanted" ]]; then
  fail "installed files differ from the expected set"
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
fi

# The program: an executable ELF file that does not point back into the
# build tree for its libraries.
program=$root/bin/vemlo-relay-gui
if [[ ! -x "$program" ]]; then
  fail "$program is missing or not executable"
else
  [[ $(head -c 4 "$program" | od -An -c | tr -d ' ') == '177ELF' ]] || fail "$program is not an ELF file"
  if readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program keeps a run path into the build tree"
  fi
fi

# The desktop entry: valid for the desktop tools, and with the values a
# launcher needs.
entry=$root/share/applications/vemlo-relay-gui.desktop
if [[ -f "$entry" ]]; then
  if ! desktop-file-validate "$entry" >&2; then
    fail "desktop-file-validate rejects $entry"
  fi
  expect_key() {
    local line=$1
    grep -qxF "$line" "$entry" || fail "desktop entry lacks the line '$line'"
  }
  expect_key "[Desktop Entry]"
  expect_key "Type=Application"
  expect_key "Version=1.4"
  expect_key "Name=Vemlo Röle"
  expect_key "Exec=vemlo-relay-gui"
  expect_key "TryExec=vemlo-relay-gui"
  expect_key "Icon=vemlo-relay-gui"
  expect_key "Terminal=false"
  expect_key "Categories=Network;RemoteAccess;"
  expect_key "StartupWMClass=vemlo-relay-gui"
  expect_key "X-Vemlo-Version=$version"
  grep -q '^Comment=.' "$entry" || fail "desktop entry has no Comment"
  # Exec names the installed program by the name a launcher finds on PATH.
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [[ -x "$root/bin/$exec_name" ]] || fail "Exec=$exec_name is not the installed program"
else
  fail "$entry is missing"
fi

# The icons: PNG signature, IHDR with the size, 8-bit depth, colour type 6
# (RGBA); decodable; transparent corners around an opaque middle.
for n in "${sizes[@]}"; do
  png=$root/share/icons/hicolor/${n}x${n}/apps/vemlo-relay-gui.png
  [[ -f "$png" ]] || { fail "$png is missing"; continue; }
  signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
  [[ "$signature" == 89504e470d0a1a0a ]] || fail "$png has no PNG signature"
  read -r w0 w1 w2 w3 h0 h1 h2 h3 depth colour < <(od -An -tu1 -j16 -N10 "$png")
  width=$(( (w0 << 24) | (w1 << 16) | (w2 << 8) | w3 ))
  height=$(( (h0 << 24) | (h1 << 16) | (h2 << 8) | h3 ))
  [[ "$width" == "$n" && "$height" == "$n" ]] || fail "$png is ${width}x${height}, not ${n}x${n}"
  [[ "$depth" == 8 && "$colour" == 6 ]] || fail "$png has depth $depth and colour type $colour, not 8-bit RGBA"
  described=$(identify -format '%w %h %[channels]' "$png" 2>&1) || fail "$png does not decode: $described"
  [[ "$described" == "$n $n srgba" ]] || fail "$png decodes as '$described'"
  last=$((n - 1))
  middle=$((n / 2))
  alphas=$(identify -format "%[fx:p{0,0}.a] %[fx:p{$last,0}.a] %[fx:p{0,$last}.a] %[fx:p{$last,$last}.a] %[fx:p{$middle,$middle}.a]" "$png")
  [[ "$alphas" == "0 0 0 0 1" ]] || fail "$png: corner and middle alpha are '$alphas', not '0 0 0 0 1'"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed and checked: ${#expected[@]} files"
