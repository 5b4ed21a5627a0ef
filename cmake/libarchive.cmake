# libarchive, linked statically into every program that uses lib/install.
#
# Debian's shared libarchive13 needs libxml2 (and through it ICU), nettle,
# libacl and six compression libraries at run time: tens of MB on the unit's
# flash for a tar reader. lib/install enables the tar formats alone and no
# filter, so from libarchive.a the linker takes only the tar reader and its
# support code, which need nothing beyond the C library.
find_path(T42_LIBARCHIVE_INCLUDE_DIR archive.h
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(T42_LIBARCHIVE_STATIC libarchive.a
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT T42_LIBARCHIVE_INCLUDE_DIR OR NOT T42_LIBARCHIVE_STATIC)
  message(FATAL_ERROR "libarchive.a or archive.h missing: install libarchive-dev "
    "(libarchive-dev:armhf for the unit; scripts/deps.sh)")
endif()

# The same name as the imported target that the installed CMake package
# makes (t42Config.cmake), so that t42::install's link interface names one
# target in the build tree and in an install.
# archive.h lies in /usr/include, which the host and the cross compiler
# both search by themselves (the cross compiler after the target's own
# headers), so no include folder is added.
add_library(t42::libarchive STATIC IMPORTED)
set_target_properties(t42::libarchive PROPERTIES
  IMPORTED_LOCATION ${T42_LIBARCHIVE_STATIC}
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
