# The platform's layers as CMake object libraries whose include paths enforce the direction of the
# arrows between them (see src/README.md and platform/README.md).
#
# Every include inside the platform is written "folder/file.h", relative to src/. A layer's
# sources do not see src/: they see only a directory made here at configure time,
# <build>/layer_includes/<layer>/, which holds a symbolic link to the layer's own folder and to
# the folders of the layers it may include (those it names and, in turn, theirs), and src/ itself
# is on no layer's include path. So an include against an arrow finds no file and fails to compile.
# What a relative path could still reach ("../session.h") is refused by check_includes.cmake, at
# configure time and as a test.
#
#   binder_ndk_layer(<layer> [DEPENDS <layer>...])
#
# declares src/<layer>/ (its *.cpp files, re-globbed when files come or go) as the object library
# binder_ndk_<layer>, linked into binder_ndk. A layer may name only layers declared before it.

set(BINDER_NDK_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src)
cmake_path(NORMAL_PATH BINDER_NDK_SRC_DIR)
set(BINDER_NDK_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include)
cmake_path(NORMAL_PATH BINDER_NDK_INCLUDE_DIR)
set(BINDER_NDK_LAYER_INCLUDES ${CMAKE_BINARY_DIR}/layer_includes)
set_property(GLOBAL PROPERTY BINDER_NDK_LAYERS "")

function(binder_ndk_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  set(src ${BINDER_NDK_SRC_DIR})
  # What the layer may include: itself, what it names, and what those may include.
  set(allowed ${layer})
  foreach(dependency IN LISTS arg_DEPENDS)
    get_property(declared GLOBAL PROPERTY BINDER_NDK_LAYER_${dependency} SET)
    if(NOT declared)
      message(FATAL_ERROR "binder_ndk_layer(${layer}): ${dependency} is not declared before it")
    endif()
    get_property(reach GLOBAL PROPERTY BINDER_NDK_LAYER_${dependency})
    list(APPEND allowed ${dependency} ${reach})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY BINDER_NDK_LAYER_${layer} ${allowed})

  set(root ${BINDER_NDK_LAYER_INCLUDES}/${layer})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(reached IN LISTS allowed)
    if(NOT IS_DIRECTORY ${src}/${reached})
      message(FATAL_ERROR "binder_ndk_layer(${layer}): no folder src/${reached}")
    endif()
    file(CREATE_LINK ${src}/${reached} ${root}/${reached} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${src}/${layer}/*.cpp)
  set(include_root ${root})
  if(NOT sources)
    return()
  endif()
  set(target binder_ndk_${layer})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE ${include_root} ${BINDER_NDK_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # See binder_ndk's own options in CMakeLists.txt.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>)
  set_property(GLOBAL APPEND PROPERTY BINDER_NDK_LAYERS ${layer})
  set_property(GLOBAL APPEND PROPERTY BINDER_NDK_LAYER_SOURCES ${sources})
endfunction()

# Fails when a folder of src/ holds sources but was not declared as a layer (its files would be
# in no library).
function(binder_ndk_check_layers)
  get_property(layers GLOBAL PROPERTY BINDER_NDK_LAYERS)
  file(GLOB folder_sources CONFIGURE_DEPENDS ${BINDER_NDK_SRC_DIR}/*/*.cpp)
  set(missing "")
  foreach(source IN LISTS folder_sources)
    get_filename_component(folder ${source} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    if(NOT folder IN_LIST layers)
      list(APPEND missing ${folder})
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    message(FATAL_ERROR "src/ folders that are no layer: ${missing}; declare each with "
                        "binder_ndk_layer(<folder> DEPENDS ...) in platform/binder_ndk/CMakeLists.txt")
  endif()
endfunction()
