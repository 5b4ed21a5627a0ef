#!/bin/sh
# The unit's checks, started by its init (unit-init.sh), in a mount namespace
# of their own: /tmp as the unit has it, then the checks, the power cuts, the
# Mender cases and, last, t42-update's cases; or one check's group, or a
# benchmark campaign, alone.
# Prints "T42UNIT DONE ..." when it got to the end.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd / || exit 1
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$(dirname "$0")/own_mount_namespace.sh"

# The image's own /tmp holds the build tree when the checkout lies under
# /tmp: its programs and files stay at the absolute paths they were built
# with, bound from the root file system into the unit's tmpfs.
aside=/t42unit/image-tmp
mkdir -p "$aside"
mount --bind /tmp "$aside"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
for entry in "$aside"/* "$aside"/.[!.]*; do
  [ -e "$entry" ] || continue
  path=/tmp/${entry##*/}
  if [ -d "$entry" ]; then mkdir "$path"; else touch "$path"; fi
  mount --bind "$entry" "$path" || echo "T42UNIT SETUP FAILED: bind $path"
done
umount "$aside"
rmdir "$aside"

# shellcheck source=/dev/null
. /t42unit/unit.env

# One check (run.sh --only) and the group that reports it.
if [ -n "$T42_ONLY" ]; then
  status=0
  case $T42_ONLY in
    powercut_campaign | powercut_install)
      /t42unit/powercut.sh /t42unit/powercut "$T42_POWERCUT_CUTS" || status=$? ;;
    mender_*)
      mkdir -p /data/mender
      /t42unit/mender_cases.sh /t42unit/mender || status=$? ;;
    apply_update_*)
      /t42unit/apply_update_cases.sh /t42unit/apply-update || status=$? ;;
    *)
      /t42unit/t42_unit_checks --module "$T42_MODULE" --fixtures /t42unit \
        --only "$T42_ONLY" || status=$? ;;
  esac
  echo "T42UNIT DONE status $status"
elif [ "$T42_POWERCUT_ONLY" = 1 ] || [ "$T42_INSTALL_BENCH" = 1 ]; then
  # The benchmark campaigns, alone.
  status=0
  if [ "$T42_POWERCUT_ONLY" = 1 ]; then
    /t42unit/powercut.sh /t42unit/powercut "$T42_POWERCUT_CUTS" || status=$?
  fi
  if [ "$T42_INSTALL_BENCH" = 1 ]; then
    /t42unit/install_bench.sh || status=$?
  fi
  echo "T42UNIT DONE status $status"
else
  /t42unit/t42_unit_checks --module "$T42_MODULE" --fixtures /t42unit
  checks=$?
  /t42unit/powercut.sh /t42unit/powercut "$T42_POWERCUT_CUTS"
  powercut=$?
  # Mender, standalone: its data folder is on /data, which starts empty.
  if [ -x /t42unit/mender_cases.sh ]; then
    mkdir -p /data/mender
    /t42unit/mender_cases.sh /t42unit/mender
  fi
  # Last: it leaves / read-only.
  /t42unit/apply_update_cases.sh /t42unit/apply-update
  echo "T42UNIT DONE status $checks $powercut $?"
fi
