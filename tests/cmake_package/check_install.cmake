# Installs the build into fresh prefixes, whole and one component at a time,
# then configures, builds and runs a C tool that finds the package with
# find_package(t42 1.0), and checks that another major version is refused;
# then builds and runs the same tool with what pkg-config says of the
# installed t42.pc, from the prefix and from a copy of it moved elsewhere.
# Arguments: BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_COMPILER, C_FLAGS,
# LINKER_FLAGS, VERSION (the project's), MANPAGES (ON when pages are built),
# PKG_CONFIG (the pkg-config program).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# installed_files(<variable> <prefix>): the files under prefix, relative to it.
function(installed_files variable prefix)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
  list(SORT files)
  set(${variable} "${files}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

# One component at a time: the unit gets its three programs, the boot units
# of t42-update, their pages and the package's documents, nothing else; the
# tool, the development files and the Mender module never bring the unit's
# programs.
set(unit_files bin/modeltag bin/updater_t42vane sbin/t42-update
  lib/systemd/system/t42-update-recover.service share/t42-update/init.d/S05t42-update-recover
  lib/systemd/system/t42-update-health.service share/t42-update/init.d/S99t42-update-health
  share/doc/t42vane-unit/changelog.gz share/doc/t42vane-unit/copyright
  share/lintian/overrides/t42vane-unit)
if(MANPAGES)
  list(APPEND unit_files share/man/man1/modeltag.1.gz share/man/man8/updater_t42vane.8.gz
    share/man/man8/t42-update.8.gz)
endif()
list(SORT unit_files)
foreach(component unit tool dev mender)
  set(prefix "${WORK_DIR}/${component}")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component ${component} --prefix "${prefix}")
  installed_files(files "${prefix}")
  if(component STREQUAL "unit" AND NOT files STREQUAL unit_files)
    message(FATAL_ERROR "component unit installed:\n  ${files}\nexpected:\n  ${unit_files}")
  endif()
  if(NOT component STREQUAL "unit" AND files MATCHES "updater_t42vane|modeltag|sbin/t42-update")
    message(FATAL_ERROR "component ${component} installed a unit program:\n  ${files}")
  endif()
endforeach()
foreach(installed tool/bin/t42tool tool/bin/t42vane-gen dev/include/t42/crypto.h
    dev/include/t42/utils.h dev/include/t42/install.h mender/share/mender/modules/v3/t42vane)
  if(NOT EXISTS "${WORK_DIR}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# Everything at once, and a consumer of it.
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
file(GLOB config "${prefix}/lib*/cmake/t42/t42Config.cmake" "${prefix}/lib/*/cmake/t42/t42Config.cmake")
if(NOT config)
  message(FATAL_ERROR "no t42Config.cmake installed under ${prefix}")
endif()

set(configure ${CMAKE_COMMAND} -S "${CONSUMER_DIR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${configure} -B "${WORK_DIR}/build")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/t42_consumer")
if(NOT run_output STREQUAL "MFRGGAAA 8 5 -1 uncommitted\n")
  message(FATAL_ERROR "unexpected output of the consumer: '${run_output}'")
endif()

# The version file: this exact version is found, the next major one is not.
run(${configure} -B "${WORK_DIR}/build-exact" "-DT42_REQUESTED_VERSION=${VERSION}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
math(EXPR next_major "${major} + 1")
execute_process(COMMAND ${configure} -B "${WORK_DIR}/build-next" "-DT42_REQUESTED_VERSION=${next_major}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "requested version \"${next_major}\"")
  message(FATAL_ERROR "find_package(t42 ${next_major}) was not refused (${result}):\n${out}\n${err}")
endif()

# pkg-config, as a makefile or a firmware build system uses t42.pc: found
# through PKG_CONFIG_PATH alone, it must name the tree that it lies in, not
# the prefix that the build was configured with; the libraries are static,
# hence --static (libcrypto, libarchive's static library, the C++ runtime).
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (pkgconf; scripts/deps.sh installs it)")
endif()
unset(ENV{PKG_CONFIG_LIBDIR})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
# consumer_with_pkg_config(<prefix> <name>): builds and runs the consumer
# with the flags of <prefix>'s t42.pc.
function(consumer_with_pkg_config prefix name)
  file(GLOB pc "${prefix}/lib*/pkgconfig/t42.pc" "${prefix}/lib/*/pkgconfig/t42.pc")
  if(NOT pc)
    message(FATAL_ERROR "no t42.pc installed under ${prefix}")
  endif()
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  run(${PKG_CONFIG} --static --cflags --libs t42)
  string(STRIP "${run_output}" flags)
  string(FIND "${flags}" "-I${prefix}/" include_at)
  string(FIND "${flags}" "-L${prefix}/" lib_at)
  if(include_at LESS 0 OR lib_at LESS 0)
    message(FATAL_ERROR "t42.pc under ${prefix} does not name its own tree: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} ${c_flags} -std=c11 -o "${WORK_DIR}/${name}" "${CONSUMER_DIR}/main.c"
    ${flags} ${linker_flags})
  run("${WORK_DIR}/${name}")
  if(NOT run_output STREQUAL "MFRGGAAA 8 5 -1 uncommitted\n")
    message(FATAL_ERROR "unexpected output of ${name}: '${run_output}'")
  endif()
endfunction()
consumer_with_pkg_config("${prefix}" consumer-pkg-config)
# The whole tree moved after the install: t42.pc moves with it.
file(RENAME "${prefix}" "${WORK_DIR}/moved")
consumer_with_pkg_config("${WORK_DIR}/moved" consumer-pkg-config-moved)
