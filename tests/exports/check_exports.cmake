# Fails unless LIBRARY's dynamic symbol table defines exactly the export names
# listed in EXPORT_LIST (the GSI_FOR_EACH_EXPORT header), and nothing else.
# Usage: cmake -DNM=<nm> -DLIBRARY=<file> -DEXPORT_LIST=<header> -P check_exports.cmake
foreach(var NM LIBRARY EXPORT_LIST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/gsi_exports.cmake")
kvo_read_export_list("${EXPORT_LIST}" expected)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE table ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_error}")
endif()
# Lines are "<address> <type> <name>[@version]".
string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing ", " missing)
  list(JOIN extra ", " extra)
  message(FATAL_ERROR "${LIBRARY} exports the wrong names\n  missing: ${missing}\n  extra: ${extra}")
endif()
list(LENGTH exported n)
message(STATUS "${LIBRARY} exports exactly the ${n} names of the export list")
