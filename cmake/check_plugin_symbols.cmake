# Checks the dynamic interface of the built plug-in:
#  - get_providers is the only symbol it defines for others to use;
#  - it names no library of the host framework or of jsoncpp as one it needs.
# Usage: cmake -DNM=<nm> -DREADELF=<readelf> -DPLUGIN=<tq8240r.so> -P check_plugin_symbols.cmake
foreach(var NM READELF PLUGIN)
  if(NOT ${var})
    message(FATAL_ERROR "check_plugin_symbols: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${PLUGIN}
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "get_providers")
  message(FATAL_ERROR "exported symbols are '${names}', expected exactly 'get_providers'")
endif()

execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(entry MATCHES "jsoncpp|zne_framework|boost")
    message(FATAL_ERROR "the plug-in must not need ${entry}: the host supplies it")
  endif()
endforeach()
message(STATUS "exports: ${names}; needs: ${needed}")
