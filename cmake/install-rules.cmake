include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS updater_t42vane modeltag t42tool
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS t42_crypto t42_utils
  EXPORT t42Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/t42)

set(t42_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/t42)
install(EXPORT t42Targets
  NAMESPACE t42::
  DESTINATION ${t42_config_dir})

configure_package_config_file(cmake/t42Config.cmake.in
  ${PROJECT_BINARY_DIR}/t42Config.cmake
  INSTALL_DESTINATION ${t42_config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/t42ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/t42Config.cmake
  ${PROJECT_BINARY_DIR}/t42ConfigVersion.cmake
  DESTINATION ${t42_config_dir})
