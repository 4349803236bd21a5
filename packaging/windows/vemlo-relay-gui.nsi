; Windows installer for the Vemlo Relay control panel (vemlo-relay-gui.exe).
;
;   makensis -DVERSION=0.1.0 -DEXE=path/to/vemlo-relay-gui.exe
;            -DICON=path/to/vemlo-relay-gui.ico -DOUTFILE=path/to/setup.exe
;            vemlo-relay-gui.nsi
;
; make_packages.sh beside this file is the usual way to call it. VERSION must
; be three dot-separated numbers: Windows' version resource takes four.
;
; Per-user by default, so nobody needs an administrator to get the panel;
; administrators may choose all users on the mode page or with /AllUsers.
; The panel writes its identity key and settings next to itself, and users
; pin that key's certificate, so the uninstaller deletes only what setup put
; there and leaves the folder behind while anything else is in it.

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "define VERSION, EXE, ICON and OUTFILE on the command line (see the top of this file)"
!endif

Unicode true
; The program is x64 only; a 64-bit setup also sees the same registry and
; Program Files as the program, with no WOW64 redirection in between.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "Vemlo Relay"
!define PROGRAM "vemlo-relay-gui.exe"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VemloRelay"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program's own start-at-logon value (autostart_run_key_windows.cpp).
!define RUN_VALUE "VemloRelay"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
; Highest would otherwise make every administrator's default "all users".
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
; An update goes where, and for whom, the previous install went.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_FUNCTION AfterModeChosen
!define MULTIUSER_INSTALLMODE_UNFUNCTION un.AfterModeChosen
!include MultiUser.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Vemlo"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright 2026 the Vemlo relay team"

; /D= as given on the command line; MultiUser would replace it with the
; mode's default folder.
Var RequestedDir

; Shared by setup and uninstaller; UN is "" or "un.".
!macro VEMLO_FUNCTIONS UN

; MultiUser answers a silent /AllUsers from a non-administrator with a
; message box, which would leave an unattended run waiting on nobody. Quit
; first, with the code Windows uses for "needs elevation".
Function ${UN}RefuseSilentAllUsers
  ${IfNot} ${Silent}
    Return
  ${EndIf}
  ${${UN}GetParameters} $0
  ${${UN}GetOptions} $0 "/AllUsers" $1
  ${If} ${Errors}
    Return
  ${EndIf}
  UserInfo::GetAccountType
  Pop $1
  ${If} $1 != "Admin"
  ${AndIf} $1 != "Power"
    SetErrorLevel 740
    Quit
  ${EndIf}
FunctionEnd

; The running program keeps its exe open, so it could be neither replaced nor
; removed; asking beats a half-done update or an uninstall that leaves it.
; Silent runs give up with exit code 2 (aborted) instead of waiting.
Function ${UN}EnsureProgramClosed
  retry:
  ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $0 "$INSTDIR\${PROGRAM}" a
  ${IfNot} ${Errors}
    FileClose $0
    Return
  ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "${PRODUCT} is running from $INSTDIR.$\r$\nClose it (also from its tray icon), then choose Retry." \
    /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Abort "${PRODUCT} is still running; nothing was changed."
FunctionEnd

!macroend
!insertmacro VEMLO_FUNCTIONS ""
!insertmacro VEMLO_FUNCTIONS "un."

Function .onInit
  SetRegView 64
  StrCpy $RequestedDir $INSTDIR
  Call RefuseSilentAllUsers
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function AfterModeChosen
  ${If} $RequestedDir != ""
    StrCpy $INSTDIR $RequestedDir
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call EnsureProgramClosed

  ; Also the shortcut's working folder: the program keeps its files in the
  ; folder it is started from, and copes itself when that is read-only.
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  ; The mode goes on the uninstaller's command line so that Add/Remove runs
  ; it for the same registry hive and Start menu.
  ${If} $MultiUser.InstallMode == "AllUsers"
    StrCpy $0 "/AllUsers"
  ${Else}
    StrCpy $0 "/CurrentUser"
  ${EndIf}
  ClearErrors
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "Vemlo"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}" $0'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" $0 /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $1
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "Could not register ${PRODUCT} with Add/Remove Programs."
  ${EndIf}
SectionEnd

; An elevated setup would pass its rights on to the program it starts.
; Explorer opens the shortcut as the signed-in user instead, and the
; shortcut carries the working folder.
Function StartProgram
  ${If} $MultiUser.Privileges == "Admin"
    Exec '"$WINDIR\explorer.exe" "${SHORTCUT}"'
  ${Else}
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${PROGRAM}"'
  ${EndIf}
FunctionEnd

; The uninstaller's own folder, before MultiUser points $INSTDIR at whatever
; folder the registry names.
Var UninstallerDir

; 1 when $0 names the uninstaller's folder, else 0. Short names on both sides
; also match a folder written once in long and once in 8.3 form.
Function un.IsThisFolder
  ${If} $0 == ""
    StrCpy $0 0
    Return
  ${EndIf}
  ${If} $0 == $UninstallerDir
    StrCpy $0 1
    Return
  ${EndIf}
  GetFullPathName /SHORT $1 $0
  GetFullPathName /SHORT $2 $UninstallerDir
  ${If} $1 != ""
  ${AndIf} $1 == $2
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  StrCpy $UninstallerDir $INSTDIR
  Call un.RefuseSilentAllUsers
  !insertmacro MULTIUSER_UNINIT

  ; Add/Remove passes the mode. Started by hand, MultiUser would guess it
  ; from which hive has an entry, this user's first, and a user who cannot
  ; write Program Files would see every file fail to go. The folder the
  ; uninstaller sits in decides instead, and such a user is told why not.
  ${un.GetParameters} $0
  ${un.GetOptions} $0 "/AllUsers" $1
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ${un.GetOptions} $0 "/CurrentUser" $1
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  Call un.IsThisFolder
  ${If} $0 == 1
    ${If} $MultiUser.Privileges == "Admin"
    ${OrIf} $MultiUser.Privileges == "Power"
      Call un.MultiUser.InstallMode.AllUsers
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} was installed for all users; removing it needs an administrator." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  Call un.IsThisFolder
  ${If} $0 == 1
    Call un.MultiUser.InstallMode.CurrentUser
  ${EndIf}
FunctionEnd

Function un.AfterModeChosen
  StrCpy $INSTDIR $UninstallerDir
FunctionEnd

Section "Uninstall"
  Call un.EnsureProgramClosed

  ; By name only, and RMDir without /r: vemlo-relay-identity.key and
  ; vemlo-relay-gui.json (the certificate users pinned, and the settings)
  ; stay, and so does the folder while they are in it.
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\${UNINSTALLER}"

  ; The shortcut and the Add/Remove entry belong to the registered install;
  ; a stale uninstaller in another folder must not take them from it.
  ReadRegStr $0 SHCTX "${UNINST_KEY}" "InstallLocation"
  StrCpy $3 $0
  Call un.IsThisFolder
  ${If} $3 == ""
  ${OrIf} $0 == 1
    Delete "${SHORTCUT}"
    DeleteRegKey SHCTX "${UNINST_KEY}"
  ${EndIf}

  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  RMDir "$INSTDIR"
SectionEnd
