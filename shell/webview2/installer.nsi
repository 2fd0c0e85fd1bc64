; The program's installer on Windows: a per-user installation (no administrator) into
; %LOCALAPPDATA%\Programs\Tessary, a Start menu shortcut, an uninstaller and its entry among the
; user's installed programs (HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<app id>).
; tools/tess-release --platform windows-x86_64 makes it with makensis -NOCD, run in the folder
; that holds the generated files, with these defines:
;   VERSION     the program's version (dotted decimal numbers)
;   APP_ID      the application identifier: names the uninstall entry, the player's data directory
;               (%LOCALAPPDATA%\<app id>) and the running program's instance mutex
;   FILES       the generated include that stages the installation's files (StagedFolder,
;               StagedFilesIn and StagedFile, below), in the order of the file list
;   LIST        the installation's file list, tess-desktop.files, as it is installed
;   SIZE_KB     the installation's size in KiB, for the uninstall entry
;   ICON        the program's icon, also the installer's
;   OUT_FILE    the installer to write
;   VI_VERSION  optional: the version as four numbers, for the installer's version resource
;
; The file list (UTF-16LE, a byte order mark, CRLF line ends) names every file and folder of the
; installation, one path relative to the installation folder per line, folders ending in "\",
; lines starting with "#" ignored, sorted ignoring case (CompareStringOrdinal's order). Names are
; compared ignoring case, as Windows compares them, and "/" is a separator as "\" is. The installer
; and the uninstaller replace and remove only what is on it: whatever else the player keeps in the
; installation folder stays where it is, and an installation whose new version needs a name that
; such a file takes is refused before anything is changed.
;
; An install is a transaction: stopped at any moment (killed, a power cut, a full disk, a file
; that cannot be replaced), the installation is the old version or the new one, or what the install
; left lets the next installer, the uninstaller or the program's next start finish or undo it
; (src/update/interrupted_install.h reads the same folder). It works in the folder .tess-install
; inside the installation folder (on the same volume, so every move is a rename):
;   lock           held open, unshared, by the one installer (or program) at work there
;   new\           the new version's files, each written and flushed there first
;   new.files      the new version's list; remove.files: the installed version's entries that the
;                  new one lacks; added.files: the new version's folders that were not there
;   committed      the mark, written last of all that, that the install has begun to move files
;   old\           what the install replaced or removed: a second name (a hard link) or a copy of
;                  each file it replaces, made before the new file is moved over it, and the files
;                  it removes, moved there
; Without the mark nothing of the installation was changed and the folder is deleted. With it, the
; new version's files are moved in one by one (MoveFileExW, replacing, written through), then the
; installed version's files that the new one lacks moved out, then the executable, then the file
; list last of all. A stopped install whose executable was moved in lacks only its list, which is
; moved in; any other is undone: every file moved in goes back into new\, what it replaced comes
; back from old\. Each step can be repeated, so a recovery that is stopped in turn is finished by
; the next. The installer finishes or undoes an earlier stopped install before its own; an install
; that fails undoes itself and says so (exit status 2).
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
; Exit status: 0 done; 1 cancelled by the player; 2 a file could not be written, replaced or
; removed (the installed version is left as it was); 3 refused, a name of the new version is taken
; by a file that is not the installation's; 4 refused, the program did not end, or another
; installer is at work on the folder.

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
!define GENERIC_WRITE 0x40000000
!define DELETE 0x00010000
!define FILE_SHARE_ALL 7
!define OPEN_EXISTING 3
!define OPEN_ALWAYS 4
!define MOVEFILE_WRITE_THROUGH 8
!define MOVEFILE_REPLACE_WRITE_THROUGH 9
; The folder of an install at work, inside the installation folder (see the top of this file).
!define STAGE_NAME ".tess-install"
!define BUSY_TEXT "Another installation into $INSTDIR is under way; nothing was changed. Run the installer again when it has ended."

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
Var Stage        ; $INSTDIR\${STAGE_NAME}
Var Lock         ; the handle of $Stage\lock while this installer holds it, else ""
Var Error        ; "", or what the last step of the install could not do
; $R0-$R9 are the scratch registers of the install's steps below; nothing else uses them.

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
  ; stack (SafeEntry's form), "" at the end of the list. Comments and blank lines are passed over,
  ; and so is an entry that SafeEntry refuses, which neither the installer nor the uninstaller
  ; ever acts on.
  Function ${un}NextEntry
    Exch $0  ; the handle
    Push $1
    Push $2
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
      Push $1
      Call ${un}SafeEntry
      Pop $1
      ${If} $1 != ""
        ${Break}
      ${EndIf}
    ${Loop}
    Pop $2
    StrCpy $0 $1
    Pop $1
    Exch $0
  FunctionEnd

  ; The entry on the stack with every "/" made "\", or "" for one that could reach outside the
  ; installation folder or name another file than it seems to: a drive or a stream (any ":"), a
  ; leading separator, an empty part, or a part that ends in "." or " " (".." among them: Windows
  ; drops such endings, so "a. " would name "a"). A folder keeps its final "\".
  Function ${un}SafeEntry
    Exch $0
    Push $1  ; the entry so far
    Push $2  ; the position
    Push $3  ; the character there
    Push $4  ; the one before it
    StrCpy $1 ""
    StrCpy $2 0
    StrCpy $4 "\"
    ${Do}
      StrCpy $3 $0 1 $2
      ${If} $3 == ""
        ${Break}
      ${EndIf}
      ${If} $3 == "/"
        StrCpy $3 "\"
      ${EndIf}
      ${If} $3 == ":"
        StrCpy $4 "."
        ${Break}
      ${EndIf}
      ${If} $3 == "\"
        ${If} $4 == "\"
        ${OrIf} $4 == "."
        ${OrIf} $4 == " "
          StrCpy $4 "."
          ${Break}
        ${EndIf}
      ${EndIf}
      StrCpy $1 "$1$3"
      StrCpy $4 $3
      IntOp $2 $2 + 1
    ${Loop}
    ${If} $4 == "."
    ${OrIf} $4 == " "
      StrCpy $1 ""
    ${EndIf}
    StrCpy $0 $1
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; The folder that holds the entry on the stack, without its final "\"; "" for the top.
  Function ${un}ParentOf
    Exch $0
    Push $1
    Push $2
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
    ${If} $1 < 0
      StrCpy $0 ""
    ${Else}
      StrCpy $0 $0 $1
    ${EndIf}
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

  ; Moves the file $R8 to $R9 in one step (MoveFileExW, written through); a file at $R9 is
  ; replaced when $R7 is 1. Sets $Error when it cannot.
  Function ${un}MoveFile
    ${If} $R7 == 1
      StrCpy $R6 ${MOVEFILE_REPLACE_WRITE_THROUGH}
    ${Else}
      StrCpy $R6 ${MOVEFILE_WRITE_THROUGH}
    ${EndIf}
    System::Call 'kernel32::MoveFileExW(w R8, w R9, i R6) i .R6 ?e'
    Pop $R5
    ${If} $R6 = 0
      StrCpy $Error "Cannot move $R8 to $R9 (error $R5)."
    ${EndIf}
  FunctionEnd

  ; Flushes the file named on the stack to the disk (FlushFileBuffers). Sets $Error when it cannot.
  Function ${un}FlushFile
    Exch $R9
    System::Call 'kernel32::CreateFileW(w R9, i ${GENERIC_WRITE}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R8 ?e'
    Pop $R7
    ${If} $R8 == -1
      StrCpy $Error "Cannot write $R9 (error $R7)."
    ${Else}
      System::Call 'kernel32::FlushFileBuffers(p R8) i .R7'
      System::Call 'kernel32::CloseHandle(p R8)'
      ${If} $R7 = 0
        StrCpy $Error "Cannot write $R9 to the disk."
      ${EndIf}
    ${EndIf}
    Pop $R9
  FunctionEnd

  ; Makes $Stage a folder of its own (hidden) and takes its lock: $Stage\lock, opened unshared, so
  ; that one installer, uninstaller or program at a time works there; waits up to WAIT_SECONDS for
  ; another one to end. Sets $Error when it cannot.
  Function ${un}TakeLock
    StrCpy $Error ""
    CreateDirectory "$Stage"
    System::Call 'kernel32::GetFileAttributesW(w "$Stage") i .R9'
    IntOp $R8 $R9 & ${DIRECTORY_OR_LINK}
    ${If} $R9 = -1
      StrCpy $Error "Cannot create $Stage; nothing was changed."
      Return
    ${ElseIf} $R8 <> ${FILE_ATTRIBUTE_DIRECTORY}
      StrCpy $Error "$Stage is not a folder of the installer's; nothing was changed. Move it away, then run the installer again."
      Return
    ${EndIf}
    SetFileAttributes "$Stage" HIDDEN
    StrCpy $R8 "$Stage\lock"
    StrCpy $R7 0
    ${Do}
      System::Call 'kernel32::CreateFileW(w R8, i ${GENERIC_WRITE}, i 0, p 0, i ${OPEN_ALWAYS}, i 0, p 0) p .R9'
      ${If} $R9 != -1
        StrCpy $Lock $R9
        ${Break}
      ${EndIf}
      ${If} $R7 >= ${WAIT_QUARTERS}
        StrCpy $Error "${BUSY_TEXT}"
        ${Break}
      ${EndIf}
      Sleep 250
      IntOp $R7 $R7 + 1
    ${Loop}
  FunctionEnd

  Function ${un}ReleaseLock
    ${If} $Lock != ""
      System::Call 'kernel32::CloseHandle(p $Lock)'
      StrCpy $Lock ""
    ${EndIf}
  FunctionEnd

  ; Deletes what an install left in $Stage but its lock: the commit mark first, so that a delete
  ; that is stopped leaves a folder that the next one deletes as it finds it.
  Function ${un}ClearStage
    Delete "$Stage\committed"
    Delete "$Stage\committed.new"
    RMDir /r "$Stage\new"
    RMDir /r "$Stage\old"
    Delete "$Stage\new.files"
    Delete "$Stage\remove.files"
    Delete "$Stage\added.files"
  FunctionEnd

  ; Deletes $Stage, the lock last.
  Function ${un}RemoveStage
    Call ${un}ClearStage
    Call ${un}ReleaseLock
    Delete "$Stage\lock"
    RMDir "$Stage"
  FunctionEnd

  ; Undoes the install that $Stage records (its executable and its list not yet moved in): the
  ; installed version's folders and files that it removed come back, every new file it moved in
  ; goes back into new\, and each file that one replaced comes back from old\; last, the folders it
  ; added go when they are empty. Each step can be repeated. Sets $Error when a file cannot be
  ; moved back (what is left then is finished by the next call).
  Function ${un}Undo
    Push $0
    Push $1
    Push $2
    ClearErrors
    FileOpen $0 "$Stage\remove.files" r
    ${If} ${Errors}
      StrCpy $Error "Cannot read $Stage\remove.files."
      Goto done
    ${EndIf}
    ${Do}
      Push $0
      Call ${un}NextEntry
      Pop $1
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "\"
        CreateDirectory "$INSTDIR\$1"
      ${ElseIf} ${FileExists} "$Stage\old\$1"
        StrCpy $R8 "$Stage\old\$1"
        StrCpy $R9 "$INSTDIR\$1"
        StrCpy $R7 1
        Call ${un}MoveFile
        ${If} $Error != ""
          ${Break}
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $0
    StrCmp $Error "" 0 done
    ClearErrors
    FileOpen $0 "$Stage\new.files" r
    ${If} ${Errors}
      StrCpy $Error "Cannot read $Stage\new.files."
      Goto done
    ${EndIf}
    ${Do}
      Push $0
      Call ${un}NextEntry
      Pop $1
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "\"
        ${Continue}
      ${EndIf}
      ${IfNot} ${FileExists} "$Stage\new\$1"
      ${AndIf} ${FileExists} "$INSTDIR\$1"
        StrCpy $R8 "$INSTDIR\$1"
        StrCpy $R9 "$Stage\new\$1"
        StrCpy $R7 0
        Call ${un}MoveFile
        ${If} $Error != ""
          ${Break}
        ${EndIf}
      ${EndIf}
      ${If} ${FileExists} "$Stage\old\$1"
        ${If} ${FileExists} "$INSTDIR\$1"
          ; Not replaced yet: the copy is of the file in place.
          Delete "$Stage\old\$1"
        ${Else}
          StrCpy $R8 "$Stage\old\$1"
          StrCpy $R9 "$INSTDIR\$1"
          StrCpy $R7 0
          Call ${un}MoveFile
          ${If} $Error != ""
            ${Break}
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $0
    StrCmp $Error "" 0 done
    ClearErrors
    FileOpen $0 "$Stage\added.files" r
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
      ${Loop}
      FileClose $0
      ${Do}
        Pop $1
        ${If} $1 == "|"
          ${Break}
        ${EndIf}
        RMDir "$INSTDIR\$1"
      ${Loop}
    ${EndIf}
    done:
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; Finishes what an install that was stopped left in $Stage (this installer holding its lock):
  ; without the commit mark nothing was changed; with it, an install whose executable is in place
  ; gets its list, any other is undone (Undo). Then $Stage is emptied. Sets $Error when it cannot
  ; finish, and leaves $Stage for the next try.
  Function ${un}Recover
    StrCpy $Error ""
    ${If} ${FileExists} "$Stage\committed"
    ${AndIf} ${FileExists} "$Stage\new\${LIST_NAME}"
      ${If} ${FileExists} "$Stage\new\${PROGRAM}"
        DetailPrint "Undoing an installation that did not complete..."
        Call ${un}Undo
      ${Else}
        DetailPrint "Completing an installation that was interrupted after its program was in place..."
        StrCpy $R8 "$Stage\new\${LIST_NAME}"
        StrCpy $R9 "$INSTDIR\${LIST_NAME}"
        StrCpy $R7 1
        Call ${un}MoveFile
      ${EndIf}
    ${EndIf}
    ${If} $Error == ""
      Call ${un}ClearStage
    ${EndIf}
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

; Marks the entries of the installed version's list (if any) in $PLUGINSDIR\old, an empty file
; or folder for each: whether a name is one of them is then a look-up that ignores case, as
; Windows' own, whatever order that list is in.
Function MarkOld
  Push $0
  Push $1
  Push $2
  RMDir /r "$PLUGINSDIR\old"
  CreateDirectory "$PLUGINSDIR\old"
  ClearErrors
  FileOpen $0 "$INSTDIR\${LIST_NAME}" r
  ${IfNot} ${Errors}
    ${Do}
      Push $0
      Call NextEntry
      Pop $1
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "\"
        CreateDirectory "$PLUGINSDIR\old\$1"
      ${Else}
        Push $1
        Call ParentOf
        Pop $2
        CreateDirectory "$PLUGINSDIR\old\$2"
        ClearErrors
        FileOpen $2 "$PLUGINSDIR\old\$1" w
        ${IfNot} ${Errors}
          FileClose $2
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $0
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when the entry on the stack is one of the installed version's (MarkOld), a folder for a
; folder and a file for a file, else 0.
Function InOld
  Exch $0
  Push $1
  Push $2
  StrCpy $1 $0 1 -1
  ${If} $1 == "\"
    StrCpy $0 $0 -1
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w "$PLUGINSDIR\old\$0") i .r2'
  ${If} $2 = -1
    StrCpy $0 0
  ${Else}
    IntOp $2 $2 & ${FILE_ATTRIBUTE_DIRECTORY}
    ${If} $1 == "\"
    ${AndIf} $2 <> 0
      StrCpy $0 1
    ${ElseIf} $1 != "\"
    ${AndIf} $2 = 0
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Goes through the new version's list: sets $Taken to the first entry whose place is taken by
; something not the installation's (NameTaken), and writes $Stage\added.files, the new version's
; folders that are not there yet. Changes nothing in the installation folder.
Function CheckNames
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $Taken ""
  FileOpen $0 "$PLUGINSDIR\new.files" r
  FileOpen $3 "$Stage\added.files" w
  FileWriteUTF16LE /BOM $3 "# The new version's folders that the installation did not have.$\r$\n"
  ${Do}
    Push $0
    Call NextEntry
    Pop $1
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    Push $1
    Push $1
    Call InOld
    Call NameTaken
    Pop $2
    ${If} $2 == 1
      StrCpy $Taken $1
      ${Break}
    ${EndIf}
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
      System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1") i .r2'
      ${If} $2 = -1
        FileWriteUTF16LE $3 "$1$\r$\n"
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
  FileClose $3
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Writes $Stage\remove.files: the installed version's entries that the new one (staged in
; $Stage\new) lacks, in the installed list's order.
Function PlanRemovals
  Push $0
  Push $1
  Push $2
  Push $3
  FileOpen $3 "$Stage\remove.files" w
  FileWriteUTF16LE /BOM $3 "# The installed version's files and folders that the new one does not have.$\r$\n"
  ClearErrors
  FileOpen $0 "$INSTDIR\${LIST_NAME}" r
  ${IfNot} ${Errors}
    ${Do}
      Push $0
      Call NextEntry
      Pop $1
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "\"
        StrCpy $2 $1 -1
      ${Else}
        StrCpy $2 $1
      ${EndIf}
      System::Call 'kernel32::GetFileAttributesW(w "$Stage\new\$2") i .r2'
      ${If} $2 = -1
        FileWriteUTF16LE $3 "$1$\r$\n"
      ${EndIf}
    ${Loop}
    FileClose $0
  ${EndIf}
  FileClose $3
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Moves the new version's file named on the stack from $Stage\new over its place; the file it
; replaces keeps a second name in $Stage\old first (a hard link, or a flushed copy where the file
; system has none). Sets $Error when it cannot.
Function PlaceFile
  Exch $0
  Push $1
  ${If} ${FileExists} "$INSTDIR\$0"
    ; A file that another program holds open without sharing its deletion cannot be replaced:
    ; found before its second name is made, which could not be removed either.
    StrCpy $R9 "$INSTDIR\$0"
    System::Call 'kernel32::CreateFileW(w R9, i ${DELETE}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R8 ?e'
    Pop $R7
    ${If} $R8 == -1
      StrCpy $Error "Cannot replace $R9 (error $R7): another program has it open."
      Goto done
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R8)'
    Push $0
    Call ParentOf
    Pop $1
    CreateDirectory "$Stage\old\$1"
    Delete "$Stage\old\$0"
    StrCpy $R8 "$Stage\old\$0"
    System::Call 'kernel32::CreateHardLinkW(w R8, w R9, p 0) i .r1'
    ${If} $1 = 0
      System::Call 'kernel32::CopyFileW(w R9, w R8, i 1) i .r1 ?e'
      Pop $R7
      ${If} $1 = 0
        StrCpy $Error "Cannot keep a copy of $R9 (error $R7)."
      ${Else}
        Push $R8
        Call FlushFile
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $Error == ""
    StrCpy $R8 "$Stage\new\$0"
    StrCpy $R9 "$INSTDIR\$0"
    StrCpy $R7 1
    Call MoveFile
  ${EndIf}
  done:
  Pop $1
  Pop $0
FunctionEnd

; Puts the staged version in place (the order at the top of this file). Sets $Error at the first
; file it cannot move, and stops there.
Function Apply
  Push $0
  Push $1
  Push $2
  StrCpy $Error ""
  FileOpen $0 "$Stage\new.files" r
  ${Do}
    Push $0
    Call NextEntry
    Pop $1
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    StrCpy $2 $1 1 -1
    ${If} $1 == "${PROGRAM}"
    ${OrIf} $1 == "${LIST_NAME}"
      ${Continue}
    ${ElseIf} $2 == "\"
      CreateDirectory "$INSTDIR\$1"
      ${IfNot} ${FileExists} "$INSTDIR\$1*.*"
        StrCpy $Error "Cannot create $INSTDIR\$1."
        ${Break}
      ${EndIf}
    ${Else}
      Push $1
      Call PlaceFile
      ${If} $Error != ""
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
  StrCmp $Error "" 0 done
  ; The installed version's own files that the new one lacks go into $Stage\old, then their
  ; folders, deepest first, when empty. Nothing in or of a folder that is a link is touched.
  FileOpen $0 "$Stage\remove.files" r
  Push "|"  ; the end of the folders on the stack: no entry holds a "|"
  ${Do}
    Push $0
    Call NextEntry
    Pop $1
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    Push $1
    Call UnderLink
    Pop $2
    ${If} $2 == 1
      DetailPrint "Left as it is, in a folder that is a link: $INSTDIR\$1"
      ${Continue}
    ${EndIf}
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
      Push $1
    ${ElseIf} ${FileExists} "$INSTDIR\$1"
      Push $1
      Call ParentOf
      Pop $2
      CreateDirectory "$Stage\old\$2"
      StrCpy $R8 "$INSTDIR\$1"
      StrCpy $R9 "$Stage\old\$1"
      StrCpy $R7 1
      Call MoveFile
      ${If} $Error != ""
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $0
  ${Do}
    Pop $1
    ${If} $1 == "|"
      ${Break}
    ${EndIf}
    ${If} $Error == ""
      System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1") i .r2'
      ${If} $2 <> -1
        IntOp $2 $2 & ${FILE_ATTRIBUTE_REPARSE_POINT}
        ${If} $2 = 0
          RMDir "$INSTDIR\$1"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Loop}
  StrCmp $Error "" 0 done
  Push "${PROGRAM}"
  Call PlaceFile
  StrCmp $Error "" 0 done
  Push "${LIST_NAME}"
  Call PlaceFile
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The generated include's commands: the new version's folders and files, written into
; $Stage\new and each file flushed there.
!macro StagedFolder rel
  CreateDirectory "$Stage\new\${rel}"
!macroend
!macro StagedFilesIn rel
  SetOutPath "$Stage\new${rel}"
!macroend
!macro StagedFile name source
  File "/oname=${name}" "${source}"
  Push "$OUTDIR\${name}"
  Call FlushFile
!macroend

; Ends the installer with status 2 after an install that could not complete, once $Stage is
; undone and removed; when even that cannot be done, says so: the next installer (or the
; program's next start) finishes it.
!macro FailAndUndo text
  Call Recover
  ${If} $Error == ""
    Call RemoveStage
    !insertmacro Fail 2 "${text} The version installed before is in place as it was."
  ${EndIf}
  Call ReleaseLock
  !insertmacro Fail 2 "${text} It could not be undone either ($Error); run the installer again."
!macroend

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
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${If} ${Errors}
    !insertmacro Fail 2 "Cannot create $INSTDIR."
  ${EndIf}
  SetOutPath "$INSTDIR"
  StrCpy $Stage "$INSTDIR\${STAGE_NAME}"
  Call TakeLock
  ${If} $Error == "${BUSY_TEXT}"
    !insertmacro Fail 4 "$Error"
  ${ElseIf} $Error != ""
    !insertmacro Fail 2 "$Error"
  ${EndIf}
  ; What an earlier install that was stopped left: finished or undone before anything else.
  Call Recover
  ${If} $Error != ""
    Call ReleaseLock
    !insertmacro Fail 2 "An earlier installation into $INSTDIR was interrupted and cannot be finished: $Error"
  ${EndIf}

  Call MarkOld
  Call CheckNames
  ${If} $Taken != ""
    Call RemoveStage
    !insertmacro Fail 3 "${TAKEN_TEXT}"
  ${EndIf}

  ; The new version, staged whole: a failure here has changed nothing in the installation (a
  ; write error of a File command ends the section: .onInstFailed removes the stage).
  CreateDirectory "$Stage\new"
  SetOverwrite on
  StrCpy $Error ""
  !include "${FILES}"
  ClearErrors
  WriteUninstaller "$Stage\new\${UNINSTALLER}"
  ${If} ${Errors}
    StrCpy $Error "Cannot write $Stage\new\${UNINSTALLER}."
  ${Else}
    Push "$Stage\new\${UNINSTALLER}"
    Call FlushFile
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=$Stage\new\${LIST_NAME}" "${LIST}"
  File "/oname=$Stage\new.files" "${LIST}"
  Call PlanRemovals
  Push "$Stage\new\${LIST_NAME}"
  Call FlushFile
  Push "$Stage\new.files"
  Call FlushFile
  Push "$Stage\added.files"
  Call FlushFile
  Push "$Stage\remove.files"
  Call FlushFile
  ${If} $Error != ""
    Call RemoveStage
    !insertmacro Fail 2 "$Error Nothing was changed."
  ${EndIf}

  ; The commit mark: from here on, a stopped install is finished or undone by whoever comes next.
  FileOpen $0 "$Stage\committed.new" w
  FileWrite $0 "${VERSION}"
  FileClose $0
  Push "$Stage\committed.new"
  Call FlushFile
  ${If} $Error == ""
    StrCpy $R8 "$Stage\committed.new"
    StrCpy $R9 "$Stage\committed"
    StrCpy $R7 1
    Call MoveFile
  ${EndIf}
  ${If} $Error != ""
    Call RemoveStage
    !insertmacro Fail 2 "$Error Nothing was changed."
  ${EndIf}

  Call Apply
  ${If} $Error != ""
    ${If} ${FileExists} "$Stage\new\${PROGRAM}"
      StrCpy $0 $Error
      !insertmacro FailAndUndo "$0"
    ${EndIf}
    ; Past the executable only the list is left to place: once more.
    StrCpy $Error ""
    StrCpy $R8 "$Stage\new\${LIST_NAME}"
    StrCpy $R9 "$INSTDIR\${LIST_NAME}"
    StrCpy $R7 1
    Call MoveFile
    ${If} $Error != ""
      Call ReleaseLock
      !insertmacro Fail 2 "$Error The new version is in place but for its file list; run the installer again."
    ${EndIf}
  ${EndIf}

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
  ; What the install kept and staged goes last: nobody waits for it.
  Call RemoveStage
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd

; A File command that could not write (a full disk) ends the section: nothing of the installation
; was changed yet, and what was staged goes.
Function .onInstFailed
  SetOutPath "$INSTDIR"
  ${If} $Lock != ""
    Call Recover
    ${If} $Error == ""
      Call RemoveStage
    ${EndIf}
    Call ReleaseLock
  ${EndIf}
  StrCpy $Failed 1
  DetailPrint "The installation failed; the version installed before is in place as it was."
  Call StartWhenAsked
FunctionEnd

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
  ; An install that was stopped is finished or undone first: the list then names every file.
  StrCpy $Stage "$INSTDIR\${STAGE_NAME}"
  ${If} ${FileExists} "$Stage\*.*"
    Call un.TakeLock
    ${If} $Error == ""
      Call un.Recover
    ${EndIf}
    ${If} $Error != ""
      Call un.ReleaseLock
      DetailPrint "$Error"
      MessageBox MB_OK|MB_ICONSTOP "$Error" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Call un.RemoveStage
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
