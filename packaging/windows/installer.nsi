; The hub's per-user installer: no administrator rights, everything under the user's own
; folders. Built by scripts/build-windows.sh with Debian's makensis:
;   makensis -DEXE=<brimvale-hub.exe> -DAPP=<app folder> [-DAPK=<apk folder>] -DVERSION=<x.y>
;            -DICON=<hub.ico> -DOUT=<brimvale-hub-setup.exe> installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define PRODUCT "Brimvale"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleHub"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "BrimvaleHub"

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Brimvale"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\brimvale-hub.exe"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

; A running hub holds its exe open: it is asked to close (the same window message that
; signing out sends) and given a moment to let go of its files.
!macro StopRunningHub
  nsExec::Exec 'taskkill /IM brimvale-hub.exe'
  Pop $0
  ${If} $0 == 0
    Sleep 2000
  ${EndIf}
!macroend

Section "-program" SecProgram
  SectionIn RO
  !insertmacro StopRunningHub
  SetOutPath "$INSTDIR"
  File "/oname=brimvale-hub.exe" "${EXE}"
  ; The app folder is replaced as a whole: files of an older app must not linger.
  RMDir /r "$INSTDIR\app"
  SetOutPath "$INSTDIR\app"
  File /r "${APP}\*.*"
  CreateDirectory "$INSTDIR\apk"
!ifdef APK
  SetOutPath "$INSTDIR\apk"
  File /r "${APK}\*.*"
!endif
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\brimvale-hub.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\brimvale-hub.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

; The hub itself switches autostart on at its next start when it finds a token it has not
; applied before in autostart.on: a new token per install, so that choosing this again
; switches it on again even if it was switched off in the app meanwhile.
Section "Start with Windows" SecAutostart
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  FileOpen $9 "$INSTDIR\autostart.on" w
  FileWrite $9 "$2$1$0$4$5$6"
  FileClose $9
SectionEnd

Section "-no autostart marker when not chosen"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    Delete "$INSTDIR\autostart.on"
  ${EndIf}
SectionEnd

; The hub's data folder (%LOCALAPPDATA%\Brimvale: identity, log) stays: a reinstall keeps
; this computer's identity.
Section "Uninstall"
  !insertmacro StopRunningHub
  Delete "$INSTDIR\brimvale-hub.exe"
  Delete "$INSTDIR\autostart.on"
  RMDir /r "$INSTDIR\app"
  RMDir /r "$INSTDIR\apk"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
