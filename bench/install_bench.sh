#!/usr/bin/env bash
# Step of scripts/bench.sh: t42-update install against tar -x + sync on the
# same file system (a made-up release, 100,000 small entries, and the
# Debian-built root B over A), its peak extra space and peak RSS, and
# t42-update verify against sha256sum (bench/install_bench.py). The Debian
# roots come from tests/rootfs/debian_roots.sh (built once, then cached);
# when they cannot be built, the cases that need them are left out. Results
# in RESULTS/install.md and install.tsv.
#
# usage: bench/install_bench.sh [--quick]   (run by scripts/bench.sh, as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

roots=$root/build/debian-roots
with_roots=(--roots "$roots")
built=0
"$root/tests/rootfs/debian_roots.sh" --out "$roots" >/dev/null || built=$?
if ((built != 0)); then
  echo "install bench: the Debian roots could not be built (tests/rootfs/debian_roots.sh" \
    "exits $built); no debian or verify case" >&2
  with_roots=()
fi

say "t42-update install against tar -x + sync, verify against sha256sum"
python3 -B "$root/bench/install_bench.py" --t42-update "$build/t42-update/t42-update" \
  --sampler "$sampler" --out "$out" "${with_roots[@]}" "$@"
