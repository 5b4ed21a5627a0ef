#!/usr/bin/env bash
# Checks t42tool's manual page against the program's command table (t42tool
# --list-options): the page names each command and each of its options, and
# names no option that the table does not hold.
#
# usage: man_page_test.sh PAGE.scd T42TOOL [ARGS...]
#   T42TOOL [ARGS...] runs the program (an emulator and its options first, in a
#   cross build).
set -uo pipefail

# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
page=$1
shift
tool=("$@")

table=$("${tool[@]}" --list-options) || check_abort "t42tool --list-options"

# The option names of each line of the table, by the line's first word.
declare -A options_of
while read -r name items; do
  options_of[$name]=$(tr ' ' '\n' <<<"$items" | sed -n 's/^\(--[^=]*\).*/\1/p' | tr '\n' ' ')
done <<<"$table"

# The headings of the page's COMMANDS section ("encrypt, decrypt"), and the
# text under one of them.
headings() {
  awk '/^# / { in_commands = $0 == "# COMMANDS" } in_commands && /^## / { print substr($0, 4) }' \
    "$page"
}
section() {
  awk -v want="$1" '/^#/ { here = substr($0, 4) == want && /^## /; next } here' "$page"
}
# The options a text names (*--name*), one a line.
named_options() { grep -oE '\*--[a-z0-9-]+\*' | tr -d '*' | sort -u; }

# Each command has a section that names each of its options but --help,
# which every command takes and the page describes once.
for name in "${!options_of[@]}"; do
  [[ $name == t42tool ]] && continue
  heading=$(headings | grep -E "(^|, )$name(,|$)")
  if [[ -z $heading ]]; then
    check_fail "no section under COMMANDS for $name"
    continue
  fi
  named=" $(section "$heading" | named_options | tr '\n' ' ') "
  for option in ${options_of[$name]}; do
    [[ $option == --help || $named == *" $option "* ]] ||
      check_fail "the section $heading does not name $name's $option"
  done
done

# Each section is for commands of the table and names their options only.
while read -r heading; do
  taken=""
  for name in ${heading//,/ }; do
    [[ -n ${options_of[$name]+set} && $name != t42tool ]] ||
      check_fail "section $heading: no command $name"
    taken+=" ${options_of[$name]-}"
  done
  for option in $(section "$heading" | named_options); do
    [[ "$taken " == *" $option "* ]] ||
      check_fail "the section $heading names $option, which its commands do not take"
  done
done < <(headings)

# The program's own options are the terms (a line before a tab-indented one)
# before COMMANDS, with the hidden --list-options that this test reads.
own=" $(awk '/^# COMMANDS/ { exit } /^\t/ && term ~ /^\*--/ { print term } { term = $0 }' "$page" |
  named_options | tr '\n' ' ') "
for option in ${options_of[t42tool]-} --list-options; do
  [[ $own == *" $option "* ]] || check_fail "the page does not describe t42tool $option"
done
for option in $own; do
  [[ " ${options_of[t42tool]-} --list-options " == *" $option "* ]] ||
    check_fail "the page describes t42tool $option, which the program does not take"
done

check_summary "the manual page names every command and option of the table, and no other"
