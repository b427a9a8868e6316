# Debian's standard hardening of the binaries: what
# DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags gives, plus the
# stack clash and (on x86) control-flow protection that newer dpkg adds.
#
#   -fstack-protector-strong           a canary in every function with a local
#                                      array or a local whose address is taken
#   -D_FORTIFY_SOURCE=2                the C library's checked memcpy, snprintf,
#                                      read, ... where the size is known
#   -Wformat -Werror=format-security   no format string from data
#   -fstack-clash-protection           stack probes: no frame jumps the guard page
#   -fcf-protection                    x86 only: indirect branch and return tracking
#   PIE, -z relro -z now               the program loads at a random address; its
#                                      relocations are resolved at start and then
#                                      made read-only (no lazy binding)
#
# DIAG_HARDEN is on by default for the optimised builds, the ones that ship
# (Release, MinSizeRel: the release, ppc and bench presets and the packages
# made from them), and off for Debug and for the sanitizer and fuzz builds,
# which instrument the code themselves (and _FORTIFY_SOURCE needs an
# optimised build).

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT (DIAG_SANITIZE OR DIAG_TSAN OR DIAG_FUZZ))
  set(diag_harden_default ON)
else()
  set(diag_harden_default OFF)
endif()
option(DIAG_HARDEN "Build with Debian's standard hardening flags (default: on for Release and MinSizeRel)"
       ${diag_harden_default})

if(DIAG_HARDEN)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Fortification works only where the compiler optimises.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "DIAG_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      add_compile_options(${flag})
    endif()
  endforeach()

  check_pie_supported(OUTPUT_VARIABLE pie_problem LANGUAGES CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(FATAL_ERROR "DIAG_HARDEN: the linker cannot make position-independent executables: ${pie_problem}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
