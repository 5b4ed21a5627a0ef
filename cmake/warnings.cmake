# One interface target carries the project's warning flags, so every target
# of the project opts in the same way.
add_library(t42_warnings INTERFACE)
target_compile_options(t42_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wformat=2
  $<$<BOOL:${T42_WARNINGS_AS_ERRORS}>:-Werror>)
