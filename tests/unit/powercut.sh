#!/bin/sh
# shellcheck disable=SC2034,SC2154 # the harness reads check_tag; eval sets the t_*, *_cs and tries_*
# Power cuts on the emulated unit: t42-update installs new.tar over old.tar,
# rolls it back, commits it and recovers it on a UBIFS volume of its own (UBI
# device 1 on the second partition of the simulated NAND, so that / stays
# up), and UBI's debugfs power-cut emulation stops all writes to the flash
# in the middle. The old release is made on each fresh volume as a unit has
# it, by "t42-update install" and "commit" onto an empty volume, so that it
# has its manifest. The volume's dev, run and tmp are RAM mounts as on the
# unit (a fresh tmpfs on each, made again at every boot), and both releases
# carry entries there, which the install leaves out (one line per mount).
#
# After each cut the program is killed, the volume unmounted, UBI detached
# and attached again (nandsim keeps the NAND content), UBIFS mounted (it
# recovers its journal), the RAM mounts made afresh, and "t42-update --root
# MOUNT recover" run as the boot runs it. Then recover must have exited 0,
# the tree must equal the old or the new release (content, type, mode,
# owner, link target, hard-link groups and file modification times; the RAM
# mounts' content left out, their mount points' modes in), the status word
# must agree with it and never stay interrupted, "t42-update verify" must
# accept the tree, and the release must be the one that the records the
# boot found promise: past the commit point (journal) or with a commit's
# marker the new one, with a rollback's marker the old one, before the
# commit point of an install the old one. A few cuts of "tar -x; sync" are
# the control: they should leave mixed trees, which shows that the
# comparison sees a mix.
#
# Each cut is classed by the command cut and the records the boot finds:
#   staging       install, no journal yet (its begin record at most; a
#                 journal.new that had not reached the flash counts here)
#   commit_point  install, journal.new found, or the journal and nothing of
#                 the tree switched yet
#   switch        install, the journal found and the tree partly switched,
#                 no boots record or installed marker yet
#   finish        install, the boots record (or boots.new) or the installed
#                 marker found
#   rollback      "t42-update rollback" of the uncommitted release cut
#   recover       "t42-update recover" cut, after an install cut past its
#                 commit point (the boot found the journal)
#   commit        "t42-update commit" of the uncommitted release cut
# Cut points: the flash is cut after a chosen count of UBI header writes
# (EC and VID headers, written when a block is erased or mapped: mostly
# while the install stages data; UBIFS's tst_recovery, torn writes at
# random, armed too), or at a chosen instant: the program is stopped
# (SIGSTOP) a chosen time after a sign (a record of its state folder or a
# path of the tree appears, or goes) or after its start, and the flash cut
# while it stands still, by header writes on a small volume of the same
# device. While the campaign runs, the scheduler's time slices are 0.2 ms
# (HRTICK), so that the waiting shell sees a sign soon after it comes. The
# header-write count of a clean install is searched first, by UBI's cuts
# alone (those rounds are cuts like the others); then each round cuts for
# the class furthest below its share of the count (of 14: staging 4,
# commit_point and switch 1 each, the others 2) at that class's next point:
#   staging       header-write counts spread over the install's, and
#                 instants spread over its measured staging
#   commit_point  when journal.new (or already the journal) appears, when
#                 the journal appears, 0-20 ms before the measured journal
#   switch        10, 20... ms after the journal appears, over the measured
#                 switch; when a new folder or file is put in place or a
#                 removed file goes
#   finish        when boots.new, boots or installed appears; the measured
#                 switch's length after the journal
#   rollback      0, 10... ms after its marker appears; when a removed file
#                 comes back, a new folder goes, the journal goes; at UBI
#                 header write 1, 2, 3
#   commit        0, 10... ms after its marker appears; when the old
#                 manifest (m), the journal or the begin record goes; at UBI
#                 header write 1, 2, 3
#   recover       the install cut 10 or 20 ms after the journal appears;
#                 after that boot, recover cut 0-60 ms after its start, or
#                 when a removed file goes, or boots.new, a new file or the
#                 installed marker appears
# A cut point that the program outran (it ended first) is no cut: its result
# must be what the command promises uncut.
#
# usage: powercut.sh FIXTURES [CUTS]   (default 60: at least one cut of each
#                                       class, three from 21 cuts on)
#   FIXTURES  the folder of old.tar and new.tar (powercut_fixtures.sh)
#
# Prints a line per cut, "T42POWERCUT <class> cut of <command> <point>
# (ubi|ubifs): records <records the boot found>; before recover <status>;
# recover <ok|failed (N)> in <ms>: <its last line> (notes: <its other
# lines>); after <old|new|mixed> (<status>), verify <ok|failed>; <seconds>
# s", a line per point that the program outran ("no cut: ..."), per tar -x
# cut and per class (cuts, tries aimed at it, time per cut), and last "T42CHECK PASS powercut_campaign (N cuts, 0 mixed; staging
# A, ... commit G; control: X of Y mixed)" and "T42CHECK PASS
# powercut_install (N cuts: A old, B new, C mixed; control: X of Y mixed)",
# the latter for the cuts of t42-update install (the first four classes),
# or FAIL with each reason. Run as root on the emulated unit only.
# Its mounts stay in a mount namespace of its own; the helper and the
# harness lie beside it.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$(dirname "$0")/check.sh"
check_tag=T42CHECK
check_begin powercut_campaign
fixtures=$1
cuts=${2:-60}
program=${T42_UPDATE:?the path of t42-update}
mtd=/dev/mtd1
ubi=1
mnt=/tmp/powercut/root
out=/tmp/powercut
ubi_debug=/sys/kernel/debug/ubi/ubi$ubi
ubifs_debug=/sys/kernel/debug/ubifs/ubi${ubi}_0
mkdir -p "$mnt"

classes="staging commit_point switch finish rollback recover commit"
# The unit's RAM mounts in the root, and the modes they are mounted with.
ram_mounts="dev:755 run:755 tmp:1777"

say() { echo "T42POWERCUT $*"; }

# A failure of the campaign; of the install's own check too, unless it is
# a cut of another command.
install_why=
fail() { # WHY...
  check_fail "$*"
  case $class in
    rollback | recover | commit) ;;
    *) install_why="$install_why${install_why:+
}$*" ;;
  esac
}

update() { "$program" --root "$mnt" "$@"; }

mount_ram() {
  for entry in $ram_mounts; do
    mount -t tmpfs -o "mode=${entry#*:}" tmpfs "$mnt/${entry%%:*}" || return 1
  done
}

umount_ram() {
  for entry in $ram_mounts; do umount "$mnt/${entry%%:*}" 2>/dev/null; done
}

# A fresh UBI device with an empty UBIFS volume (0, "test") mounted at $mnt,
# its RAM mounts on it, and a small volume (1, "cut") on which cut_now makes
# header writes.
fresh_volume() {
  umount_ram
  umount "$mnt" 2>/dev/null
  ubidetach -d "$ubi" >/dev/null 2>&1
  ubiformat "$mtd" -y -q >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -n 1 -N cut -s 1MiB >/dev/null &&
    ubimkvol "/dev/ubi$ubi" -n 0 -N test -m >/dev/null &&
    mount -t ubifs "ubi$ubi:test" "$mnt" || return 1
  for entry in $ram_mounts; do
    mkdir -m "${entry#*:}" "$mnt/${entry%%:*}" || return 1
  done
  mount_ram
}

# The old release on a fresh volume, installed and committed, on the flash.
old_release() {
  fresh_volume &&
    update install "$fixtures/old.tar" >"$out/old.out" 2>&1 &&
    update commit >>"$out/old.out" 2>&1 && sync
}

# The new release installed over the old one, uncommitted, on the flash.
uncommitted_release() {
  old_release && update install "$fixtures/new.tar" >"$out/new.out" 2>&1 && sync
}

# What a power cut leaves and a boot finds: the device detached and
# attached again, UBIFS mounted, which replays its journal, and fresh RAM
# mounts.
reboot_volume() {
  umount_ram
  umount "$mnt" && ubidetach -d "$ubi" >/dev/null &&
    ubiattach -m "${mtd#/dev/mtd}" -d "$ubi" >/dev/null &&
    mount -t ubifs "ubi$ubi:test" "$mnt" && mount_ram
}

# One line per path of the tree at ROOT but its state folder and the content
# of its RAM mounts (find -xdev lists their mount points, as mounted, and
# does not enter them), sorted: path|type|mode|uid|gid|size|mtime|md5|link
# target|hard-link group, with size and mtime for regular files only (a
# folder's size and mtime change with its entries) and as group the first
# path that shares the inode.
manifest() { # ROOT OUT
  (cd "$1" &&
    find . -xdev -path ./.t42-update -prune -o -exec stat -c '%n|%F|%a|%u|%g|%s|%Y|%i' {} + \
      >"$out/stat" &&
    find . -xdev -path ./.t42-update -prune -o -type f -exec md5sum {} + >"$out/md5" &&
    find . -xdev -path ./.t42-update -prune -o -type l -print |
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

# The differences of the tree ($out/now) from both references, a few lines.
show_differences() {
  diff "$out/old.ref" "$out/now" | sed -n 's/^[-+][^-+]/  old->now &/p' | head -n 8
  diff "$out/new.ref" "$out/now" | sed -n 's/^[-+][^-+]/  new->now &/p' | head -n 8
}

# The records in the state folder (not the staging, not the manifest), comma
# separated, or "none".
records() {
  list=$( (cd "$mnt/.t42-update" 2>/dev/null && ls -A) |
    grep -v -e '^[srh][0-9][0-9]*$' -e '^m$' -e '^manifest$' | tr '\n' ',')
  list=${list%,}
  echo "${list:-none}"
}

status_word() { update status 2>&1 | head -n 1; }

# Whether the kernel has logged a power cut since the log was last cleared.
# The log must be large enough (log_buf_len) to keep the line through the
# flood of write errors that follows a cut; run_cut also remembers it.
cut_logged() { dmesg | grep -q -e 'emulating a power cut' -e 'Power cut emulated'; }

# Which emulation cut, from the saved log: ubi or ubifs.
cut_source() { if grep -q 'emulating a power cut' "$out/cut.log"; then echo ubi; else echo ubifs; fi; }

# Runs COMMAND... with UBI's cut armed after N header writes and, with TORN
# yes, UBIFS's tst_recovery armed. KILL yes: the command (one program) is
# killed as soon as a cut is logged; no: it runs to its end (nothing it
# writes after the cut reaches the flash). Sets cut (yes/no), which (ubi or
# ubifs) and run_status.
run_cut() { # N TORN KILL COMMAND...
  n=$1 torn=$2 kill=$3
  shift 3
  dmesg -c >/dev/null
  echo "$n" >"$ubi_debug/tst_emulate_power_cut_min"
  echo "$n" >"$ubi_debug/tst_emulate_power_cut_max"
  [ "$torn" = no ] || echo 1 >"$ubifs_debug/tst_recovery"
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

# Whether SIGN holds: NAME, the state folder holds NAME; /PATH, the root
# holds PATH; !SIGN, SIGN does not hold (a record or path gone).
holds() { # SIGN
  case $1 in
    !*) ! holds "${1#!}" ;;
    /*) [ -e "$mnt$1" ] || [ -L "$mnt$1" ] ;;
    *) [ -e "$mnt/.t42-update/$1" ] ;;
  esac
}

# Waits, busily, until SIGN (or LATER, a sign that comes after it) holds or
# the process PID has ended; both the measuring and the cutting runs wait
# so, so that the program gets the same share of the one processor in both.
# Sets ended (yes/no).
await_record() { # PID SIGN [LATER]
  ended=no
  while ! holds "$2" && ! holds "${3:-$2}"; do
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

# Runs COMMAND..., stops it (SIGSTOP) DELAY centiseconds after SIGN first
# holds (or LATER; "-": after its start), and cuts the flash while it
# stands still: the flash holds what the command had written by then, as
# after a power cut at that instant. Then kills it. Sets cut, which and
# run_status; cut is no when the command ended before the instant came.
frozen_cut() { # SIGN DELAY LATER COMMAND...
  record=$1 delay=$2 later=$3
  shift 3
  [ "$later" != - ] || later=$record
  dmesg -c >/dev/null
  "$@" >"$out/run.out" 2>&1 &
  pid=$!
  ended=no
  [ "$record" = - ] || await_record "$pid" "$record" "$later"
  if [ "$ended" = no ] && [ "$delay" -gt 0 ]; then
    await_time $(($(now_cs) + delay))
  fi
  kill -STOP "$pid" 2>/dev/null
  if has_ended "$pid"; then
    cut=no which=
  else
    cut_now
    [ "$cut" = yes ] || fail "the flash could not be cut (no power cut in the kernel log)"
  fi
  kill -9 "$pid" 2>/dev/null
  run_status=0
  wait "$pid" 2>/dev/null || run_status=$?
}

# The point of a frozen cut, in words.
instant() { # SIGN DELAY
  case $1 in
    -) echo "$(($2 * 10)) ms after its start" ;;
    !*) echo "$(($2 * 10)) ms after ${1#!} went" ;;
    *) echo "$(($2 * 10)) ms after $1" ;;
  esac
}

# The class of a cut of COMMAND from the records the boot found ($records)
# and, with the journal, whether anything of the tree had been switched.
classify() { # COMMAND
  case $1 in
    rollback | recover | commit) class=$1; return ;;
  esac
  case ",$records," in
    *,boots,* | *,boots.new,* | *,installed,*) class=finish ;;
    *,journal,*)
      manifest "$mnt" "$out/before"
      if cmp -s "$out/before" "$out/old.ref"; then class=commit_point; else class=switch; fi ;;
    *,journal.new,*) class=commit_point ;;
    *) class=staging ;;
  esac
}

# The release that the boot's records promise after a cut of COMMAND: a
# rollback's marker the old one, a commit's marker or the journal the new
# one; else an install or rollback leaves the old one, a commit the new one.
promised() { # COMMAND
  case ",$records," in
    *,rolling-back,*) echo old ;;
    *,committing,* | *,journal,*) echo new ;;
    *) case $1 in commit) echo new ;; recover) echo either ;; *) echo old ;; esac ;;
  esac
}

# Checks the tree, its status word (a release in place and committed, or a
# commit's marker found: idle; else the new one uncommitted), what verify
# says and, when idle, that the state folder keeps only the manifest. WHAT
# names the case in the reasons.
check_outcome() { # WHAT
  judge_tree
  case $found in
    old) want=idle ;;
    new)
      case ",$records," in
        *,committing,*) want=idle ;;
        *) if [ "$command" = commit ] && [ "$boot_status" = idle ]; then want=idle; else want=uncommitted; fi ;;
      esac ;;
    *)
      mixed_count=$((mixed_count + 1))
      fail "$1 left a mixed tree"
      show_differences
      return ;;
  esac
  [ "$after" = "$want" ] || fail "$1: the $found release, status $after (not $want)"
  if update verify >"$out/verify.out" 2>&1; then
    verified=ok
  else
    verified=failed
    fail "$1: verify refused the $found release: $(head -n 3 "$out/verify.out" | tr '\n' ' ')"
  fi
  if [ "$after" = idle ]; then
    left=
    for entry in "$mnt/.t42-update"/* "$mnt/.t42-update"/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      [ "${entry##*/}" = manifest ] || left="$left ${entry##*/}"
    done
    [ -z "$left" ] || fail "$1: idle, and the state folder holds$left"
  fi
}

cuts_done=0 mixed_count=0 uncut=0 uncut_cs=0 attempts=0
install_cuts=0 install_old=0 install_new=0 install_mixed=0
for c in $classes; do eval "n_$c=0 cs_$c=0 tries_$c=0 given_up_$c=no"; done

# Adds the attempt's time to its class.
account() {
  spent=$(($(now_cs) - attempt_started))
  eval "cs_$class=\$((cs_$class + spent))"
}

# After an attempt to cut COMMAND (install, rollback, recover, commit) at
# POINT: without a cut, what the command promises when it runs through;
# with one, the boot's view of the volume, its recovery and the verdict.
after_cut() { # COMMAND POINT
  command=$1
  if [ "$cut" = no ]; then
    # As the records of the command's own course would have it.
    class=$command
    [ "$command" != install ] || class=
    uncut=$((uncut + 1))
    uncut_cs=$((uncut_cs + $(now_cs) - attempt_started))
    case $command in
      rollback) records=rolling-back ;;
      commit) records=committing ;;
      *) records=journal ;;
    esac
    after=$(status_word)
    boot_status=$after
    promise=$(promised "$command")
    check_outcome "an uncut $command ($2)"
    [ "$found" = mixed ] || [ "$found" = "$promise" ] ||
      fail "an uncut $command ($2) left the $found release"
    [ "$run_status" = 0 ] || fail "an uncut $command ($2) exited with $run_status:" \
      "$(head -n 2 "$out/run.out" | tr '\n' ' ')"
    say "no cut: $command ran through before $2; $found ($after), verify $verified"
    return
  fi
  if ! reboot_volume; then
    class=$command
    fail "cut of $command $2: the volume does not mount again"
    mixed_count=$((mixed_count + 1))
    return
  fi
  judge_boot "$command" "$2"
}

# The boot after a cut of COMMAND at POINT: the records, the class, recover
# as the boot runs it, and the verdict.
judge_boot() { # COMMAND POINT
  command=$1
  records=$(records)
  classify "$command"
  boot_status=$(status_word)
  promise=$(promised "$command")
  recovered=ok
  recover_started=$(now_cs)
  update recover >"$out/recover.out" 2>&1 || recovered="failed ($?)"
  recover_cs=$(($(now_cs) - recover_started))
  # Its last line says what it did; the lines before it are its notes.
  recover_line=$(tail -n 1 "$out/recover.out")
  recover_notes=$(sed '$d' "$out/recover.out" | sed 's/^t42-update: //' | tr '\n' '|' | sed 's/|$//;s/|/; /g')
  after=$(status_word)
  what="$class cut of $command $2 (records $records)"
  [ "$recovered" = ok ] || fail "$what: recover $recovered: $recover_line"
  [ "$after" != interrupted ] || fail "$what: recover left the root interrupted"
  verified=-
  check_outcome "$what"
  if [ "$found" != mixed ] && [ "$promise" != either ] && [ "$found" != "$promise" ]; then
    fail "$what: the records promise the $promise release, recover left the $found one"
  fi
  cuts_done=$((cuts_done + 1))
  eval "n_$class=\$((n_$class + 1))"
  case $class in
    rollback | recover | commit) ;;
    *)
      install_cuts=$((install_cuts + 1))
      eval "install_$found=\$((install_$found + 1))" ;;
  esac
  account
  say "$class cut of $command $2 ($which): records $records; before recover $boot_status;" \
    "recover $recovered in $((recover_cs * 10)) ms: ${recover_line#t42-update: }${recover_notes:+ (notes: $recover_notes)};" \
    "after $found ($after), verify $verified;" \
    "$((spent / 100)).$((spent % 100 / 10)) s"
}

# ---- The cut points -----------------------------------------------------------

# One cut of the install after N UBI header writes, UBIFS's own cuts armed
# too unless TORN is no.
header_cut() { # N [TORN]
  if ! old_release; then fail "cannot make the old release on $mtd"; cut=no; return; fi
  run_cut "$1" "${2:-yes}" yes "$program" --root "$mnt" install "$fixtures/new.tar"
  after_cut install "at header write $1"
}

# One cut of the install DELAY centiseconds after SIGN (or LATER) held.
timed_cut() { # SIGN DELAY [LATER]
  if ! old_release; then fail "cannot make the old release on $mtd"; cut=no; return; fi
  frozen_cut "$1" "$2" "${3:--}" "$program" --root "$mnt" install "$fixtures/new.tar"
  after_cut install "$(instant "$1" "$2")"
}

# One cut of COMMAND (rollback or commit) of the uncommitted release DELAY
# centiseconds after SIGN held, or at header write DELAY with SIGN "#".
command_cut() { # COMMAND SIGN DELAY
  if ! uncommitted_release; then fail "cannot make the uncommitted release on $mtd"; cut=no; return; fi
  if [ "$2" = "#" ]; then
    run_cut "$3" yes yes "$program" --root "$mnt" "$1"
    after_cut "$1" "at header write $3"
  else
    frozen_cut "$2" "$3" - "$program" --root "$mnt" "$1"
    after_cut "$1" "$(instant "$2" "$3")"
  fi
}

# One cut of recover: the install cut FIRST centiseconds after the journal
# appeared, the volume rebooted, and recover cut DELAY centiseconds after
# SIGN (or LATER) held (or its start). When the first cut left no journal,
# it is judged as the install cut it is.
recover_cut() { # FIRST SIGN DELAY [LATER]
  if ! old_release; then fail "cannot make the old release on $mtd"; cut=no; return; fi
  first="$(instant journal "$1")"
  frozen_cut journal "$1" - "$program" --root "$mnt" install "$fixtures/new.tar"
  if [ "$cut" = no ]; then after_cut install "$first"; return; fi
  first_which=$which
  if ! reboot_volume; then after_cut install "$first"; return; fi
  first_records=$(records)
  case ",$first_records," in
    *,journal,*) ;;
    *) which=$first_which; judge_boot install "$first"; return ;;
  esac
  frozen_cut "$2" "$3" "${4:--}" "$program" --root "$mnt" recover
  after_cut recover "$(instant "$2" "$3"), after an install cut $first (records $first_records)"
}

# The I-th of the van der Corput fractions (1/2, 1/4, 3/4, 1/8, 5/8...), in
# thousandths: points that spread over an interval however many are taken.
spread() { # I
  i=$1 frac=0 unit=1000
  while [ "$i" -gt 0 ]; do
    unit=$((unit / 2))
    frac=$((frac + i % 2 * unit))
    i=$((i / 2))
  done
}

# The next cut point of CLASS: its try K (from 0) of the points its
# header lists.
cut_for() { # CLASS
  eval "k=\$tries_$1; tries_$1=\$((k + 1))"
  case $1 in
    staging)
      spread $((k / 2 + 1))
      if [ $((k % 2)) = 0 ]; then
        n=$((frac * (total - 1) / 1000))
        [ "$n" -ge 1 ] || n=1
        header_cut "$n"
      else
        timed_cut begin $((staging_cs * frac / 1000))
      fi ;;
    commit_point)
      case $((k % 3)) in
        0) timed_cut journal.new 0 journal ;;
        1) timed_cut journal 0 ;;
        *) timed_cut begin $((staging_cs - k / 3 % 3)) ;;
      esac ;;
    switch)
      case $((k % 4)) in
        0) timed_cut journal $((k / 4 % switch_cs + 1)) ;;
        1) timed_cut /opt/t42/plugins 0 ;;
        2) timed_cut !/etc/t42/legacy.conf 0 ;;
        *) timed_cut /opt/t42/lib/libvane.so.2 0 ;;
      esac ;;
    finish)
      case $((k % 4)) in
        0) timed_cut boots.new 0 boots ;;
        1) timed_cut journal "$switch_cs" ;;
        2) timed_cut boots 0 ;;
        *) timed_cut installed 0 ;;
      esac ;;
    rollback)
      case $((k % 5)) in
        0) command_cut rollback rolling-back $((k / 5 % (rollback_cs + 1))) ;;
        1) command_cut rollback /etc/t42/legacy.conf 0 ;;
        2) command_cut rollback !/opt/t42/plugins 0 ;;
        3) command_cut rollback "#" $((k / 5 % 3 + 1)) ;;
        *) command_cut rollback !journal 0 ;;
      esac ;;
    commit)
      case $((k % 5)) in
        0) command_cut commit committing $((k / 5 % (commit_cs + 1))) ;;
        1) command_cut commit !m 0 ;;
        2) command_cut commit !journal 0 ;;
        3) command_cut commit "#" $((k / 5 % 3 + 1)) ;;
        *) command_cut commit !begin 0 ;;
      esac ;;
    recover)
      first_delay=$((k % 2 + 1))
      case $((k % 5)) in
        0) recover_cut "$first_delay" - $((k / 5 % 4 * 2)) ;;
        1) recover_cut "$first_delay" !/etc/t42/legacy.conf 0 ;;
        2) recover_cut "$first_delay" boots.new 0 boots ;;
        3) recover_cut "$first_delay" /opt/t42/lib/libvane.so.2 0 ;;
        *) recover_cut "$first_delay" installed 0 ;;
      esac ;;
  esac
}

# ---- The references -----------------------------------------------------------

# Checks that the install's lines (in FILE) name each RAM mount once, as
# one whose entries were not installed.
check_skipped_lines() { # FILE WHAT
  for entry in $ram_mounts; do
    count=$(grep -c "$mnt/${entry%%:*}: [0-9]* entr[a-z]* not installed: a tmpfs mount" "$1")
    [ "$count" = 1 ] || fail "$2 said $count times that it left out $mnt/${entry%%:*}:" \
      "$(head -n 4 "$1" | tr '\n' ' ')"
  done
}

# Checks that the RAM mounts' points in the manifest FILE have the modes
# they are mounted with, whatever the release says.
check_mount_points() { # FILE WHAT
  for entry in $ram_mounts; do
    grep -q "^\./${entry%%:*}|directory|${entry#*:}|0|0|" "$1" ||
      fail "$2: the mount point ${entry%%:*} is not as mounted:" \
        "$(grep "^\./${entry%%:*}|" "$1")"
  done
}

# The times of a clean run of COMMAND..., in centiseconds from its start:
# when each RECORD appears (the record after the last one seen, or the end
# when the program ended before it), and when it ends. Sets t_RECORD
# (dashes and dots as underscores), t_end and measure_status.
measure() { # "RECORD..." COMMAND...
  wanted=$1
  shift
  start=$(now_cs)
  "$@" >"$out/run.out" 2>&1 &
  pid=$!
  for record in $wanted; do
    await_record "$pid" "$record"
    eval "t_$(echo "$record" | tr '.-' '__')=\$((\$(now_cs) - start))"
  done
  measure_status=0
  wait "$pid" || measure_status=$?
  t_end=$(($(now_cs) - start))
}

# tar -x of RELEASE into the root, the mount points' own metadata kept: GNU
# tar, by its path (busybox sh runs its own applet for a bare "tar").
tar_x() { # RELEASE
  /bin/tar -x --no-overwrite-dir -f "$fixtures/$1.tar" -C "$mnt" 2>"$out/tar.err" && sync
}
tar_new() { tar_x new; }

# Debugfs and the volume; the references: the old release by tar -x onto an
# empty volume (its mount points kept: --no-overwrite-dir) and by install
# and commit, which must agree; the clean install of the new one over it,
# which must agree with tar -x of the new one onto an empty volume; a
# clean rollback and a clean commit of it; and tar -x over the old
# release, the control's complete result.
grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug
# The write errors after each cut stay in the kernel log, off the console.
read -r console_level _ </proc/sys/kernel/printk
echo 1 >/proc/sys/kernel/printk
# Finer time slices while the campaign runs: with the scheduler's tick of a
# few ms, the waiting shell looks at the state folder only between slices
# of the program, and a phase as short as the commit point passes unseen.
sched=/sys/kernel/debug/sched
hrtick=
if [ -w "$sched/features" ] && [ -w "$sched/latency_ns" ] && [ -w "$sched/min_granularity_ns" ]; then
  if grep -qw NO_HRTICK "$sched/features"; then hrtick=NO_HRTICK; else hrtick=HRTICK; fi
  read -r latency <"$sched/latency_ns"
  read -r granularity <"$sched/min_granularity_ns"
  echo HRTICK >"$sched/features"
  echo 100000 >"$sched/min_granularity_ns"
  echo 400000 >"$sched/latency_ns"
  say "time slices of 0.2 ms (were $((latency / 1000)) us shared, at least $((granularity / 1000)) us)"
fi
started=$(now_cs)
total=
class=
references=no
if [ ! -x "$program" ]; then
  fail "no $program"
elif ! fresh_volume; then
  fail "cannot make a volume on $mtd"
elif [ ! -e "$ubi_debug/tst_emulate_power_cut" ] || [ ! -e "$ubifs_debug/tst_recovery" ]; then
  fail "the kernel has no power-cut emulation in debugfs"
else
  tar_x old || fail "tar -x of the old release failed: $(head -n 3 "$out/tar.err" | tr '\n' ' ')"
  manifest "$mnt" "$out/old-tar.ref"
  if ! old_release; then
    fail "cannot install and commit the old release: $(head -n 3 "$out/old.out" | tr '\n' ' ')"
  fi
  check_skipped_lines "$out/old.out" "the install of the old release"
  manifest "$mnt" "$out/old.ref"
  check_mount_points "$out/old.ref" "the old release"
  if ! cmp -s "$out/old-tar.ref" "$out/old.ref"; then
    fail "the old release installed differs from tar -x"
    diff "$out/old-tar.ref" "$out/old.ref" | sed -n 's/^[-+][^-+]/  tar->install &/p' | head -n 10
  fi
  update verify >"$out/verify.out" 2>&1 ||
    fail "verify refused the old release: $(head -n 3 "$out/verify.out" | tr '\n' ' ')"

  measure "begin journal boots installed" "$program" --root "$mnt" install "$fixtures/new.tar"
  if [ "$measure_status" = 0 ]; then
    references=yes
  else
    fail "the clean install failed: $(head -n 2 "$out/run.out" | tr '\n' ' ')"
  fi
  check_skipped_lines "$out/run.out" "the install of the new release"
  sync
  manifest "$mnt" "$out/new.ref"
  check_mount_points "$out/new.ref" "the new release"
  [ "$(status_word)" = uncommitted ] || fail "the clean install left the root $(status_word)"
  update verify >"$out/verify.out" 2>&1 ||
    fail "verify refused the new release: $(head -n 3 "$out/verify.out" | tr '\n' ' ')"
  say "a clean install: begin record at $((t_begin * 10)) ms, journal at $((t_journal * 10)) ms," \
    "boots at $((t_boots * 10)) ms, installed at $((t_installed * 10)) ms, end at $((t_end * 10)) ms"
  fresh_volume && { tar_new || fail "tar -x of the new release failed: $(head -n 3 "$out/tar.err" | tr '\n' ' ')"; }
  manifest "$mnt" "$out/new-tar.ref"
  if ! cmp -s "$out/new.ref" "$out/new-tar.ref"; then
    fail "the clean install differs from tar -x onto an empty volume"
    diff "$out/new-tar.ref" "$out/new.ref" | sed -n 's/^[-+][^-+]/  tar->install &/p' | head -n 10
  fi
  cmp -s "$out/old.ref" "$out/new.ref" && fail "the two releases look the same"

  for command in rollback commit; do
    uncommitted_release || fail "cannot make the uncommitted release for a clean $command"
    if [ "$command" = rollback ]; then marker=rolling-back; else marker=committing; fi
    measure "$marker" "$program" --root "$mnt" "$command"
    eval "t_marker=\$t_$(echo "$marker" | tr - _)"
    eval "${command}_cs=$((t_end - t_marker))"
    say "a clean $command: its marker at $((t_marker * 10)) ms, end at $((t_end * 10)) ms"
    records=
    after=$(status_word)
    boot_status=$after
    check_outcome "a clean $command"
    if [ "$command" = rollback ]; then
      [ "$found" = old ] || fail "a clean rollback left the $found release"
    else
      [ "$found" = new ] || fail "a clean commit left the $found release"
    fi
    [ "$measure_status" = 0 ] || fail "a clean $command failed: $(head -n 2 "$out/run.out" | tr '\n' ' ')"
  done

  old_release && tar_new && manifest "$mnt" "$out/tar.ref"
fi
staging_cs=$((t_journal - t_begin))
switch_cs=$((t_boots - t_journal))
[ "$switch_cs" -ge 1 ] || switch_cs=1

# The count of each class: its share of the cuts, at least one, three from
# 21 cuts on. Of 14: staging 4; commit_point and switch 1 each (what is
# aimed at the commit point mostly lands in the switch); the others 2.
least=1
[ "$cuts" -lt 21 ] || least=3
assigned=0
for c in $classes; do
  case $c in
    staging) share=4 ;;
    commit_point | switch) share=1 ;;
    *) share=2 ;;
  esac
  quota=$((cuts * share / 14))
  [ "$quota" -ge "$least" ] || quota=$least
  eval "quota_$c=$quota"
  assigned=$((assigned + quota))
done
[ "$assigned" -ge "$cuts" ] || quota_staging=$((quota_staging + cuts - assigned))

# The cuts need the references, whatever else failed.
if [ "$references" = yes ]; then
  # The header-write count of a clean install first, by UBI's cuts alone
  # (a torn write of UBIFS's cuts at random would end a round before the
  # count): the cut fires at write n + 1, so an install that runs through
  # under n writes took at most n. The rounds of that search are cuts like
  # the others.
  low=0 high=
  n=8
  while [ -z "$high" ] && [ "$n" -le 100000 ]; do
    attempt_started=$(now_cs) class=
    header_cut "$n" no
    if [ "$cut" = yes ]; then low=$n n=$((n * 2)); else high=$n; fi
  done
  [ -n "$high" ] || fail "an install took over 100000 header writes"
  while [ -n "$high" ] && [ $((high - low)) -gt $((high / 8 + 1)) ]; do
    n=$(((low + high) / 2))
    attempt_started=$(now_cs) class=
    header_cut "$n" no
    if [ "$cut" = yes ]; then low=$n; else high=$n; fi
  done
  total=$high
  [ -z "$total" ] || say "a clean install makes about $total UBI header writes"

  # Then rounds for the class furthest below its count. What is aimed at a
  # short phase lands in it only now and then (the commit point in about
  # one try of three): a class is given up after 40 tries aimed at it, or
  # four times its count if more.
  while [ -n "$total" ]; do
    pick="" most=0
    for c in $classes; do
      eval "deficit=\$((quota_$c - n_$c)) given_up=\$given_up_$c tries=\$tries_$c quota=\$quota_$c"
      [ "$given_up" = no ] || continue
      limit=$((4 * quota))
      [ "$limit" -ge 40 ] || limit=40
      if [ "$deficit" -gt 0 ] && [ "$tries" -ge "$limit" ]; then
        eval "given_up_$c=yes"
        continue
      fi
      if [ "$deficit" -gt "$most" ]; then pick=$c most=$deficit; fi
    done
    [ -n "$pick" ] || break
    attempt_started=$(now_cs) class=
    attempts=$((attempts + 1))
    cut_for "$pick"
  done
fi

# The control: tar -x and sync, cut at a fifth, two fifths and three fifths
# of the install's header writes; judged against the old release and tar's
# own complete result.
control_done=0 control_mixed=0 class=
if [ -n "$total" ]; then
  for part in 1 2 3; do
    n=$((part * total / 5))
    [ "$n" -ge 1 ] || n=1
    old_release || continue
    run_cut "$n" yes no tar_new
    [ "$cut" = yes ] || continue
    control_done=$((control_done + 1))
    if ! reboot_volume; then control_mixed=$((control_mixed + 1)); continue; fi
    manifest "$mnt" "$out/now"
    if cmp -s "$out/now" "$out/old.ref"; then
      found=old
    elif cmp -s "$out/now" "$out/tar.ref"; then
      found="tar's complete result"
    else
      found=mixed control_mixed=$((control_mixed + 1))
    fi
    say "tar -x cut at header write $n ($which): $found"
  done
fi
umount_ram
umount "$mnt" 2>/dev/null
ubidetach -d "$ubi" >/dev/null 2>&1
echo "$console_level" >/proc/sys/kernel/printk
if [ -n "$hrtick" ]; then
  echo "$hrtick" >"$sched/features"
  echo "$latency" >"$sched/latency_ns"
  echo "$granularity" >"$sched/min_granularity_ns"
fi

class=
[ "$cuts_done" -ge "$cuts" ] || fail "only $cuts_done cuts landed"
per_class=
for c in $classes; do
  eval "count=\$n_$c cs=\$cs_$c quota=\$quota_$c tries=\$tries_$c"
  class=$c
  [ "$count" -ge "$least" ] || fail "only $count $c cuts in $tries tries"
  each=0
  [ "$count" = 0 ] || each=$((cs / count))
  say "$c: $count cuts ($tries tries aimed at it, $quota wanted), $((cs / 100)) s, $((each / 100)).$((each % 100 / 10)) s per cut"
  per_class="$per_class${per_class:+, }$c $count"
done
class=
elapsed=$(($(now_cs) - started))
say "$((elapsed / 100)) s, $cuts_done cuts in $attempts rounds after the search;" \
  "$uncut runs through uncut ($((uncut_cs / 100)) s)"
control="control: $control_mixed of $control_done mixed"
check_result "$cuts_done cuts, $mixed_count mixed; $per_class; $control"
check_begin powercut_install
while read -r why; do
  [ -z "$why" ] || check_fail "$why"
done <<EOF
$install_why
EOF
check_result "$install_cuts cuts: $install_old old, $install_new new, $install_mixed mixed; $control"
check_exit
