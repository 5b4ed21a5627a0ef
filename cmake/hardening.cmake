# Debian's hardening flags for every target of the build, as dpkg-buildflags
# gives them for the target architecture with all hardening features on:
# fortified C library calls, the strong stack protector, format checks, full
# RELRO and immediate binding. Position-independent executables come from
# CMake itself (-fPIE and -pie), so they do not depend on the compiler's
# default. dpkg-buildflags' -g and -O2 are left out: the build type decides
# debug information and optimisation.
#
# Without dpkg-buildflags (or dpkg-architecture) the same hardening flags are
# given by hand, with a one-line notice.
#
# On by default in optimised builds (fortification needs the optimiser); the
# sanitizer presets switch it off.

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(t42_hardening_default ON)
else()
  set(t42_hardening_default OFF)
endif()
option(T42_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, or the same flags built in)" ${t42_hardening_default})

# The Debian name of the target architecture (amd64, armhf, ...), also used
# by the packages.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE T42_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE t42_result)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE T42_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE t42_result)
endif()
if(NOT t42_result EQUAL 0 OR T42_DEB_ARCH STREQUAL "")
  set(T42_DEB_ARCH "")
endif()

if(NOT T42_HARDENING)
  return()
endif()

find_program(T42_DPKG_BUILDFLAGS dpkg-buildflags)
if(T42_DPKG_BUILDFLAGS AND NOT T42_DEB_ARCH STREQUAL "")
  # t42_buildflags(<variable> <FLAGS>): dpkg-buildflags --get <FLAGS>, as a list.
  function(t42_buildflags variable flags)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env
        "DEB_HOST_ARCH=${T42_DEB_ARCH}"
        "DEB_BUILD_MAINT_OPTIONS=hardening=+all"
        "DEB_${flags}_MAINT_STRIP=-g -O2"
        ${T42_DPKG_BUILDFLAGS} --get ${flags}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${flags} failed")
    endif()
    separate_arguments(value UNIX_COMMAND "${value}")
    set(${variable} ${value} PARENT_SCOPE)
  endfunction()

  t42_buildflags(t42_cppflags CPPFLAGS)
  t42_buildflags(t42_cflags CFLAGS)
  t42_buildflags(t42_cxxflags CXXFLAGS)
  t42_buildflags(t42_ldflags LDFLAGS)
  set(t42_hardening_source "dpkg-buildflags, ${T42_DEB_ARCH}")
else()
  # A machine without dpkg-dev (another distribution, a firmware build
  # system's sandbox) still gets a hardened build: the same hardening flags
  # that dpkg-buildflags gives on Debian 12, written out.
  set(t42_cppflags -D_FORTIFY_SOURCE=2)
  set(t42_cflags -fstack-protector-strong -Wformat -Werror=format-security)
  set(t42_cxxflags ${t42_cflags})
  set(t42_ldflags -Wl,-z,relro -Wl,-z,now)
  set(t42_hardening_source "built in")
  message(NOTICE "Hardening: dpkg-buildflags not available; using the same flags built in")
endif()

add_compile_options(${t42_cppflags})
foreach(flag IN LISTS t42_cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS t42_cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${t42_ldflags})

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

string(JOIN " " T42_HARDENING_FLAGS ${t42_cppflags} ${t42_cxxflags} ${t42_ldflags} -fPIE -pie)
message(STATUS "Hardening (${t42_hardening_source}): ${T42_HARDENING_FLAGS}")
