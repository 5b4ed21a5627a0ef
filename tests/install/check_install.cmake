# Installs the build into a fresh prefix, then configures, builds and runs a
# C tool that finds the package with find_package(t42).
# Arguments: BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_COMPILER, C_FLAGS, LINKER_FLAGS.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
foreach(installed bin/updater_t42vane bin/modeltag bin/t42tool include/t42/crypto.h
        include/t42/utils.h lib/cmake/t42/t42Config.cmake)
  if(NOT EXISTS "${WORK_DIR}/prefix/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build"
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/t42_consumer")
if(NOT run_output STREQUAL "MFRGGAAA 8 5 -1\n")
  message(FATAL_ERROR "unexpected output of the consumer: '${run_output}'")
endif()
