#!/usr/bin/env bash
# shellcheck disable=SC2317 # the checks are functions that check (check.sh) runs
# t42vane-gen against the real mender-artifact, and the Update Module's
# answers to the client's questions (states that run no t42-update).
#
# usage: generator_cases.sh WORK T42VANE_GEN MODULE
# Prints PASS/FAIL per check; exits non-zero if one failed.
set -uo pipefail

(($# == 3)) || { echo "usage: generator_cases.sh WORK T42VANE_GEN MODULE" >&2; exit 2; }
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
work=$(realpath -m "$1") gen=$(realpath "$2") module=$(realpath "$3")
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

status_is() { # STATUS COMMAND...: exits with STATUS
  local want=$1 got=0
  shift
  "$@" >/dev/null 2>&1 || got=$?
  [[ $got == "$want" ]] || { echo "exit status $got, expected $want"; return 1; }
}

# A package needs only its magic here; the generator does not open it further.
printf 'T4V\001rest of a package' >update.dat
printf 'signature bytes' >update.sig
: >empty.sig
printf 'not a package' >other.dat
for key in signing other; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null |
    openssl rsa -traditional -out "$key.pem" 2>/dev/null
  openssl rsa -in "$key.pem" -pubout -out "$key.pub" 2>/dev/null
done

check "usage: no name" status_is 2 "$gen" update.dat update.sig
check "usage: one file" status_is 2 "$gen" -n r1 update.dat
check "usage: three files" status_is 2 "$gen" -n r1 update.dat update.sig update.sig
check "usage: unknown option" status_is 2 "$gen" -n r1 --sign update.dat update.sig
check "usage: option without its value" status_is 2 "$gen" update.dat update.sig -n
check "usage: a device type with a blank" status_is 2 "$gen" -n r1 -t "unit a" update.dat update.sig
check "refused: not a package" status_is 1 "$gen" -n r1 other.dat update.sig
check "refused: empty signature" status_is 1 "$gen" -n r1 update.dat empty.sig
check "refused: missing package" status_is 1 "$gen" -n r1 missing.dat update.sig
mkdir -p out
check "refused: the output path a folder" status_is 1 "$gen" -n r1 -o out update.dat update.sig
check "refused files leave no artifact" test ! -e r1.mender

# has INFO PATTERN: mender-artifact read's INFO holds a line matching PATTERN.
has() { grep -q -- "$2" <<<"$1" || { echo "no line matches '$2' in:"; echo "$1"; return 1; }; }

default_artifact() {
  "$gen" -n release-1 update.dat update.sig | grep -qx "t42vane-gen: wrote release-1.mender" || return 1
  local info
  info=$(mender-artifact read release-1.mender 2>/dev/null) || return 1
  has "$info" "Name: release-1$" && has "$info" "Type: *t42vane$" &&
    has "$info" "Compatible devices: .\[t42vane\]." &&
    has "$info" "name: *update.dat$" && has "$info" "name: *update.sig$" &&
    has "$info" "checksum: *$(sha256sum <update.dat | cut -d' ' -f1)$" &&
    has "$info" "checksum: *$(sha256sum <update.sig | cut -d' ' -f1)$" &&
    has "$info" "Signature: no signature" && ! grep -q reboot <<<"$info"
}
check "default artifact" default_artifact

options_artifact() {
  "$gen" -n r2 -t unit-a --device-type=unit-b --output-path=out/r2.mender --reboot update.dat update.sig -- \
    --provides t42vane.channel:beta >/dev/null || return 1
  local info
  info=$(mender-artifact read out/r2.mender 2>/dev/null) || return 1
  has "$info" "Compatible devices: .\[unit-a unit-b\]." && has "$info" '"reboot": true' &&
    has "$info" "t42vane.channel: beta"
}
check "device types, output path, reboot, options after --" options_artifact

# Options after --, as mender-artifact reads them (one dash or two, the value
# next or after '='). Refused, with exit status 2, the option named and no
# artifact written: those the generator sets itself, operands and a second
# --, which mender-artifact would ignore. Each row: ARGUMENTS AFTER -- | TEXT
# of the message.
refused_after_separator=(
  "-T rootfs-image|'-T' after --"
  "--type=rootfs-image|'--type' after --"
  "-type rootfs-image|'-type' after --"
  "--T=rootfs-image|'--T' after --"
  "-n other|'-n' after --"
  "--artifact-name=other|'--artifact-name' after --"
  "-o elsewhere.mender|'-o' after --"
  "--output-path elsewhere.mender|'--output-path' after --"
  "-f update.dat|'-f' after --"
  "--file=update.dat|'--file' after --"
  "-m meta.json|'-m' after --"
  "--meta-data meta.json|'--meta-data' after --"
  "-k signing.pem|'-k' after --"
  "--key=signing.pem|'--key' after --"
  "--provides a:b stray|'stray' after --"
  "--provides a:b -- --provides c:d|a second --"
  "--compression none -t|-t needs a value"
)
refused_after() { # ARGUMENTS TEXT
  local out status=0
  # shellcheck disable=SC2086 # the row's arguments are words
  out=$("$gen" -n refused update.dat update.sig -- $1 2>&1) || status=$?
  ((status == 2)) || { echo "exit status $status, expected 2: $out"; return 1; }
  grep -qF -- "$2" <<<"$out" || { echo "the message lacks \"$2\": $out"; return 1; }
  [[ ! -e refused.mender && ! -e elsewhere.mender ]] || { echo "an artifact was written"; return 1; }
}
for row in "${refused_after_separator[@]}"; do
  check "refused after --: ${row%%|*}" refused_after "${row%%|*}" "${row#*|}"
done

# Honoured: a -t after -- is one more device type, and the first one given
# anywhere replaces the default; a value is passed as it stands even when it
# looks like a refused option, and an option without a value takes none.
# Each row: ARGUMENTS BEFORE -- | ARGUMENTS AFTER -- | A LINE OF mender-artifact read.
honoured_after_separator=(
  "|-t other|Compatible devices: .\[other\]."
  "-t unit-a|--device-type=unit-b -t unit-c|Compatible devices: .\[unit-a unit-b unit-c\]."
  "|--software-version -T|rootfs-image.t42vane.version: -T$"
  "|--no-default-software-version --provides t42vane.channel:beta|t42vane.channel: beta$"
)
honoured_after() { # BEFORE AFTER PATTERN
  local info
  rm -f honoured.mender
  # shellcheck disable=SC2086 # the row's arguments are words
  "$gen" -n honoured $1 update.dat update.sig -- $2 >/dev/null || return 1
  info=$(mender-artifact read honoured.mender 2>/dev/null) || return 1
  has "$info" "$3"
}
for row in "${honoured_after_separator[@]}"; do
  IFS='|' read -r before after pattern <<<"$row"
  check "honoured after --: ${before:+$before -- }$after" honoured_after "$before" "$after" "$pattern"
done

# mender-artifact exits 0 without writing for a --provides without its
# colon: the generator says so, and an older artifact at the path stays.
nothing_written() {
  local out status=0
  echo "an older artifact" >kept.mender
  out=$("$gen" -n kept update.dat update.sig -- --provides -T 2>&1) || status=$?
  if ((status != 1)) || ! grep -q "mender-artifact wrote no artifact" <<<"$out"; then
    echo "exit status $status: $out"
    return 1
  fi
  [[ $(cat kept.mender) == "an older artifact" ]] || { echo "kept.mender was changed"; return 1; }
  ! compgen -G '.t42vane-gen.*' >/dev/null || { echo "the staging folder is left"; return 1; }
}
check "mender-artifact writing nothing is a failure, the older artifact kept" nothing_written

signed_artifact() {
  "$gen" -n r3 -k signing.pem update.dat update.sig >/dev/null &&
    mender-artifact validate -k signing.pub r3.mender >/dev/null 2>&1 &&
    ! mender-artifact validate -k other.pub r3.mender >/dev/null 2>&1
}
check "signed with -k: valid with its key, not with another" signed_artifact

# The module's answers. The client writes the payload's meta-data as indented
# JSON; FILES is a payload folder as the client lays it out.
files=$work/payload
mkdir -p "$files/files" "$files/header" "$files/tmp"
answer() { # STATE EXPECTED-OUTPUT
  local out
  out=$("$module" "$1" "$files" 2>&1) || { echo "exit status $?"; return 1; }
  [[ $out == "$2" ]] || { echo "answered '$out', expected '$2'"; return 1; }
}
check "module: SupportsRollback" answer SupportsRollback Yes
check "module: NeedsArtifactReboot without meta-data" answer NeedsArtifactReboot No
printf '{\n  "reboot": false\n}' >"$files/header/meta-data"
check "module: NeedsArtifactReboot, reboot false" answer NeedsArtifactReboot No
printf '{\n  "reboot": true\n}' >"$files/header/meta-data"
check "module: NeedsArtifactReboot, reboot true" answer NeedsArtifactReboot Automatic
silent_states() {
  [[ -z $("$module" Download "$files" 2>&1) && -z $("$module" SomeFutureState "$files" 2>&1) ]]
}
check "module: Download and unknown states do nothing" silent_states
install_without_package() {
  local out status=0
  out=$("$module" ArtifactInstall "$files" 2>&1) || status=$?
  ((status == 1)) && [[ $out == "t42vane: the artifact has no update.dat" ]]
}
check "module: ArtifactInstall without the package" install_without_package

check_exit
