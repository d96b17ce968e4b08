# Refuses an include inside the platform that climbs out of its folder ("../x.h", or a path with
# "/../" in it) or names an absolute path: includes are written "folder/file.h" relative to src/
# (or "file.h" for a file of the same folder), so that the layers' include paths decide what each
# may reach (layers.cmake).
#
#   cmake -DSRC_DIR=<platform/binder_ndk/src> -P check_includes.cmake
if(NOT SRC_DIR)
  message(FATAL_ERROR "check_includes.cmake: SRC_DIR not set")
endif()
file(GLOB_RECURSE files ${SRC_DIR}/*.h ${SRC_DIR}/*.cpp)
set(found "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./|/|[^\">]*/\\.\\./)")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH where ${SRC_DIR} ${file})
    string(STRIP "${line}" line)
    string(APPEND found "\n  src/${where}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb out of their folder (write \"folder/file.h\", "
                      "relative to src/):${found}")
endif()
