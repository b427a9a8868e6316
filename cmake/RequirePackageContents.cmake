# Runs when a component is installed (cmake --install, cpack), before any of
# its files: installing builds nothing, so every file the target
# package-contents builds must already be there. Set by the caller:
#   DIAG_PACKAGE_CONTENTS  the files (an empty entry stands for one that this
#                          build does not install)
#   DIAG_BUILD_DIR         the build directory
foreach(file IN LISTS DIAG_PACKAGE_CONTENTS)
  if(NOT file STREQUAL "" AND NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} has not been built, and installing builds nothing. First run\n"
                        "  cmake --build ${DIAG_BUILD_DIR} --target package-contents\n"
                        "or build and package in one step: cmake --workflow --preset deb (or deb-ppc)")
  endif()
endforeach()
