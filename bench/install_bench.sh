#!/usr/bin/env bash
# Step of scripts/bench.sh: t42-update install against tar -x + sync on the
# same file system, the install's peak extra space and its peak RSS
# (bench/install_bench.py). Results in RESULTS/install.md and install.tsv.
#
# usage: bench/install_bench.sh [--quick]   (run by scripts/bench.sh, as root)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

say "t42-update install against tar -x + sync"
python3 -B "$root/bench/install_bench.py" --t42-update "$build/t42-update/t42-update" \
  --sampler "$sampler" --out "$out" "$@"
