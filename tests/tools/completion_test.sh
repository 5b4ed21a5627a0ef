#!/usr/bin/env bash
# Loads t42tool's bash completion the way bash-completion does and checks what
# it offers: the commands, each command's options (every option that the
# command's --help lists), and values of a few kinds.
#
# usage: completion_test.sh COMPLETION_FILE T42TOOL [ARGS...]
#   T42TOOL [ARGS...] runs the program (an emulator and its options first, in a
#   cross build).
set -uo pipefail

completion_file=$1
shift
tool=("$@")
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"

# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || exit 1
# shellcheck source=/dev/null
source "$completion_file" || exit 1

# The completion asks the program it completes, "t42tool", for its commands
# and options: here, the program under test.
t42tool() { "${tool[@]}" "$@"; }

# The completions for a command line with the cursor at its end, sorted, on
# one line.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _t42tool t42tool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

expect() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$expected" ]]; then
    check_fail "'$line<TAB>'"
    echo "  expected: $expected"
    echo "  got:      $got"
  fi
}

expect "t42tool " "--help --version base32 decrypt encrypt inspect pack sign verify"
expect "t42tool pack --" \
  "--firmware --help --key --offset --out --passphrase --passphrase-file --payload --ver"
expect "t42tool in" "inspect"
expect "t42tool inspect --" "--firmware --help --json --passphrase --passphrase-file"
expect "t42tool base32 " "decode encode"
expect "t42tool pack --passphrase " ""
expect "t42tool encrypt --key " ""
expect "t42tool sign --digest " "sha1 sha256"
expect "t42tool verify --digest sha2" "sha256"

# Files are offered for options that take one.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/zImage"
expect "t42tool pack --firmware $scratch/zI" "$scratch/zImage"
expect "t42tool sign --key $scratch/zI" "$scratch/zImage"

# The commands of the program's own usage, and every option of each
# command's help, are completed.
commands=$("${tool[@]}" --help | sed -n '/^commands:/,/^$/s/^  \([a-z0-9]*\) .*/\1/p' | sort | xargs)
expect "t42tool " "--help --version $commands"
for command in $commands; do
  offered=" $(complete_line "t42tool $command --") "
  for option in $("${tool[@]}" "$command" --help | grep -oE '^ +--[a-z-]+' | sort -u); do
    if [[ $offered != *" $option "* ]]; then
      check_fail "t42tool $command --help lists $option, the completion does not offer it"
    fi
  done
done

# The script holds no list of its own: another program's table is offered.
t42tool() {
  printf '%s\n' "t42tool --own" "frob --file=file --word=one|two --text=text --flag <file>" \
    "twiddle --help <a|b> <text>"
}
expect "t42tool " "--own frob twiddle"
expect "t42tool frob --" "--file --flag --text --word"
expect "t42tool frob --word " "one two"
expect "t42tool frob --text " ""
expect "t42tool frob --file $scratch/zI" "$scratch/zImage"
expect "t42tool frob $scratch/zI" "$scratch/zImage"
expect "t42tool twiddle " "a b"
expect "t42tool twiddle b " ""
expect "t42tool pack --" ""

check_summary "all completion checks passed"
