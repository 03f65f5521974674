# The Debian package, made by CPack from the install rules above (`cpack -G DEB`, or scripts/package
# for a release build with Debian's own compiler flags).
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME parvela)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Parvela developers")
set(CPACK_PACKAGE_CONTACT "The Parvela developers <parvela@parvela.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "archive tool with a Simplified Chinese interface")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Parvela packs files and folders into ZIP (optionally WinZip AES-256\n"
  "encrypted), 7z (optionally AES-256) or TAR.GZ, and unpacks ZIP, 7z and tar\n"
  "archives (plain, gzip, bzip2, xz). It previews an archive's entries with\n"
  "their sizes and times, and never writes an entry outside the folder it\n"
  "extracts to.\n"
  ".\n"
  "The file manager's context menu (Dolphin, Nemo, Caja, Nautilus scripts)\n"
  "gets four quick commands: pack into one ZIP, extract here, extract into a\n"
  "folder named after the archive, and extract to a chosen folder.")
# The binary's own libraries are found by dpkg-shlibdeps. The program also loads, at start, Qt's
# Chinese translations and a CJK font; 7z archives need the 7-Zip program, without which
# everything else works.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n, fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "7zip")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PARVELA_WEB_URL}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The desktop entry and the menus are written with the final prefix (install_entries.cmake):
# CPack must install with CMAKE_INSTALL_PREFIX=/usr under DESTDIR, not into a prefix of its own.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# No maintainer scripts: the desktop-file-utils, shared-mime-info and hicolor-icon-theme triggers
# refresh the desktop, MIME and icon caches, and man-db's the manual page index.
include(CPack)
