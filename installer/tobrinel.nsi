; The setup program of the Tobrinel agent: a per-user installation without administrator rights.
;
; makensis -DVERSION=0.2.0 -DAGENT=path\tobrinel-desktop.exe -DWAIT_AGENT=path\wait-agent.exe
;          [-DWEBVIEW2_LOADER=path\WebView2Loader.dll] [-DWMCP=path\windows-mcp.exe] [-DPUBLISHER="Tobrinel Ltd"] [-DSIGN="sign.sh"]
;          -DOUTFILE=TobrinelSetup-0.2.0.exe tobrinel.nsi
;
; Arguments (the self-update passes all four):
;   /VERYSILENT        no window at all (also /S)
;   /SUPPRESSMSGBOXES  no message boxes: every question takes its default answer
;   /NORESTART         never restart Windows (this setup never does anyway)
;   /TOBRINELUPDATE    wait for the running agent to end, replace its files, start the new agent
; The uninstaller keeps the user's data folder (%LOCALAPPDATA%\Tobrinel) and the device's entry in
; Credential Manager, so that a new installation is still paired, unless it is given /PURGE or the
; user agrees to remove them.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef PUBLISHER
  !define PUBLISHER "Tobrinel"
!endif
!define APPKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tobrinel"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AGENT_EXE "tobrinel-desktop.exe"
; The agent's Credential Manager entry: its keyring service and the identity's key.
!define CREDENTIAL "Tobrinel Desktop:device"

!ifdef SIGN
  !finalize '"${SIGN}" "%1"'
  !uninstfinalize '"${SIGN}" "%1"'
!endif

Name "Tobrinel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tobrinel"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "0.0.0.0"
VIAddVersionKey "ProductName" "Tobrinel"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "Tobrinel Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var update
Var quiet

; Sets $update and $quiet from the command line, and goes silent when asked to.
!macro ReadArguments
  ${GetParameters} $R0
  StrCpy $update 0
  StrCpy $quiet 0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $quiet 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/TOBRINELUPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $update 1
  ${EndIf}
  ${If} ${Silent}
    StrCpy $quiet 1
  ${EndIf}
!macroend

; Waits until the agent has ended (the self-update starts us just before the agent exits). An
; agent that keeps running is never half-replaced: the setup stops with an error instead.
!macro WaitForAgent seconds
  InitPluginsDir
  File "/oname=$PLUGINSDIR\wait-agent.exe" "${WAIT_AGENT}"
  wait_again:
    ExecWait '"$PLUGINSDIR\wait-agent.exe" ${seconds}' $R2
    StrCmp $R2 0 wait_done
    StrCmp $quiet 1 wait_fail
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Tobrinel läuft noch. Bitte beende Tobrinel über das Symbol im Infobereich und versuche es erneut." \
      /SD IDCANCEL IDRETRY wait_again
  wait_fail:
    SetErrorLevel 5
    Abort
  wait_done:
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro ReadArguments
FunctionEnd

Section "Tobrinel"
  SetShellVarContext current
  !insertmacro WaitForAgent 120
  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "/oname=${AGENT_EXE}" "${AGENT}"
!ifdef WEBVIEW2_LOADER
  File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
!ifdef WMCP
  SetOutPath "$INSTDIR\windows-mcp"
  File "/oname=windows-mcp.exe" "${WMCP}"
!endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Tobrinel.lnk" "$INSTDIR\${AGENT_EXE}" "" "$INSTDIR\${AGENT_EXE}" 0
  WriteRegStr HKCU "${RUNKEY}" "Tobrinel" '"$INSTDIR\${AGENT_EXE}"'

  WriteRegStr HKCU "${APPKEY}" "DisplayName" "Tobrinel"
  WriteRegStr HKCU "${APPKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${APPKEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${APPKEY}" "DisplayIcon" '"$INSTDIR\${AGENT_EXE}"'
  WriteRegStr HKCU "${APPKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${APPKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${APPKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${APPKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${APPKEY}" "NoRepair" 1

  ${If} $update == 1
    Exec '"$INSTDIR\${AGENT_EXE}"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro ReadArguments
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro WaitForAgent 30
  Delete "$INSTDIR\${AGENT_EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\windows-mcp\windows-mcp.exe"
  RMDir "$INSTDIR\windows-mcp"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tobrinel.lnk"
  DeleteRegValue HKCU "${RUNKEY}" "Tobrinel"
  DeleteRegKey HKCU "${APPKEY}"

  ; The user's data (pairing, queue, logs) stays unless asked for.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    Call un.Purge
  ${ElseIf} $quiet == 0
    MessageBox MB_YESNO|MB_ICONQUESTION \
      "Auch die Daten von Tobrinel (Kopplung, Warteschlange, Protokolle) löschen?" \
      /SD IDNO IDNO keep_data
    Call un.Purge
  ${EndIf}
  keep_data:
SectionEnd

; Removes the data folder and the device's credential (its token and private key): nothing of
; the pairing is left behind. CRED_TYPE_GENERIC is 1; a missing entry is no error.
Function un.Purge
  RMDir /r "$LOCALAPPDATA\Tobrinel"
  System::Call 'advapi32::CredDeleteW(w "${CREDENTIAL}", i 1, i 0) i .r0'
FunctionEnd
