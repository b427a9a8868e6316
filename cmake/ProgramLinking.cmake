# How a program that ships is linked, so that its start-up costs about what a
# bare C program's does and it stays small on the device's flash:
#
#   diag_link_program(TARGET)
#
# Linked against the shared libstdc++, a short run of the tool spent most of
# its instructions in the dynamic loader, looking up and relocating the
# library's thousands of symbols (all of them before main: full RELRO binds
# every symbol at start). Linked statically, the program carries only the
# parts of libstdc++ it uses, and their relocations are relative ones, which
# cost next to nothing:
#
#   -static-libstdc++ -static-libgcc   libstdc++ and the unwinder inside the
#                                      program; the C library stays shared
#   --gc-sections                      what nothing refers to is left out
#                                      (everything is compiled with
#                                      -ffunction-sections -fdata-sections)
#   --as-needed                        no shared library the program does not
#                                      call is loaded
#   --wrap=__cxa_demangle              libstdc++'s terminate handler names an
#                                      uncaught exception's type mangled; the
#                                      demangler (50 KB) stays out
#                                      (TerminateNames.cpp)
#   link-time optimisation             in the optimised builds, over the
#                                      program and the static libraries of
#                                      this project it links (their objects
#                                      keep their ordinary code as well, for
#                                      the tests that link them without it)
#
# The program must not pull in the iostream machinery (its static start-up
# and its size): the console and the log records are written without it
# (platform/include/Console.h, TextInsertion.h).
#
# On the 32-bit PowerPC target the linker places the read-only-after-
# relocation data (RELRO) so that it ends on a 64 KiB boundary: the program
# file grows in steps of 64 KiB when the code passes one (bench/README.md,
# the stripped sizes).
#
# DIAG_STATIC_RUNTIME is on unless a sanitizer is: their run-time libraries
# replace operator new and the unwinder's callers, and must meet the shared
# libstdc++. The hardening flags (Hardening.cmake) apply unchanged.

include_guard(GLOBAL)

if(DIAG_SANITIZE OR DIAG_TSAN OR DIAG_FUZZ)
  set(diag_static_runtime_default OFF)
else()
  set(diag_static_runtime_default ON)
endif()
option(DIAG_STATIC_RUNTIME "Link the shipped programs with libstdc++ and libgcc statically, unused sections removed"
       ${diag_static_runtime_default})

set(diag_program_linking_dir ${CMAKE_CURRENT_LIST_DIR})
set(diag_link_time_optimisation OFF)
if(DIAG_STATIC_RUNTIME)
  add_compile_options(-ffunction-sections -fdata-sections)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    include(CheckIPOSupported)
    check_ipo_supported(RESULT diag_link_time_optimisation OUTPUT diag_ipo_problem LANGUAGES CXX)
    if(NOT diag_link_time_optimisation)
      message(STATUS "diag_link_program: no link-time optimisation: ${diag_ipo_problem}")
    endif()
  endif()
endif()

# The static libraries of this project that `target` links, directly or
# through another one, into `result`.
function(diag_static_libraries_of target result)
  set(found)
  get_target_property(linked ${target} LINK_LIBRARIES)
  foreach(library IN LISTS linked)
    if(NOT TARGET ${library})
      continue()
    endif()
    get_target_property(imported ${library} IMPORTED)
    get_target_property(type ${library} TYPE)
    if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    diag_static_libraries_of(${library} below)
    list(APPEND found ${library} ${below})
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${result} ${found} PARENT_SCOPE)
endfunction()

function(diag_link_program target)
  if(NOT DIAG_STATIC_RUNTIME)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections LINKER:--as-needed
                      LINKER:--wrap=__cxa_demangle)
  target_sources(${target} PRIVATE ${diag_program_linking_dir}/TerminateNames.cpp)
  if(diag_link_time_optimisation)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    diag_static_libraries_of(${target} libraries)
    foreach(library IN LISTS libraries)
      set_property(TARGET ${library} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
      target_compile_options(${library} PRIVATE -ffat-lto-objects)
    endforeach()
  endif()
endfunction()
