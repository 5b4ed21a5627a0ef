# What `cmake --install` puts where, in three components that the Debian
# packages follow one to one (cmake/packaging.cmake):
#   unit  updater_t42vane, t42-update (with what runs it at boot) and
#         modeltag: what a unit image needs
#   tool  t42tool, for the people who make updates
#   dev   the headers, the static libraries and the CMake package
# `cmake --install BUILD --component unit` installs one of them alone. Each
# manual page goes with its program or library (docs/man/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS updater_t42vane modeltag
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT unit)
install(TARGETS t42-update
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT unit)
# systemd finds the unit in lib/systemd/system under /usr; the busybox script
# is linked into /etc/init.d by the image that uses busybox init.
install(FILES ${PROJECT_BINARY_DIR}/t42-update/t42-update-recover.service
  DESTINATION lib/systemd/system COMPONENT unit)
install(PROGRAMS ${PROJECT_BINARY_DIR}/t42-update/S05t42-update-recover
  DESTINATION ${CMAKE_INSTALL_DATADIR}/t42-update/init.d COMPONENT unit)
install(TARGETS t42tool
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

install(TARGETS t42_crypto t42_utils t42_install
  EXPORT t42Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/t42 COMPONENT dev)

set(t42_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/t42)
install(EXPORT t42Targets
  NAMESPACE t42::
  DESTINATION ${t42_config_dir}
  COMPONENT dev)

configure_package_config_file(cmake/t42Config.cmake.in
  ${PROJECT_BINARY_DIR}/t42Config.cmake
  INSTALL_DESTINATION ${t42_config_dir})
# find_package(t42 1.x) takes any 1.y.z with y.z at least x; another major
# version is refused.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/t42ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/t42Config.cmake
  ${PROJECT_BINARY_DIR}/t42ConfigVersion.cmake
  DESTINATION ${t42_config_dir}
  COMPONENT dev)
