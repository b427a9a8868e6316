# CMake toolchain file: 32-bit big-endian PowerPC Linux (Debian cross toolchain).
#
# Requires (Debian/Ubuntu):  apt-get install g++-powerpc-linux-gnu qemu-user
#
# Usage:
#   cmake -S . -B build-ppc -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
#         -DCMAKE_BUILD_TYPE=MinSizeRel
#   cmake --build build-ppc
#   ctest --test-dir build-ppc --output-on-failure   # tests run under qemu-ppc
#
# Optional overrides (cache variables / -D on the command line):
#   PPC_CROSS_PREFIX   tool prefix            (default: powerpc-linux-gnu-)
#   PPC_TARGET_ROOT    target root for finds   (default: /usr/powerpc-linux-gnu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

if(NOT DEFINED PPC_CROSS_PREFIX)
  set(PPC_CROSS_PREFIX "powerpc-linux-gnu-")
endif()
if(NOT DEFINED PPC_TARGET_ROOT)
  set(PPC_TARGET_ROOT "/usr/powerpc-linux-gnu")
endif()
# Make overrides visible when this file is re-read for try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PPC_CROSS_PREFIX PPC_TARGET_ROOT)

# --- Compilers ---------------------------------------------------------------
find_program(PPC_CROSS_GCC NAMES "${PPC_CROSS_PREFIX}gcc" NO_CMAKE_FIND_ROOT_PATH)
find_program(PPC_CROSS_GXX NAMES "${PPC_CROSS_PREFIX}g++" NO_CMAKE_FIND_ROOT_PATH)
if(NOT PPC_CROSS_GCC OR NOT PPC_CROSS_GXX)
  message(FATAL_ERROR
    "PowerPC cross compiler not found (looked for '${PPC_CROSS_PREFIX}gcc' and "
    "'${PPC_CROSS_PREFIX}g++' in PATH). "
    "Install it with: apt-get install g++-powerpc-linux-gnu")
endif()
set(CMAKE_C_COMPILER   "${PPC_CROSS_GCC}")
set(CMAKE_CXX_COMPILER "${PPC_CROSS_GXX}")

# --- Find behaviour ------------------------------------------------------------
# Host programs only; target libraries/headers/packages only from the target root.
set(CMAKE_FIND_ROOT_PATH "${PPC_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --- Emulator (used by ctest, add_test, gtest_discover_tests, try_run) ---------
find_program(PPC_QEMU NAMES qemu-ppc qemu-ppc-static NO_CMAKE_FIND_ROOT_PATH)
if(NOT PPC_QEMU)
  message(FATAL_ERROR
    "qemu-ppc not found in PATH; it is needed to run PowerPC test binaries "
    "on this host. Install it with: apt-get install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${PPC_QEMU};-L;${PPC_TARGET_ROOT}")
