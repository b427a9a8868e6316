# Prints the stripped size of each of FILES (a list), using STRIP; the
# stripped copies go to OUT.
file(MAKE_DIRECTORY "${OUT}")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  execute_process(COMMAND "${STRIP}" -o "${OUT}/${name}" "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${path}")
  endif()
  file(SIZE "${OUT}/${name}" bytes)
  math(EXPR kib "(${bytes} + 1023) / 1024")
  message("${name}: ${bytes} bytes stripped (${kib} KiB)")
endforeach()
