#!/usr/bin/env bash
# The Windows build, cross-compiled on Debian, and its tests under Wine.
#
#   tools/windows.sh build   the libraries (cached, tools/windows-deps.sh) and
#                            the programs and test suites into build-windows/
#                            (or $VEMLO_WINDOWS_BUILD_DIR)
#   tools/windows.sh test    build, then: each program must need only Windows'
#                            own DLLs; the library suites run as .exe under
#                            Wine; vemlo-relayd.exe under Wine serves the
#                            Linux quic-go peer, and the control panel runs
#                            the window end-to-end test under Wine (both need
#                            the Linux build's tests, which tools/test.sh
#                            builds first); the installer is installed and
#                            uninstalled under Wine
#   tools/windows.sh package build, then make the zip and the installer in
#                            build-windows/dist
#
# Wine runs in a throw-away prefix inside the build directory, with its
# caches and menus kept there too, so nothing else on the machine is written.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VEMLO_WINDOWS_BUILD_DIR:-$root/build-windows}
linux_build=${VEMLO_BUILD_DIR:-$root/build}
mode=${1:-build}
case "$mode" in
  build | test | package) ;;
  *)
    echo "usage: tools/windows.sh [build|test|package]" >&2
    exit 2
    ;;
esac

"$root/tools/setup.sh" build windows
prefix=$("$root/tools/windows-deps.sh" | tail -n1)
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
# The control panel's .ico is painted on this machine by the Linux build's
# icon tool, from the same code as every other copy of the icon.
[[ -f "$linux_build/CMakeCache.txt" ]] || cmake -S "$root" -B "$linux_build" -G Ninja >/dev/null
cmake --build "$linux_build" --target vemlo_flame_icon_png >/dev/null
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DVEMLO_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DVEMLO_HOST_ICON_TOOL="$linux_build/crates/vemlo-relay-gui/vemlo_flame_icon_png" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVEMLO_WERROR="$werror" -DVEMLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# The zip (the program alone) and the installer, in build-windows/dist.
make_packages() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  "$root/packaging/windows/make_packages.sh" "$build/crates/vemlo-relay-gui/vemlo-relay-gui.exe" \
    "$build/crates/vemlo-relay-gui/vemlo-relay-gui.ico" "$version" "$build/dist"
}
if [[ "$mode" == package ]]; then
  make_packages
  exit 0
fi
[[ "$mode" == test ]] || exit 0

# One file each: nothing but DLLs every Windows has.
# DLL names are compared without case, as Windows does.
allowed='^(advapi32|bcrypt|crypt32|gdi32|iphlpapi|kernel32|msvcrt|ncrypt|ole32|opengl32|shell32|user32|version|ws2_32|mswsock)\.dll$'
# (The installer in dist/ is NSIS's own stub, which uses the common controls.)
mapfile -t programs < <(find "$build" \( -path "$build/wine-*" -o -path "$build/CMakeFiles" -o -path "$build/dist" \) -prune -o \
  -name '*.exe' -print | sort)
((${#programs[@]} > 0)) || {
  echo "windows: no programs in $build" >&2
  exit 1
}
for exe in "${programs[@]}"; do
  while read -r dll; do
    if ! [[ "${dll,,}" =~ $allowed ]]; then
      echo "windows: $(basename "$exe") needs $dll, which Windows does not ship" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print $3 }')
done
echo "windows: ${#programs[@]} programs need only Windows' own DLLs"

wine_home=$(mktemp -d "$build/wine-XXXXXX")
# shellcheck source=lib/wine-prefix.sh
source "$root/tools/lib/wine-prefix.sh"
cleanup() {
  wine_prefix_stop
  rm -rf "$wine_home"
}
trap cleanup EXIT
wine_prefix_start "$wine_home"
wineboot -i >/dev/null 2>&1 || true

ctest --test-dir "$build" --output-on-failure --timeout 600

# The real program under Wine, driven from Linux by the quic-go peer: the
# Linux suite that runs vemlo-relayd, pointed at the Windows program.
relayd_tests=$linux_build/crates/vemlo-relay/vemlo_relayd_tests
[[ -x "$relayd_tests" ]] || {
  echo "windows: $relayd_tests is missing; run tools/test.sh (it builds it)" >&2
  exit 1
}
VEMLO_RELAYD_LAUNCHER=wine \
  VEMLO_RELAYD_EXE="$build/crates/vemlo-relay/vemlo-relayd.exe" "$relayd_tests"

# The control panel under Wine on a private X display, driven and checked
# like the Linux one by the same end-to-end suite (the main scenario and the
# access keys); each test makes its own display and prefix (a window needs
# the display from the prefix's start).
gui_tests=$linux_build/crates/vemlo-relay-gui/vemlo_gui_e2e_tests
[[ -x "$gui_tests" ]] || {
  echo "windows: $gui_tests is missing; run tools/test.sh (it builds it)" >&2
  exit 1
}
(cd "$linux_build/crates/vemlo-relay-gui" &&
  VEMLO_GUI_WINDOWS_EXE="$build/crates/vemlo-relay-gui/vemlo-relay-gui.exe" \
    "$gui_tests" --gtest_filter='ControlPanelUnderX.TheWindowsProgramUnderWine:ControlPanelUnderX.AccessKeysWithTheWindowsProgramUnderWine')

# The installer: silent install for the current user, the program starts
# from its installed place, silent uninstall keeps the identity and the
# settings; then the same for all users. Its own display and prefix.
mapfile -t packages < <(make_packages)
"$root/packaging/windows/installer_test.sh" "${packages[1]}"
