# How the programs that run on the unit are linked.
#
# lib/crypto reaches OpenSSL through t42_openssl. By default that is the shared
# libcrypto for every target. With T42_STATIC_UNIT, a program marked by
# t42_unit_program() links the static libcrypto instead, with -static for the
# C and C++ runtimes, so that it runs on a unit whatever OpenSSL (if any) the
# unit carries. Every other target of the build (t42tool, the tests) keeps the
# shared library.

add_library(t42_openssl INTERFACE)

if(NOT T42_STATIC_UNIT)
  target_link_libraries(t42_openssl INTERFACE OpenSSL::Crypto)
  function(t42_unit_program target)
  endfunction()
  return()
endif()

# Debian's libssl-dev ships libcrypto.a beside the shared library.
get_filename_component(t42_openssl_libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
find_file(T42_LIBCRYPTO_STATIC libcrypto.a PATHS ${t42_openssl_libdir} NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT T42_LIBCRYPTO_STATIC)
  message(FATAL_ERROR "T42_STATIC_UNIT: no libcrypto.a in ${t42_openssl_libdir}")
endif()
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
add_library(t42_libcrypto_static STATIC IMPORTED)
set_target_properties(t42_libcrypto_static PROPERTIES
  IMPORTED_LOCATION ${T42_LIBCRYPTO_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

# Chosen per program: a link library's $<TARGET_PROPERTY:...> names the
# program being linked.
target_link_libraries(t42_openssl INTERFACE
  $<IF:$<BOOL:$<TARGET_PROPERTY:T42_STATIC_LINK>>,t42_libcrypto_static,OpenSSL::Crypto>)

# Each function and object in a section of its own, so that a static program
# leaves out what it never reaches (--gc-sections below). libcrypto.a was not
# built this way and keeps its size; link-time optimisation made the unpacker
# no smaller (docs/HACKING.md, "Packages").
add_compile_options(-ffunction-sections -fdata-sections)

# A static program cannot be position-independent unless the C library has a
# static-PIE start file (rcrt1.o); Debian ships one for amd64 but not for
# armhf.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=rcrt1.o
  OUTPUT_VARIABLE t42_rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(T42_HARDENING AND IS_ABSOLUTE "${t42_rcrt1}" AND EXISTS "${t42_rcrt1}")
  set(T42_STATIC_PIE ON)
else()
  set(T42_STATIC_PIE OFF)
endif()
message(STATUS "Unit programs linked statically (static PIE: ${T42_STATIC_PIE})")

# t42_unit_program(<target>): links <target> as a program of the unit.
function(t42_unit_program target)
  set_target_properties(${target} PROPERTIES T42_STATIC_LINK ON)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(T42_STATIC_PIE)
    # After CMake's own -pie, which would otherwise win: as a link item it
    # comes last on the command line.
    target_link_libraries(${target} PRIVATE -static-pie)
  else()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
