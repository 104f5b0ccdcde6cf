; The hub's per-user installer: no administrator rights, everything under the user's own
; folders; only the firewall rule, which Windows keeps for the whole computer, asks once for an
; administrator's consent. Built by scripts/build-windows.sh with Debian's makensis:
;   makensis -WX -DEXE=<brimvale-hub.exe> -DAPP=<app folder> [-DAPK=<apk folder>] -DVERSION=<x.y>
;            -DICON=<hub.ico> -DWIZARD=<164x314 side picture .bmp> -DOUT=<brimvale-hub-setup.exe>
;            installer.nsi
; Command line besides NSIS's own /S and /D=: /NOFIREWALL leaves the firewall rule out (a
; silent install adds it otherwise, as the components page offers it ticked).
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
; A program file still in use at uninstall that Windows would not schedule for removal (that
; needs an administrator) is removed by this command at the user's next sign-in instead.
!define RUNONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define CLEANUP_VALUE "BrimvaleHubCleanup"
; The inbound rule's name: the guide names it too, for the steps by hand.
!define FW_RULE "Brimvale hub"
; Set to 1 in the uninstall key once the rule was added, so that the uninstaller asks for the
; administrator's consent only when there is a rule to remove.
!define FW_VALUE "FirewallRule"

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
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD}"
; The components' names in full width, their descriptions below them, in a box made taller
; than MUI's two lines (ComponentsShow)
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ComponentsShow
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\brimvale-hub.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT_REBOOT "$(UnInUse)"
; A laptop that serves a hall is not restarted by a click on "Finish" in passing.
!define MUI_FINISHPAGE_REBOOTLATER_DEFAULT
!insertmacro MUI_UNPAGE_FINISH
; The first language is the one that MUI's tables fall back on; the choice itself is made in
; .onInit from the system's language, as the hub's pages make it from the browser's.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

; Every text of the installer and the uninstaller besides MUI's own, in both languages: makensis
; -WX refuses a string missing from either table.
LangString SecAutostartName ${LANG_ENGLISH} "Start with Windows"
LangString SecAutostartName ${LANG_RUSSIAN} "Запускать вместе с Windows"
LangString SecAutostartDesc ${LANG_ENGLISH} "Brimvale starts by itself, without a window, when you sign in to Windows, so that phones and televisions find the hall. It can be switched off in the app."
LangString SecAutostartDesc ${LANG_RUSSIAN} "Brimvale запускается сам, без окна, при входе в Windows, и телефоны и телевизоры сразу находят зал. Выключить это можно в программе."
LangString SecFirewallName ${LANG_ENGLISH} "Allow phones and televisions to connect"
LangString SecFirewallName ${LANG_RUSSIAN} "Разрешить подключение телефонов и телевизоров"
LangString SecFirewallDesc ${LANG_ENGLISH} "A Windows Firewall rule that lets the hall's phones, televisions and laptops reach Brimvale on private and domain networks. Windows asks once for an administrator's consent; nothing else here needs one."
LangString SecFirewallDesc ${LANG_RUSSIAN} "Правило брандмауэра Windows, которое пропускает к Brimvale телефоны, телевизоры и ноутбуки зала в частных и доменных сетях. Windows один раз спросит согласия администратора; больше ничего здесь его не требует."
LangString FwAdding ${LANG_ENGLISH} "Asking Windows to let phones and televisions in..."
LangString FwAdding ${LANG_RUSSIAN} "Разрешение для телефонов и телевизоров в брандмауэре Windows..."
LangString FwNotAdded ${LANG_ENGLISH} "The firewall rule was not added, so phones and televisions may not be able to connect to Brimvale. The guide's troubleshooting section shows how to allow them by hand."
LangString FwNotAdded ${LANG_RUSSIAN} "Правило брандмауэра не добавлено, поэтому телефоны и телевизоры могут не подключиться к Brimvale. Как разрешить им это вручную, показано в руководстве, в разделе о неполадках."
LangString UnFwRemoving ${LANG_ENGLISH} "Removing the firewall rule for phones and televisions..."
LangString UnFwRemoving ${LANG_RUSSIAN} "Удаление правила брандмауэра для телефонов и телевизоров..."
LangString UnFwNotRemoved ${LANG_ENGLISH} "The firewall rule $\"${FW_RULE}$\" was not removed. The guide's troubleshooting section shows how to remove it by hand."
LangString UnFwNotRemoved ${LANG_RUSSIAN} "Правило брандмауэра $\"${FW_RULE}$\" не удалено. Как удалить его вручную, показано в руководстве, в разделе о неполадках."
LangString UnInUse ${LANG_ENGLISH} "Brimvale's program file is still in use: it will be removed when Windows restarts. Restart now?"
LangString UnInUse ${LANG_RUSSIAN} "Файл программы Brimvale ещё занят: он будет удалён при перезапуске Windows. Перезапустить сейчас?"

; Russian for the languages whose speakers the hub's pages greet in Russian, English for all
; others; no dialog: the system already knows the user's language.
!macro ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ; primary language: Russian, Ukrainian, Belarusian, Kazakh, Uzbek
  ${If} $0 = 0x19
  ${OrIf} $0 = 0x22
  ${OrIf} $0 = 0x23
  ${OrIf} $0 = 0x3F
  ${OrIf} $0 = 0x43
    StrCpy $LANGUAGE ${LANG_RUSSIAN}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
!macroend

; A running hub holds its exe open: it is asked to close (the same window message that
; signing out sends) and given a moment to let go of its files.
!macro StopRunningHub
  nsExec::Exec 'taskkill /IM brimvale-hub.exe'
  Pop $0
  ${If} $0 == 0
    Sleep 2000
  ${EndIf}
!macroend

; Runs $R0 with the parameters $R1 through the "runas" verb, so that Windows asks for an
; administrator's consent, and waits for it. Afterwards $R2 holds its exit status, or "no" when
; it did not run: consent refused (error 1223) or the start failed; $R3 then holds the error.
; ExecShellWait would give no exit status. Uses $0 to $2.
!macro DefineRunElevated prefix
Function ${prefix}RunElevated
  StrCpy $R2 "no"
  StrCpy $R3 ""
  ; SHELLEXECUTEINFOW: 14 pointer-sized fields on 64 bits (the ints are padded)
  System::Call '*(&i${SEI_SIZE})p.r0'
  ; SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC; nShow SW_HIDE: netsh needs no window
  System::Call '*$0(i ${SEI_SIZE}, i 0x140, p $HWNDPARENT, w "runas", w R0, w R1, p 0, i 0)'
  System::Call 'shell32::ShellExecuteExW(p r0) i .r1 ?e'
  Pop $R3
  ${If} $1 <> 0
    System::Call '*$0(i, i, p, p, p, p, p, p, p, p, p, p, p, p, p .r1)'
    ${If} $1 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r1, i -1)'
      System::Call 'kernel32::GetExitCodeProcess(p r1, *i .r2)'
      System::Call 'kernel32::CloseHandle(p r1)'
      StrCpy $R2 $2
    ${EndIf}
  ${EndIf}
  System::Free $0
FunctionEnd
!macroend
!if ${NSIS_PTR_SIZE} > 4
  !define /math SEI_SIZE 14 * ${NSIS_PTR_SIZE}
!else
  !define SEI_SIZE 60
!endif
!insertmacro DefineRunElevated ""
!insertmacro DefineRunElevated "un."

Section "-program" SecProgram
  SectionIn RO
  !insertmacro StopRunningHub
  SetOutPath "$INSTDIR"
  File "/oname=brimvale-hub.exe" "${EXE}"
  ; A removal left for the next sign-in by an uninstall would take this new install with it.
  DeleteRegValue HKCU "${RUNONCE_KEY}" "${CLEANUP_VALUE}"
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
  ; The app's notice tells the user to reopen Brimvale with its icon on the desktop.
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\brimvale-hub.exe"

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
Section "$(SecAutostartName)" SecAutostart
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

; One inbound rule for the installed exe on private and domain networks (a public network
; stays closed). Both netsh commands run under one cmd, so Windows asks once; the delete first
; makes a reinstall leave one rule, and "&" runs the add even when there was none to delete.
; cmd's /s takes the text between the outer quotes as it stands. A rule added by an earlier
; install stays remembered when this one does not add it: the uninstaller still removes it.
Section "$(SecFirewallName)" SecFirewall
  DetailPrint "$(FwAdding)"
  StrCpy $R0 "$SYSDIR\cmd.exe"
  StrCpy $R1 '/d /s /c ""$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FW_RULE}" & "$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FW_RULE}" dir=in action=allow program="$INSTDIR\brimvale-hub.exe" enable=yes profile=private,domain"'
  Call RunElevated
  ${If} $R2 == "0"
    WriteRegDWORD HKCU "${UNINST_KEY}" "${FW_VALUE}" 1
  ${Else}
    DetailPrint "netsh: $R2 $R3"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(FwNotAdded)" /SD IDOK
  ${EndIf}
SectionEnd

; The page's list holds two components: its lower half goes to the description box, whose
; frame and text grow upwards by as much, their bottoms staying where MUI put them.
!macro ControlRect ctl dlg rect
  System::Call 'user32::GetWindowRect(p ${ctl}, p ${rect})'
  System::Call 'user32::MapWindowPoints(p 0, p ${dlg}, p ${rect}, i 2)'
!macroend
!macro GrowUp ctl dlg rect by
  !insertmacro ControlRect ${ctl} ${dlg} ${rect}
  System::Call '*${rect}(i.r4, i.r5, i.r6, i.r7)'
  IntOp $5 $5 - ${by}
  IntOp $6 $6 - $4
  IntOp $7 $7 - $5
  ; SWP_NOZORDER | SWP_NOACTIVATE
  System::Call 'user32::SetWindowPos(p ${ctl}, p 0, i r4, i r5, i r6, i r7, i 0x14)'
!macroend
Function ComponentsShow
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1032
  System::Call '*(i, i, i, i)p.r9'
  !insertmacro ControlRect $1 $0 $9
  System::Call '*$9(i.r4, i.r5, i.r6, i.r7)'
  IntOp $8 $7 - $5
  IntOp $8 $8 / 2
  IntOp $6 $6 - $4
  ; SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE
  System::Call 'user32::SetWindowPos(p r1, p 0, i 0, i 0, i r6, i r8, i 0x16)'
  GetDlgItem $1 $0 1042
  !insertmacro GrowUp $1 $0 $9 $8
  GetDlgItem $1 $0 1043
  !insertmacro GrowUp $1 $0 $9 $8
  System::Free $9
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "$(SecAutostartDesc)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} "$(SecFirewallDesc)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  !insertmacro ChooseLanguage
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOFIREWALL" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecFirewall}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro ChooseLanguage
FunctionEnd

; The hub's data folder (%LOCALAPPDATA%\Brimvale: identity, log) stays: a reinstall keeps
; this computer's identity.
Section "Uninstall"
  !insertmacro StopRunningHub
  ReadRegDWORD $0 HKCU "${UNINST_KEY}" "${FW_VALUE}"
  ${If} $0 = 1
    DetailPrint "$(UnFwRemoving)"
    StrCpy $R0 "$SYSDIR\netsh.exe"
    StrCpy $R1 'advfirewall firewall delete rule name="${FW_RULE}"'
    Call un.RunElevated
    ${If} $R2 != "0"
      DetailPrint "netsh: $R2 $R3"
      MessageBox MB_OK|MB_ICONEXCLAMATION "$(UnFwNotRemoved)" /SD IDOK
    ${EndIf}
  ${EndIf}

  ; A hub that did not close in time still holds its exe: Windows removes it at the next
  ; restart (MUI's finish page then says so and offers the restart).
  Delete /REBOOTOK "$INSTDIR\brimvale-hub.exe"
  Delete "$INSTDIR\autostart.on"
  RMDir /r "$INSTDIR\app"
  RMDir /r "$INSTDIR\apk"
  Delete "$INSTDIR\uninstall.exe"
  ; Scheduling a removal for the restart needs an administrator; without one the exe is left
  ; to a command of the user's next sign-in.
  ${If} ${FileExists} "$INSTDIR\brimvale-hub.exe"
  ${AndIfNot} ${RebootFlag}
    WriteRegStr HKCU "${RUNONCE_KEY}" "${CLEANUP_VALUE}" '"$SYSDIR\cmd.exe" /d /s /c "del /f /q "$INSTDIR\brimvale-hub.exe" & rmdir "$INSTDIR""'
    SetRebootFlag true
  ${EndIf}
  RMDir /REBOOTOK "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
