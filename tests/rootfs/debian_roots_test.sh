#!/usr/bin/env bash
# shellcheck disable=SC2317 # the cases are called by name, from the list of cases
# Installs real Debian-built roots (tests/rootfs/debian_roots.sh: A, then B,
# which drops nano and adds openssh-server, busybox and curl) with
# t42-update and holds the result to a clean GNU tar extraction of the same
# archive. The root under test is a folder on a tmpfs work folder, in a mount
# namespace of this test's own, with fresh tmpfs RAM mounts at dev/, run/
# and tmp/ as a unit has them; a "reboot" puts fresh ones there again.
#
# Cases, one PASS/FAIL line each:
#   harness                    the snapshot sees a change of each field it records,
#                              two extractions of A are equal, and B extracted
#                              by tar over A differs from a clean B by A's leftovers
#   install_b_over_a           B over A, the unit's own files made first: exit 0, one
#                              line per RAM mount with what it skipped, the
#                              persistent part as a clean B (xattrs, hard links,
#                              times) but for what etc/t42/unit-local keeps; verify
#                              and status --json
#   tamper_reported            a byte, a mode, an owner, a removed file, a link's
#                              target and ping's capability changed in turn: verify
#                              reports each as its one line "PATH: WHAT", exit 15
#   reboot_rollback            after a reboot, rollback gives back the tree before the
#                              install exactly (folder times included)
#   kill_after_commit_recover  the install killed in its switch, after its journal
#                              record (strace injects SIGKILL at a renameat2); after a
#                              reboot recover completes B, rollback gives back A
#   failure_in_switch          EIO injected at a rename of the switch: the install
#                              rolls back by itself (6, A exactly, verify); lasting
#                              from there on: 18, interrupted, and after a reboot
#                              rollback gives A exactly
#   downgrade_refused          B committed: A is refused (16) and nothing changes;
#                              --allow-downgrade installs it
#
# usage: debian_roots_test.sh T42UPDATE [--roots DIR] [--totals FILE] [--only CASE]...
#   T42UPDATE     the t42-update program (build/default/t42-update/t42-update)
#   --roots DIR   where debian_roots.sh keeps A.tar and B.tar (default
#                 build/debian-roots; built or brought up to date first)
#   --totals FILE "<passed> <failed>" of the cases, for scripts/test.sh
#   --only CASE   run CASE (and install_b_over_a, which tamper_reported and
#                 reboot_rollback start from); again for more
# The outputs of the programs go to build/rootfs-test/logs/. Exit status 0
# when every case passed, 1 when one failed, 77 when this is not root or the
# roots cannot be built (the mirror out of reach).
set -euo pipefail
export LC_ALL=C
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$repo/tests/support/check.sh"
check_needs_mount_namespace
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$repo/tests/support/own_mount_namespace.sh"

[[ $# -ge 1 && $1 != -* ]] || die "usage: debian_roots_test.sh T42UPDATE [--roots DIR] [--totals FILE] [--only CASE]..."
t42update=$(realpath -m "$1")
shift
roots=$repo/build/debian-roots totals='' only=()
while (($#)); do
  case $1 in
    --only) only+=("$2"); shift 2 ;;
    --roots) roots=$(realpath -m "$2"); shift 2 ;;
    --totals) totals=$(realpath -m "$2"); shift 2 ;;
    *) die "unknown argument '$1'" ;;
  esac
done
[[ -x $t42update ]] || die "no program at $t42update"
for tool in strace setcap jq python3 tar; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh installs it)"
done

builder_status=0
built=$("$repo/tests/rootfs/debian_roots.sh" --out "$roots") || builder_status=$?
case $builder_status in
  0) ;;
  77) check_skip "$(sed -n 's/^SKIP: //p' <<<"$built")" ;;
  *) die "the roots could not be built (tests/rootfs/debian_roots.sh --out $roots)" ;;
esac
A=$roots/A.tar B=$roots/B.tar

state=$repo/build/rootfs-test
work=$state/work   # a tmpfs in this namespace: the roots, their snapshots
under=$state/under # the same tmpfs bound again without the mounts inside it
logs=$state/logs   # what the programs printed, kept after the test
tree=(python3 "$repo/tests/rootfs/roottree.py")
for folder in "$under" "$work"; do
  if mountpoint -q "$folder"; then umount -R "$folder"; fi
done
rm -rf "$logs"
mkdir -p "$work" "$under" "$logs"
mount -t tmpfs -o size=4g,mode=0755 t42roots "$work"
mount --bind "$work" "$under"
trap 'umount -R "$under" "$work" 2>/dev/null || true' EXIT
umask 022

# ---- Helpers -----------------------------------------------------------------------

cases=(harness install_b_over_a tamper_reported reboot_rollback kill_after_commit_recover
  failure_in_switch downgrade_refused)
for name in "${only[@]}"; do
  [[ " ${cases[*]} " == *" $name "* ]] || die "no case '$name' (cases: ${cases[*]})"
done
wanted() { # CASE
  ((${#only[@]} == 0)) && return 0
  local name
  for name in "${only[@]}"; do
    [[ $name == "$1" ]] && return 0
    [[ $1 == install_b_over_a && $name == @(tamper_reported|reboot_rollback) ]] && return 0
  done
  return 1
}

ram_mounts=(dev run tmp)
ram_mount_mode() { case $1 in tmp) echo 1777 ;; *) echo 0755 ;; esac; }

extract() { # ARCHIVE DIR: as the unit is built, and as the reference trees
  mkdir -p "$2"
  tar --xattrs --xattrs-include='*' --numeric-owner -xpf "$1" -C "$2"
}

mount_ram() { # ROOT: fresh RAM mounts, as a booted unit has them
  local m
  for m in "${ram_mounts[@]}"; do
    mount -t tmpfs -o "size=64m,mode=$(ram_mount_mode "$m")" "t42$m" "$1/$m"
  done
}

reboot_root() { # the root's RAM mounts replaced by fresh ones
  local m
  for m in "${ram_mounts[@]}"; do umount "$root/$m"; done
  mount_ram "$root"
  mount_points >"$work/mount-points.pre"
}

# make_unit_state ROOT: what the unit made of its own after it was built: its
# machine ID, two of its SSH host key pairs (the RSA pair it leaves to the
# release), a line in a log that the release also carries, a log of its own.
make_unit_state() {
  printf '4f9c1e7a2b3d4c5e8f6a7b8c9d0e1f2a\n' >"$1/etc/machine-id"
  chmod 0444 "$1/etc/machine-id"
  mkdir -p "$1/etc/ssh"
  local k
  for k in ecdsa ed25519; do
    printf 'the unit'"'"'s own %s host key\n' "$k" >"$1/etc/ssh/ssh_host_${k}_key"
    chmod 0600 "$1/etc/ssh/ssh_host_${k}_key"
    printf 'ssh-%s unit-public-key root@unit\n' "$k" >"$1/etc/ssh/ssh_host_${k}_key.pub"
  done
  printf 'a login record of the unit\n' >>"$1/var/log/wtmp"
  mkdir -p "$1/var/log/t42"
  printf 'booted\n' >"$1/var/log/t42/boot.log"
}

# fresh_root: A extracted into a new root and recorded as the release it
# holds (installed over itself and committed, as an image builder records
# the manifest: nothing changes), the unit's state made, the RAM mounts on
# it. Sets root and underlying (the same folder without the mounts), and
# leaves before.json (the whole tree, seen without the mounts) and pre.json
# (its persistent part) in the work folder.
root_count=0
fresh_root() {
  if [[ -n ${root:-} ]]; then
    local m
    for m in "${ram_mounts[@]}"; do
      if mountpoint -q "$root/$m"; then umount "$root/$m"; fi
    done
    rm -rf "$root"
  fi
  root_count=$((root_count + 1))
  root=$work/root$root_count underlying=$under/root$root_count
  extract "$A" "$root"
  if ! "$t42update" --root "$root" install "$A" >"$logs/as-built.out" 2>&1 ||
    ! "$t42update" --root "$root" commit >>"$logs/as-built.out" 2>&1; then
    die "recording A as the release of the unit as built failed: $(tail -n 3 "$logs/as-built.out")"
  fi
  make_unit_state "$root"
  mount_ram "$root"
  snap_whole "$work/before.json"
  snap_persistent "$work/pre.json"
  mount_points >"$work/mount-points.pre"
}

snap_persistent() { # OUT: the root but for what its RAM mounts hold
  "${tree[@]}" snapshot "$root" "$1" --skip-content dev --skip-content run --skip-content tmp
}
snap_whole() { # OUT: the root's own file system, what the RAM mounts hide included
  "${tree[@]}" snapshot "$underlying" "$1"
}
mount_points() { # the RAM mounts' own mode, owner and times
  local m
  for m in "${ram_mounts[@]}"; do stat -c '%n %a %u:%g %.9Y' "$root/$m"; done
}

evidence=$logs/evidence
note() { printf '%s\n' "$*" >>"$evidence"; }
begin() { check_begin "$1"; : >"$evidence"; }
result() { # [DETAIL]
  check_result "$(check_seconds)${1:+, $1}"
  if [[ $check_verdict == FAIL && -s $evidence ]]; then head -n 40 "$evidence" | check_show; fi
}

# t42 NAME ARGS...: t42-update on the root; its status in t42_status, what it
# printed in logs/NAME.out and NAME.err.
t42() {
  local name=$1
  shift
  t42_status=0
  "$t42update" --root "$root" "$@" >"$logs/$name.out" 2>"$logs/$name.err" || t42_status=$?
}

expect_status() { # NAME WANT: the last t42's status
  [[ $t42_status == "$2" ]] && return 0
  check_fail "$1 exited $t42_status, not $2"
  note "$1 (exit $t42_status), its standard error and output:"
  head -q -n 8 "$logs/$1.err" "$logs/$1.out" 2>/dev/null | sed 's/^/  /' >>"$evidence"
  return 1
}

# expect_tree WHAT EXPECTED ACTUAL [compare options]
expect_tree() {
  local what=$1 expected=$2 actual=$3 diffs
  shift 3
  if ! diffs=$("${tree[@]}" compare --all "$expected" "$actual" "$@"); then
    # How many of each kind: "12 sha256, 127 unexpected, ..."
    local kinds
    kinds=$(sed -E 's/^.*: ([a-z0-9]+)( expected .*)?$/\1/' <<<"$diffs" | sort | uniq -c |
      awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')
    check_fail "$what: $(wc -l <<<"$diffs" | tr -d ' ') difference(s) ($kinds)"
    note "$what:"
    head -n 15 <<<"$diffs" | sed 's/^/  /' >>"$evidence"
    return 1
  fi
}

# expect_status_json NAME STATE VERSION [PREVIOUS]: status --json's state, the
# release's name and version, and the previous release's version when given.
expect_status_json() {
  t42 "$1" status --json
  expect_status "$1" 0 || return 0
  local fields='.state, .release.name, .release.version' got want="$2|T42VANE test root|$3"
  if [[ $# -ge 4 ]]; then fields+=', .previous.version' want+="|$4"; fi
  got=$(jq -r "[$fields] | map(tostring) | join(\"|\")" "$logs/$1.out" 2>&1) ||
    { check_fail "$1: not JSON: $(head -c 200 "$logs/$1.out")"; return 0; }
  [[ $got == "$want" ]] || check_fail "$1: state|name|version[|previous] is '$got', not '$want'"
}

# The RAM mounts' share of B: entries below each mount point.
declare -A ram_entries
for m in "${ram_mounts[@]}"; do
  ram_entries[$m]=$(tar -tf "$B" | grep -c "^\./$m/." || true)
done

# expect_b PRE: the persistent part is a clean B, except that what B's
# unit-local list covers and the unit had (in PRE) stayed as it was; the RAM
# mounts (fresh, so empty, before the install) are still empty and kept their
# own mode, owner and times.
expect_b() {
  snap_persistent "$work/after.json"
  expect_tree "the tree against a clean B" "$work/cleanB.json" "$work/after.json" --no-folder-mtimes \
    --overlay "$1" "$work/mount-points.list" --overlay "$1" "$work/unit-local" || true
  local m
  for m in "${ram_mounts[@]}"; do
    [[ -z $(find "$root/$m" -mindepth 1 -print -quit) ]] || check_fail "the RAM mount /$m is not empty"
  done
  if ! mount_points | cmp -s - "$work/mount-points.pre"; then
    check_fail "a RAM mount's own mode, owner or times changed"
    { echo "the RAM mounts before:"; cat "$work/mount-points.pre"; echo "after:"; mount_points; } |
      sed 's/^/  /' >>"$evidence"
  fi
}

expect_skipped_lines() { # NAME: a line on stderr per RAM mount that B reaches, with its count
  local m n
  for m in "${ram_mounts[@]}"; do
    n=${ram_entries[$m]}
    ((n > 0)) || continue
    # The mount by its path, and the count: of the entries below it, or with
    # the mount point's own entry.
    if ! grep -E "(^|[ /'\"])$m([/ '\":,)]|$)" "$logs/$1.err" | grep -qEw "$n|$((n + 1))"; then
      check_fail "no line on stderr says that $n entries were skipped on the RAM mount /$m"
    fi
  done
}

# ---- The reference trees -------------------------------------------------------------

printf '/dev\n/run\n/tmp\n' >"$work/mount-points.list"
extract "$A" "$work/cleanA"
extract "$B" "$work/cleanB"
for r in A B; do
  "${tree[@]}" snapshot "$work/clean$r" "$work/clean$r.json" \
    --skip-content dev --skip-content run --skip-content tmp
done
cp "$work/cleanB/etc/t42/unit-local" "$work/unit-local"
rm -rf "$work/cleanA" "$work/cleanB"

# ---- harness -------------------------------------------------------------------------

# make_tiny DIR: a file with an attribute, a hard-link pair, a link, a folder.
make_tiny() {
  mkdir -p "$1/d"
  printf 'data\n' >"$1/f"
  "${tree[@]}" xattr set "$1/f" user.t42 01
  printf 'pair\n' >"$1/g1"
  ln "$1/g1" "$1/g2"
  ln -s f "$1/l"
  touch -h -d @1600000000 "$1/f" "$1/g1" "$1/l" "$1/d" "$1"
}
# Each row: what changes in the tiny tree, and the line of the comparison
# that must say so.
harness_rows=(
  "${tree[*]} xattr set %T/f user.t42 02|f: xattrs"
  "chmod 0600 %T/f|f: mode"
  "chown 1234 %T/f|f: uid"
  "chgrp 1234 %T/f|f: gid"
  "cp -p %T/g1 %T/g2.new && mv %T/g2.new %T/g2|g1: links"
  "printf 'dat2\n' >%T/f && touch -d @1600000000 %T/f|f: sha256"
  "ln -sfn g1 %T/l && touch -h -d @1600000000 %T/l|l: target"
  "touch -h -d @1600000001 %T/l|l: mtime"
  "touch -d @1600000001 %T/d|d: mtime"
)
case_harness() {
  begin harness
  for row in "${harness_rows[@]}"; do
    change=${row%%|*} line=${row#*|}
    rm -rf "$work/tiny"
    make_tiny "$work/tiny"
    "${tree[@]}" snapshot "$work/tiny" "$work/tiny-before.json"
    bash -c "${change//%T/$work/tiny}"
    "${tree[@]}" snapshot "$work/tiny" "$work/tiny-after.json"
    diffs=$("${tree[@]}" compare "$work/tiny-before.json" "$work/tiny-after.json") &&
      check_fail "the snapshot does not see '$change'"
    grep -q "^$line " <<<"$diffs" || { check_fail "'$change' is not reported as '$line'"; note "$diffs"; }
  done
  # A folder's time alone is left out by --no-folder-mtimes.
  "${tree[@]}" compare --no-folder-mtimes "$work/tiny-before.json" "$work/tiny-after.json" >/dev/null ||
    check_fail "--no-folder-mtimes still reports a folder's time"
  extract "$A" "$work/A1"
  extract "$A" "$work/A2"
  "${tree[@]}" snapshot "$work/A1" "$work/wholeA.json"
  "${tree[@]}" snapshot "$work/A2" "$work/wholeA2.json"
  expect_tree "A extracted twice" "$work/wholeA.json" "$work/wholeA2.json" || true
  # tar -x of B over A leaves what A has and B lacks (nano's files among it),
  # and nothing else differs.
  extract "$B" "$work/A2"
  "${tree[@]}" snapshot "$work/A2" "$work/BoverA.json" \
    --skip-content dev --skip-content run --skip-content tmp
  "${tree[@]}" compare --all --no-folder-mtimes "$work/cleanB.json" "$work/BoverA.json" >"$work/BoverA.diff" ||
    true
  comm -23 <(jq -r 'keys[]' "$work/cleanA.json" | sort) <(jq -r 'keys[]' "$work/cleanB.json" | sort) |
    sed 's/$/: unexpected/' | sort >"$work/leftovers.want"
  sort "$work/BoverA.diff" >"$work/leftovers.got"
  grep -qx 'usr/bin/nano: unexpected' "$work/leftovers.got" ||
    check_fail "tar's B over A is not reported as holding usr/bin/nano"
  cmp -s "$work/leftovers.want" "$work/leftovers.got" || {
    check_fail "tar's B over A against a clean B is not exactly A's leftovers"
    diff "$work/leftovers.want" "$work/leftovers.got" | head -n 10 >>"$evidence" || true
  }
  leftovers=$(wc -l <"$work/leftovers.want")
  rm -rf "$work/A1" "$work/A2" "$work/tiny"
  result "$leftovers leftovers of A"
}

# ---- install_b_over_a ----------------------------------------------------------------

case_install_b_over_a() {
  begin install_b_over_a
  fresh_root
  cp "$work/pre.json" "$work/pre-install.json"
  cp "$work/before.json" "$work/before-install.json"
  t42 install install "$B"
  installed=false
  if expect_status install 0; then
    installed=true
    expect_skipped_lines install
    expect_b "$work/pre-install.json"
    t42 verify verify
    expect_status verify 0 || true
    expect_status_json status uncommitted 2 1
  fi
  result
}

# ---- tamper_reported -----------------------------------------------------------------

# verify_reports LINE: verify's one line on stdout is LINE (its path taken as
# the root's, with or without the root's prefix, a leading / or ./), exit 15.
verify_reports() {
  t42 tamper verify
  local got
  got=$(sed -e "s|^$root||" -e 's|^\./||' -e 's|^/||' "$logs/tamper.out")
  if [[ $t42_status != 15 || $got != "$1" ]]; then
    check_fail "verify said '$(paste -sd'|' <<<"$got")' (exit $t42_status), not '$1' (exit 15)"
  fi
}

mtime_of() { stat -c %.9Y "$1"; }
flip_byte() { # FILE OFFSET: the byte there inverted (twice gives it back)
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0xff]))' "$1" "$2"
}

# Each row: WHAT PATH. The change keeps the file's modification time (and its
# folder's), so that only what verify compares can show it.
tamper_rows=(
  "content usr/bin/curl"
  "mode usr/bin/busybox"
  "owner etc/t42/release"
  "missing usr/share/doc/curl/copyright"
  "target etc/alternatives/pager"
  "xattrs usr/bin/ping"
)
tamper() { # WHAT FILE: makes the change (fails when it cannot); undo gives back what it was
  local what=$1 f=$2 parent
  parent=$(dirname "$f")
  saved_mtime=$(mtime_of "$f") saved_parent=$(mtime_of "$parent")
  case $what in
    content) flip_byte "$f" 100 ;;
    mode) saved=$(stat -c %a "$f"); chmod 0700 "$f" ;;
    owner) saved=$(stat -c %u:%g "$f"); chown 1234:1234 "$f" ;;
    missing) rm -f "$work/saved"; cp -a "$f" "$work/saved"; rm "$f" ;;
    target) saved=$(readlink "$f"); ln -sfn /usr/bin/busybox "$f" ;;
    xattrs)
      if ! saved=$("${tree[@]}" xattr get "$f" security.capability 2>/dev/null); then
        check_fail "${f#"$root"/} has no security.capability to drop"
        return 1
      fi
      setcap -r "$f" ;;
  esac
  touch -h -d "@$saved_mtime" "$f" 2>/dev/null || true
  touch -d "@$saved_parent" "$parent"
}
undo() { # WHAT FILE
  local what=$1 f=$2
  case $what in
    content) flip_byte "$f" 100 ;;
    mode) chmod "$saved" "$f" ;;
    owner) chown "$saved" "$f" ;;
    missing) cp -a "$work/saved" "$f" ;;
    target) ln -sfn "$saved" "$f" ;;
    xattrs) "${tree[@]}" xattr set "$f" security.capability "$saved" ;;
  esac
  touch -h -d "@$saved_mtime" "$f"
  touch -d "@$saved_parent" "$(dirname "$f")"
}

case_tamper_reported() {
  begin tamper_reported
  if ! $installed; then
    check_fail "nothing to tamper with: install_b_over_a did not install B"
  else
    for row in "${tamper_rows[@]}"; do
      read -r what path <<<"$row"
      if tamper "$what" "$root/$path"; then
        verify_reports "$path: $what"
        undo "$what" "$root/$path"
      fi
    done
    t42 verify-undone verify
    expect_status verify-undone 0 || true
  fi
  result
}

# ---- reboot_rollback -----------------------------------------------------------------

case_reboot_rollback() {
  begin reboot_rollback
  if ! $installed; then
    check_fail "nothing to roll back: install_b_over_a did not install B"
  else
    reboot_root
    t42 rollback rollback
    if expect_status rollback 0; then
      snap_whole "$work/after-rollback.json"
      expect_tree "the tree against the one before the install" "$work/before-install.json" \
        "$work/after-rollback.json" || true
      t42 verify-a verify
      expect_status verify-a 0 || true
      expect_status_json status-rolled-back idle 1
    fi
  fi
  result
}

# ---- kill_after_commit_recover -------------------------------------------------------

# find_switch: a clean install once under strace, to find the switch's
# renames: the calls of renameat2 (or of renameat, which glibc's renameat2
# makes without flags) after the journal record is in place, the commit
# point. Sets call (the system call), renames (how many) and middle (the
# call halfway through them), or leaves middle empty with a failure.
find_switch() {
  strace -f -qq -e signal=none --seccomp-bpf -y -o "$logs/dry-run.strace" \
    -e trace=rename,renameat,renameat2,link,linkat \
    "$t42update" --root "$root" install "$B" >"$logs/dry-run.out" 2>"$logs/dry-run.err" &&
    t42_status=0 || t42_status=$?
  middle='' call='' renames=0
  expect_status dry-run 0 || return 0
  local journal_line before candidate all
  journal_line=$(grep -m 1 -nE '"([^"]*/)?journal"' "$logs/dry-run.strace" | cut -d: -f1)
  if [[ -z $journal_line ]]; then
    check_fail "the install put no journal record in place by a rename or link"
    return 0
  fi
  for candidate in renameat2 renameat; do
    all=$(grep -c " $candidate(" "$logs/dry-run.strace" || true)
    before=$(head -n "$journal_line" "$logs/dry-run.strace" | grep -c " $candidate(" || true)
    if ((all - before >= 2)); then
      call=$candidate renames=$((all - before))
      middle=$((before + (renames + 1) / 2))
      return 0
    fi
  done
  check_fail "no renames after the journal record: no switch to cut"
}

# The run to kill is killed halfway through the switch's renames.
case_kill_after_commit_recover() {
  begin kill_after_commit_recover
  fresh_root
  find_switch
  local kill_at=$middle
  if [[ -n $kill_at ]]; then
    fresh_root
    # No --seccomp-bpf here (nor in injected): strace 6.1 injects nothing
    # with it. The braces keep bash's own line about the kill out of the
    # test's output.
    {
      strace -f -qq -e signal=none -o "$logs/killed.strace" -e trace="$call" \
        -e inject="$call":signal=KILL:when="$kill_at" \
        "$t42update" --root "$root" install "$B" >"$logs/killed.out" 2>"$logs/killed.err" &&
        t42_status=0 || t42_status=$?
    } 2>/dev/null
    if [[ $t42_status == 0 ]]; then
      check_fail "the install was not killed at $call call $kill_at"
    fi
    [[ -e $root/.t42-update/journal ]] ||
      check_fail "no journal record when killed at $call call $kill_at"
    t42 status-killed status
    [[ $(cat "$logs/status-killed.out") == interrupted ]] ||
      check_fail "status after the kill is '$(cat "$logs/status-killed.out")', not interrupted"
    # Killed half way through the switch: A's manifest is still the one in
    # place (the new one goes last).
    expect_status_json status-killed-json interrupted 1
    reboot_root
    t42 recover recover
    if expect_status recover 0; then
      expect_b "$work/pre.json"
      expect_status_json status-recovered uncommitted 2 1
      t42 rollback-recovered rollback
      if expect_status rollback-recovered 0; then
        snap_whole "$work/after-rollback.json"
        expect_tree "rolled back, the tree against the one before the install" "$work/before.json" \
          "$work/after-rollback.json" || true
      fi
    fi
  fi
  result "${kill_at:+killed at $call call $kill_at, halfway through the switch of $renames}"
}

# ---- failure_in_switch ---------------------------------------------------------------

# injected NAME INJECTION: the install of B under strace with INJECTION
# (call:error=...:when=...), its status in t42_status, its output in
# logs/NAME.out and NAME.err.
injected() {
  strace -f -qq -e signal=none -o "$logs/$1.strace" -e trace="$call" -e inject="$2" \
    "$t42update" --root "$root" install "$B" >"$logs/$1.out" 2>"$logs/$1.err" &&
    t42_status=0 || t42_status=$?
}

# Failures, not only kills: an I/O error at the switch's middle rename makes
# the install go back by itself (exit 6, the tree as before, folder times
# included, verify finds A); the same error from there on fails its
# rollback too (exit 18, interrupted, both causes named), and once it is
# gone, after a reboot, rollback gives the tree before exactly.
case_failure_in_switch() {
  begin failure_in_switch
  fresh_root
  find_switch
  if [[ -n $middle ]]; then
    fresh_root
    injected once "$call:error=EIO:when=$middle"
    expect_status once 6 || true
    grep -q 'the install was rolled back, the old release stays' "$logs/once.err" ||
      check_fail "the failed install does not say that it was rolled back"
    snap_whole "$work/after-once.json"
    expect_tree "after the failed install, the tree against the one before" "$work/before.json" \
      "$work/after-once.json" || true
    t42 verify-once verify
    expect_status verify-once 0 || true
    expect_status_json status-once idle 1

    fresh_root
    injected lasting "$call:error=EIO:when=$middle+"
    expect_status lasting 18 || true
    grep -q 'rolling back failed too' "$logs/lasting.err" ||
      check_fail "the install that could go neither way does not say that its rollback failed"
    t42 status-lasting status
    [[ $(cat "$logs/status-lasting.out") == interrupted ]] ||
      check_fail "status after both failed is '$(cat "$logs/status-lasting.out")', not interrupted"
    reboot_root
    t42 rollback-lasting rollback
    if expect_status rollback-lasting 0; then
      snap_whole "$work/after-lasting.json"
      expect_tree "rolled back after both failed, the tree against the one before" \
        "$work/before.json" "$work/after-lasting.json" || true
      t42 verify-lasting verify
      expect_status verify-lasting 0 || true
    fi
  fi
  result "${middle:+EIO at $call call $middle, halfway through the switch of $renames}"
}

# ---- downgrade_refused ---------------------------------------------------------------

case_downgrade_refused() {
  begin downgrade_refused
  fresh_root
  t42 install-b install "$B"
  if expect_status install-b 0 && { t42 commit commit; expect_status commit 0; }; then
    snap_whole "$work/committed.json"
    t42 downgrade install "$A"
    expect_status downgrade 16 || true
    grep -Ew 1 "$logs/downgrade.err" | grep -qEw 2 ||
      check_fail "no line of the refusal names both versions (1 and 2)"
    snap_whole "$work/refused.json"
    expect_tree "the tree after the refusal" "$work/committed.json" "$work/refused.json" || true
    expect_status_json status-refused idle 2
    t42 allowed install --allow-downgrade "$A"
    if expect_status allowed 0; then
      t42 verify-downgraded verify
      expect_status verify-downgraded 0 || true
      expect_status_json status-downgraded uncommitted 1 2
      # A lists nothing as the unit's own. Whatever is left at the paths
      # that B's list covered (and etc/ssh, which holds the unit's keys) is
      # taken as it is; A's own files there must still be there.
      snap_persistent "$work/downgraded.json"
      { cat "$work/unit-local"; echo /etc/ssh; } >"$work/downgrade-any.list"
      expect_tree "the tree against a clean A" "$work/cleanA.json" "$work/downgraded.json" \
        --no-folder-mtimes --overlay "$work/pre.json" "$work/mount-points.list" \
        --overlay "$work/downgraded.json" "$work/downgrade-any.list" || true
    fi
  fi
  result
}

for name in "${cases[@]}"; do
  if wanted "$name"; then "case_$name"; fi
done
check_totals roots "$totals"
check_exit
