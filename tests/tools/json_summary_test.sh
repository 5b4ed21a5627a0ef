#!/usr/bin/env bash
# t42tool inspect --json, read with jq: one JSON object on standard output for
# a good package and for packages that fail at each stage, the same exit
# status and standard error as the summary form, and a key that does not
# open told on inspect's own line with the library's reasons, never with the
# key loader's line.
#
# usage: json_summary_test.sh T42TOOL DATA_DIR [EMULATOR]
#   DATA_DIR  tests/data: the frozen package, its firmware image
#   EMULATOR  the cross build's emulator and its options, '|'-separated
set -euo pipefail
export LC_ALL=C
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
t42tool=$1 data=$2
emulator=()
[[ -z ${3:-} ]] || IFS='|' read -r -a emulator <<<"$3"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

good=$data/known-answer.dat
head -c 2445 "$good" >"$work/truncated.dat"
printf 'XYZ\001not a package' >"$work/not-a-package.dat"
mkdir "$work/folder.dat" # opens, but every read fails
firmware=(--firmware "$data/firmware.img")

header='{"magic":"T4V","ver":1,"filesize":286,"offset":2158,"len":1874}'
rsa='{"opened":true,"type":"RSA","bits":2048}'
shut='{"opened":false,"type":null,"bits":null}'

# name | package | passphrase option | exit status | jq condition on the object
cases=(
  "good|$good|firmware|0|.ok and .failed_step == null and .error == null
     and .header == $header and .key == $rsa and .envelope == {opened: true, error: null}
     and .payload == {decrypted: true, encrypted: 288, plain: 286, filesize_matches: true}"
  "wrong passphrase|$good|wrong|1|(.ok | not) and .failed_step == \"key\"
     and (.error | test(\"passphrase\")) and .header == $header and .key == $shut
     and .envelope.opened == false and .envelope.error == .error
     and .payload == {decrypted: false, encrypted: null, plain: null, filesize_matches: null}"
  "payload cut short|$work/truncated.dat|firmware|1|(.ok | not) and .failed_step == \"payload\"
     and .key == $rsa and .envelope == {opened: true, error: null}
     and .payload == {decrypted: false, encrypted: 287, plain: 272, filesize_matches: null}"
  "not a package|$work/not-a-package.dat|firmware|1|.failed_step == \"magic\"
     and .header == {magic: \"XYZ\", ver: null, filesize: null, offset: null, len: null}
     and .key.opened == false"
  "missing|$work/missing.dat|firmware|1|.failed_step == \"input\" and .header.magic == null
     and (.error | test(\"missing.dat\"))"
  "unreadable|$work/folder.dat|firmware|1|.failed_step == \"magic\" and .header.magic == null
     and .error == \"cannot read the package: Is a directory\""
)

for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name package pass status condition <<<"$entry" || true
  if [[ $pass == firmware ]]; then
    options=("${firmware[@]}")
  else
    options=(--passphrase not-the-passphrase)
  fi

  got=0
  "${emulator[@]}" "$t42tool" inspect "$package" "${options[@]}" --json \
    >"$work/json.out" 2>"$work/json.err" || got=$?
  [[ $got == "$status" ]] || check_fail "$name: --json exit status $got, expected $status"
  [[ $(jq -s length "$work/json.out") == 1 ]] ||
    check_fail "$name: standard output is not one JSON value: $(cat "$work/json.out")"
  jq -e "$condition" "$work/json.out" >/dev/null ||
    check_fail "$name: the object does not hold ($condition): $(cat "$work/json.out")"
  [[ $(jq -r .package "$work/json.out") == "$package" ]] || check_fail "$name: package field"

  got=0
  "${emulator[@]}" "$t42tool" inspect "$package" "${options[@]}" \
    >"$work/text.out" 2>"$work/text.err" || got=$?
  [[ $got == "$status" ]] || check_fail "$name: exit status $got without --json, expected $status"
  # Standard error is the same in both forms, apart from the thread number
  # that leads each of the library's error lines.
  diff <(sed 's/^[0-9A-F]*:error:/error:/' "$work/json.err") \
    <(sed 's/^[0-9A-F]*:error:/error:/' "$work/text.err") >/dev/null ||
    check_fail "$name: standard error differs between the forms"
  if ((status != 0)); then
    [[ $(tail -n 1 "$work/json.err") == "t42tool inspect: $(jq -r .error "$work/json.out")" ]] ||
      check_fail "$name: standard error does not end with the error: $(cat "$work/json.err")"
  fi
  if grep -q "Error cargando clave" "$work"/{text,json}.{out,err}; then
    check_fail "$name: the key loader printed its line"
  fi
done

# The summary form of the key failure: the header on standard output, and on
# standard error inspect's one line with the library's reasons (a wrong
# passphrase usually fails as "bad decrypt"; about once in 256 salts the
# padding checks out and the key text fails to parse instead).
"${emulator[@]}" "$t42tool" inspect "$good" --passphrase not-the-passphrase \
  >"$work/text.out" 2>"$work/text.err" || true
[[ $(cat "$work/text.out") == "magic     T4V
ver       1
filesize  286
offset    2158
len       1874" ]] || check_fail "summary of a key that does not open: $(cat "$work/text.out")"
key_line="t42tool inspect: cannot open the package key (wrong passphrase or damaged key block)"
[[ $(wc -l <"$work/text.err") == 1 && $(cat "$work/text.err") == "$key_line: error:"* ]] ||
  check_fail "standard error is not one line with the reasons: $(cat "$work/text.err")"

# What does not reach standard output is a failure as well, in both forms.
for form in summary json; do
  options=("${firmware[@]}")
  [[ $form == summary ]] || options+=(--json)
  got=0
  "${emulator[@]}" "$t42tool" inspect "$good" "${options[@]}" >/dev/full 2>"$work/full.err" ||
    got=$?
  [[ $got == 1 && $(cat "$work/full.err") == "t42tool inspect: cannot write standard output" ]] ||
    check_fail "the $form to /dev/full: exit status $got, standard error: $(cat "$work/full.err")"
done

check_summary "all checks passed"
