# The host platform built a second time with another byte layout for strings, string arrays and
# packed arrays (BINDER_HOST_ALT_LAYOUT, see platform/binder_ndk/src/parcel/parcel.cpp), the
# interface library and NativeHandle compiled again from their unchanged sources against it, and
# the library tests run on top. The library never sees the definition: it must be right whatever the
# platform's layout, and these tests show it. Only the tests get BINDER_HOST_ALT_LAYOUT, so that
# the few cases that check host bytes (golden images) can say they do not apply.
#
# Nothing here is installed; every test is registered with the prefix "AltLayout.".
set(ALT_LAYOUT_SUFFIX _alt_layout)

add_library(binder_ndk${ALT_LAYOUT_SUFFIX} SHARED ${BINDER_NDK_SOURCES})
target_include_directories(binder_ndk${ALT_LAYOUT_SUFFIX}
  PUBLIC ${PROJECT_SOURCE_DIR}/platform/binder_ndk/include
  PRIVATE ${PROJECT_SOURCE_DIR}/platform/binder_ndk/src)
target_link_libraries(binder_ndk${ALT_LAYOUT_SUFFIX} PUBLIC Threads::Threads)
target_compile_definitions(binder_ndk${ALT_LAYOUT_SUFFIX} PRIVATE BINDER_HOST_ALT_LAYOUT=1)

file(GLOB alt_handle_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/platform/android.hardware.common/src/*.cpp)
add_library(android.hardware.common-V2-ndk${ALT_LAYOUT_SUFFIX} SHARED ${alt_handle_sources})
target_include_directories(android.hardware.common-V2-ndk${ALT_LAYOUT_SUFFIX}
  PUBLIC ${PROJECT_SOURCE_DIR}/platform/android.hardware.common/include)
target_link_libraries(android.hardware.common-V2-ndk${ALT_LAYOUT_SUFFIX}
  PUBLIC binder_ndk${ALT_LAYOUT_SUFFIX})

file(GLOB alt_library_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
add_library(vendor.velra.hardware.aiservice-V1-ndk${ALT_LAYOUT_SUFFIX} SHARED ${alt_library_sources})
target_include_directories(vendor.velra.hardware.aiservice-V1-ndk${ALT_LAYOUT_SUFFIX}
  PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(vendor.velra.hardware.aiservice-V1-ndk${ALT_LAYOUT_SUFFIX}
  PUBLIC binder_ndk${ALT_LAYOUT_SUFFIX} android.hardware.common-V2-ndk${ALT_LAYOUT_SUFFIX})

add_library(test_support${ALT_LAYOUT_SUFFIX} STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(test_support${ALT_LAYOUT_SUFFIX} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(test_support${ALT_LAYOUT_SUFFIX} PUBLIC binder_ndk${ALT_LAYOUT_SUFFIX} binder_ndk_internals
  GTest::gtest)

# The peer programs again, under their own names in a directory of their own.
set(ALT_PEER_DIR ${CMAKE_CURRENT_BINARY_DIR}/peers${ALT_LAYOUT_SUFFIX})
set(ALT_PEER_TARGETS "")
foreach(source ${peer_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(peer_${name}${ALT_LAYOUT_SUFFIX} ${source})
  target_link_libraries(peer_${name}${ALT_LAYOUT_SUFFIX} PRIVATE
    binder_ndk${ALT_LAYOUT_SUFFIX} vendor.velra.hardware.aiservice-V1-ndk${ALT_LAYOUT_SUFFIX}
    test_support${ALT_LAYOUT_SUFFIX})
  target_compile_definitions(peer_${name}${ALT_LAYOUT_SUFFIX} PRIVATE BINDER_HOST_ALT_LAYOUT=1)
  set_target_properties(peer_${name}${ALT_LAYOUT_SUFFIX} PROPERTIES
    OUTPUT_NAME peer_${name} RUNTIME_OUTPUT_DIRECTORY ${ALT_PEER_DIR})
  list(APPEND ALT_PEER_TARGETS peer_${name}${ALT_LAYOUT_SUFFIX})
endforeach()

# Every library test but the golden corpus, which is a set of host byte images.
file(GLOB alt_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/library/*_test.cpp)
list(FILTER alt_test_sources EXCLUDE REGEX "/golden_corpus_test\\.cpp$")
foreach(source ${alt_test_sources})
  get_filename_component(name ${source} NAME_WE)
  set(target ${name}${ALT_LAYOUT_SUFFIX})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE vendor.velra.hardware.aiservice-V1-ndk${ALT_LAYOUT_SUFFIX}
    test_support${ALT_LAYOUT_SUFFIX} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    BINDER_HOST_ALT_LAYOUT=1
    BINDER_HOST_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    BINDER_HOST_PEER_DIR="${ALT_PEER_DIR}")
  if(ALT_PEER_TARGETS)
    add_dependencies(${target} ${ALT_PEER_TARGETS})
  endif()
  # The suites named ...HostBytes spell out the host layout's bytes: not tests of this build.
  gtest_discover_tests(${target} TEST_PREFIX "AltLayout." NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                       TEST_FILTER "-*HostBytes.*" PROPERTIES TIMEOUT 300)
endforeach()
