; Per-user installer of the Draskel launcher. Built by the win32-release
; build (cmake/WindowsPackage.cmake) with
;   makensis -INPUTCHARSET UTF8 -DDKL_VERSION=<a.b.c.build> -DDKL_EXE=<DKLauncher.exe>
;            -DDKL_ICON=<launcher.ico> -DDKL_OUT=<setup.exe>
;            [-DDKL_SIGN_TOOL=<sign-pe.sh> -DDKL_SIGN_KEY=<key> -DDKL_SIGN_CERT=<cert>]
;            [-DDKL_SIDE_BITMAP=<164 x 314 BMP>] [-DDKL_TARGET=amd64-unicode]
;            [-DDKL_COMPRESSOR=zlib] draskel.nsi
; The product is the 32-bit installer; DKL_TARGET=amd64-unicode builds the
; same script for the x86_64 test build, whose tests run under wine64.
; No elevation: everything goes to the user's own folders and registry.

Unicode true
!ifdef DKL_TARGET
Target ${DKL_TARGET}
!endif
RequestExecutionLevel user
ManifestDPIAware true
; The test build's launcher carries its debug information: packed fast.
!ifdef DKL_COMPRESSOR
SetCompressor /SOLID ${DKL_COMPRESSOR}
!else
SetCompressor /SOLID lzma
!endif

!include MUI2.nsh
!include LogicLib.nsh

!ifndef DKL_VERSION | DKL_EXE | DKL_ICON | DKL_OUT
!error "DKL_VERSION, DKL_EXE, DKL_ICON and DKL_OUT must be defined"
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Draskel"
!define DATA_DIR "$APPDATA\Draskel"
!define SHORTCUT "Draskel.lnk"

Name "Draskel"
Caption "Установка Draskel"
UninstallCaption "Удаление Draskel"
OutFile "${DKL_OUT}"
InstallDir "$LOCALAPPDATA\Programs\Draskel"
; Installing again goes where the launcher already is.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Draskel ${DKL_VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${DKL_VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "Draskel"
VIAddVersionKey /LANG=1049 "CompanyName" "Draskel"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка Draskel"
VIAddVersionKey /LANG=1049 "FileVersion" "${DKL_VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${DKL_VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "© Draskel"

; The installer and the uninstaller it carries are signed as they are made.
!ifdef DKL_SIGN_TOOL
!finalize '"${DKL_SIGN_TOOL}" "${DKL_SIGN_KEY}" "${DKL_SIGN_CERT}" "%1"' = 0
!uninstfinalize '"${DKL_SIGN_TOOL}" "${DKL_SIGN_KEY}" "${DKL_SIGN_CERT}" "%1"' = 0
!endif

!define MUI_ICON "${DKL_ICON}"
!define MUI_UNICON "${DKL_ICON}"
!define MUI_ABORTWARNING
!ifdef DKL_SIDE_BITMAP
!define MUI_WELCOMEFINISHPAGE_BITMAP "${DKL_SIDE_BITMAP}"
!endif
!define MUI_ABORTWARNING_TEXT "Прервать установку Draskel?"
!define MUI_WELCOMEPAGE_TITLE "Установка Draskel"
!define MUI_WELCOMEPAGE_TEXT "Программа установит лаунчер Draskel ${DKL_VERSION} для вашей учётной записи Windows. Права администратора не нужны.$\r$\n$\r$\nЕсли лаунчер уже установлен, он будет обновлён: копии игры, настройки и сохранённые входы останутся на месте.$\r$\n$\r$\nНажмите «Далее», чтобы продолжить."
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "Лаунчер и копии игры будут установлены в указанную папку. Копиям игры нужно несколько гигабайт свободного места. Чтобы выбрать другую папку, нажмите «Обзор»."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirLeave
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_COMPONENTSPAGE_TEXT_TOP "Выберите, какие ярлыки создать."
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Draskel установлен"
!define MUI_FINISHPAGE_TEXT "Лаунчер Draskel установлен в папку «$INSTDIR»."
!define MUI_FINISHPAGE_RUN "$INSTDIR\DKLauncher.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить лаунчер"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; A running launcher keeps its program file open and would lose its
; settings on the way out: it is found by its single-instance mutex or its
; window, and the player is asked to close it. Silent runs give up.
!macro DKL_WAIT_LAUNCHER_CLOSED UN
Function ${UN}WaitLauncherClosed
  Push $0
  Push $1
  retry:
    StrCpy $1 0
    FindWindow $0 "DKLauncherWnd"
    ${If} $0 <> 0
      StrCpy $1 1
    ${EndIf}
    ; SYNCHRONIZE access is enough to learn that the mutex exists.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\Draskel.Launcher.Single") p .r0'
    ${If} $0 != 0
      System::Call 'kernel32::CloseHandle(p r0)'
      StrCpy $1 1
    ${EndIf}
    ${If} $1 = 1
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Лаунчер Draskel сейчас запущен.$\r$\n$\r$\nЗакройте его и нажмите «Повтор»." /SD IDCANCEL IDRETRY retry
      SetErrorLevel 3
      Quit
    ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DKL_WAIT_LAUNCHER_CLOSED ""
!insertmacro DKL_WAIT_LAUNCHER_CLOSED "un."

; Pushes 1 when $INSTDIR can be created and written by this user, else 0.
; Nothing stays behind: a folder made for the probe is removed again.
Function InstDirWritable
  Push $0
  Push $1
  StrCpy $1 0
  IfFileExists "$INSTDIR\*.*" +2
    StrCpy $1 1
  ClearErrors
  CreateDirectory "$INSTDIR"
  StrCpy $0 0
  ${IfNot} ${Errors}
    FileOpen $0 "$INSTDIR\dkl-write-test.tmp" w
    ${If} ${Errors}
      StrCpy $0 0
    ${Else}
      FileClose $0
      Delete "$INSTDIR\dkl-write-test.tmp"
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  ${If} $1 = 1
    RMDir "$INSTDIR"
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

!define DKL_NOT_WRITABLE "В папку «$INSTDIR» нельзя записывать файлы от имени вашей учётной записи.$\r$\n$\r$\nВыберите другую папку, например «$LOCALAPPDATA\Programs\Draskel»."

Function DirLeave
  Call InstDirWritable
  Pop $0
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONSTOP "${DKL_NOT_WRITABLE}"
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call WaitLauncherClosed
FunctionEnd

; Replaces the path on the stack by the file's size in KB, rounded up.
Function FileSizeKB
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ClearErrors
  FileOpen $1 "$0" r
  ${IfNot} ${Errors}
    FileSeek $1 0 END $2
    FileClose $1
  ${EndIf}
  IntOp $2 $2 + 1023
  IntOp $0 $2 / 1024
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Section "Лаунчер Draskel" SecLauncher
  SectionIn RO
  ; Silent installs skip the folder page: the same check, before any copy.
  Call InstDirWritable
  Pop $0
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONSTOP "${DKL_NOT_WRITABLE}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; Only the launcher's own files: game copies, Launcher.local.cfg and the
  ; player's data of an earlier installation are left as they are. The
  ; launcher writes its Launcher.cfg itself at start.
  File "/oname=DKLauncher.exe" "${DKL_EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The launcher's clean-up of old shortcuts only takes those to a program
  ; named Launcher.exe: these stay.
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\DKLauncher.exe" "" "$INSTDIR\DKLauncher.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Draskel"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\DKLauncher.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${DKL_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Draskel"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ; In KB: the launcher and the uninstaller (the game copies come later).
  Push "$INSTDIR\DKLauncher.exe"
  Call FileSizeKB
  Push "$INSTDIR\Uninstall.exe"
  Call FileSizeKB
  Pop $0
  Pop $1
  IntOp $0 $0 + $1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "Ярлык на рабочем столе" SecDesktop
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\DKLauncher.exe" "" "$INSTDIR\DKLauncher.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLauncher} "Лаунчер Draskel и ярлык в меню «Пуск»."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "Ярлык для запуска лаунчера на рабочем столе."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext current
  Call un.WaitLauncherClosed
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\DKLauncher.exe"
  Delete "$INSTDIR\Launcher.cfg"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ; Game copies take hours to download: kept unless the player says so.
  ; Only the launcher's own folders go (the built-in servers' copies, their
  ; classic variants and the test server's), never the whole folder, which
  ; may hold the player's own files.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON1 "Оставить скачанные копии игры и свои настройки лаунчера (Launcher.local.cfg) в папке «$INSTDIR»?$\r$\n$\r$\nЕсли вы вернётесь к игре, их не придётся скачивать заново." /SD IDYES IDYES keep_copies
    RMDir /r "$INSTDIR\vornik"
    RMDir /r "$INSTDIR\vornik_classic"
    RMDir /r "$INSTDIR\zerkal"
    RMDir /r "$INSTDIR\zerkal_classic"
    RMDir /r "$INSTDIR\test"
    Delete "$INSTDIR\Launcher.local.cfg"
  keep_copies:
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON1 "Оставить папку данных игрока «${DATA_DIR}» (настройки, сохранённые входы, журнал)?" /SD IDYES IDYES keep_data
    RMDir /r "${DATA_DIR}"
  keep_data:

  Delete "$INSTDIR\Uninstall.exe"
  ; Removed only when nothing of the player's is left in it.
  RMDir "$INSTDIR"
SectionEnd
