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
  # QUIC, TLS, run time, storage, logging, JSON
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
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
