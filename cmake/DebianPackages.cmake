# The Debian packages (CPack's DEB generator), one per install component:
#   diagnosticscli            component "tool"
#   diagnosticscli-devicesim  component "simulator"
#   diagnosticscli-boardhal   component "board" (its maintainer scripts and
#                             conffile list in packaging/boardhal/)
# for the architecture being built: amd64 from the release preset, powerpc
# from the ppc preset (cpack --preset deb / deb-ppc, into build/packages/).
# Depends come from dpkg-shlibdeps; for the cross build it reads the cross
# libraries' package information with DEB_HOST_ARCH set by the deb-ppc preset.

set(DIAG_PACKAGE_MAINTAINER "DiagnosticsCli developers <maintainers@users.noreply.c-seed-a0c388a0.example>"
    CACHE STRING "Maintainer field of the Debian packages")

# Debian's name for the architecture being built.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
  set(diag_deb_arch powerpc)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(diag_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(diag_deb_arch arm64)
else()
  set(diag_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

# Each package's changelog, compressed (the packages are native: the
# version is the project's).
foreach(component tool simulator board)
  set(package ${diag_package_${component}})
  set(version ${PROJECT_VERSION})
  set(maintainer ${DIAG_PACKAGE_MAINTAINER})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
                 ${CMAKE_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/${package}/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${package}/changelog
    VERBATIM)
  list(APPEND diag_changelogs ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
endforeach()
add_custom_target(changelogs ALL DEPENDS ${diag_changelogs})

# Everything that is installed: build this before cmake --install or cpack.
# Its files are listed for the check that installing runs first
# (RequirePackageContents.cmake).
add_custom_target(package-contents)
add_dependencies(package-contents DiagnosticsCli devicesim boardhal vivuplatform man-pages changelogs)
set_property(TARGET package-contents PROPERTY DIAG_PACKAGE_CONTENTS
  $<TARGET_FILE:DiagnosticsCli> $<TARGET_FILE:devicesim> $<TARGET_FILE:boardhal> ${diag_compressed_pages} ${diag_changelogs}
  $<$<BOOL:${BUILD_SHARED_LIBS}>:$<TARGET_FILE:vivuplatform>>)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME diagnosticscli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "DiagnosticsCli developers")
set(CPACK_PACKAGE_CONTACT ${DIAG_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool simulator board)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${diag_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DIAG_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE diagnosticscli)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# devicesim finds the platform library of the other package in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${diag_package_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "hardware diagnostics for the device\n\
DiagnosticsCli runs one hardware test on the device per run: front-panel\n\
LEDs, buttons, brightness and dark mode, camera ports, the supply's\n\
voltages and the accelerometer, through the device's hardware-abstraction\n\
services over the platform's message IPC.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME ${diag_package_simulator})
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION
  "device simulator for DiagnosticsCli\n\
devicesim serves the device's platform services over the platform's\n\
message IPC so that DiagnosticsCli runs end to end on any Linux machine.\n\
A small command language scripts refusals, delays, events and faults.")

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME ${diag_package_board})
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_BOARD_DESCRIPTION
  "DiagnosticsCli's services from a real board's devices\n\
boardhal serves the device's hardware-abstraction services over the\n\
platform's message IPC from this board's LEDs, backlight, voltage inputs\n\
and accelerometer, as its board file maps them, so that DiagnosticsCli\n\
tests the board itself. A sandboxed systemd service, boardhal.service,\n\
which is not enabled until the board file has been written for the board.")
# The service is there for DiagnosticsCli to test the board with.
set(CPACK_DEBIAN_BOARD_PACKAGE_RECOMMENDS ${diag_package_tool})
# The unit: stopped before removal, restarted after an upgrade when it runs,
# its links removed on purge; never enabled by installing.
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/boardhal/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/boardhal/postinst
  ${PROJECT_SOURCE_DIR}/packaging/boardhal/prerm
  ${PROJECT_SOURCE_DIR}/packaging/boardhal/postrm)
if(BUILD_SHARED_LIBS)
  # devicesim and boardhal use the platform library shipped by diagnosticscli.
  set(CPACK_COMPONENT_SIMULATOR_DEPENDS tool)
  set(CPACK_COMPONENT_BOARD_DEPENDS tool)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
endif()

include(CPack)
