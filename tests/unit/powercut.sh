#!/bin/sh
# Power cuts during an install, on the emulated unit: t42-update installs
# new.tar over old.tar on a UBIFS volume of its own (UBI device 1 on the
# second partition of the simulated NAND, so that / stays up), and UBI's
# debugfs power-cut emulation stops all writes to the flash. After each cut
# the installer is killed, the volume unmounted, UBI detached and attached
# again (nandsim keeps the NAND content), UBIFS mounted (it recovers its
# journal), and "t42-update --root MOUNT recover" run as the boot would. The
# tree must then equal the old or the new release (content, type, mode,
# owner, link target, hard-link groups and file modification times), and
# the status word agree with it. A few cuts of "tar -x; sync" are the
# control: they should leave mixed trees, which shows that the comparison
# sees a mix.
#
# Two kinds of cut, half the count each:
#   at a header write  UBI cuts after a chosen count of EC/VID header writes
#                      (blocks erased or mapped: mostly while staging writes
#                      data), UBIFS's tst_recovery (torn writes at random)
#                      armed too. The count of a clean install is searched
#                      first; the rounds of that search are cuts like the
#                      others, the rest spread over the count.
#   at an instant      the installer is stopped (SIGSTOP) a chosen time
#                      after its state folder first holds a record (begin,
#                      journal.new, journal, installed), and the flash cut
#                      while it stands still, by header writes on a small
#                      volume of the same device: the commit point, the
#                      switch and its finish map few blocks, so header
#                      writes alone rarely cut there.
# Where each cut landed is read from the records that the boot finds.
#
# usage: powercut.sh FIXTURES [CUTS]   (default 20 cuts, at least 4)
#   FIXTURES  the folder of old.tar and new.tar (powercut_fixtures.sh)
#
# Prints a line per cut, "T42POWERCUT install cut <at header write N|T ms
# after RECORD> (ubi|ubifs): <phase>; before recover <status>, recover
# <ok|failed>, after recover <old|new|mixed> (<status>)" or "T42POWERCUT tar
# -x cut at header write N (...): <old|new|mixed>", and last "T42CHECK PASS
# powercut_install (N cuts: A old, B new, C mixed; control: D of M mixed)"
# or "T42CHECK FAIL powercut_install: <why>; <why>... (<the same figures>)".
# Run as root on the emulated unit only.
# Its mounts stay in a mount namespace of its own; the helper and the
# harness lie beside it.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "$0")/check.sh"
check_tag=T42CHECK
check_begin powercut_install
fixtures=$1
cuts=${2:-20}
program=${T42_UPDATE:?the path of t42-update}
mtd=/dev/mtd1
ubi=1
mnt=/tmp/powercut/root
out=/tmp/powercut
ubi_debug=/sys/kernel/debug/ubi/ubi$ubi
ubifs_debug=/sys/kernel/debug/ubifs/ubi${ubi}_0
mkdir -p "$mnt"

say() { echo "T42POWERCUT $*"; }

# A fresh UBI device with an empty UBIFS volume (0, "test") mounted at $mnt
# and a small volume (1, "cut") on which cut_now makes header writes.
fresh_volume() {
  umount "$mnt" 2>/dev/null
  ubidetach -d "$ubi" >/dev/null 2>&1
  ubiformat "$mtd" -y -q >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -n 1 -N cut -s 1MiB >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -n 0 -N test -m >/dev/null &&
    mount -t ubifs "ubi$ubi:test" "$mnt"
}

# The old release on a fresh volume, on the flash.
fresh_old() {
  fresh_volume && tar -x -f "$fixtures/old.tar" -C "$mnt" && sync
}

# What a power cut leaves and a boot finds: the device detached and
# attached again, and UBIFS mounted, which replays its journal.
reboot_volume() {
  umount "$mnt" && ubidetach -d "$ubi" >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    mount -t ubifs "ubi$ubi:test" "$mnt"
}

# One line per path of the tree at ROOT but its state folder, sorted:
# path|type|mode|uid|gid|size|mtime|md5|link target|hard-link group, with
# size and mtime for regular files only (a folder's size and mtime change
# with its entries) and as group the first path that shares the inode.
manifest() { # ROOT OUT
  (cd "$1" &&
    find . -path ./.t42-update -prune -o -exec stat -c '%n|%F|%a|%u|%g|%s|%Y|%i' {} + \
      >"$out/stat" &&
    find . -path ./.t42-update -prune -o -type f -exec md5sum {} + >"$out/md5" &&
    find . -path ./.t42-update -prune -o -type l -print |
      while read -r link; do printf '%s|%s\n' "$link" "$(readlink "$link")"; done >"$out/links")
  awk -F'|' '
    FILENAME ~ /md5$/ { sum[substr($0, 35)] = substr($0, 1, 32); next }
    FILENAME ~ /links$/ { target[$1] = $2; next }
    { line[$1] = $0; type[$1] = $2
      if ($2 ~ /regular/ && (!($8 in first) || $1 < first[$8])) first[$8] = $1 }
    END {
      for (p in line) {
        split(line[p], f, "|")
        if (type[p] ~ /regular/) {
          group = first[f[8]]
          printf "%s|file|%s|%s|%s|%s|%s|%s||%s\n", p, f[3], f[4], f[5], f[6], f[7], sum[p], group
        } else if (type[p] ~ /link/) {
          printf "%s|link|%s|%s|%s||||%s|\n", p, f[3], f[4], f[5], target[p]
        } else {
          printf "%s|%s|%s|%s|%s|||||\n", p, type[p], f[3], f[4], f[5]
        }
      }
    }' "$out/md5" "$out/links" "$out/stat" | sort >"$2"
}

# Whether the kernel has logged a power cut since the log was last cleared.
# The log must be large enough (log_buf_len) to keep the line through the
# flood of write errors that follows a cut; run_cut also remembers it.
cut_logged() { dmesg | grep -q -e 'emulating a power cut' -e 'Power cut emulated'; }

# Which emulation cut, from the saved log: ubi or ubifs.
cut_source() { if grep -q 'emulating a power cut' "$out/cut.log"; then echo ubi; else echo ubifs; fi; }

# Runs COMMAND... with UBI's cut armed after N header writes and UBIFS's
# tst_recovery armed. KILL yes: the command (one program) is killed as soon
# as a cut is logged; no: it runs to its end (nothing it writes after the
# cut reaches the flash). Sets cut (yes/no), which (ubi or ubifs) and
# run_status.
run_cut() { # N KILL COMMAND...
  n=$1 kill=$2
  shift 2
  dmesg -c >/dev/null
  echo "$n" >"$ubi_debug/tst_emulate_power_cut_min"
  echo "$n" >"$ubi_debug/tst_emulate_power_cut_max"
  echo 1 >"$ubifs_debug/tst_recovery"
  # 1: EC header writes, 2: VID header writes.
  echo 3 >"$ubi_debug/tst_emulate_power_cut"
  "$@" >"$out/run.out" 2>&1 &
  pid=$!
  cut=no
  if [ "$kill" = yes ]; then
    while kill -0 "$pid" 2>/dev/null; do
      if cut_logged; then
        kill -9 "$pid" 2>/dev/null
        cut=yes
        break
      fi
      usleep 20000
    done
  fi
  run_status=0
  wait "$pid" 2>/dev/null || run_status=$?
  echo 0 >"$ubi_debug/tst_emulate_power_cut"
  echo 0 >"$ubifs_debug/tst_recovery"
  dmesg >"$out/cut.log"
  grep -q -e 'emulating a power cut' -e 'Power cut emulated' "$out/cut.log" && cut=yes
  which=
  [ "$cut" = no ] || which=$(cut_source)
}

# Centiseconds since boot, without a new process.
now_cs() { read -r up _ </proc/uptime; up_s=${up%.*} up_f=${up#*.}; echo $((up_s * 100 + ${up_f#0})); }

# Whether the process PID has ended: a zombie, or already reaped (the shell
# reaps its background jobs whenever it waits for another command).
has_ended() { # PID
  pstate=Z
  read -r _ _ pstate _ 2>/dev/null <"/proc/$1/stat"
  [ "$pstate" = Z ]
}

# Waits, busily, until the state folder holds RECORD (or LATER, a record
# written after it) or the process PID has ended; both the measuring and the
# cutting runs wait so, so that the installer gets the same share of the one
# processor in both. Sets ended (yes/no).
await_record() { # PID RECORD [LATER]
  ended=no
  while [ ! -e "$mnt/.t42-update/$2" ] && [ ! -e "$mnt/.t42-update/${3:-$2}" ]; do
    if has_ended "$1"; then ended=yes; return; fi
  done
}

# Waits, busily, until the uptime reaches CS centiseconds.
await_time() { # CS
  while :; do
    read -r up _ </proc/uptime
    up_s=${up%.*} up_f=${up#*.}
    [ $((up_s * 100 + ${up_f#0})) -lt "$1" ] || return
  done
}

# The times of a clean install, in centiseconds from its start: when the
# begin record, the journal (the commit point) and the installed marker
# appear, and when it ends. Sets t_begin, t_journal, t_installed, t_end.
measure_install() {
  start=$(now_cs)
  "$program" --root "$mnt" install "$fixtures/new.tar" >"$out/run.out" 2>&1 &
  pid=$!
  await_record "$pid" begin
  t_begin=$(($(now_cs) - start))
  await_record "$pid" journal
  t_journal=$(($(now_cs) - start))
  await_record "$pid" installed
  t_installed=$(($(now_cs) - start))
  wait "$pid"
  measure_status=$?
  t_end=$(($(now_cs) - start))
}

# Cuts the flash now: UBI's emulation armed to cut at its second header
# write from here (it only counts from the first), and header writes made
# on the device's small volume of its own (each truncation rewrites the
# volume table) until the cut is logged. Sets cut and which.
cut_now() {
  echo 1 >"$ubi_debug/tst_emulate_power_cut_min"
  echo 1 >"$ubi_debug/tst_emulate_power_cut_max"
  echo 3 >"$ubi_debug/tst_emulate_power_cut"
  tries=0
  while ! cut_logged && [ "$tries" -lt 8 ]; do
    ubiupdatevol "/dev/ubi${ubi}_1" -t >/dev/null 2>&1
    tries=$((tries + 1))
  done
  echo 0 >"$ubi_debug/tst_emulate_power_cut"
  dmesg >"$out/cut.log"
  cut=no which=
  if grep -q -e 'emulating a power cut' -e 'Power cut emulated' "$out/cut.log"; then
    cut=yes which=$(cut_source)
  fi
}

# Runs the install, stops it (SIGSTOP) DELAY centiseconds after its state
# folder first holds RECORD (or LATER), and cuts the flash while it stands still: the
# flash holds what the install had written by then, as after a power cut at
# that instant. Then kills it. Sets cut, which and run_status; cut is no
# when the install ended before the instant came.
frozen_cut() { # RECORD DELAY [LATER]
  dmesg -c >/dev/null
  "$program" --root "$mnt" install "$fixtures/new.tar" >"$out/run.out" 2>&1 &
  pid=$!
  await_record "$pid" "$1" "$3"
  if [ "$ended" = no ] && [ "$2" -gt 0 ]; then
    await_time $(($(now_cs) + $2))
  fi
  kill -STOP "$pid" 2>/dev/null
  if has_ended "$pid"; then
    cut=no which=
  else
    cut_now
    [ "$cut" = yes ] || check_fail "the flash could not be cut (no power cut in the kernel log)"
  fi
  kill -9 "$pid" 2>/dev/null
  run_status=0
  wait "$pid" 2>/dev/null || run_status=$?
}

# Compares the tree at $mnt with the references: sets found to old, new or
# mixed.
judge_tree() {
  manifest "$mnt" "$out/now"
  if cmp -s "$out/now" "$out/old.ref"; then
    found=old
  elif cmp -s "$out/now" "$out/new.ref"; then
    found=new
  else
    found=mixed
  fi
}

extract_new() { tar -x -f "$fixtures/new.tar" -C "$mnt" && sync; }

# Where the install stood when the flash was cut, from its records as the
# boot finds them (before recover). Sets where.
cut_phase() {
  state=$mnt/.t42-update
  if [ -e "$state/installed" ]; then
    where="finish: switch complete"
  elif [ -e "$state/journal" ]; then
    manifest "$mnt" "$out/before"
    if cmp -s "$out/before" "$out/old.ref"; then
      where="commit point: journal durable, nothing switched"
    else
      where="switch: after the commit point"
    fi
  elif [ -e "$state/journal.new" ]; then
    where="commit point: journal not yet durable"
  elif [ -e "$state/begin" ]; then
    where="staging"
  else
    where="before staging"
  fi
}

cuts_done=0 old_count=0 new_count=0 mixed_count=0 uncut=0

# After a cut (cut and which set by run_cut or frozen_cut): the boot's view
# of the volume, recovery, and the verdict. WHAT names the cut point.
judge_cut() { # WHAT
  if [ "$cut" = no ]; then
    # The install ran through: it must have installed the new release.
    uncut=$((uncut + 1))
    judge_tree
    [ "$found" = new ] || check_fail "an install ($1) that no cut stopped left the $found tree" \
      "(exit status $run_status: $(head -n 2 "$out/run.out" | tr '\n' ' '))"
    return
  fi
  cuts_done=$((cuts_done + 1))
  if ! reboot_volume; then
    check_fail "cut $1: the volume does not mount again"
    mixed_count=$((mixed_count + 1))
    return
  fi
  cut_phase
  status=$("$program" --root "$mnt" status 2>&1)
  recovered=ok
  if ! "$program" --root "$mnt" recover >"$out/recover.out" 2>&1; then
    recovered=failed
    check_fail "cut $1: recover failed: $(head -n 1 "$out/recover.out")"
  fi
  after=$("$program" --root "$mnt" status 2>&1)
  judge_tree
  case $found in
    old) old_count=$((old_count + 1))
      [ "$after" = idle ] || check_fail "cut $1: recovered to the old release, status $after"
      # The state folder keeps nothing of the release.
      [ -z "$(find "$mnt/.t42-update" -mindepth 1 2>/dev/null)" ] ||
        check_fail "cut $1: recovered to the old release, the state folder holds" \
          "$(find "$mnt/.t42-update" -mindepth 1 | tr '\n' ' ')" ;;
    new) new_count=$((new_count + 1))
      [ "$after" = uncommitted ] || check_fail "cut $1: recovered to the new release, status $after" ;;
    *)
      mixed_count=$((mixed_count + 1))
      check_fail "cut $1 ($where) left a mixed tree"
      diff "$out/old.ref" "$out/now" | sed -n 's/^[-+][^-+]/  old->now &/p' | head -n 8
      diff "$out/new.ref" "$out/now" | sed -n 's/^[-+][^-+]/  new->now &/p' | head -n 8 ;;
  esac
  say "install cut $1 ($which): $where; before recover $status, recover $recovered, after recover $found ($after)"
}

# One cut of the install after N UBI header writes, UBIFS's own cuts armed.
header_cut() { # N
  if ! fresh_old; then check_fail "cannot make the old release on $mtd"; cut=no; return; fi
  run_cut "$1" yes "$program" --root "$mnt" install "$fixtures/new.tar"
  judge_cut "at header write $1"
}

# One cut of the install DELAY centiseconds after RECORD (or LATER) appeared.
timed_cut() { # RECORD DELAY [LATER]
  if ! fresh_old; then check_fail "cannot make the old release on $mtd"; cut=no; return; fi
  frozen_cut "$1" "$2" "$3"
  judge_cut "$(($2 * 10)) ms after $1"
}

# Debugfs and the volume; the references: the old release, the clean
# install over it, and plain tar -x over it, which must agree with it.
grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug
# The write errors after each cut stay in the kernel log, off the console.
read -r console_level _ </proc/sys/kernel/printk
echo 1 >/proc/sys/kernel/printk
started=$(date +%s)
total=
if [ ! -x "$program" ]; then
  check_fail "no $program"
elif ! fresh_old; then
  check_fail "cannot make the old release on $mtd"
elif [ ! -e "$ubi_debug/tst_emulate_power_cut" ] || [ ! -e "$ubifs_debug/tst_recovery" ]; then
  check_fail "the kernel has no power-cut emulation in debugfs"
else
  manifest "$mnt" "$out/old.ref"
  measure_install
  [ "$measure_status" = 0 ] || check_fail "the clean install failed: $(head -n 1 "$out/run.out")"
  sync
  manifest "$mnt" "$out/new.ref"
  say "a clean install: begin record at $((t_begin * 10)) ms, journal at $((t_journal * 10)) ms," \
    "installed at $((t_installed * 10)) ms, end at $((t_end * 10)) ms"
  fresh_old && extract_new && manifest "$mnt" "$out/tar.ref"
  if ! cmp -s "$out/new.ref" "$out/tar.ref"; then
    check_fail "the clean install differs from tar -x"
    diff "$out/tar.ref" "$out/new.ref" | sed -n 's/^[-+][^-+]/  tar->install &/p' | head -n 10
  fi
  cmp -s "$out/old.ref" "$out/new.ref" && check_fail "the two releases look the same"
fi

if check_ok; then
  # Half the cuts at UBI header writes (EC and VID headers, written when a
  # block is erased or mapped: mostly while staging writes data). The count
  # of a clean install comes first: the cut fires at write n + 1, so an
  # install that runs through under n writes took at most n. The rounds of
  # that search are cuts like the others.
  header_cuts=$((cuts / 2))
  low=0 high=
  n=8
  while [ -z "$high" ] && [ "$n" -le 100000 ] && check_ok; do
    header_cut "$n"
    if [ "$cut" = yes ]; then low=$n n=$((n * 2)); else high=$n; fi
  done
  [ -n "$high" ] || ! check_ok || check_fail "an install took over 100000 header writes"
  while [ -n "$high" ] && [ $((high - low)) -gt $((high / 8 + 1)) ] && check_ok; do
    n=$(((low + high) / 2))
    header_cut "$n"
    if [ "$cut" = yes ]; then low=$n; else high=$n; fi
  done
  total=$high
  [ -z "$total" ] || say "a clean install makes about $total UBI header writes"
  # The rest of the header cuts spread over 1..total-1 (the earliest cut
  # is at the write after the first one UBI counts).
  left=$((header_cuts - cuts_done))
  i=1
  while [ -n "$total" ] && [ "$i" -le "$left" ] && check_ok; do
    n=$(((2 * i - 1) * (total - 1) / (2 * left)))
    [ "$n" -ge 1 ] || n=1
    header_cut "$n"
    i=$((i + 1))
  done

  # The other half at instants of the install's own course, so that the
  # commit point, the switch and its finish, which write little and map
  # few blocks, are cut as well as the staging: in turn during staging
  # (spread over its measured time), while the journal is written (or
  # just after: the record lives only for its write and sync, and the
  # flash is memory to nandsim, so the install seldom yields the processor
  # then), 10, 20, 30... ms into the switch (it takes a few scheduler
  # ticks; its measured time varies too much with the host's load to be
  # spread over) and at the installed marker. Rounds go on until the count
  # is reached (an instant after the install ended is no cut), at most
  # twice as many as planned.
  staging_cs=$((t_journal - t_begin))
  round=0 rounds=$(((cuts - cuts_done + 3) / 4))
  more() { [ "$cuts_done" -lt "$cuts" ] && check_ok; }
  while more && [ "$round" -lt $((2 * rounds + 2)) ]; do
    # The fraction (2 round + 1) / (2 rounds) of the staging, folded into it.
    frac=$(((2 * (round % rounds) + 1) * 1000 / (2 * rounds)))
    timed_cut begin $((staging_cs * frac / 1000))
    more || break
    timed_cut journal.new 0 journal
    more || break
    timed_cut journal $((round % rounds + 1))
    more || break
    timed_cut installed 0
    round=$((round + 1))
  done
fi

# The control: tar -x and sync, cut at a fifth, two fifths and three fifths
# of the install's header writes.
control_done=0 control_mixed=0
if [ -n "$total" ]; then
  for part in 1 2 3; do
    n=$((part * total / 5))
    [ "$n" -ge 1 ] || n=1
    fresh_old || continue
    run_cut "$n" no extract_new
    [ "$cut" = yes ] || continue
    reboot_volume || { control_done=$((control_done + 1)) control_mixed=$((control_mixed + 1)); continue; }
    judge_tree
    control_done=$((control_done + 1))
    [ "$found" = mixed ] && control_mixed=$((control_mixed + 1))
    say "tar -x cut at header write $n ($which): $found"
  done
fi
umount "$mnt" 2>/dev/null
ubidetach -d "$ubi" >/dev/null 2>&1
echo "$console_level" >/proc/sys/kernel/printk

[ "$cuts_done" -ge "$cuts" ] || check_fail "only $cuts_done cuts landed in the install"
say "$(($(date +%s) - started)) s, $uncut installs ran through uncut"
figures="$cuts_done cuts: $old_count old, $new_count new, $mixed_count mixed; control: $control_mixed of $control_done mixed"
check_result "$figures"
check_exit
