# What `cmake --install BUILD --prefix PREFIX` puts where, so that the tree works from any prefix
# and shares one with other packages without collisions:
#
#   include/aidl/vendor/velra/hardware/aiservice/   the interface library's headers
#   include/aiservice-host/                         the host platform's headers (android/binder_*.h,
#                                                   binder_host/, aidl/android/hardware/common/)
#   lib/libvendor.velra.hardware.aiservice-V1-ndk.so*
#   lib/aiservice-host/libbinder_ndk.so*, lib/aiservice-host/libandroid.hardware.common-V2-ndk.so*
#   lib/cmake/vendor.velra.hardware.aiservice-V1-ndk/   the CMake package (targets aiservice::...)
#   lib/pkgconfig/vendor.velra.hardware.aiservice-V1-ndk.pc   relocatable (paths from its own place)
#   lib/pkgconfig/vendor.velra.hardware.aiservice-V1-ndk-conformance.pc, ...-testing.pc
#   lib/libaiservice_conformance.a, include/aiservice_conformance/   the conformance kit's library
#   lib/libaiservice_testing.a, include/aiservice_testing/           test doubles for client code
#   share/vendor.velra.hardware.aiservice-V1-ndk/   the reference service's conformance profile
#   bin/                                            the programs (aiservice_install_programs)
#
# The CMake package has two optional components, each an export set of its own that the package
# file includes when asked for: conformance (aiservice::conformance, and the program as
# aiservice::aiservice-conformance) and testing (aiservice::testing, which needs GoogleTest).
#
# The platform's headers and libraries carry names that a device's NDK or another host build could
# also install, hence their own folder. Each installed library and program finds the libraries it
# needs through a run path relative to itself ($ORIGIN), whatever the prefix and however the user's
# program is linked (--as-needed records only what the program calls itself).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(AISERVICE_PACKAGE vendor.velra.hardware.aiservice-V1-ndk)
set(AISERVICE_HOST_FOLDER aiservice-host)
set(AISERVICE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${AISERVICE_PACKAGE})
set(AISERVICE_HOST_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${AISERVICE_HOST_FOLDER})
set(AISERVICE_HOST_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${AISERVICE_HOST_FOLDER})
set(AISERVICE_DATADIR ${CMAKE_INSTALL_DATADIR}/${AISERVICE_PACKAGE})
# Where examples/ installs the reference service's conformance profile (the package file names it).
set(AISERVICE_REFERENCE_PROFILE ${AISERVICE_DATADIR}/reference-service/conformance-profile.txt)

# Run paths from one installed folder to the others.
function(aiservice_origin_path out from_dir)
  set(paths "")
  foreach(to_dir ${ARGN})
    file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX}/${from_dir} ${CMAKE_INSTALL_PREFIX}/${to_dir})
    if(relative STREQUAL "")
      list(APPEND paths "$ORIGIN")
    else()
      list(APPEND paths "$ORIGIN/${relative}")
    endif()
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

aiservice_origin_path(library_rpath ${CMAKE_INSTALL_LIBDIR} ${AISERVICE_HOST_LIBDIR})
aiservice_origin_path(host_rpath ${AISERVICE_HOST_LIBDIR} ${AISERVICE_HOST_LIBDIR})
aiservice_origin_path(AISERVICE_PROGRAM_RPATH ${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_LIBDIR} ${AISERVICE_HOST_LIBDIR})

foreach(target binder_ndk android.hardware.common-V2-ndk)
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${AISERVICE_HOST_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1
    INSTALL_RPATH "${host_rpath}")
endforeach()
target_include_directories(vendor.velra.hardware.aiservice-V1-ndk
  PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(vendor.velra.hardware.aiservice-V1-ndk PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION 1 INSTALL_RPATH "${library_rpath}")

install(TARGETS binder_ndk android.hardware.common-V2-ndk
  EXPORT ${AISERVICE_PACKAGE}Targets
  LIBRARY DESTINATION ${AISERVICE_HOST_LIBDIR}
  ARCHIVE DESTINATION ${AISERVICE_HOST_LIBDIR})
install(TARGETS vendor.velra.hardware.aiservice-V1-ndk
  EXPORT ${AISERVICE_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/binder_ndk/include/
  DESTINATION ${AISERVICE_HOST_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/android.hardware.common/include/
  DESTINATION ${AISERVICE_HOST_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# find_package(vendor.velra.hardware.aiservice-V1-ndk CONFIG): aiservice::binder_ndk,
# aiservice::android.hardware.common-V2-ndk, aiservice::vendor.velra.hardware.aiservice-V1-ndk.
install(EXPORT ${AISERVICE_PACKAGE}Targets NAMESPACE aiservice:: DESTINATION ${AISERVICE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Config.cmake.in
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${AISERVICE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR AISERVICE_REFERENCE_PROFILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}Config.cmake
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}ConfigVersion.cmake
  DESTINATION ${AISERVICE_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own folder (${pcfiledir}), so the tree can be
# installed anywhere or moved. Absolute install folders given by the user are kept as they are.
set(AISERVICE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${AISERVICE_PC_DIR}")
  set(AISERVICE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH relative_prefix /prefix/${AISERVICE_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" relative_prefix "${relative_prefix}")
  set(AISERVICE_PC_PREFIX "\${pcfiledir}/${relative_prefix}")
endif()
foreach(kind LIBDIR INCLUDEDIR BINDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(AISERVICE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(AISERVICE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/aiservice.pc.in
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}.pc DESTINATION ${AISERVICE_PC_DIR})

# A component: its library target, installed under the export set that the package file includes
# for `find_package(... COMPONENTS NAME)`, its pkg-config file (cmake/aiservice-NAME.pc.in), and
# its headers (a folder of include/ in the calling directory):
#   aiservice_install_component(conformance TARGETS aiservice_conformance aiservice-conformance
#                               HEADERS include/aiservice_conformance)
function(aiservice_install_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TARGETS;HEADERS")
  foreach(target ${arg_TARGETS})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${AISERVICE_PROGRAM_RPATH}")
    endif()
  endforeach()
  install(TARGETS ${arg_TARGETS} EXPORT ${AISERVICE_PACKAGE}-${name}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT ${AISERVICE_PACKAGE}-${name}Targets NAMESPACE aiservice::
    DESTINATION ${AISERVICE_CMAKE_DIR})
  foreach(folder ${arg_HEADERS})
    install(DIRECTORY ${folder} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/aiservice-${name}.pc.in
    ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}-${name}.pc DESTINATION ${AISERVICE_PC_DIR})
endfunction()

# Installs programs into bin/: executable targets with a run path to the installed libraries,
# and scripts (a file path, relative to the calling directory) as they are:
#   aiservice_install_programs(aiservice-client aiservice-reference-service ...)
#   aiservice_install_programs(my-tool/my-tool.py)
function(aiservice_install_programs)
  foreach(program ${ARGN})
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "${AISERVICE_PROGRAM_RPATH}")
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
      install(PROGRAMS ${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endfunction()
