# How a program that ships is linked, so that its start-up costs about what a
# bare C program's does:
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
#                                      (our code is compiled with
#                                      -ffunction-sections -fdata-sections)
#   --as-needed                        no shared library the program does not
#                                      call is loaded
#
# The program must not pull in the iostream machinery (its static start-up
# and its size): the console and the log records are written without it
# (platform/include/Console.h, TextInsertion.h).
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

if(DIAG_STATIC_RUNTIME)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

function(diag_link_program target)
  if(DIAG_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections LINKER:--as-needed)
  endif()
endfunction()
