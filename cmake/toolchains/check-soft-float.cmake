# Compiles the plug-in's own sources once more with soft-float code generation and checks that
# every object comes out marked with the soft-float ABI. The OpenWrt controllers run a soft-float
# userland; Debian's mipsel compiler defaults to hard float, so this is how a build on this
# machine shows that the driver needs nothing of an FPU ABI (no hard-float-only builtins, no
# inline FPU assembly). The commands are the build's own, from compile_commands.json, so every
# include path, definition and warning flag (with -Werror) applies exactly as in the build.
#
#   cmake -DCOMPILE_COMMANDS=build/mipsel/compile_commands.json -DSOURCE_DIR=. \
#         -DOUT_DIR=build/mipsel/soft-float -DREADELF=mipsel-linux-gnu-readelf \
#         -P cmake/toolchains/check-soft-float.cmake
#
# FLAGS (a list, default -msoft-float) and DIRS (source folders that ship, default device;plugin)
# may be given too.
cmake_minimum_required(VERSION 3.20)

foreach(var COMPILE_COMMANDS SOURCE_DIR OUT_DIR READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-soft-float: ${var} not given")
  endif()
endforeach()
if(NOT DEFINED FLAGS)
  set(FLAGS -msoft-float)
endif()
if(NOT DEFINED DIRS)
  set(DIRS device plugin)
endif()
if(NOT EXISTS "${COMPILE_COMMANDS}")
  message(FATAL_ERROR "check-soft-float: ${COMPILE_COMMANDS} not found (configure the build first)")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(MAKE_DIRECTORY "${OUT_DIR}")
get_filename_component(OUT_DIR "${OUT_DIR}" ABSOLUTE)

# Debian's mipsel C library is hard-float only: its <gnu/stubs.h> asks for a soft-float list of
# unimplemented functions that it does not ship. That list names no type and no ABI detail, so the
# hard-float one stands in for it; the OpenWrt SDK's own C library has the real thing.
set(shim_dir "${OUT_DIR}/include")
file(WRITE "${shim_dir}/gnu/stubs-o32_soft.h"
     "/* Stand-in for the soft-float stub list, for compile checks only. */\n"
     "#include <gnu/stubs-o32_hard.h>\n")
list(APPEND FLAGS -idirafter "${shim_dir}")

file(READ "${COMPILE_COMMANDS}" db)
string(JSON count LENGTH "${db}")
set(checked 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  set(ships OFF)
  foreach(dir IN LISTS DIRS)
    if(rel MATCHES "^${dir}/[^/]+\\.cpp$")
      set(ships ON)
    endif()
  endforeach()
  if(NOT ships)
    continue()
  endif()

  string(JSON directory GET "${db}" ${i} directory)
  string(JSON command GET "${db}" ${i} command)
  separate_arguments(args UNIX_COMMAND "${command}")
  # The build's command without its output and dependency-file options; ours writes elsewhere.
  set(cmd)
  set(skip_next OFF)
  foreach(arg IN LISTS args)
    if(skip_next)
      set(skip_next OFF)
    elseif(arg STREQUAL "-o" OR arg STREQUAL "-MT" OR arg STREQUAL "-MF" OR arg STREQUAL "-MQ")
      set(skip_next ON)
    elseif(NOT arg MATCHES "^-M(D|MD)$")
      list(APPEND cmd "${arg}")
    endif()
  endforeach()
  string(REPLACE "/" "_" obj_name "${rel}")
  set(obj "${OUT_DIR}/${obj_name}.o")
  execute_process(COMMAND ${cmd} ${FLAGS} -o "${obj}" WORKING_DIRECTORY "${directory}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check-soft-float: ${rel} does not compile with ${FLAGS}")
  endif()
  execute_process(COMMAND "${READELF}" -A "${obj}" OUTPUT_VARIABLE attrs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT attrs MATCHES "Tag_GNU_MIPS_ABI_FP: Soft float")
    message(FATAL_ERROR "check-soft-float: ${rel} compiled with ${FLAGS} is not marked soft-float")
  endif()
  message(STATUS "soft-float: ${rel}")
  math(EXPR checked "${checked} + 1")
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check-soft-float: no source under ${DIRS} in ${COMPILE_COMMANDS}")
endif()
message(STATUS "soft-float: ${checked} source(s) of the plug-in compile soft-float")
