#!/bin/sh
# The emulated unit's init, on its UBIFS root: the checks, each mount of
# theirs in a mount namespace of their own (unit-checks.sh), then power off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd /
/t42unit/unit-checks.sh
sync
poweroff -f
