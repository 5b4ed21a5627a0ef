# What `cmake --install` puts where, in four components that the Debian
# packages follow one to one (cmake/packaging.cmake):
#   unit    updater_t42vane, t42-update (with what runs it at boot) and
#           modeltag: what a unit image needs
#   tool    t42tool and t42vane-gen, for the people who make updates
#   dev     the headers, the static libraries, the CMake package and the
#           pkg-config file t42.pc
#   mender  the Mender Update Module t42vane (mender/CMakeLists.txt)
# `cmake --install BUILD --component unit` installs one of them alone. Each
# manual page goes with its program or library (docs/man/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS updater_t42vane modeltag
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT unit)
install(TARGETS t42-update
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT unit)
# systemd finds the units in lib/systemd/system under /usr; the busybox
# scripts are linked into /etc/init.d by the image that uses busybox init.
# Neither is enabled here: the image enables what it uses.
install(FILES ${PROJECT_BINARY_DIR}/t42-update/t42-update-recover.service
  ${PROJECT_BINARY_DIR}/t42-update/t42-update-health.service
  DESTINATION lib/systemd/system COMPONENT unit)
install(PROGRAMS ${PROJECT_BINARY_DIR}/t42-update/S05t42-update-recover
  ${PROJECT_BINARY_DIR}/t42-update/S99t42-update-health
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

# t42.pc, for build systems that find libraries with pkg-config. The
# libraries are static only, so a consumer links with
# `pkg-config --static --libs t42`, which adds libcrypto, the C++ runtime and,
# with the install library, libarchive's static library by name: its tar
# reader needs nothing more, whereas libarchive.pc's own private list would
# ask for every compression library, libacl, nettle and libxml2.
set(t42_pc_libs -lt42crypto -lt42utils)
set(t42_pc_libs_private -lstdc++)
set(t42_pc_requires "libcrypto >= 3")
if(TARGET t42_install)
  list(APPEND t42_pc_libs -lt42install)
  list(PREPEND t42_pc_libs_private -l:libarchive.a)
endif()
list(JOIN t42_pc_libs " " t42_pc_libs)
list(JOIN t42_pc_libs_private " " t42_pc_libs_private)
# Like the CMake package, t42.pc follows the install: its prefix is reached
# from the folder that holds it (${pcfiledir}), as many levels up as that
# folder lies below the prefix (two for lib/pkgconfig, three for
# lib/<multiarch>/pkgconfig), so that `cmake --install BUILD --prefix DIR`,
# DESTDIR and an unpacked package each name their own tree. A libdir or
# includedir set to an absolute path does not move with the prefix, and is
# written as it is.
set(t42_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(t42_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  cmake_path(SET t42_pc_from NORMALIZE "/${t42_pc_dir}")
  file(RELATIVE_PATH t42_pc_up "${t42_pc_from}" "/")
  string(REGEX REPLACE "/$" "" t42_pc_up "${t42_pc_up}")
  set(t42_pc_prefix "\${pcfiledir}/${t42_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(t42_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(t42_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/t42.pc.in ${PROJECT_BINARY_DIR}/t42.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/t42.pc
  DESTINATION ${t42_pc_dir}
  COMPONENT dev)
