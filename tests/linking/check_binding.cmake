# Checks one native program for immediate binding and full RELRO, from its ELF headers:
#   cmake -DREADELF=/usr/bin/readelf -DPROGRAM=path/to/quillet -P check_binding.cmake
# Lazy binding lets the dynamic linker's resolver spill vector registers (which may hold pieces
# of the arguments) onto the stack on a first call; with BIND_NOW it never runs after start-up.
foreach(var READELF PROGRAM)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d -W ${PROGRAM} OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${READELF} -l -W ${PROGRAM} OUTPUT_VARIABLE segments
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -l ${PROGRAM} failed (${rc}): ${err}")
endif()

set(missing "")
# "-z now" writes both: DT_FLAGS with BIND_NOW and DT_FLAGS_1 with NOW.
if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*[ :]BIND_NOW")
  string(APPEND missing " DT_FLAGS:BIND_NOW")
endif()
if(NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*[ :]NOW")
  string(APPEND missing " DT_FLAGS_1:NOW")
endif()
if(NOT segments MATCHES "\n *GNU_RELRO ")
  string(APPEND missing " PT_GNU_RELRO")
endif()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lacks${missing} (link with -Wl,-z,relro,-z,now)\n"
                      "readelf -d:\n${dynamic}\nreadelf -l:\n${segments}")
endif()
message(STATUS "${PROGRAM}: BIND_NOW, NOW and GNU_RELRO present")
