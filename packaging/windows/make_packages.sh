#!/usr/bin/env bash
# Makes the two Windows downloads of the control panel:
#
#   OUTDIR/vemlo-relay-gui-VERSION-windows-x64.zip   the program alone
#   OUTDIR/vemlo-relay-gui-VERSION-setup.exe          the installer
#
#   make_packages.sh EXE ICO VERSION OUTDIR
#
# Needs zip and makensis (Debian: zip, nsis). Prints the two paths.
# The zip is byte-for-byte the same for the same program: its one entry gets
# a fixed time (SOURCE_DATE_EPOCH when set) and mode, and no extra fields.
set -euo pipefail
if (($# != 4)); then
  echo "usage: make_packages.sh EXE ICO VERSION OUTDIR" >&2
  exit 2
fi
exe=$1
ico=$2
version=$3
outdir=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

[[ -f "$exe" ]] || { echo "make_packages: no program at $exe" >&2; exit 1; }
[[ -f "$ico" ]] || { echo "make_packages: no icon at $ico" >&2; exit 1; }
# Windows' version resource holds four numbers; the script adds the fourth.
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "make_packages: version must be N.N.N, not $version" >&2; exit 1; }
mkdir -p "$outdir"
# makensis runs from the script's folder, so every path it gets is absolute.
exe=$(realpath "$exe")
ico=$(realpath "$ico")
outdir=$(realpath "$outdir")

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

zip_path=$outdir/vemlo-relay-gui-$version-windows-x64.zip
setup_path=$outdir/vemlo-relay-gui-$version-setup.exe

# Zip keeps local DOS times, so the clock and the zone are both pinned.
cp "$exe" "$stage/vemlo-relay-gui.exe"
chmod 0755 "$stage/vemlo-relay-gui.exe"
TZ=UTC touch -d "@${SOURCE_DATE_EPOCH:-1767225600}" "$stage/vemlo-relay-gui.exe"
rm -f "$zip_path"
(cd "$stage" && TZ=UTC zip -q -X -9 "$zip_path" vemlo-relay-gui.exe)

# -WX: a warning here is a mistake in the script or its inputs, not noise.
rm -f "$setup_path"
makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DEXE=$exe" "-DICON=$ico" "-DOUTFILE=$setup_path" \
  "$here/vemlo-relay-gui.nsi" >&2 ||
  { echo "make_packages: makensis failed" >&2; exit 1; }
[[ -s "$setup_path" ]] || { echo "make_packages: makensis wrote no $setup_path" >&2; exit 1; }

echo "$zip_path"
echo "$setup_path"
