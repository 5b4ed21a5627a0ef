# t42_add_library(<module> [INTERNAL] SOURCES <source>...)
#
# Builds the static library t42_<module> from lib/<module>. Every library
# sees the public headers (include/) and, through t42_support, the internal
# headers of the project by a qualified path ("support/error.h",
# "crypto/ossl.h"); its own folder is no include path for anyone else, so a
# bare "plan.h" resolves only beside the file that names it.
#
# A public module (crypto, utils, install) is exported as t42::<module>,
# installed as libt42<module>.a with its header <t42/<module>.h>. An INTERNAL
# module is never installed; its headers are part of its interface inside the
# project, so it hands t42_support on to whoever links it.
function(t42_add_library module)
  cmake_parse_arguments(ARG "INTERNAL" "" "SOURCES" ${ARGN})
  set(target t42_${module})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:t42_warnings>)
  if(ARG_INTERNAL)
    target_link_libraries(${target} PUBLIC t42_support)
    return()
  endif()
  add_library(t42::${module} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${module}
    OUTPUT_NAME t42${module}
    PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/t42/${module}.h)
  target_include_directories(${target} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:t42_support>)
endfunction()
