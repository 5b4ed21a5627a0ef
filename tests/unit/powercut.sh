#!/bin/sh
# Power cuts during an install, on the emulated unit: t42-update installs
# new.tar over old.tar on a UBIFS volume of its own (UBI device 1 on the
# second partition of the simulated NAND, so that / stays up), and UBI's
# debugfs power-cut emulation stops all writes to the flash after a chosen
# number of EC/VID header writes; UBIFS's own emulation (tst_recovery, torn
# writes at random) is armed too. After each cut the installer is killed, the
# volume unmounted, UBI detached and attached again (nandsim keeps the NAND
# content), UBIFS mounted (it recovers its journal), and "t42-update --root
# MOUNT recover" run as the boot would. The tree must then equal the old or
# the new release: content, type, mode, owner, link target, hard-link groups
# and file modification times. A few cuts of "tar -x; sync" are the control:
# they should leave mixed trees, which shows that the comparison sees a mix.
#
# The header writes of a clean install are counted first (by cutting at
# doubling counts until one install runs through, then halving the gap); the
# rounds of that search are cuts like the others. The remaining cuts are
# spread evenly over the count.
#
# usage: powercut.sh FIXTURES [CUTS]   (default 20 cuts, at least 4)
#   FIXTURES  the folder of old.tar and new.tar (powercut_fixtures.sh)
#
# Prints a line per cut, "T42POWERCUT install cut at write <n> (ubi|ubifs):
# before recover <status>, after recover <old|new|mixed> (<phase>)" or
# "T42POWERCUT tar -x cut at write <n> (...): <old|new|mixed>", and last
# "T42CHECK PASS|FAIL powercut_install (N cuts: A old, B new, C mixed;
# control: D of M mixed)". Run as root on the emulated unit only.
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
why=

fail() { why="$why${why:+; }$*"; }
say() { echo "T42POWERCUT $*"; }

# A fresh UBI device with one empty UBIFS volume, mounted at $mnt.
fresh_volume() {
  umount "$mnt" 2>/dev/null
  ubidetach -d "$ubi" >/dev/null 2>&1
  ubiformat "$mtd" -y -q >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -N test -m >/dev/null &&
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
cut_logged() { dmesg | grep -q -e 'emulating a power cut' -e 'Power cut emulated'; }

# Runs COMMAND... with the cut armed after N header writes. KILL yes: the
# command (one program) is killed as soon as a cut is logged; no: it runs to
# its end (nothing it writes after the cut reaches the flash). Sets cut
# (yes/no) and which (the UBI or the UBIFS emulation).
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
  if [ "$kill" = yes ]; then
    while kill -0 "$pid" 2>/dev/null; do
      if cut_logged; then
        kill -9 "$pid" 2>/dev/null
        break
      fi
      usleep 20000
    done
  fi
  run_status=0
  wait "$pid" 2>/dev/null || run_status=$?
  echo 0 >"$ubi_debug/tst_emulate_power_cut"
  echo 0 >"$ubifs_debug/tst_recovery"
  cut=no which=
  if cut_logged; then
    cut=yes which=ubifs
    if dmesg | grep -q 'emulating a power cut'; then which=ubi; fi
  fi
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

# The installer as the only process of the job, so that a kill reaches it.
install_new() { exec "$program" --root "$mnt" install "$fixtures/new.tar"; }
extract_new() { tar -x -f "$fixtures/new.tar" -C "$mnt" && sync; }

# What recovery found, in the install's terms.
phase() { # STATUS-BEFORE-RECOVER FOUND
  case $1:$2 in
    idle:old) echo "nothing staged yet" ;;
    interrupted:old) echo "staging, before the commit point" ;;
    interrupted:new) echo "switch, after the commit point" ;;
    uncommitted:new) echo "finish, the install complete" ;;
    *) echo "unexpected" ;;
  esac
}

cuts_done=0 old_count=0 new_count=0 mixed_count=0

# One cut of the install after N header writes. Sets cut.
install_cut() { # N
  if ! fresh_old; then fail "cannot make the old release on $mtd"; cut=no; return; fi
  run_cut "$1" yes install_new
  if [ "$cut" = no ]; then
    # The install ran through: it must have installed the new release.
    judge_tree
    [ "$found" = new ] || fail "an install at write $1 that no cut stopped left the $found tree" \
      "(exit status $run_status: $(head -n 2 "$out/run.out" | tr '\n' ' '))"
    return
  fi
  if ! reboot_volume; then
    fail "cut at write $1: the volume does not mount again"
    mixed_count=$((mixed_count + 1)) cuts_done=$((cuts_done + 1))
    return
  fi
  status=$("$program" --root "$mnt" status 2>&1)
  if ! "$program" --root "$mnt" recover >"$out/recover.out" 2>&1; then
    fail "cut at write $1: recover failed: $(head -n 1 "$out/recover.out")"
  fi
  judge_tree
  cuts_done=$((cuts_done + 1))
  case $found in
    old) old_count=$((old_count + 1)) ;;
    new) new_count=$((new_count + 1)) ;;
    *)
      mixed_count=$((mixed_count + 1))
      fail "cut at write $1 left a mixed tree"
      diff "$out/old.ref" "$out/now" | sed -n 's/^[-+][^-+]/  old->now &/p' | head -n 8
      diff "$out/new.ref" "$out/now" | sed -n 's/^[-+][^-+]/  new->now &/p' | head -n 8 ;;
  esac
  say "install cut at write $1 ($which): before recover $status, after recover $found ($(phase "$status" "$found"))"
}

# Debugfs and the volume; the references: the old release, the clean
# install over it, and plain tar -x over it, which must agree with it.
grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug
started=$(date +%s)
if [ ! -x "$program" ]; then
  fail "no $program"
elif ! fresh_old; then
  fail "cannot make the old release on $mtd"
elif [ ! -e "$ubi_debug/tst_emulate_power_cut" ] || [ ! -e "$ubifs_debug/tst_recovery" ]; then
  fail "the kernel has no power-cut emulation in debugfs"
else
  manifest "$mnt" "$out/old.ref"
  (install_new) >"$out/clean.out" 2>&1 || fail "the clean install failed: $(head -n 1 "$out/clean.out")"
  sync
  manifest "$mnt" "$out/new.ref"
  fresh_old && extract_new && manifest "$mnt" "$out/tar.ref"
  if ! cmp -s "$out/new.ref" "$out/tar.ref"; then
    fail "the clean install differs from tar -x"
    diff "$out/tar.ref" "$out/new.ref" | sed -n 's/^[-+][^-+]/  tar->install &/p' | head -n 10
  fi
  cmp -s "$out/old.ref" "$out/new.ref" && fail "the two releases look the same"
fi

if [ -z "$why" ]; then
  # The count of a clean install: the cut fires at write n + 1, so an
  # install that runs through under n writes took at most n.
  low=0 high=
  n=8
  while [ -z "$high" ] && [ "$n" -le 100000 ]; do
    install_cut "$n"
    if [ "$cut" = yes ]; then low=$n n=$((n * 2)); else high=$n; fi
  done
  [ -n "$high" ] || fail "an install took over 100000 header writes"
  while [ -n "$high" ] && [ $((high - low)) -gt $((high / 8 + 1)) ]; do
    n=$(((low + high) / 2))
    install_cut "$n"
    if [ "$cut" = yes ]; then low=$n; else high=$n; fi
  done
  total=$high
  say "a clean install makes about $total UBI header writes"
  # The rest spread over 1..total-1 (UBI cuts on the write after the
  # first one it counts, so 1 is the earliest); a second pass, shifted by
  # half a step, makes up for counts that the install did not reach.
  for pass in 1 2; do
    left=$((cuts - cuts_done))
    i=1
    while [ -n "$high" ] && [ "$i" -le "$left" ] && [ -z "$why" ]; do
      n=$(((2 * i - pass + 1) * (total - 1) / (2 * left + 2)))
      [ "$n" -ge 1 ] || n=1
      install_cut "$n"
      i=$((i + 1))
    done
  done
fi

# The control: tar -x and sync, cut at a fifth, two fifths and three fifths
# of the install's writes.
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
    say "tar -x cut at write $n ($which): $found"
  done
fi
umount "$mnt" 2>/dev/null
ubidetach -d "$ubi" >/dev/null 2>&1

[ "$cuts_done" -ge "$cuts" ] || fail "only $cuts_done cuts landed in the install"
say "$(($(date +%s) - started)) s"
figures="$cuts_done cuts: $old_count old, $new_count new, $mixed_count mixed; control: $control_mixed of $control_done mixed"
if [ -z "$why" ]; then
  echo "T42CHECK PASS powercut_install ($figures)"
else
  echo "T42CHECK FAIL powercut_install ($figures): $why"
  exit 1
fi
