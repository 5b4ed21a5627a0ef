#!/bin/sh
# The init of the boot cases' root (boot_cases.sh), on UBIFS on the emulated
# unit's persistent flash, mounted read-only as a unit's root is. Every boot
# goes as a unit's does:
#
#   1. /proc, /sys, /dev (devtmpfs), /run and /tmp (tmpfs) mounted, and
#      the flash's data volume at /data
#   2. t42-update recover --boot, before any service
#   3. the state logged: t42-update status --json (the plain word when that
#      fails) and the release's VERSION
#   4. softdog loaded and fed by busybox watchdog
#   5. the release's own boot script, /etc/t42-test/boot.sh, when it has one
#   6. the release's service, /opt/t42/bin/t42-service, then the step
#      mender-commit or mender-again when the host asked for it (below)
#   7. the health check: /etc/init.d/S99t42-update-health start when the
#      build ships that script, else t42-update commit --if-healthy --reboot
#      as it runs it
#   8. what the host asked this boot to do (t42boot.step= on the kernel's
#      command line, below), then the state again, t42-update verify, and
#      power off
#
# The host reads the console: every line of this script starts with
# "T42BOOT". Steps (t42boot.step=STEP[:ARG]):
#   apply:NAME  t42-update apply --reboot /t42boot/NAME.dat /t42boot/NAME.sig
#   mender-install:NAME
#               mender install --reboot-exit-code /t42boot/NAME.mender; when
#               the client exits with 4 (a reboot is needed), syncs and
#               reboots (reboot(2))
#   mender-commit
#               once the release's service runs, before the health check:
#               the Update Module's ArtifactVerifyReboot on the client's
#               payload folder, as the client's daemon calls it after a
#               reboot (the standalone client does not), then mender commit
#   mender-install-cut:NAME
#               mender install /t42boot/NAME.mender, watched: "COMMIT POINT
#               passed" once the install's journal is in /.t42-update (the
#               host cuts the power there)
#   mender-again:NAME:END
#               once the release's service runs, before the health check:
#               the module's record ("RECORD before LINE" lines, "RECORD
#               before empty" or "RECORD before none"), mender install
#               /t42boot/NAME.mender again, then mender END (commit or
#               rollback), and the record after ("RECORD after ...")
#   persist     writes the boot's ID to /t42boot-persist, syncs, and resets
#               the unit at once (sysrq b): no unmount, no clean shutdown
#   fill        rewrites 16 files of /t42boot-fill in turn with random data,
#               syncing and printing "FILLED N MD5" after each, until the
#               host cuts the power
#   files       prints "FILE N MD5" for each of those files
#   hang        user space hangs: a SCHED_FIFO busy loop at priority 99, RT
#               throttling off, on the one processor (softdog must reset)
#   idle        waits 5 s longer than the watchdog's margin (the fed
#               watchdog must not reset)
# Every boot says "PERSISTED ID" when /t42boot-persist holds an ID. The
# client runs at debug level; its output is on the console as "MENDER WHAT
# LINE" lines, of its debug lines only those that name the state it calls
# the Update Module for and the module's answer to NeedsArtifactReboot;
# then "MENDER WHAT status N" and "MENDER ARTIFACT NAME" (show-artifact).
# With no step (or "boot") the boot just powers off at the end.
say() { echo "T42BOOT $*"; }

setup_tag=T42BOOT
# shellcheck source=SCRIPTDIR/unit-init-common.sh
. /t42boot/unit-init-common.sh || exit 1
# Started by the initramfs's switch_root with nothing mounted: nothing is
# mounted unless this is the unit kernel's first process.
prove_first_process_of_the_unit
# Asked as busybox init is asked (busybox reboot and poweroff without -f
# signal PID 1): SIGTERM reboots, SIGUSR2 powers off, SIGUSR1 halts. The
# shell runs a trap once the command it waits for has ended.
trap 'say "INIT asked to reboot"; sync; reboot -f' TERM
trap 'say "INIT asked to power off"; sync; poweroff -f' USR2
trap 'say "INIT asked to halt"; sync; halt -f' USR1
mount_kernel_file_systems
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
# UBIFS formats the empty volume when it is first mounted.
mount -t ubifs ubi0:data /data || say "SETUP FAILED: cannot mount ubi0:data at /data"
mkdir -p /data/mender
# shellcheck source=/dev/null
. /t42boot/boot.env
t42=${T42_UPDATE:?the path of t42-update}
step=$(sed -n 's/.*t42boot\.step=\([^ ]*\).*/\1/p' /proc/cmdline)
say "BOOT $(cat /proc/sys/kernel/random/boot_id) step ${step:-boot}"
[ ! -f /t42boot-persist ] || say "PERSISTED $(cat /t42boot-persist)"

# The state and the release, on one line each.
log_state() { # WHEN
  json=$("$t42" status --json 2>/tmp/status.err)
  status=$?
  if [ "$status" = 0 ]; then
    say "STATE $1 $json"
  else
    say "STATE $1 none (status --json: exit status $status: $(head -n 1 /tmp/status.err))"
    say "STATUS $1 $("$t42" status 2>&1)"
  fi
  version=$(sed -n 's/^VERSION=//p' /etc/t42/release 2>/dev/null)
  say "RELEASE $1 ${version:-none}"
}

# Runs a command with its standard error on the console; prints
# "WHAT status N".
run() { # WHAT COMMAND...
  what=$1
  shift
  "$@"
  say "$what status $?"
}

# The Mender client, standalone; its output on the console (above).
mender_run() { # WHAT ARGUMENT...
  what=$1
  shift
  mender --no-syslog -l debug "$@" >/tmp/mender.out 2>&1
  status=$?
  sed -E -n -e '/^$/d' -e '/level=debug/{/msg="(Calling module|Module (needs|does not need))/!d;}' \
    -e 's/ func=.*$//' -e "s/^/T42BOOT MENDER $what /p" /tmp/mender.out
  say "MENDER $what status $status"
  say "MENDER ARTIFACT $(mender --no-syslog show-artifact 2>/dev/null)"
}

run RECOVER "$t42" recover --boot
# What recover said in the kernel log, where the unit's own log finds it.
dmesg | sed -n 's/^.*\(t42-update: recovered: .*\)$/T42BOOT KLOG \1/p'
log_state boot

# The watchdog: softdog, fed every 2 s by busybox watchdog; when user space
# stops feeding it for WATCHDOG_MARGIN seconds the kernel resets the unit.
if modprobe softdog soft_margin="$WATCHDOG_MARGIN" &&
   watchdog -T "$WATCHDOG_MARGIN" -t 2 /dev/watchdog; then
  say "WATCHDOG softdog, ${WATCHDOG_MARGIN} s"
else
  say "WATCHDOG FAILED"
fi

if [ -x /etc/t42-test/boot.sh ]; then
  say "BOOT SCRIPT"
  /etc/t42-test/boot.sh
  say "BOOT SCRIPT status $?"
fi

if [ -x /opt/t42/bin/t42-service ]; then
  run SERVICE /opt/t42/bin/t42-service
fi

if [ "$step" = mender-commit ]; then
  module=/usr/share/mender/modules/v3/t42vane
  tree=
  for folder in /var/lib/mender/modules/v3/payloads/*/tree; do
    [ -d "$folder" ] && tree=$folder && break
  done
  if [ -n "$tree" ]; then
    "$module" ArtifactVerifyReboot "$tree" >/tmp/verify.out 2>&1
    status=$?
    sed 's/^/T42BOOT MENDER verify-reboot /' /tmp/verify.out
    say "MENDER verify-reboot status $status"
  else
    say "MENDER verify-reboot none: the client has no payload folder"
  fi
  mender_run commit commit
fi

# The Update Module's record of the deployment, one "RECORD WHEN LINE" a line.
say_record() { # WHEN
  record=/var/lib/mender/t42vane/deployment
  if [ -s "$record" ]; then
    sed "s/^/T42BOOT RECORD $1 /" "$record"
  elif [ -f "$record" ]; then
    say "RECORD $1 empty"
  else
    say "RECORD $1 none"
  fi
}

case $step in
  mender-again:*)
    again=${step#mender-again:}
    say_record before
    mender_run again install "/t42boot/${again%%:*}.mender"
    mender_run "${again#*:}" "${again#*:}"
    say_record after ;;
esac

say "HEALTH"
if [ -x /etc/init.d/S99t42-update-health ]; then
  run HEALTH /etc/init.d/S99t42-update-health start
else
  run HEALTH "$t42" commit --if-healthy --reboot
fi

root_rw() { mount -o remount,rw / || say "SETUP FAILED: cannot remount / read-write"; }

case $step in
  ''|boot) ;;
  apply:*)
    name=${step#apply:}
    run APPLY "$t42" apply --reboot "/t42boot/$name.dat" "/t42boot/$name.sig" ;;
  mender-install:*)
    mender_run install install --reboot-exit-code "/t42boot/${step#mender-install:}.mender"
    if [ "$status" = 4 ]; then
      say "REBOOT as the client asks"
      sync
      reboot -f
    fi ;;
  mender-install-cut:*)
    # The install's commit point is its journal, which t42-update writes
    # under a temporary name, syncs, renames into place and makes durable
    # with a sync of the folder before it changes anything on the root: the
    # journal's name there means the commit point is at most that last sync
    # away. The Update Module collects apply's output until apply ends, so
    # nothing of the client tells this moment on the console; a watcher does.
    (
      while [ ! -e /.t42-update/journal ]; do usleep 20000; done
      say "COMMIT POINT passed"
    ) &
    watcher=$!
    mender_run install install "/t42boot/${step#mender-install-cut:}.mender"
    kill "$watcher" 2>/dev/null ;;
  mender-commit | mender-again:*) ;;
  persist)
    root_rw
    cat /proc/sys/kernel/random/boot_id >/t42boot-persist
    sync
    say "PERSIST $(cat /t42boot-persist)"
    echo b >/proc/sysrq-trigger ;;
  fill)
    root_rw
    mkdir -p /t42boot-fill
    n=0
    while [ "$n" -lt 100000 ]; do
      file=/t42boot-fill/$((n % 16))
      head -c 65536 /dev/urandom >"$file"
      sync
      say "FILLED $((n % 16)) $(md5sum <"$file" | cut -c1-32)"
      n=$((n + 1))
    done ;;
  files)
    # Mounted read-only, UBIFS defers the recovery of a cut journal until it
    # is mounted read-write.
    root_rw
    dmesg | sed -n 's/^.*\(UBIFS.*recover.*\)$/T42BOOT \1/p'
    for file in /t42boot-fill/*; do
      [ -f "$file" ] && say "FILE ${file##*/} $(md5sum <"$file" | cut -c1-32)"
    done ;;
  hang)
    echo -1 >/proc/sys/kernel/sched_rt_runtime_us
    say "HANG at $(cut -d ' ' -f 1 /proc/uptime) s"
    /t42boot/rt_hog ;;
  idle)
    sleep $((WATCHDOG_MARGIN + 5))
    say "IDLE $((WATCHDOG_MARGIN + 5)) s" ;;
  *) say "SETUP FAILED: unknown step $step" ;;
esac

log_state end
run VERIFY "$t42" verify
say "END"
sync
poweroff -f
