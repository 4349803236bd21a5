# A throw-away Wine prefix for running Windows programs in tests; sourced by
# tools/windows.sh and packaging/windows/installer_test.sh.
#
#   wine_prefix_start DIR   exports WINEPREFIX=DIR/prefix and keeps everything
#                           else Wine writes inside DIR too (its caches, menus
#                           and the server's socket folder, which Debian's
#                           wineserver puts under $TMPDIR); starts the prefix's
#                           one server. The caller boots it (wineboot -i).
#   wine_prefix_stop        ends that server and waits for it: it saves the
#                           registry as it exits, so before DIR is removed.

wine_prefix_start() {
  local dir=$1
  export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko installers (nothing here needs them), no menu entries or
  # file associations on this machine.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
  export TMPDIR="$dir/tmp"
  # Wine makes the prefix folder itself only when its parent exists.
  mkdir -p "$WINEPREFIX" "$TMPDIR"
  # One persistent server, its output discarded: a server that some later
  # wine command started would outlive the caller and write into whatever
  # log took that command's output.
  wineserver -p >/dev/null 2>&1
}

wine_prefix_stop() {
  wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
}
