#!/usr/bin/env bash
# End-to-end test of the Windows installer under Wine, in a prefix and an X
# server of its own that are both gone when it ends:
#
#   installer_test.sh SETUP_EXE
#
#   1. a silent per-user install puts the program, the uninstaller, the
#      Start-menu shortcut and the Add/Remove entry where Windows expects them;
#   2. the installed program starts from its folder: its window appears and
#      it writes vemlo-relay-identity.key there;
#   3. while it runs, silent setup and uninstall refuse and change nothing;
#   4. a silent uninstall removes what setup installed and the program's
#      start-at-logon value, and leaves the identity key and the settings
#      file byte for byte;
#   5. the same for all users: Program Files, HKLM, the common Start menu,
#      through the uninstall command the Add/Remove entry names;
#   6. a per-user and an all-users install (in a /D= folder) side by side:
#      each uninstaller, started with no mode, removes its own and only that;
#   7. after a second install into another folder, the first folder's
#      uninstaller leaves the second install's entry and shortcut.
#
# Needs wine (64-bit), Xvfb and xdotool. Sends no network traffic.
set -euo pipefail
# shellcheck source=../../tools/lib/wine-prefix.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/wine-prefix.sh"
if (($# != 1)); then
  echo "usage: installer_test.sh SETUP_EXE" >&2
  exit 2
fi
[[ -f "$1" ]] || { echo "installer_test: no installer at $1" >&2; exit 2; }
setup=$(realpath "$1")
for tool in wine wineserver wineboot winepath Xvfb xdotool sha256sum timeout; do
  command -v "$tool" >/dev/null || { echo "installer_test: $tool is missing" >&2; exit 2; }
done

# Wine and the program on a slow, shared machine: every wait polls up to this.
deadline_s=120
title='Vemlo Röle Sunucusu'
program=vemlo-relay-gui.exe
uninstaller=uninstall.exe
uninst_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\VemloRelay'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

work=$(mktemp -d)
log=$work/wine.log
: >"$log"
xvfb_pid=
gui_pid=
cleanup() {
  set +e
  [[ -n "$gui_pid" ]] && kill -KILL "$gui_pid" 2>/dev/null
  [[ -d "$work/prefix" ]] && wine_prefix_stop
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { echo "installer_test: $*"; }
fail() {
  echo "installer_test: FAILED: $*" >&2
  if [[ -s "$log" ]]; then
    echo "installer_test: last lines of Wine's output:" >&2
    tail -n 20 "$log" >&2
  fi
  exit 1
}

# Polls COMMAND... once a second until it succeeds; false after the deadline.
wait_for() {
  local end=$((SECONDS + deadline_s))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 1
  done
}

# A bounded wine run, its chatter kept for fail(); the program's exit status.
run_wine() { timeout 300 wine "$@" 2>>"$log"; }

# The data of a registry value, without Windows' line ends; fails if absent.
# A query that fails is asked once more after a pause: on a loaded machine a
# check here once failed and passed when the test ran again, and a failed
# query is the one step that can fail without the value being wrong.
reg_value() {
  local out
  out=$(run_wine reg query "$1" /v "$2") || { sleep 1 && out=$(run_wine reg query "$1" /v "$2"); } || return 1
  awk -F '    ' -v name="$2" '$2 == name { print $4 }' <<<"${out//$'\r'/}"
}
reg_key_exists() { run_wine reg query "$1" >/dev/null; }

# Runs, silently, the uninstaller in UNIX_DIR (Windows name WIN_DIR), with a
# mode switch when given, in place: "_?=" makes wine wait for it; without it
# NSIS copies itself to a temporary folder and returns at once. Like /D=,
# "_?=" takes the rest of the command line unquoted; Wine would
# quote an argument with a space in it, so the folder goes in as words, which
# Wine joins with single spaces.
uninstall_in_place() {
  local unix_dir=$1 win=$2 in_place
  shift 2
  read -r -a in_place <<<"_?=$win"
  run_wine "$unix_dir/$uninstaller" "$@" /S "${in_place[@]}"
}

# A Windows environment variable as this prefix sees it.
win_env() {
  local out
  out=$(run_wine cmd /c echo "%$1%") || fail "cmd could not print %$1%"
  printf '%s' "${out//$'\r'/}"
}
unix_path() {
  local out
  out=$(winepath -u "$1" 2>>"$log") || fail "winepath could not map $1"
  printf '%s' "$out"
}


# Alive and not a zombie (a zombie child still answers kill -0).
alive() {
  local state
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}
gone() { ! alive "$1"; }
# --name matches WM_NAME, which Wine writes in its locale's charset ("Role"
# under LC_ALL=C); getwindowname reads the UTF-8 _NET_WM_NAME.
window_shown() {
  local id
  for id in $(xdotool search --onlyvisible --name Sunucusu 2>/dev/null); do
    [[ "$(xdotool getwindowname "$id" 2>/dev/null)" == "$title" ]] && return 0
  done
  return 1
}
no_window() { ! window_shown; }

# X first: a prefix booted without a display keeps its windows off screen.
step "starting Xvfb"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_ready() { grep -qE '^[0-9]+$' "$work/display"; }
wait_for display_ready || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
DISPLAY=:$(tr -dc 0-9 <"$work/display")
export DISPLAY

step "creating a Wine prefix on $DISPLAY"
wine_prefix_start "$work"
timeout 300 wineboot -i >>"$log" 2>&1 || fail "wineboot failed"

local_appdata=$(win_env LOCALAPPDATA)
appdata=$(win_env APPDATA)
program_files=$(win_env ProgramW6432)
program_data=$(win_env ProgramData)
[[ -n "$local_appdata" && -n "$appdata" && -n "$program_files" && -n "$program_data" ]] ||
  fail "the prefix has no user or system folders"

# ---------------------------------------------------------------- per user
win_dir="$local_appdata\\Programs\\Vemlo Relay"
inst=$(unix_path "$win_dir")
shortcut=$(unix_path "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Vemlo Relay.lnk")

step "silent per-user install"
run_wine "$setup" /S /CurrentUser || fail "setup /S /CurrentUser exited with $?"
[[ -f "$inst/$program" ]] || fail "$program is not in $win_dir"
[[ -f "$inst/$uninstaller" ]] || fail "$uninstaller is not in $win_dir"
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut at $shortcut"
reg_key_exists "HKCU\\$uninst_key" || fail "no Add/Remove entry under HKCU"
reg_key_exists "HKLM\\$uninst_key" && fail "a per-user install wrote an Add/Remove entry under HKLM"
[[ "$(reg_value "HKCU\\$uninst_key" InstallLocation)" == "$win_dir" ]] ||
  fail "InstallLocation is not $win_dir"
[[ "$(reg_value "HKCU\\$uninst_key" UninstallString)" == "\"$win_dir\\$uninstaller\" /CurrentUser" ]] ||
  fail "unexpected UninstallString: $(reg_value "HKCU\\$uninst_key" UninstallString)"
for value in DisplayName DisplayVersion Publisher DisplayIcon QuietUninstallString NoModify NoRepair EstimatedSize; do
  [[ -n "$(reg_value "HKCU\\$uninst_key" "$value")" ]] || fail "the Add/Remove entry has no $value"
done

step "starting the installed program from its folder"
(cd "$inst" && exec wine "$win_dir\\$program") >>"$log" 2>&1 &
gui_pid=$!
program_up() {
  alive "$gui_pid" || fail "the program exited before its window appeared"
  window_shown && [[ -s "$inst/vemlo-relay-identity.key" ]]
}
wait_for program_up ||
  fail "no window named \"$title\" with vemlo-relay-identity.key in $win_dir after ${deadline_s}s"

# Neither setup nor the uninstaller may take half of a running program's
# files; both give up with exit code 2 and change nothing.
step "silent setup and uninstall while the program runs must refuse"
exe_before=$(sha256sum <"$inst/$program")
status=0
run_wine "$setup" /S /CurrentUser || status=$?
((status == 2)) || fail "setup exited with $status while the program ran, not 2"
status=0
uninstall_in_place "$inst" "$win_dir" || status=$?
((status == 2)) || fail "the uninstaller exited with $status while the program ran, not 2"
[[ -f "$inst/$program" ]] || fail "the uninstaller removed the running program"
reg_key_exists "HKCU\\$uninst_key" || fail "the uninstaller removed the Add/Remove entry of a running program"
[[ "$(sha256sum <"$inst/$program")" == "$exe_before" ]] || fail "the running program's file changed"

step "stopping the program"
run_wine taskkill /f /im "$program" >/dev/null || true
wait_for gone "$gui_pid" || fail "the program did not stop"
wait "$gui_pid" 2>/dev/null || true
gui_pid=
wait_for no_window || fail "the program's window outlived it"

step "adding the program's start-at-logon value and settings"
run_wine reg add "$run_key" /v VemloRelay /t REG_SZ /d "\"$win_dir\\$program\"" /f >/dev/null ||
  fail "could not write the Run value"
[[ "$(reg_value "$run_key" VemloRelay)" == "\"$win_dir\\$program\"" ]] || fail "the Run value reads back wrong"
printf '{"port":7879,"autostart":true}\n' >"$inst/vemlo-relay-gui.json"
kept_before=$(cd "$inst" && sha256sum vemlo-relay-identity.key vemlo-relay-gui.json)

# Run in place, the uninstaller cannot delete its own running file (Windows
# forbids it), so uninstall.exe may stay: that is accepted, and everything
# else is checked.
step "silent uninstall (per user, mode found from the registry)"
uninstall_in_place "$inst" "$win_dir" || fail "the uninstaller exited with $?"
[[ -e "$inst/$program" ]] && fail "$program is still there"
[[ -e "$shortcut" ]] && fail "the Start-menu shortcut is still there"
reg_key_exists "HKCU\\$uninst_key" && fail "the Add/Remove entry is still there"
reg_value "$run_key" VemloRelay >/dev/null && fail "the VemloRelay Run value is still there"
[[ "$(cd "$inst" && sha256sum vemlo-relay-identity.key vemlo-relay-gui.json 2>/dev/null)" == "$kept_before" ]] ||
  fail "the identity key or the settings file changed or went"
if [[ -e "$inst/$uninstaller" ]]; then
  step "  ($uninstaller stayed, as it may when run in place; removing it)"
  rm -f "$inst/$uninstaller"
fi
listing() { find "$1" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' '; }
left=$(listing "$inst")
[[ "$left" == "vemlo-relay-gui.json vemlo-relay-identity.key " ]] || fail "unexpected files left: $left"
rm -rf "$inst"

# ---------------------------------------------------------------- all users
# Wine's user counts as an administrator, as an elevated setup would.
all_dir="$program_files\\Vemlo Relay"
all_inst=$(unix_path "$all_dir")
all_shortcut=$(unix_path "$program_data\\Microsoft\\Windows\\Start Menu\\Programs\\Vemlo Relay.lnk")

step "silent all-users install"
run_wine "$setup" /S /AllUsers || fail "setup /S /AllUsers exited with $?"
[[ -f "$all_inst/$program" && -f "$all_inst/$uninstaller" ]] || fail "the program is not in $all_dir"
[[ -f "$all_shortcut" ]] || fail "no common Start-menu shortcut at $all_shortcut"
[[ -e "$shortcut" ]] && fail "an all-users install wrote the per-user shortcut"
reg_key_exists "HKLM\\$uninst_key" || fail "no Add/Remove entry under HKLM"
reg_key_exists "HKCU\\$uninst_key" && fail "an all-users install wrote an Add/Remove entry under HKCU"
[[ "$(reg_value "HKLM\\$uninst_key" InstallLocation)" == "$all_dir" ]] || fail "InstallLocation is not $all_dir"
quiet=$(reg_value "HKLM\\$uninst_key" QuietUninstallString)
[[ "$quiet" == "\"$all_dir\\$uninstaller\" /AllUsers /S" ]] || fail "unexpected QuietUninstallString: $quiet"

step "silent uninstall (all users, as Add/Remove would call it)"
uninstall_in_place "$all_inst" "$all_dir" /AllUsers || fail "the uninstaller exited with $?"
[[ -e "$all_inst/$program" ]] && fail "$program is still in $all_dir"
[[ -e "$all_shortcut" ]] && fail "the common Start-menu shortcut is still there"
reg_key_exists "HKLM\\$uninst_key" && fail "the HKLM Add/Remove entry is still there"
if [[ -d "$all_inst" ]]; then
  rm -f "$all_inst/$uninstaller"
  rmdir "$all_inst" || fail "files left in $all_dir: $(listing "$all_inst")"
fi

# ---------------------------------------------------------------- side by side
# One install for this user in the default folder and one for all users
# where /D= says. Each uninstaller, started by hand with no mode, must find
# its own hive from the folder it sits in and leave the other install alone.
custom_dir='C:\Vemlo Relay Custom'
custom=$(unix_path "$custom_dir")
step "per-user install, and an all-users install with /D=, side by side"
run_wine "$setup" /S /CurrentUser || fail "setup /S /CurrentUser exited with $?"
read -r -a to_dir <<<"/D=$custom_dir"
run_wine "$setup" /S /AllUsers "${to_dir[@]}" || fail "setup /D= exited with $?"
[[ -f "$custom/$program" ]] || fail "/D= did not pick $custom_dir"
[[ "$(reg_value "HKLM\\$uninst_key" InstallLocation)" == "$custom_dir" ]] ||
  fail "InstallLocation does not follow /D="
[[ "$(reg_value "HKCU\\$uninst_key" InstallLocation)" == "$win_dir" ]] ||
  fail "the all-users install changed the per-user entry"

step "silent uninstall of the all-users one, no mode given"
uninstall_in_place "$custom" "$custom_dir" || fail "the uninstaller exited with $?"
[[ -e "$custom/$program" ]] && fail "$program is still in $custom_dir"
[[ -e "$all_shortcut" ]] && fail "the common Start-menu shortcut is still there"
reg_key_exists "HKLM\\$uninst_key" && fail "the HKLM Add/Remove entry is still there"
[[ -f "$inst/$program" && -f "$shortcut" ]] || fail "the per-user install lost files"
reg_key_exists "HKCU\\$uninst_key" || fail "the per-user Add/Remove entry went too"

step "silent uninstall of the per-user one, no mode given"
uninstall_in_place "$inst" "$win_dir" || fail "the uninstaller exited with $?"
[[ -e "$inst/$program" ]] && fail "$program is still in $win_dir"
[[ -e "$shortcut" ]] && fail "the Start-menu shortcut is still there"
reg_key_exists "HKCU\\$uninst_key" && fail "the Add/Remove entry is still there"

# ---------------------------------------------------------------- moved
# Setup run again with another /D= leaves the first folder's uninstaller
# behind. That one must take only its own files: the Add/Remove entry and the
# shortcut now belong to the second folder.
moved_dir='C:\Vemlo Relay Moved'
moved=$(unix_path "$moved_dir")
step "per-user install, then again into another folder"
run_wine "$setup" /S /CurrentUser || fail "setup /S /CurrentUser exited with $?"
read -r -a to_dir <<<"/D=$moved_dir"
run_wine "$setup" /S /CurrentUser "${to_dir[@]}" || fail "setup /D= exited with $?"
[[ "$(reg_value "HKCU\\$uninst_key" InstallLocation)" == "$moved_dir" ]] ||
  fail "InstallLocation does not follow the second install"

step "the first folder's uninstaller leaves the second install alone"
uninstall_in_place "$inst" "$win_dir" || fail "the uninstaller exited with $?"
[[ -e "$inst/$program" ]] && fail "$program is still in $win_dir"
[[ -f "$moved/$program" && -f "$shortcut" ]] || fail "the second install lost its program or shortcut"
[[ "$(reg_value "HKCU\\$uninst_key" InstallLocation)" == "$moved_dir" ]] ||
  fail "the first folder's uninstaller took the second install's Add/Remove entry"

step "silent uninstall of the second"
uninstall_in_place "$moved" "$moved_dir" || fail "the uninstaller exited with $?"
[[ -e "$moved/$program" ]] && fail "$program is still in $moved_dir"
[[ -e "$shortcut" ]] && fail "the Start-menu shortcut is still there"
reg_key_exists "HKCU\\$uninst_key" && fail "the Add/Remove entry is still there"

step "passed in ${SECONDS}s"
