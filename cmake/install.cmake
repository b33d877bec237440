# What `cmake --install` puts in place: the shared object with its SONAME and
# links, the public headers, a pkg-config file, a CMake package with the
# imported target lqdmc::lqdmc, the lqdmc program and the reference HTTP
# transport as an example to copy.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# libvelkor-lumeq-dlna-upnp-media-client.so.1.0.0, .so.1 (the SONAME) and .so.
set_target_properties(lqdmc_shared PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME lqdmc)
set(LQDMC_INCLUDE_SUBDIR lqdmc)
target_include_directories(lqdmc_shared INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${LQDMC_INCLUDE_SUBDIR}>)

install(TARGETS lqdmc_shared EXPORT lqdmcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB LQDMC_INSTALL_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${LQDMC_INSTALL_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${LQDMC_INCLUDE_SUBDIR})

install(EXPORT lqdmcTargets NAMESPACE lqdmc::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lqdmc)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/lqdmcConfig.cmake.in
  ${CMAKE_BINARY_DIR}/lqdmcConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lqdmc)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/lqdmcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/lqdmcConfig.cmake ${CMAKE_BINARY_DIR}/lqdmcConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lqdmc)

# The prefix is found from the file's own place, so an installation can be
# moved (or made with `cmake --install --prefix DIR`).
file(RELATIVE_PATH LQDMC_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/lqdmc.pc.in ${CMAKE_BINARY_DIR}/lqdmc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lqdmc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS lqdmc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/lqdmc_http.c ${CMAKE_SOURCE_DIR}/tools/lqdmc_http.h
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
