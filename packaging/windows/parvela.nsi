; Parvela's Windows installer (makensis, NSIS 3). scripts/build-windows gives:
;   /DVERSION=<x.y>  /DSTAGE=<the folder that holds parvela.exe and all it needs>  /DICON=<parvela.ico>
;   /DOUTFILE=<setup.exe>
; Installs for all users into Program Files\Parvela when run with administrator rights, otherwise
; for the current user (/AllUsers or /CurrentUser choose on the command line; /S is silent).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Parvela"
!define EXE "parvela.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Parvela"
!define PROGID "Parvela.Archive"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "Parvela"
!include MultiUser.nsh
!include MUI2.nsh
!include x64.nsh

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${APP} ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!insertmacro MUI_PAGE_LICENSE "${STAGE}/licences/parvela.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "Parvela"

; The four quick commands in Explorer's menus, with the texts the program's menus use.
!macro VERBS EXT
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractHere" "MUIVerb" "解压到此处"
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractHere" "Icon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractHere\command" "" '"$INSTDIR\${EXE}" --extract-here "%1"'
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractSmart" "MUIVerb" "解压到同名文件夹"
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractSmart" "Icon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractSmart\command" "" '"$INSTDIR\${EXE}" --extract-smart "%1"'
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractAsk" "MUIVerb" "解压到..."
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractAsk" "Icon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractAsk\command" "" '"$INSTDIR\${EXE}" --extract-ask "%1"'
  ; "Open with": the archive kinds list Parvela among their programs.
  WriteRegStr SHCTX "Software\Classes\${EXT}\OpenWithProgids" "${PROGID}" ""
  WriteRegStr SHCTX "Software\Classes\Applications\${EXE}\SupportedTypes" "${EXT}" ""
!macroend
!macro UNVERBS EXT
  DeleteRegKey SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractHere"
  DeleteRegKey SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractSmart"
  DeleteRegKey SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell\Parvela.ExtractAsk"
  DeleteRegKey /ifempty SHCTX "Software\Classes\SystemFileAssociations\${EXT}\shell"
  DeleteRegKey /ifempty SHCTX "Software\Classes\SystemFileAssociations\${EXT}"
  DeleteRegValue SHCTX "Software\Classes\${EXT}\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty SHCTX "Software\Classes\${EXT}\OpenWithProgids"
  DeleteRegKey /ifempty SHCTX "Software\Classes\${EXT}"
!macroend
!macro ALLEXTS M
  !insertmacro ${M} ".zip"
  !insertmacro ${M} ".7z"
  !insertmacro ${M} ".tar"
  !insertmacro ${M} ".tgz"
  !insertmacro ${M} ".tbz2"
  !insertmacro ${M} ".gz"
  !insertmacro ${M} ".bz2"
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Parvela 需要 64 位 Windows。" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Parvela"
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Parvela.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr SHCTX "Software\Classes\${PROGID}" "" "压缩文件"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\${EXE}" --extract "%1"'
  WriteRegStr SHCTX "Software\Classes\Applications\${EXE}\shell\open\command" "" '"$INSTDIR\${EXE}" --extract "%1"'
  WriteRegStr SHCTX "Software\Classes\Applications\${EXE}" "FriendlyAppName" "Parvela"
  !insertmacro ALLEXTS VERBS
  ; Files and folders: compress into a ZIP.
  WriteRegStr SHCTX "Software\Classes\*\shell\Parvela.QuickZip" "MUIVerb" "快速压缩为 ZIP"
  WriteRegStr SHCTX "Software\Classes\*\shell\Parvela.QuickZip" "Icon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\*\shell\Parvela.QuickZip\command" "" '"$INSTDIR\${EXE}" --quick-zip "%1"'
  WriteRegStr SHCTX "Software\Classes\Directory\shell\Parvela.QuickZip" "MUIVerb" "快速压缩为 ZIP"
  WriteRegStr SHCTX "Software\Classes\Directory\shell\Parvela.QuickZip" "Icon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "Software\Classes\Directory\shell\Parvela.QuickZip\command" "" '"$INSTDIR\${EXE}" --quick-zip "%1"'

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "Parvela"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "Parvela"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Parvela.lnk"
  !insertmacro ALLEXTS UNVERBS
  DeleteRegKey SHCTX "Software\Classes\*\shell\Parvela.QuickZip"
  DeleteRegKey SHCTX "Software\Classes\Directory\shell\Parvela.QuickZip"
  DeleteRegKey SHCTX "Software\Classes\${PROGID}"
  DeleteRegKey SHCTX "Software\Classes\Applications\${EXE}"
  DeleteRegKey SHCTX "${UNINST_KEY}"
  RMDir /r "$INSTDIR"
SectionEnd
