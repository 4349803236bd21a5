#!/usr/bin/env bash
# Builds the C libraries the Windows programs link, from Debian's own source
# packages, with the mingw-w64 cross toolchain, into a prefix cached outside
# the clone; prints that prefix's path on its last line.
#
#   tools/windows-deps.sh
#
# The cache lives in $VEMLO_WINDOWS_DEPS_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/vemlo/windows-deps), one directory per key. The
# key covers each source package's exact version, the cross compiler's
# version and this script itself, so a second run (and CI on the same
# machine) reuses the prefix and any change rebuilds it. A prefix counts only
# once its .complete marker is written; an interrupted build starts over.
#
# Static libraries, no p11-kit, GnuTLS with its bundled libtasn1 and
# libunistring: GMP, Nettle, GnuTLS, ngtcp2 with its GnuTLS helper, SQLite,
# GLFW, and the port mapping's miniupnpc and libnatpmp; Dear ImGui's
# sources are unpacked for the program's own build.
# Needs the windows group of tools/setup.sh (deb-src entries, toolchain).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs=$(nproc)

# Source packages, by the version apt would fetch now; ngtcp2 must match the
# Linux build's (backports), so it follows the installed libngtcp2-dev.
source_version() { # package
  apt-get source --print-uris -qq "$1" 2>/dev/null |
    awk -v p="$1" '{ f = $2; gsub(/\x27/, "", f) }
      f ~ "^" p "_.*\\.dsc$" { sub("^" p "_", "", f); sub(/\.dsc$/, "", f); print f; exit }'
}
declare -A version
for pkg in gmp nettle gnutls28 sqlite3 glfw3 imgui miniupnpc libnatpmp; do
  version[$pkg]=$(source_version "$pkg")
  [[ -n "${version[$pkg]}" ]] || {
    echo "windows-deps: no source package '$pkg'; run tools/setup.sh windows" >&2
    exit 1
  }
done
version[ngtcp2]=$(dpkg-query -W -f='${source:Version}' libngtcp2-dev)

key_text=$(
  for pkg in $(printf '%s\n' "${!version[@]}" | sort); do echo "$pkg ${version[$pkg]}"; done
  "$cxx" --version | head -n1
  sha256sum <"${BASH_SOURCE[0]}"
)
key=$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)
cache=${VEMLO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vemlo/windows-deps}
prefix=$cache/$key
mkdir -p "$cache"

# One builder at a time per cache; a second waits and then finds the prefix.
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# What an interrupted run left (under the lock nobody else is building):
# prefixes never completed and scratch folders.
for dir in "$cache"/* "$cache"/.build-*; do
  [[ -d "$dir" && ! -f "$dir/.complete" ]] && rm -rf "$dir"
done

work=$(mktemp -d "$cache/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Built in place: the libraries' pkg-config and libtool files name their prefix.
rm -rf "$prefix"
stage=$prefix
log=$work/log
echo "windows-deps: building into $prefix (about 20 minutes on 2 cores; log in $log while it runs)" >&2
printf '%s\n' "$key_text" >&2

step() { # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "windows-deps: $name" >&2
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "windows-deps: $name failed" >&2
    exit 1
  fi
  echo "windows-deps: $name done in $((SECONDS - start)) s" >&2
}

# Unpacks a source package with Debian's patches applied; prints its folder.
# apt fetches its candidate, the version the key was made from (file names
# carry no epoch, so the version is not passed to apt).
unpack() { # package, version
  (cd "$work" && apt-get source --download-only -qq "$1" >>"$log" 2>&1 &&
    dpkg-source -x "$1_$2.dsc" "$1-src" >>"$log" 2>&1) || return 1
  echo "$work/$1-src"
}

export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH=
autotools=(--host="$host" --prefix="$stage" --enable-static --disable-shared)
cross_env=(CC="$cc" CXX="$cxx" CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib")

build_gmp() {
  local src
  src=$(unpack gmp "${version[gmp]}") || return 1
  # Debian's source drops doc/, which the shipped configure still names.
  (cd "$src" && autoreconf -fi && ./configure "${autotools[@]}" "${cross_env[@]}" &&
    make -j"$jobs" && make install)
}

build_nettle() {
  local src
  src=$(unpack nettle "${version[nettle]}") || return 1
  (cd "$src" && ./configure "${autotools[@]}" "${cross_env[@]}" --disable-documentation &&
    make -j"$jobs" && make install)
}

build_gnutls() {
  local src
  src=$(unpack gnutls28 "${version[gnutls28]}") || return 1
  (cd "$src" && ./configure "${autotools[@]}" "${cross_env[@]}" \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit \
    --without-idn --without-brotli --without-zstd --without-zlib --without-tpm \
    --without-tpm2 --disable-doc --disable-tools --disable-tests --disable-cxx \
    --disable-nls --disable-guile --disable-libdane &&
    make -j"$jobs" && make install)
}

cmake_cross=(
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_FIND_ROOT_PATH="$stage"
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_INSTALL_PREFIX="$stage"
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
)

build_ngtcp2() {
  local upstream=${version[ngtcp2]%-*} src=$work/ngtcp2-src
  (cd "$work" && apt-get source --download-only -qq "ngtcp2=${version[ngtcp2]}") >>"$log" 2>&1 || true
  if [[ -f "$work/ngtcp2_${version[ngtcp2]}.dsc" ]]; then
    dpkg-source -x "$work/ngtcp2_${version[ngtcp2]}.dsc" "$src"
  else
    # The archive has at times carried this backport's upstream tarball but
    # not its .dsc; Debian's packaging adds no patch to the library's code.
    [[ -f "$work/ngtcp2_$upstream.orig.tar.xz" ]] || return 1
    mkdir -p "$src" && tar -xJf "$work/ngtcp2_$upstream.orig.tar.xz" -C "$src" --strip-components=1
  fi
  cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DGNUTLS_INCLUDE_DIR="$stage/include" -DGNUTLS_LIBRARY="$stage/lib/libgnutls.a" &&
    cmake --build "$src/build" -j"$jobs" && cmake --install "$src/build"
}

build_sqlite() {
  local src
  src=$(unpack sqlite3 "${version[sqlite3]}") || return 1
  # The amalgamation is generated by host tools (tclsh, lemon), then compiled
  # once for Windows.
  (cd "$src" && mkdir -p native && cd native && ../configure --disable-tcl >/dev/null &&
    make sqlite3.c &&
    "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o &&
    "$host-ar" rcs "$stage/lib/libsqlite3.a" sqlite3.o &&
    install -m 644 sqlite3.h sqlite3ext.h "$stage/include/")
}

build_glfw() {
  local src
  src=$(unpack glfw3 "${version[glfw3]}") || return 1
  cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DGLFW_BUILD_EXAMPLES=OFF \
    -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF &&
    cmake --build "$src/build" -j"$jobs" && cmake --install "$src/build"
}

build_miniupnpc() {
  local src
  src=$(unpack miniupnpc "${version[miniupnpc]}") || return 1
  cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF \
    -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF &&
    cmake --build "$src/build" -j"$jobs" && cmake --install "$src/build"
}

# libnatpmp's Makefile builds for the host system only; its three library
# sources are compiled as its Windows build does (STATICLIB: no dllimport).
# The headers go to a folder of their own: one of them is called declspec.h.
build_libnatpmp() {
  local src
  src=$(unpack libnatpmp "${version[libnatpmp]}") || return 1
  (cd "$src" && for f in natpmp getgateway wingettimeofday; do
    "$cc" -O2 -DWIN32 -DSTATICLIB -DENABLE_STRNATPMPERR -c "$f.c" -o "$f.o" || exit 1
  done &&
    "$host-ar" rcs "$stage/lib/libnatpmp.a" natpmp.o getgateway.o wingettimeofday.o &&
    mkdir -p "$stage/include/natpmp" && install -m 644 natpmp.h declspec.h "$stage/include/natpmp/")
}

unpack_imgui() {
  local src
  src=$(unpack imgui "${version[imgui]}") || return 1
  mkdir -p "$stage/src/imgui/backends"
  cp "$src"/*.cpp "$src"/*.h "$stage/src/imgui/"
  cp "$src"/backends/imgui_impl_glfw.* "$src"/backends/imgui_impl_opengl3* "$stage/src/imgui/backends/"
}

mkdir -p "$stage/lib" "$stage/include"
step "GMP ${version[gmp]}" build_gmp
step "Nettle ${version[nettle]}" build_nettle
step "GnuTLS ${version[gnutls28]}" build_gnutls
step "ngtcp2 ${version[ngtcp2]}" build_ngtcp2
step "SQLite ${version[sqlite3]}" build_sqlite
step "GLFW ${version[glfw3]}" build_glfw
step "Dear ImGui ${version[imgui]}" unpack_imgui
step "miniupnpc ${version[miniupnpc]}" build_miniupnpc
step "libnatpmp ${version[libnatpmp]}" build_libnatpmp

printf '%s\n' "$key_text" >"$prefix/versions.txt"
touch "$prefix/.complete"
echo "$prefix"
