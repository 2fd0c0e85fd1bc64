; The program's installer on Windows: a per-user installation (no administrator) into
; %LOCALAPPDATA%\Programs\Tessary, a Start menu shortcut, an uninstaller and its entry among the
; user's installed programs (HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<app id>).
; tools/tess-release --platform windows-x86_64 makes it with makensis -NOCD, run in the folder
; that holds the generated files, with these defines:
;   VERSION     the program's version (dotted decimal numbers)
;   APP_ID      the application identifier: names the uninstall entry, the player's data directory
;               (%LOCALAPPDATA%\<app id>) and the running program's instance mutex
;   FILES       the generated include that places the installation's files (File commands)
;   LIST        the installation's file list, tess-desktop.files, as it is installed
;   SIZE_KB     the installation's size in KiB, for the uninstall entry
;   ICON        the program's icon, also the installer's
;   OUT_FILE    the installer to write
;   VI_VERSION  optional: the version as four numbers, for the installer's version resource
;
; The file list (UTF-16LE, a byte order mark, CRLF line ends) names every file and folder of the
; installation, one path relative to the installation folder per line, folders ending in "\",
; lines starting with "#" ignored, sorted by UTF-16 code units. The installer and the uninstaller
; replace and remove only what is on it: whatever else the player keeps in the installation folder
; stays where it is, and an installation whose new version needs a name that such a file takes is
; refused before anything is changed.
;
; Command line, besides NSIS's own /S (silent) and /D=FOLDER (unquoted, and last):
;   /PASSIVE          shows the progress page only, asks nothing and closes when done (an update)
;   /RUN              starts the program when done (an update's restart); after a failure, the
;                     version that is still installed
;   /INSTDIR=FOLDER   installs into FOLDER; the whole argument may be quoted, as Windows' own
;                     quoting does for a folder with spaces ("/INSTDIR=C:\Games\My Tessary")
; The uninstaller takes /S, and /PURGE to also remove the player's data directory.
;
; Before it changes anything, either waits for the running program to end: the program holds the
; mutex Local\<app id>.instance for its whole run (shell/webview2/app.cpp). Interactively it asks
; the player to close it; passive or silent, it waits up to 60 seconds.
;
; Exit status: 0 done; 1 cancelled by the player; 2 a file could not be written or removed;
; 3 refused, a name of the new version is taken by a file that is not the installation's;
; 4 refused, the program did not end.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; No file times in the installer: the same files give the same installer bytes.
SetDateSave off
AllowSkipFiles off
CRCCheck on

!define PRODUCT "Tessary"
!define PROGRAM "tess-desktop.exe"
!define LIST_NAME "tess-desktop.files"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define INSTANCE_MUTEX "Local\${APP_ID}.instance"
!define WAIT_SECONDS 60
!define /math WAIT_QUARTERS ${WAIT_SECONDS} * 4
!define TAKEN_TEXT "$INSTDIR\$Taken is not a file of this installation, and the new version has one of that name; it is left as it is. Move it away, then run the installer again."
!define RUNNING_TEXT "${PRODUCT} is running. Close it, then choose Retry."
!define CSTR_EQUAL 2
!define CSTR_GREATER_THAN 3
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400
; A folder, or a link of any kind (a junction, a symbolic link).
!define DIRECTORY_OR_LINK 0x410
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
UninstallCaption "${PRODUCT} Uninstall"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

Var Passive      ; 1: /PASSIVE
Var RunWhenDone  ; 1: /RUN
Var Failed       ; 1: the installation did not complete
Var Taken        ; the first name of the new version that a file not of the installation takes

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "${PRODUCT}'s files are removed. Your saved games, the game's cache and its log ($LOCALAPPDATA\${APP_ID}) stay, unless you tick them."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

!ifdef VI_VERSION
; The program's own version resource names no copyright either.
!pragma warning disable 9100
VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT}"
!endif

; ---- shared by the installer and the uninstaller (each gets its own copy; "un." for the second)

!macro SharedFunctions un
  ; Waits until no program of this application identifier runs: it holds its instance mutex for
  ; the whole run, and its executable stays locked until the process has ended. Interactively it
  ; asks the player to close the program; otherwise it gives up after WAIT_SECONDS. Returns "" on
  ; the stack when the program is not running (any more), else why it gave up.
  Function ${un}WaitForProgram
    Push $0
    Push $1
    Push $2
    StrCpy $1 0  ; quarter seconds waited since the last question
    StrCpy $2 0  ; the wait was told in the details
    ${Do}
      System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p .r0'
      ${If} $0 == 0
        ; The mutex is gone; the process may take a moment longer to end and unlock its files.
        ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
          ${Break}
        ${EndIf}
        ClearErrors
        FileOpen $0 "$INSTDIR\${PROGRAM}" a
        ${IfNot} ${Errors}
          FileClose $0
          ${Break}
        ${EndIf}
      ${Else}
        System::Call 'kernel32::CloseHandle(p r0)'
      ${EndIf}
      ${If} $2 == 0
        DetailPrint "Waiting for ${PRODUCT} to close..."
        StrCpy $2 1
      ${EndIf}
      ${If} ${Silent}
      ${OrIf} $Passive == 1
        ${If} $1 >= ${WAIT_QUARTERS}
          StrCpy $0 "${PRODUCT} did not close within ${WAIT_SECONDS} seconds; nothing was changed."
          Goto gave_up
        ${EndIf}
      ${ElseIf} $1 >= 8
        ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${RUNNING_TEXT}" IDRETRY`
          StrCpy $0 "cancelled"
          Goto gave_up
        ${EndIf}
        StrCpy $1 0
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Loop}
    StrCpy $0 ""
    gave_up:
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Reads the next entry of the file list open as the handle on the stack; returns it on the
  ; stack, "" at the end of the list. Comments and blank lines are passed over, and so is an entry
  ; that could reach outside the installation folder (a drive, a leading "\", a ".." part), which
  ; neither the installer nor the uninstaller ever acts on.
  Function ${un}NextEntry
    Exch $0  ; the handle
    Push $1
    Push $2
    Push $3
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        StrCpy $1 ""
        ${Break}
      ${EndIf}
      ; Without the line end, and without a byte order mark at the start of the file.
      ${Do}
        StrCpy $2 $1 1 -1
        ${If} $2 == "$\n"
        ${OrIf} $2 == "$\r"
          StrCpy $1 $1 -1
        ${Else}
          ${Break}
        ${EndIf}
      ${Loop}
      StrCpy $2 $1 1
      ${If} $2 == "${U+FEFF}"
        StrCpy $1 $1 "" 1
        StrCpy $2 $1 1
      ${EndIf}
      ${If} $1 == ""
      ${OrIf} $2 == "#"
        ${Continue}
      ${EndIf}
      ${If} $2 == "\"
        ${Continue}
      ${EndIf}
      ; Any ":" (a drive, a stream) or ".." part.
      StrCpy $3 "\$1\"
      Push $3
      Push ":"
      Call ${un}Contains
      Pop $2
      ${If} $2 == 1
        ${Continue}
      ${EndIf}
      Push $3
      Push "\..\"
      Call ${un}Contains
      Pop $2
      ${If} $2 == 1
        ${Continue}
      ${EndIf}
      ${Break}
    ${Loop}
    Pop $3
    Pop $2
    StrCpy $0 $1
    Pop $1
    Exch $0
  FunctionEnd

  ; Pushes 1 when the string under the top of the stack contains the one on top, else 0.
  Function ${un}Contains
    Exch $0  ; what to find
    Exch
    Exch $1  ; where
    Push $2
    Push $3
    Push $4
    StrLen $2 $0
    StrCpy $3 0
    ${Do}
      StrCpy $4 $1 $2 $3
      ${If} $4 == ""
        StrCpy $0 0
        ${Break}
      ${EndIf}
      ${If} $4 == $0
        StrCpy $0 1
        ${Break}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Whether the entry on the stack lies in a folder that is a link (a junction, a symbolic link)
  ; inside the installation folder: a player's, which may lead anywhere. Pushes 1 or 0.
  Function ${un}UnderLink
    Exch $0  ; the entry
    Push $1
    Push $2
    StrCpy $2 0
    ${Do}
      ; Up to the last "\" before the end: the folder that holds $0.
      StrCpy $1 $0 1 -1
      ${If} $1 == "\"
        StrCpy $0 $0 -1
      ${EndIf}
      StrLen $1 $0
      ${Do}
        IntOp $1 $1 - 1
        ${If} $1 < 0
          ${Break}
        ${EndIf}
        StrCpy $2 $0 1 $1
        ${If} $2 == "\"
          ${Break}
        ${EndIf}
      ${Loop}
      StrCpy $2 0
      ${If} $1 < 0
        ${Break}
      ${EndIf}
      StrCpy $0 $0 $1
      System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$0") i .r1'
      ${If} $1 <> -1
        IntOp $1 $1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
        ${If} $1 <> 0
          StrCpy $2 1
          ${Break}
        ${EndIf}
      ${EndIf}
    ${Loop}
    StrCpy $0 $2
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Removes what the file list named on the stack lists from the installation folder: its files,
  ; then its folders, deepest first and only those left empty (a folder that holds a file of the
  ; player's stays, with that file). Nothing in or of a folder that has become a link is touched.
  ; Sets the error flag when a file could not be removed.
  Function ${un}RemoveListed
    Exch $0  ; the list's path
    Push $1
    Push $2
    Push $3
    StrCpy $3 0  ; a file could not be removed
    ClearErrors
    FileOpen $0 $0 r
    ${IfNot} ${Errors}
      Push "|"  ; the end of the folders on the stack: no entry holds a "|"
      ${Do}
        Push $0
        Call ${un}NextEntry
        Pop $1
        ${If} $1 == ""
          ${Break}
        ${EndIf}
        Push $1
        Call ${un}UnderLink
        Pop $2
        ${If} $2 == 1
          DetailPrint "Left as it is, in a folder that is a link: $INSTDIR\$1"
          ${Continue}
        ${EndIf}
        StrCpy $2 $1 1 -1
        ${If} $2 == "\"
          Push $1  ; a folder: removed after everything in it
        ${ElseIf} ${FileExists} "$INSTDIR\$1"
          ClearErrors
          Delete "$INSTDIR\$1"
          ${If} ${Errors}
            DetailPrint "Cannot remove $INSTDIR\$1"
            StrCpy $3 1
          ${EndIf}
        ${EndIf}
      ${Loop}
      FileClose $0
      ${Do}
        Pop $1
        ${If} $1 == "|"
          ${Break}
        ${EndIf}
        ; A link in a folder's place is the player's: removing it would remove what it leads to.
        System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1") i .r2'
        ${If} $2 <> -1
          IntOp $2 $2 & ${FILE_ATTRIBUTE_REPARSE_POINT}
          ${If} $2 <> 0
            ${Continue}
          ${EndIf}
        ${EndIf}
        RMDir "$INSTDIR\$1"
      ${Loop}
    ${EndIf}
    ClearErrors
    ${If} $3 == 1
      SetErrors
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd
!macroend

!insertmacro SharedFunctions ""
!insertmacro SharedFunctions "un."

; ---- the installer

; The value of /INSTDIR= on the command line, quoted or not; "" when there is none.
Function InstdirOption
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $0 $CMDLINE
  StrCpy $3 ""
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 9 $1
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    ${If} $2 == "/INSTDIR="
      ; Quoted as a whole ("/INSTDIR=...") or only its value (/INSTDIR="..."), or not at all.
      IntOp $2 $1 - 1
      StrCpy $2 $0 1 $2
      IntOp $1 $1 + 9
      StrCpy $3 $0 "" $1
      ${If} $2 == '"'
        StrCpy $2 '"'
      ${Else}
        StrCpy $2 $3 1
        ${If} $2 == '"'
          StrCpy $3 $3 "" 1
        ${Else}
          StrCpy $2 " "
        ${EndIf}
      ${EndIf}
      ; Up to the closing quote, or the next space.
      StrCpy $1 0
      ${Do}
        StrCpy $0 $3 1 $1
        ${If} $0 == ""
        ${OrIf} $0 == $2
          ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
      ${Loop}
      StrCpy $3 $3 $1
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $RunWhenDone 0
  StrCpy $Failed 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PASSIVE" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/RUN" $1
  ${IfNot} ${Errors}
    StrCpy $RunWhenDone 1
  ${EndIf}
  Call InstdirOption
  Pop $1
  ${If} $1 != ""
    StrCpy $INSTDIR $1
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Starts the program installed in the installation folder, when /RUN asked for it.
Function StartWhenAsked
  ${If} $RunWhenDone == 1
  ${AndIf} ${FileExists} "$INSTDIR\${PROGRAM}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${PROGRAM}"'
  ${EndIf}
FunctionEnd

; Ends the installer with `status` after saying `text` (a dialog unless silent).
!macro Fail status text
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  StrCpy $Failed 1
  SetErrorLevel ${status}
  Call StartWhenAsked
  Quit
!macroend

; Whether what is at the new version's entry under the top of the stack keeps it from being
; installed there; the top says whether the entry is also the installed version's (1) or the new
; version's only (0). A folder entry needs a plain folder or nothing (a link there is the player's
; and may lead anywhere: nothing is written through it). A file entry of the new version only needs
; nothing there; one of both versions, no folder or link in its place. Pushes 1 or 0.
Function NameTaken
  Exch $0  ; the installed version's too
  Exch
  Exch $1  ; the entry
  Push $2
  Push $3
  StrCpy $2 $1 1 -1
  ${If} $2 == "\"
    StrCpy $3 $1 -1
  ${Else}
    StrCpy $3 $1
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$3") i .r3'
  ${If} $3 = -1
    StrCpy $0 0
  ${ElseIf} $2 == "\"
    IntOp $3 $3 & ${DIRECTORY_OR_LINK}
    ${If} $3 = ${FILE_ATTRIBUTE_DIRECTORY}
      StrCpy $0 0
    ${Else}
      StrCpy $0 1
    ${EndIf}
  ${ElseIf} $0 = 0
    StrCpy $0 1
  ${Else}
    IntOp $3 $3 & ${DIRECTORY_OR_LINK}
    ${If} $3 = 0
      StrCpy $0 0
    ${Else}
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Compares the file list of the installation there (if any) with the new version's, in one pass
; over both (each is sorted): writes $PLUGINSDIR\union.files, every entry of either, and
; $PLUGINSDIR\remove.files, the old version's entries that the new one lacks. Sets $Taken to the
; first entry of the new version whose place is taken by something not the installation's
; (NameTaken). Changes nothing in the installation folder.
Function PlanInstall
  Push $0  ; the old list
  Push $1  ; the new list
  Push $2  ; the old entry
  Push $3  ; the new entry
  Push $4  ; union.files
  Push $5  ; remove.files
  Push $6
  Push $7
  StrCpy $Taken ""
  ClearErrors
  FileOpen $0 "$INSTDIR\${LIST_NAME}" r
  ${If} ${Errors}
    StrCpy $0 ""
  ${EndIf}
  FileOpen $1 "$PLUGINSDIR\new.files" r
  FileOpen $4 "$PLUGINSDIR\union.files" w
  FileWriteUTF16LE /BOM $4 "# The files of this installation of the program, and of the one it replaces while it is installed.$\r$\n"
  FileOpen $5 "$PLUGINSDIR\remove.files" w
  FileWriteUTF16LE /BOM $5 "# Files of the replaced version that the new one does not have.$\r$\n"
  StrCpy $2 ""
  ${If} $0 != ""
    Push $0
    Call NextEntry
    Pop $2
  ${EndIf}
  Push $1
  Call NextEntry
  Pop $3
  ${Do}
    ${If} $2 == ""
    ${AndIf} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $2 == ""
      StrCpy $6 ${CSTR_GREATER_THAN}
    ${ElseIf} $3 == ""
      StrCpy $6 1
    ${Else}
      System::Call 'kernel32::CompareStringOrdinal(w r2, i -1, w r3, i -1, i 0) i .r6'
    ${EndIf}
    ${If} $6 == ${CSTR_EQUAL}
      Push $3
      Push 1
      Call NameTaken
      Pop $7
      ${If} $7 == 1
        StrCpy $Taken $3
        ${Break}
      ${EndIf}
      FileWriteUTF16LE $4 "$3$\r$\n"
      Push $0
      Call NextEntry
      Pop $2
      Push $1
      Call NextEntry
      Pop $3
    ${ElseIf} $6 == ${CSTR_GREATER_THAN}
      Push $3
      Push 0
      Call NameTaken
      Pop $7
      ${If} $7 == 1
        StrCpy $Taken $3
        ${Break}
      ${EndIf}
      FileWriteUTF16LE $4 "$3$\r$\n"
      Push $1
      Call NextEntry
      Pop $3
    ${Else}
      ; The old version's only: removed once the new version is in place.
      FileWriteUTF16LE $4 "$2$\r$\n"
      FileWriteUTF16LE $5 "$2$\r$\n"
      Push $0
      Call NextEntry
      Pop $2
    ${EndIf}
  ${Loop}
  ${If} $0 != ""
    FileClose $0
  ${EndIf}
  FileClose $1
  FileClose $4
  FileClose $5
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "-Install"
  SetDetailsPrint both
  Call WaitForProgram
  Pop $0
  ${If} $0 == "cancelled"
    StrCpy $Failed 1
    SetErrorLevel 1
    Quit
  ${ElseIf} $0 != ""
    !insertmacro Fail 4 "$0"
  ${EndIf}

  InitPluginsDir
  File "/oname=$PLUGINSDIR\new.files" "${LIST}"
  Call PlanInstall
  ${If} $Taken != ""
    !insertmacro Fail 3 "${TAKEN_TEXT}"
  ${EndIf}

  ; Listed first: should the installation break off from here on, every file of either version
  ; is on the list, and the next installer or the uninstaller finds them all.
  ClearErrors
  CreateDirectory "$INSTDIR"
  SetOutPath "$INSTDIR"
  Delete "$INSTDIR\${LIST_NAME}"
  CopyFiles /SILENT "$PLUGINSDIR\union.files" "$INSTDIR\${LIST_NAME}"
  ${If} ${Errors}
    !insertmacro Fail 2 "Cannot write $INSTDIR\${LIST_NAME}; nothing was changed."
  ${EndIf}

  SetOverwrite on
  !include "${FILES}"
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro Fail 2 "Cannot write $INSTDIR\${UNINSTALLER}."
  ${EndIf}
  Push "$PLUGINSDIR\remove.files"
  Call RemoveListed
  ${If} ${Errors}
    !insertmacro Fail 2 "Cannot remove a file of the version this one replaces (see above)."
  ${EndIf}
  File "/oname=$INSTDIR\${LIST_NAME}" "${LIST}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd

Function .onInstSuccess
  Call StartWhenAsked
FunctionEnd

; ---- the uninstaller

Section "-un.Program"
  SetDetailsPrint both
  Call un.WaitForProgram
  Pop $0
  ${If} $0 == "cancelled"
    SetErrorLevel 1
    Quit
  ${ElseIf} $0 != ""
    DetailPrint "$0"
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ${If} ${FileExists} "$INSTDIR\${LIST_NAME}"
    ; Read from a copy: the list itself is on it, and an open file cannot be removed.
    InitPluginsDir
    CopyFiles /SILENT "$INSTDIR\${LIST_NAME}" "$PLUGINSDIR\installed.files"
    Push "$PLUGINSDIR\installed.files"
    Call un.RemoveListed
    ${If} ${Errors}
      SetErrorLevel 2
    ${EndIf}
  ${Else}
    Delete "$INSTDIR\${UNINSTALLER}"
  ${EndIf}
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Saved games, cache and log" DataSection
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${DataSection} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
