# cmake -DSCDOC=... -DGZIP=... -DAWK=... -DSOURCE=x.8.scd -DPAGE=out/x.8 -DEPOCH=N -DVERSION=X.Y.Z -P scdoc.cmake
# Writes the manual page PAGE from its scdoc source, dated EPOCH, and its
# compressed form PAGE.gz (no name or time stamp inside, so it is
# reproducible). A page whose title line names no footer and header gets the
# toolkit's: "t42 X.Y.Z" and "T42VANE update toolkit".
file(READ ${SOURCE} text)
if(text MATCHES "^([A-Za-z0-9_-]+\\([1-9]\\))\n")
  string(LENGTH "${CMAKE_MATCH_1}" title_length)
  string(SUBSTRING "${text}" ${title_length} -1 rest)
  set(text "${CMAKE_MATCH_1} \"t42 ${VERSION}\" \"T42VANE update toolkit\"${rest}")
endif()
file(WRITE ${PAGE}.scd "${text}")

set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${PAGE}.scd OUTPUT_FILE ${PAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${PAGE})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()

# scdoc opens empty paragraphs around section headings and at the end of
# indented blocks, keeps the title in lower case and the source's line
# lengths; mandoc -T lint flags all of these, so they are tidied here.
file(READ ${PAGE} roff)
string(REPLACE "\n.P\n.RE\n" "\n.RE\n.P\n" roff "${roff}")
string(REGEX REPLACE "\n\\.P\n(\\.S[HS] )" "\n\\1" roff "${roff}")
string(REGEX REPLACE "(\n\\.S[HS] [^\n]*)\n\\.P\n" "\\1\n" roff "${roff}")
string(REGEX REPLACE "(\n\\.TH [^\n]*)\n\\.P\n" "\\1\n" roff "${roff}")
if(roff MATCHES "\n\\.TH \"([^\"]*)\"")
  string(TOUPPER "${CMAKE_MATCH_1}" title)
  string(REPLACE ".TH \"${CMAKE_MATCH_1}\"" ".TH \"${title}\"" roff "${roff}")
endif()
file(WRITE ${PAGE}.roff "${roff}")
execute_process(COMMAND ${AWK} -f ${CMAKE_CURRENT_LIST_DIR}/roff-wrap.awk ${PAGE}.roff
  OUTPUT_FILE ${PAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "awk failed on ${PAGE}")
endif()

execute_process(COMMAND ${GZIP} -9 -n -c ${PAGE} OUTPUT_FILE ${PAGE}.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
