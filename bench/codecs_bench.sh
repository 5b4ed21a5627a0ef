#!/usr/bin/env bash
# Step of scripts/bench.sh: the Google Benchmark microbenchmarks of the
# in-memory codecs. Results in RESULTS/codecs.json.
#
# usage: bench/codecs_bench.sh   (run by scripts/bench.sh)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$0")/lib.sh"

say "microbenchmarks of the codecs"
"$codec_bench" --benchmark_min_time=0.5 --benchmark_out="$out/codecs.json" \
  --benchmark_out_format=json
