#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# This is the single list of the project's system dependencies. Packages that
# are already installed are skipped, so a second run costs one dpkg query.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make git
  # QUIC, TLS, run time, storage, logging, JSON
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libasio-dev libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  # control panel
  libimgui-dev libglfw3-dev libgl-dev
  # the icon theme's PNG files, made at build time from the program's icon
  libpng-dev
  # Mesa's software OpenGL, so the window also runs without a GPU (Xvfb, CI)
  libgl1-mesa-dri
  fonts-dejavu-core fonts-fork-awesome
  # tests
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
  # benchmarks: callgrind, system-call counts, a private loopback
  valgrind linux-perf iproute2
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
