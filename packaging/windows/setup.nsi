; The per-user setup of Marendo for an office PC, built by
; scripts/package-windows.sh with Debian's NSIS:
;   makensis -DVERSION=1.0.0 -DPROGRAM=<program folder> -DOUTFILE=<setup.exe> setup.nsi
; PROGRAM is the same folder the zip holds (scripts/windows-program-folder.sh).
;
; It installs into %LOCALAPPDATA%\Programs\Marendo without administrator
; rights: the settings are written beside the executable, so the folder must
; belong to the clerk. Installing over an earlier version replaces only the
; program's own files; config.json, event_names.json, history.db, logs\ and
; Export\ stay. /S installs (and uninstalls) silently; the silent uninstaller
; keeps the settings and the history.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=1.0.0)"
!endif
!ifndef PROGRAM
  !error "PROGRAM is not defined (-DPROGRAM=the program folder)"
!endif
!ifndef OUTFILE
  !define OUTFILE "Marendo-${VERSION}-setup.exe"
!endif

!define APP_NAME "Marendo"
!define PUBLISHER "บริษัท Oltrana จำกัด"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Marendo"
!define UNINSTALLER "Uninstall.exe"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Marendo"
; An earlier installation elsewhere (installed with /D=) is updated where it is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "Oltrana"
VIAddVersionKey /LANG=0 "FileDescription" "${APP_NAME} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Oltrana"

!define MUI_ICON "${PROGRAM}\assets\logo.ico"
!define MUI_UNICON "${PROGRAM}\assets\logo.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "ติดตั้ง Marendo ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Marendo ดึงข้อมูลการสแกนบัตร ลายนิ้วมือ และใบหน้าจากเครื่องสแกน แล้วบันทึกเป็นไฟล์สำหรับโปรแกรมเงินเดือน$\r$\n$\r$\nโปรแกรมจะติดตั้งสำหรับผู้ใช้นี้เท่านั้น ไม่ต้องใช้สิทธิ์ผู้ดูแลระบบ ที่:$\r$\n$INSTDIR$\r$\n$\r$\nถ้าเคยติดตั้งไว้แล้ว การตั้งค่า รายชื่อเครื่องสแกน ประวัติการดึงข้อมูล และไฟล์ที่ดึงไว้จะยังอยู่ครบ$\r$\n$\r$\n$_CLICK"
!define MUI_FINISHPAGE_RUN "$INSTDIR\Marendo.exe"
!define MUI_FINISHPAGE_RUN_TEXT "เปิด Marendo"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Thai"

; A program that runs keeps its file: until it ends the file cannot be
; removed. The clerk is asked to close Marendo (or to wait for a nightly
; export to end) and try again; a silent run gives up with status 2.
!macro CLOSE_RUNNING_PROGRAM
  close_retry:
    ClearErrors
    Delete "$INSTDIR\Marendo.exe"
    Delete "$INSTDIR\marendo-export.exe"
    IfErrors 0 close_done
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Marendo กำลังทำงานอยู่$\r$\n$\r$\nกรุณาปิดหน้าต่าง Marendo (หรือรอให้การดึงข้อมูลอัตโนมัติเสร็จก่อน) แล้วกด $\"ลองใหม่$\"" /SD IDCANCEL IDRETRY close_retry
    SetErrorLevel 2
    Quit
  close_done:
!macroend

; The program's own files; what the clerk made (settings, history, logs,
; exported files) is never among them.
!macro REMOVE_PROGRAM_FILES
  Delete "$INSTDIR\Marendo.exe"
  Delete "$INSTDIR\marendo-export.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\assets"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
!macroend

Section "Marendo"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  !insertmacro CLOSE_RUNNING_PROGRAM
  ; An earlier version's files go first, so none of them is left beside the new ones.
  !insertmacro REMOVE_PROGRAM_FILES
  File /r "${PROGRAM}\*.*"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "$SMPROGRAMS\Marendo.lnk" "$INSTDIR\Marendo.exe" "" "$INSTDIR\Marendo.exe" 0 \
    SW_SHOWNORMAL "" "ดึงข้อมูลจากเครื่องสแกนเป็นไฟล์"
  CreateShortCut "$DESKTOP\Marendo.lnk" "$INSTDIR\Marendo.exe" "" "$INSTDIR\Marendo.exe" 0 \
    SW_SHOWNORMAL "" "ดึงข้อมูลจากเครื่องสแกนเป็นไฟล์"

  ; "Apps & features" for this user.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Marendo.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro CLOSE_RUNNING_PROGRAM

  ; The nightly export set up from the window would otherwise go on starting
  ; a program that is gone. Its name is the one the window gives it.
  ReadEnvStr $0 USERNAME
  nsExec::Exec 'schtasks /Delete /TN "Marendo export ($0)" /F'
  Pop $1

  !insertmacro REMOVE_PROGRAM_FILES
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$SMPROGRAMS\Marendo.lnk"
  Delete "$DESKTOP\Marendo.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The settings and the history stay unless the clerk says otherwise; the
  ; exported files in Export\ are the clerk's and always stay.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON1 "เก็บการตั้งค่าและประวัติการดึงข้อมูลไว้หรือไม่?$\r$\n$\r$\nใช่: เก็บไว้ใน $INSTDIR สำหรับติดตั้งใหม่ภายหลัง$\r$\nไม่ใช่: ลบการตั้งค่า รายชื่อเครื่องสแกน ประวัติ และ logs$\r$\n$\r$\nไฟล์ที่ดึงไว้ในโฟลเดอร์ Export จะไม่ถูกลบ" /SD IDYES IDYES keep
    Delete "$INSTDIR\config.json"
    Delete "$INSTDIR\config.json.tmp"
    Delete "$INSTDIR\config.json.lock"
    Delete "$INSTDIR\config.json.run.lock"
    Delete "$INSTDIR\config.json.bad-*"
    Delete "$INSTDIR\event_names.json"
    Delete "$INSTDIR\history.db"
    Delete "$INSTDIR\history.db-journal"
    Delete "$INSTDIR\history.db-wal"
    Delete "$INSTDIR\history.db-shm"
    RMDir /r "$INSTDIR\logs"
  keep:
  ; Only an empty folder goes.
  RMDir "$INSTDIR"
SectionEnd
