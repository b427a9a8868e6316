# Provides GoogleTest / GoogleMock for the current target and loads the
# GoogleTest module (gtest_discover_tests / gtest_add_tests).
#
# After include(TargetGTest) these targets are available:
#   GTest::gtest  GTest::gtest_main  GTest::gmock  GTest::gmock_main
#
# Native builds:  find_package(GTest REQUIRED) (Debian: libgtest-dev, libgmock-dev).
# Cross builds:   GoogleTest/GoogleMock are compiled from source with the cross
#                 toolchain (Debian: package "googletest" -> /usr/src/googletest),
#                 because the host's prebuilt libraries are for the wrong arch.
#                 Override the location with -DTARGET_GTEST_SOURCE_DIR=<dir>.
#
# Test discovery when cross compiling: gtest_discover_tests() runs the test
# binary to list its tests; CMake does this through CMAKE_CROSSCOMPILING_EMULATOR
# (e.g. qemu-ppc) automatically.  For cross builds this file defaults
# CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE to PRE_TEST, so listing happens at
# ctest time instead of as a build step (the build never needs to execute
# target code).  Emulator start-up is slower than native, so pass a generous
# DISCOVERY_TIMEOUT (e.g. 60) to gtest_discover_tests().
#
# add_test(COMMAND <target>) is prefixed with the emulator automatically, but
# a test that itself spawns a target binary must do so explicitly (e.g.
# "qemu-ppc -L /usr/powerpc-linux-gnu <binary>"): without binfmt_misc an
# emulated process cannot execve() another target binary (exit code 127).

include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  set(TARGET_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
      "GoogleTest source tree built with the cross toolchain")
  if(NOT EXISTS "${TARGET_GTEST_SOURCE_DIR}/CMakeLists.txt"
     OR NOT EXISTS "${TARGET_GTEST_SOURCE_DIR}/googlemock/CMakeLists.txt")
    message(FATAL_ERROR
      "Cross compiling needs the GoogleTest/GoogleMock sources, but "
      "'${TARGET_GTEST_SOURCE_DIR}' does not contain them. Install them with "
      "'apt-get install googletest' or set -DTARGET_GTEST_SOURCE_DIR=<dir>.")
  endif()

  # Options of the GoogleTest project.  Its sub-projects re-run
  # cmake_minimum_required(3.5), which unsets CMP0077, so default that policy
  # to NEW to let these plain variables override their option() defaults.
  set(_tgt_gtest_saved_cmp0077 "${CMAKE_POLICY_DEFAULT_CMP0077}")
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_GMOCK ON)
  set(INSTALL_GTEST OFF)
  set(gtest_force_shared_crt OFF)
  set(gtest_build_tests OFF)
  set(gmock_build_tests OFF)
  set(gtest_build_samples OFF)

  add_subdirectory("${TARGET_GTEST_SOURCE_DIR}"
                   "${CMAKE_BINARY_DIR}/_deps/googletest-build"
                   EXCLUDE_FROM_ALL)
  set(CMAKE_POLICY_DEFAULT_CMP0077 "${_tgt_gtest_saved_cmp0077}")
  unset(_tgt_gtest_saved_cmp0077)

  foreach(_tgt_gtest_lib IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET ${_tgt_gtest_lib})
      message(FATAL_ERROR
        "GoogleTest sources at '${TARGET_GTEST_SOURCE_DIR}' did not define "
        "target '${_tgt_gtest_lib}'.")
    endif()
    if(NOT TARGET GTest::${_tgt_gtest_lib})
      add_library(GTest::${_tgt_gtest_lib} ALIAS ${_tgt_gtest_lib})
    endif()
  endforeach()
  unset(_tgt_gtest_lib)

  if(NOT DEFINED CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE)
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  endif()
else()
  find_package(GTest REQUIRED)
  foreach(_tgt_gtest_lib IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_tgt_gtest_lib})
      message(FATAL_ERROR
        "find_package(GTest) did not provide GTest::${_tgt_gtest_lib} "
        "(Debian: install libgtest-dev and libgmock-dev).")
    endif()
  endforeach()
  unset(_tgt_gtest_lib)
endif()

include(GoogleTest)
