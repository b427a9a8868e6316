# --- Installation and the Debian packages ------------------------------------
# Three components, one Debian package each:
#   tool       DiagnosticsCli, the platform library (when shared, as on the
#              device), its manual page and bash completion
#   simulator  devicesim, its manual page and bash completion
#   board      boardhal, its manual pages (the program, the board file), bash
#              completion, the example board file, and, installed outside
#              the prefix (so only ever into a package, or with DESTDIR):
#              its systemd unit and the board file it reads
# Installing builds only what is installed (not the tests): build the target
# package-contents first, then cmake --install, or cpack --preset deb / deb-ppc
# (cmake --workflow --preset deb / deb-ppc does both).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)
# A tree built without package-contents (by ./simrun, say) would stop at its
# first missing file with a bare "cannot find": each component's installation
# first checks that every file is there, and names the step that builds them.
foreach(component tool simulator board)
  install(CODE "set(DIAG_PACKAGE_CONTENTS \"$<GENEX_EVAL:$<TARGET_PROPERTY:package-contents,DIAG_PACKAGE_CONTENTS>>\")
                set(DIAG_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
                include(\"${PROJECT_SOURCE_DIR}/cmake/RequirePackageContents.cmake\")"
          COMPONENT ${component})
endforeach()
# The platform library is private to these programs: it lives in a directory
# of its own, /usr/lib/<triplet>/diagnosticscli (a directory that needs no
# ldconfig, and so no maintainer scripts).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(DIAG_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/diagnosticscli)
else()
  set(DIAG_PRIVATE_LIBDIR lib/diagnosticscli)
endif()
if(BUILD_SHARED_LIBS)
  # The programs find it through a RUNPATH relative to themselves, so an
  # unpacked package runs where it is.
  set_target_properties(DiagnosticsCli devicesim boardhal PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${DIAG_PRIVATE_LIBDIR}")
  install(TARGETS vivuplatform LIBRARY DESTINATION ${DIAG_PRIVATE_LIBDIR} COMPONENT tool)
endif()
install(TARGETS DiagnosticsCli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS devicesim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
install(TARGETS boardhal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)

# Manual pages are installed compressed, as Debian wants them, each in the
# directory of its section (the name's last suffix).
set(diag_man_pages DiagnosticsCli.1 devicesim.1 boardhal.1 boardhal.toml.5)
foreach(page IN LISTS diag_man_pages)
  set(compressed ${CMAKE_BINARY_DIR}/doc/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/${page} ${CMAKE_BINARY_DIR}/doc/${page}
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page}
    VERBATIM)
  list(APPEND diag_compressed_pages ${compressed})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${diag_compressed_pages})
install(FILES ${CMAKE_BINARY_DIR}/doc/DiagnosticsCli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${CMAKE_BINARY_DIR}/doc/devicesim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simulator)
install(FILES ${CMAKE_BINARY_DIR}/doc/boardhal.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT board)
install(FILES ${CMAKE_BINARY_DIR}/doc/boardhal.toml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT board)
# The example board file is data, not documentation: a board image that
# leaves out /usr/share/doc still has it to copy to /etc/boardhal.
install(FILES boardhal/board.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/boardhal COMPONENT board)
# The service's files go where the system looks for them, whatever the
# prefix: the unit where Debian 12's systemd and debhelper put units, and
# the board file it names, first a copy of the example (the package's
# conffile). A board file already there is the one written for this board:
# an install into the live system (no DESTDIR) keeps it.
install(FILES packaging/boardhal.service DESTINATION /lib/systemd/system COMPONENT board)
install(CODE "if(EXISTS \"\$ENV{DESTDIR}/etc/boardhal/board.toml\")
                message(STATUS \"Keeping \$ENV{DESTDIR}/etc/boardhal/board.toml\")
              else()
                file(INSTALL DESTINATION /etc/boardhal TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/boardhal/board.toml\")
              endif()"
        COMPONENT board)

install(FILES completion/DiagnosticsCli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
install(FILES completion/devicesim DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT simulator)
install(FILES completion/boardhal DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT board)

set(diag_package_tool diagnosticscli)
set(diag_package_simulator diagnosticscli-devicesim)
set(diag_package_board diagnosticscli-boardhal)
foreach(component tool simulator board)
  set(package ${diag_package_${component}})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
