# cmake -DPAGE=name.N -DMANDOC=... -DMAN=... -P check_page.cmake
# The page passes mandoc's lint without a message at any level, and man
# renders it with its NAME section naming the page.
if(NOT MANDOC OR NOT MAN)
  message(FATAL_ERROR "mandoc and man are needed (scripts/deps.sh)")
endif()
get_filename_component(file ${PAGE} NAME)
string(REGEX REPLACE "\\.[1-9]$" "" name "${file}")

execute_process(COMMAND ${MANDOC} -T lint -W style ${PAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "mandoc -T lint ${file} (${result}):\n${out}${err}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAN_KEEP_FORMATTING MANWIDTH=80 ${MAN} -l ${PAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "\nNAME\n +${name} - ")
  message(FATAL_ERROR "man -l ${file} (${result}):\n${err}\n${out}")
endif()
