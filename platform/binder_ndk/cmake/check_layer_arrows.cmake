# Shows that the layers' include paths enforce the arrows: each case compiles a one-line file
# with a layer's include path alone (layers.cmake) and expects it to compile, or to fail because
# the header is not found; then shows that check_includes.cmake refuses an include that climbs
# out of its folder.
#
#   cmake -DCXX=<compiler> -DLAYER_INCLUDES=<build>/layer_includes -DINCLUDE_DIR=<include>
#         -DWORK_DIR=<scratch directory> -P check_layer_arrows.cmake
foreach(variable CXX LAYER_INCLUDES INCLUDE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "check_layer_arrows.cmake: ${variable} not set")
  endif()
endforeach()

# layer | header | whether it may include it
set(cases
  "base|base/settings.h|yes"
  "base|parcel/parcel_internal.h|no"
  "parcel|base/unique_fd.h|yes"
  "parcel|binder/binder_internal.h|no"
  "binder|parcel/parcel_internal.h|yes"
  "binder|trace/trace.h|no"
  "binder|wire/frame_format.h|no"
  "wire|base/unique_fd.h|yes"
  "wire|parcel/parcel_internal.h|no"
  "trace|binder/binder_internal.h|yes"
  "trace|session/session.h|no"
  "trace|registry/registry_internal.h|no"
  "process|process/event_target.h|yes"
  "process|session/session.h|no"
  "session|trace/trace.h|yes"
  "session|wire/frame_format.h|yes"
  "session|registry/registry_internal.h|no"
  "registry|session/session.h|yes")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  math(EXPR index "${index} + 1")
  set(probe ${WORK_DIR}/probe_${index}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -I${LAYER_INCLUDES}/${layer} -I${INCLUDE_DIR} ${probe}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "yes" AND NOT result EQUAL 0)
    string(APPEND failures "\n  ${layer} should include ${header}:\n${output}")
  elseif(expected STREQUAL "no")
    if(result EQUAL 0)
      string(APPEND failures "\n  ${layer} included ${header}, against the arrows")
    elseif(NOT output MATCHES "No such file|file not found")
      string(APPEND failures "\n  ${layer} with ${header} failed otherwise than not finding it:\n${output}")
    endif()
  endif()
endforeach()

# An include that climbs out of its folder is refused; a plain one is not.
file(WRITE ${WORK_DIR}/tree/parcel/ok.cpp "#include \"base/settings.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${WORK_DIR}/tree
                        -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  string(APPEND failures "\n  check_includes.cmake refused a folder/file.h include")
endif()
file(WRITE ${WORK_DIR}/tree/parcel/climbs.cpp "#include <vector>\n  #  include \"../session.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${WORK_DIR}/tree
                        -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "src/parcel/climbs.cpp: #  include \"../session.h\"")
  string(APPEND failures "\n  check_includes.cmake let \"../session.h\" through:\n${output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "layer arrows:${failures}")
endif()
list(LENGTH cases count)
message(STATUS "layer arrows: ${count} include cases and the climbing-include check as expected")
