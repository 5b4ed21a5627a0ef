#!/usr/bin/env bash
# Checks tests/support/own_mount_namespace.sh: a script that sources it runs
# in a mount namespace that is not its parent's, one nested in it gets its
# own again, and a script that cannot prove it stops before its next line.
# Needs root (unshare); exit 77 (skipped) without it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/check.sh
. "$here/check.sh"
check_needs_mount_namespace
helper=$here/own_mount_namespace.sh
probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
cat >"$probe" <<PROBE
#!/usr/bin/env bash
. "$helper"
echo "\$(readlink /proc/self/ns/mnt) \$(readlink /proc/\$PPID/ns/mnt) \$*"
if [[ \${1:-} == nest ]]; then bash "\$0" inner; fi
PROBE
chmod +x "$probe"

outer=$(readlink /proc/self/ns/mnt)
mapfile -t lines < <("$probe" nest "two words")
read -r own parent args <<<"${lines[0]}"
[[ $own != "$outer" && $parent == "$outer" && $args == "nest two words" ]] ||
  check_fail "the script's own namespace and its arguments: ${lines[0]}"
read -r inner inner_parent _ <<<"${lines[1]:-}"
[[ -n $inner && $inner != "$own" && $inner_parent == "$own" ]] ||
  check_fail "a nested script's own namespace: ${lines[1]:-none}"

# A script that claims to be in its namespace already, in its parent's.
status=0
out=$(bash -c 'export T42_OWN_MOUNT_NAMESPACE=$$; exec "$0"' "$probe" 2>&1) || status=$?
[[ $status == 1 && $out == *"not in a mount namespace of its own; refusing to mount"* &&
   $out != *mnt:* ]] || check_fail "no proof, yet it went on (status $status): $out"

check_summary "own_mount_namespace: all checks passed"
