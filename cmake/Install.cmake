# Installs the three libraries, their headers, a CMake package configuration
# (find_package(vendor.velra.hardware.aiservice-V1-ndk) gives the imported targets binder_ndk,
# android.hardware.common-V2-ndk and vendor.velra.hardware.aiservice-V1-ndk) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(AISERVICE_PACKAGE vendor.velra.hardware.aiservice-V1-ndk)
set(AISERVICE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${AISERVICE_PACKAGE})

foreach(target binder_ndk android.hardware.common-V2-ndk vendor.velra.hardware.aiservice-V1-ndk)
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
endforeach()

install(TARGETS binder_ndk android.hardware.common-V2-ndk vendor.velra.hardware.aiservice-V1-ndk
  EXPORT ${AISERVICE_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/binder_ndk/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/android.hardware.common/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT ${AISERVICE_PACKAGE}Targets DESTINATION ${AISERVICE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Config.cmake.in
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${AISERVICE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}Config.cmake
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}ConfigVersion.cmake
  DESTINATION ${AISERVICE_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/aiservice.pc.in
  ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${AISERVICE_PACKAGE}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
