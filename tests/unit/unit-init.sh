#!/bin/sh
# The emulated unit's init, on its UBIFS root: /tmp as the unit has it, then
# the checks, then power off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd /

mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp

# shellcheck source=/dev/null
. /t42unit/unit.env
/t42unit/t42_unit_checks --module "$T42_MODULE" --fixtures /t42unit
echo "T42UNIT DONE status $?"
sync
poweroff -f
