# Renders the man page and fails on any groff warning, and on an option that
# --help prints but the page does not describe.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -E ascii -l ${PAGE}
  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} failed (${status}):\n${warnings}")
endif()
execute_process(COMMAND ${BINARY} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --help failed (${status})")
endif()
string(REGEX MATCHALL "--[a-z-]+" options "${help}")
list(APPEND options --snapshot-path)
list(REMOVE_DUPLICATES options)
foreach(option IN LISTS options)
  string(FIND "${rendered}" "${option}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the man page does not describe ${option}")
  endif()
endforeach()
foreach(variable QUORVAN_BACKEND QUORVAN_MUTTER_MODES_ENABLE QUORVAN_KEEPALIVE_DISABLE QUORVAN_THROTTLE_DISABLE
                 QUORVAN_MOTION_COLS QUORVAN_MOTION_ROWS QUORVAN_MOTION_PIXDIFF QUORVAN_MOTION_MINCHANGED)
  string(FIND "${rendered}" "${variable}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the man page does not name ${variable}")
  endif()
endforeach()
