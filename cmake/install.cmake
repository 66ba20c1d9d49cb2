# What `cmake --install` puts where (GNU directory layout), and the Debian package made from it
# with CPack (`cpack -G DEB` in the build folder, or scripts/package.sh).
include(GNUInstallDirs)

install(TARGETS tavo-vornic-qrb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as man-db and Debian expect; -n keeps the archive free
# of time stamps so that two builds give the same bytes.
find_program(TAVO_GZIP gzip REQUIRED)
set(_tavo_man_gz ${PROJECT_BINARY_DIR}/doc/tavo-vornic-qrb.1.gz)
add_custom_command(OUTPUT ${_tavo_man_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${TAVO_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/tavo-vornic-qrb.1 > ${_tavo_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/tavo-vornic-qrb.1
  VERBATIM)
set(_tavo_changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${_tavo_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${TAVO_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_tavo_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tavo_docs ALL DEPENDS ${_tavo_man_gz} ${_tavo_changelog_gz})
install(FILES ${_tavo_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright ${_tavo_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service: the unit names the installed binary and the environment file by their full paths.
# Under the /usr prefix the configuration goes to /etc and the unit to /usr/lib/systemd/system,
# where systemd looks for units of packages.
# The source unit names the Debian package's paths (/usr/bin, /etc/default), so that it can be
# checked as it stands; other prefixes get their own.
set(_tavo_unit ${PROJECT_SOURCE_DIR}/packaging/tavo-vornic-qrb.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavo_unit})
file(READ ${_tavo_unit} _tavo_unit_text)
string(REPLACE "/usr/bin/tavo-vornic-qrb" "${CMAKE_INSTALL_FULL_BINDIR}/tavo-vornic-qrb"
       _tavo_unit_text "${_tavo_unit_text}")
string(REPLACE "/etc/default/tavo-vornic-qrb" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tavo-vornic-qrb"
       _tavo_unit_text "${_tavo_unit_text}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tavo-vornic-qrb.service CONTENT "${_tavo_unit_text}"
     @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavo-vornic-qrb.service
        DESTINATION lib/systemd/system)
install(FILES packaging/tavo-vornic-qrb.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME tavo-vornic-qrb)

include(cmake/package.cmake)
