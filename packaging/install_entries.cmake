# Runs at install time (included by cmake_install.cmake): CMAKE_INSTALL_PREFIX is the final prefix.
set(PARVELA_EXE "${CMAKE_INSTALL_PREFIX}/bin/parvela")
# The program as the first word of an Exec key. Readers of desktop entries that split the line
# themselves (xdg-open outside GNOME and KDE takes the text up to the first space) do not
# remove quotes, so the path is quoted only where the Desktop Entry format requires it: with a
# space or another reserved character in it. Inside quotes \, ", ` and $ take a backslash, and
# the key's own escaping doubles every backslash again; % is always doubled.
set(PARVELA_EXEC "${PARVELA_EXE}")
string(REPLACE "%" "%%" PARVELA_EXEC "${PARVELA_EXEC}")
if(PARVELA_EXEC MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" PARVELA_EXEC "${PARVELA_EXEC}")
  string(REPLACE "\\" "\\\\" PARVELA_EXEC "${PARVELA_EXEC}")
  set(PARVELA_EXEC "\"${PARVELA_EXEC}\"")
endif()
# Each install writes its own copies (a package build and a test's scratch install may run at once).
string(RANDOM LENGTH 12 _run)
set(PARVELA_PACKAGING_TMP "${PARVELA_PACKAGING_TMP}/${_run}")
set(_plain OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_exec OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(_parvela_entry src dest perms)
  get_filename_component(name "${src}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(out "${PARVELA_PACKAGING_TMP}/${dest}/${name}")
  configure_file("${PARVELA_PACKAGING_SRC}/${src}" "${out}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dest}" TYPE FILE FILE_PERMISSIONS ${${perms}} FILES "${out}")
endfunction()

# The desktop entry's list form: every type followed by a semicolon.
set(PARVELA_MIME_TYPES "${PARVELA_MIME_TYPES};")
_parvela_entry(linux/parvela.desktop.in share/applications _plain)

# Dolphin (KDE Frameworks 5.85 and later, and 6): service menus. Plasma 6 runs only executable ones.
foreach(f parvela-compress parvela-extract)
  _parvela_entry(linux/dolphin/${f}.desktop.in share/kio/servicemenus _exec)
endforeach()

foreach(cmd quick-zip extract-here extract-smart extract-ask)
  # Nemo: actions, read from share/nemo/actions of every data folder.
  _parvela_entry(linux/nemo/parvela-${cmd}.nemo_action.in share/nemo/actions _plain)
  # Caja (through caja-actions, which reads the FileManager-Actions format).
  _parvela_entry(linux/caja/parvela-${cmd}.desktop.in share/file-manager/actions _plain)
endforeach()

# Nautilus reads scripts only from the user's own ~/.local/share/nautilus/scripts; these are
# the copies to link there (see the README).
file(GLOB _scripts "${PARVELA_PACKAGING_SRC}/linux/nautilus/*.in")
foreach(s ${_scripts})
  file(RELATIVE_PATH rel "${PARVELA_PACKAGING_SRC}" "${s}")
  _parvela_entry("${rel}" share/parvela/nautilus-scripts _exec)
endforeach()

# The manual page names the installed files by the final prefix. Manual pages and the changelog
# are stored compressed, without a time stamp, so that two builds of one source give one package.
function(_parvela_gzip src dest)
  get_filename_component(name "${src}" NAME)
  set(out "${PARVELA_PACKAGING_TMP}/${dest}/${name}.gz")
  execute_process(COMMAND gzip -9 -n -c "${src}" OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${src}")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dest}" TYPE FILE FILE_PERMISSIONS ${_plain} FILES "${out}")
endfunction()

set(PARVELA_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${PARVELA_PACKAGING_SRC}/linux/parvela.1.in" "${PARVELA_PACKAGING_TMP}/parvela.1" @ONLY)
file(MAKE_DIRECTORY "${PARVELA_PACKAGING_TMP}/share/man/man1" "${PARVELA_PACKAGING_TMP}/share/doc/parvela")
_parvela_gzip("${PARVELA_PACKAGING_TMP}/parvela.1" share/man/man1)
_parvela_gzip("${PARVELA_PACKAGING_SRC}/linux/doc/changelog" share/doc/parvela)

file(REMOVE_RECURSE "${PARVELA_PACKAGING_TMP}")
