# The release of this version: its date comes from the version's entry in
# CHANGELOG.md ("## [X.Y.Z] - YYYY-MM-DD"), so a version cannot be built
# without one. The date is the time stamp of the manual pages and of the
# packages' changelogs (SOURCE_DATE_EPOCH), which keeps them reproducible.

file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md t42_release_line
  REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT t42_release_line MATCHES "([0-9-]+)$")
  message(FATAL_ERROR "CHANGELOG.md has no entry '## [${PROJECT_VERSION}] - YYYY-MM-DD' "
    "for the project's version")
endif()
set(T42_RELEASE_DATE ${CMAKE_MATCH_1})

execute_process(COMMAND date -u -d "${T42_RELEASE_DATE}" +%s
  OUTPUT_VARIABLE T42_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE t42_result)
if(NOT t42_result EQUAL 0)
  message(FATAL_ERROR "CHANGELOG.md: '${T42_RELEASE_DATE}' is not a date")
endif()
execute_process(COMMAND date -u -R -d "@${T42_RELEASE_EPOCH}"
  OUTPUT_VARIABLE T42_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
