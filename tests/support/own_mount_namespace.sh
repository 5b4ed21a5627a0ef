# shellcheck shell=sh
# Sourced, first thing, by every script that mounts: bash on the build
# machine, busybox sh on the emulated unit. The script's own arguments must
# still be in "$@".
#
# Unless this very process already runs in a mount namespace made for it, the
# script starts itself again inside a new one whose mounts are private:
# unshare replaces the process (same PID), so its parent stays outside. Then
# it proves that its mount namespace is not its parent's, and stops the script
# before anything is mounted when either cannot be read or they are the same.
# A quoting slip in a script must never reach the machine's own mounts.
if [ "${T42_OWN_MOUNT_NAMESPACE:-}" != "$$" ]; then
  T42_OWN_MOUNT_NAMESPACE=$$
  export T42_OWN_MOUNT_NAMESPACE
  exec unshare --mount --propagation private "${BASH:-sh}" "$0" "$@"
fi
t42_own_ns=$(readlink /proc/self/ns/mnt 2>/dev/null) || t42_own_ns=
t42_parent_ns=$(readlink "/proc/$PPID/ns/mnt" 2>/dev/null) || t42_parent_ns=
if [ -z "$t42_own_ns" ] || [ -z "$t42_parent_ns" ] || [ "$t42_own_ns" = "$t42_parent_ns" ]; then
  echo "${0##*/}: not in a mount namespace of its own; refusing to mount" >&2
  exit 1
fi
unset t42_own_ns t42_parent_ns
