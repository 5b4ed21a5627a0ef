# Debian packages with CPack, one per install component (cmake/install-rules.cmake):
#   t42vane-unit  component unit   updater_t42vane, t42-update and its boot units, modeltag
#   t42tool       component tool   t42tool
#   libt42-dev    component dev    headers, static libraries, CMake package
#   t42vane-mender component mender the Mender Update Module (architecture all)
# scripts/package.sh builds them into dist/ (dist/static/ for the statically
# linked unit package). The version is the project's;
# Depends of the programs come from dpkg-shlibdeps on the built binaries.

set(T42_PACKAGE_MAINTAINER "T42VANE toolkit maintainers <t42-toolkit@example.com>" CACHE STRING
  "Maintainer field of the Debian packages")

set(t42_deb_arch ${T42_DEB_ARCH})
if(t42_deb_arch STREQUAL "")
  set(t42_deb_arch unknown)
endif()
set(t42_version ${PROJECT_VERSION})

# Each package carries its copyright file and a Debian changelog in
# share/doc/<package>/, as Debian's policy asks of every binary package. The
# changelog has one entry for the version, dated as the release in
# CHANGELOG.md.
set(t42_packages unit t42vane-unit tool t42tool dev libt42-dev mender t42vane-mender)
set(t42_debian_dir ${PROJECT_BINARY_DIR}/debian)
find_program(T42_GZIP gzip REQUIRED)
while(t42_packages)
  list(POP_FRONT t42_packages component package)
  set(T42_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging/changelog.in
    ${t42_debian_dir}/${package}/changelog @ONLY)
  execute_process(COMMAND ${T42_GZIP} -9 -n -c ${t42_debian_dir}/${package}/changelog
    OUTPUT_FILE ${t42_debian_dir}/${package}/changelog.gz)
  install(FILES
    ${PROJECT_SOURCE_DIR}/cmake/packaging/copyright
    ${t42_debian_dir}/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
  # Lintian's overrides, each with the reason for it; a statically linked
  # build adds those of its own.
  set(overrides "")
  foreach(file ${package}.lintian-overrides ${package}.static.lintian-overrides)
    set(path ${PROJECT_SOURCE_DIR}/cmake/packaging/${file})
    if(EXISTS ${path} AND (T42_STATIC_UNIT OR NOT file MATCHES "[.]static[.]"))
      file(READ ${path} text)
      string(APPEND overrides "${text}")
    endif()
  endforeach()
  if(NOT overrides STREQUAL "")
    file(WRITE ${t42_debian_dir}/${package}/lintian-overrides "${overrides}")
    install(FILES ${t42_debian_dir}/${package}/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${package}
      COMPONENT ${component})
  endif()
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME t42)
set(CPACK_PACKAGE_VERSION ${t42_version})
# Each package has its own summary, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# <package>_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "${T42_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${T42_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# A build with T42_STATIC_UNIT makes the statically linked unit package only,
# in dist/static/ beside the ordinary one of the same name; its t42tool and
# libt42-dev would be those of the ordinary build.
# CPack works in the build tree (_CPack_Packages) and writes the packages here.
if(T42_STATIC_UNIT)
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist/static)
  set(CPACK_COMPONENTS_ALL unit)
else()
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
  set(CPACK_COMPONENTS_ALL unit tool dev mender)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${t42_deb_arch})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Directories that the packages create are 0755, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# t42vane-unit: the settings the programs were built with are part of what the
# package is, so its description records them.
if(T42_STATIC_UNIT)
  set(t42_linked "statically (libcrypto and the C and C++ runtimes inside)")
else()
  set(t42_linked "dynamically (against the unit's libcrypto 3)")
endif()
set(t42_unit_settings
  "  package path:       ${UPDATER_PACKAGE_PATH}"
  "  payload path:       ${UPDATER_PAYLOAD_PATH}"
  "  passphrase source:  ${UPDATER_PASSPHRASE_SOURCE}"
  "  scramble K:         ${CRYPTO_SCRAMBLE_K}"
  "  vendor key:         ${T42_UPDATE_PUBKEY}"
  "  unpacker:           ${T42_UPDATE_UNPACKER}"
  "  module list:        ${T42_UPDATE_MODULE_LIST}"
  "  reboot program:     ${T42_UPDATE_REBOOT_PROGRAM}"
  "  boot attempts:      ${T42_UPDATE_BOOT_ATTEMPTS} (update.conf may change it)"
  "  health timeout:     ${T42_UPDATE_HEALTH_TIMEOUT} s (update.conf may change it)")
if(T42_UPDATE_ACCEPT_SHA1)
  list(APPEND t42_unit_settings "  signatures:         SHA-256 or SHA-1")
else()
  list(APPEND t42_unit_settings "  signatures:         SHA-256")
endif()
if(DEFINED UPDATER_RECLAIM_PACKAGE)
  if(UPDATER_RECLAIM_PACKAGE)
    list(APPEND t42_unit_settings "  package reclaim:    on")
  else()
    list(APPEND t42_unit_settings "  package reclaim:    off")
  endif()
endif()
list(APPEND t42_unit_settings "  linked:             ${t42_linked}")
list(JOIN t42_unit_settings "\n" t42_unit_settings)

set(CPACK_DEBIAN_UNIT_PACKAGE_NAME t42vane-unit)
set(CPACK_DEBIAN_UNIT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_UNIT_DESCRIPTION "update programs of the T42VANE unit
updater_t42vane unpacks the update package found at a fixed path into the
payload archive (a tar file) and deletes the package, narrating each step on
standard output. t42-update applies a signed update package with it and
installs the release transactionally (recover, commit and rollback too);
the package carries what runs t42-update recover at boot and the health
check that commits a release once the unit is up, as systemd units and as
scripts for busybox init, for the image to enable. modeltag prints the
unit's model tag.

This build's settings, fixed when the programs were built:
${t42_unit_settings}
updater_t42vane(8) and t42-update(8) explain each of them.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME t42tool)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "make and check update packages of the T42VANE unit
t42tool writes update packages for the unit's updater_t42vane and checks them
without unpacking. It also gives the toolkit's whole-file AES-256-CBC cipher,
SHA-1 signatures and Base32 codec a command line, byte for byte compatible
with the openssl and coreutils commands. t42vane-gen writes a Mender
Artifact of a signed package for the t42vane Update Module (t42vane-mender);
it needs mender-artifact.

Packages for a unit must be written with the same scramble constant K as the
unit's updater_t42vane; this build uses K = ${CRYPTO_SCRAMBLE_K}.")

set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "mender-artifact")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libt42-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Static libraries and headers hold nothing for dpkg-shlibdeps to read. What
# a program built against them needs to link: OpenSSL's libcrypto,
# libarchive's static library (t42::install) and, for a C program, the C++
# runtime's link library.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3), libarchive-dev, libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "T42VANE update toolkit libraries (development files)
The toolkit of the T42VANE unit's update programs as three static libraries
with plain C headers, for update tools of one's own:
 - t42::crypto, <t42/crypto.h>: OpenSSL setup, PEM key loading, the
   scrambled PEM form, whole-file AES-256-CBC, SHA-1 signatures, Base32;
 - t42::utils, <t42/utils.h>: file data, shell commands, directory trees,
   remounts, kernel modules, the kernel log, time, input waits, text;
 - t42::install, <t42/install.h>: the transactional install of a release
   (a tar archive) into a root, with recovery, commit and rollback.
A CMake package comes with them: find_package(t42 1.0 REQUIRED).")

# A shell script for every architecture; it runs the unit package's
# t42-update.
set(CPACK_DEBIAN_MENDER_PACKAGE_NAME t42vane-mender)
set(CPACK_DEBIAN_MENDER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_MENDER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MENDER_PACKAGE_SHLIBDEPS OFF)
# Either Mender client: Debian's mender-client (3.x, the only one that Debian
# 12, 13 and unstable carry), or mender-update, the 4.x/5.x client of
# Mender's own packages, which conflicts with it and does not provide it.
set(CPACK_DEBIAN_MENDER_PACKAGE_DEPENDS
  "t42vane-unit (>= ${t42_version}), mender-client | mender-update")
set(CPACK_DEBIAN_MENDER_DESCRIPTION "Mender Update Module for T42VANE releases
The Update Module t42vane lets the Mender client install artifacts of type
t42vane, written by t42vane-gen (package t42tool): a T42VANE package and its
vendor signature, which t42-update verifies and installs onto the unit's root
without committing. Mender's commit commits the release and its rollback
restores the previous one. The module runs ${MENDER_T42_UPDATE_PROGRAM}.
It works with Debian's mender-client (3.x) and with mender-update (the 4.x
and 5.x client, from Mender's own packages; Debian carries none).

A unit should have no other Update Module: each runs as root on the Mender
signature alone. An example identity script, from the unit's serial number
or MAC address, is in /usr/share/t42vane-mender/identity/, for the image to
put at /usr/share/mender/identity/mender-device-identity. t42vane-gen(1)
says more.")

include(CPack)
