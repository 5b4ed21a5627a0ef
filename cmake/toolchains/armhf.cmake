# Cross build for the unit: 32-bit ARM, hard-float EABI (Debian's armhf).
#
# Needs Debian's cross compiler (g++-arm-linux-gnueabihf), the armhf OpenSSL
# and C++ runtime through multiarch (libssl-dev:armhf, libstdc++6:armhf) and
# qemu-user; scripts/deps.sh installs them.
#
# The test programs run through qemu-arm in user mode. Their shared libraries
# all come from one place, the multiarch armhf tree (/lib/ld-linux-armhf.so.3,
# /usr/lib/arm-linux-gnueabihf): the C library there is the one libssl3:armhf
# was built for, so loader, libc, libstdc++ and libcrypto always match. An
# -L prefix pointing at the cross compiler's /usr/arm-linux-gnueabihf would
# pull the loader from there and the libc from multiarch, two different
# builds of the C library in one process.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(T42_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${T42_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${T42_ARMHF_TRIPLE}-g++)

# Programs (compilers, tools) come from the host; libraries, headers and
# packages only from the target's trees.
set(CMAKE_FIND_ROOT_PATH /usr/${T42_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL for armhf lives in the host's multiarch tree, outside the cross
# compiler's root: its libraries under /usr/lib/arm-linux-gnueabihf, its
# headers split between /usr/include/openssl (shared by all architectures)
# and /usr/include/arm-linux-gnueabihf/openssl (configuration.h and
# opensslconf.h). Handing /usr/include itself to the cross compiler would put
# the host's C library headers ahead of the target's, so the OpenSSL headers
# are gathered into one folder of links in the build tree instead.
set(T42_ARMHF_MULTIARCH_LIB /usr/lib/${T42_ARMHF_TRIPLE})
# try_compile projects read this file again; they need none of it.
get_property(t42_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT t42_in_try_compile)
  set(T42_ARMHF_OPENSSL_INCLUDE ${CMAKE_BINARY_DIR}/_armhf/include)
  if(NOT EXISTS ${T42_ARMHF_OPENSSL_INCLUDE}/openssl/configuration.h)
    if(NOT EXISTS /usr/include/${T42_ARMHF_TRIPLE}/openssl/configuration.h)
      message(FATAL_ERROR "armhf OpenSSL headers missing: install libssl-dev:armhf (scripts/deps.sh)")
    endif()
    file(MAKE_DIRECTORY ${T42_ARMHF_OPENSSL_INCLUDE}/openssl)
    file(GLOB t42_openssl_headers /usr/include/openssl/*.h /usr/include/${T42_ARMHF_TRIPLE}/openssl/*.h)
    foreach(header IN LISTS t42_openssl_headers)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${T42_ARMHF_OPENSSL_INCLUDE}/openssl/${name} SYMBOLIC)
    endforeach()
  endif()
  set(OPENSSL_INCLUDE_DIR ${T42_ARMHF_OPENSSL_INCLUDE} CACHE PATH "armhf OpenSSL headers")
  set(OPENSSL_CRYPTO_LIBRARY ${T42_ARMHF_MULTIARCH_LIB}/libcrypto.so CACHE FILEPATH "armhf libcrypto")
  set(OPENSSL_SSL_LIBRARY ${T42_ARMHF_MULTIARCH_LIB}/libssl.so CACHE FILEPATH "armhf libssl")
endif()

# qemu-arm runs the target's programs for ctest and for tests that start
# other programs of the project. The multiarch loader is found at its usual
# path, /lib/ld-linux-armhf.so.3. The CPU is a Cortex-A7, a plain ARMv7-A
# core as armhf assumes, so OpenSSL takes its ARMv7/NEON code paths rather
# than the ARMv8 crypto instructions of qemu's default "max" CPU.
find_program(T42_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${T42_QEMU_ARM};-cpu;cortex-a7)
