#!/usr/bin/env bash
# Turns the results folder of scripts/bench.sh into summary.md (medians,
# throughputs, ratios and the goals) and unpacker-throughput.png. Can be run
# again on an existing folder.
#
# usage: bench/report.sh RESULTS_DIR "SIZES" TOOL_SIZE
set -euo pipefail
out=$1 tool_size=$3
read -ra sizes <<<"$2"
smallest=$(printf '%s\n' "${sizes[@]}" | sort -n | head -n 1)
largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n 1)

median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$1"; }
# calc <format> <expression>: awk's arithmetic; a comparison gives 1 or 0.
calc() { awk "BEGIN { printf \"$1\n\", ($2) }"; }
# The size of the goals: the tool size when the unpacker ran at it too.
goal_size=$tool_size
[[ " ${sizes[*]} " == *" $tool_size "* ]] || goal_size=$largest
filesystems=()
for fs in tmpfs disk; do [[ -d $out/$fs ]] && filesystems+=("$fs"); done

unpacker_table() {
  local fs=$1 size file ref
  echo "| payload | command | median | mean ± σ | user CPU (mean) | system CPU (mean) | throughput | time ÷ unpacker's |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|"
  for size in "${sizes[@]}"; do
    file=$out/$fs/unpack-$size.json
    [[ -f $file ]] || continue
    ref=$(median "$file" updater_t42vane)
    jq -r --argjson size "$size" --argjson ref "$ref" '.results[] |
      "| \($size) MiB | \(.command) | \(.median * 1000 | round) ms | \(.mean * 1000 | round) ± \(.stddev * 1000 | round) ms | \(.user * 1000 | round) ms | \(.system * 1000 | round) ms | \(if .median > 0 then "\($size / .median | round) MiB/s" else "–" end) | \(if $ref > 0 then "\(.median / $ref * 100 | round / 100)×" else "–" end) |"' "$file"
  done
}

pair_table() {
  local fs=$1 name file
  echo "| comparison | command | median | mean ± σ | user CPU (mean) | system CPU (mean) | throughput | time ÷ t42tool's |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  for name in encrypt decrypt sign verify base32-encode base32-decode pack; do
    file=$out/$fs/$name.json
    [[ -f $file ]] || continue
    jq -r --arg name "$name" --argjson size "$tool_size" '(.results[0].median) as $ref | .results[] |
      "| \($name) | \(.command) | \(.median * 1000 | round) ms | \(.mean * 1000 | round) ± \(.stddev * 1000 | round) ms | \(.user * 1000 | round) ms | \(.system * 1000 | round) ms | \(if .median > 0 then "\($size / .median | round) MiB/s" else "–" end) | \(if $ref > 0 then "\(.median / $ref * 100 | round / 100)×" else "–" end) |"' "$file"
  done
}

memory_table() {
  local fs
  printf '| payload |'; for fs in "${filesystems[@]}"; do printf ' %s |' "$fs"; done; echo
  printf '|---:|'; for fs in "${filesystems[@]}"; do printf -- '---:|'; done; echo
  for size in "${sizes[@]}"; do
    printf '| %s MiB |' "$size"
    for fs in "${filesystems[@]}"; do
      printf ' %s KiB |' "$(awk -v s="$size" '$1 == s { print $2 }' "$out/$fs/memory.tsv")"
    done
    echo
  done
}

# goal <text> <measured> <verdict: 1, noise or 0>
goal() {
  local verdict=MISSED
  [[ $3 == 1 ]] && verdict=met
  [[ $3 == noise ]] && verdict="missed, within the spread"
  [[ $3 == - ]] && verdict=""
  printf '| %s | %s | %s |\n' "$1" "$2" "$verdict"
}
# stats <json> <index>: the median of a command's run times and a spread that
# outliers do not inflate (1.4826 × the median absolute deviation, which
# estimates σ for normal noise).
stats() {
  jq -r --argjson i "$2" 'def med: sort | if length % 2 == 1 then .[length / 2 | floor]
      else (.[length / 2 - 1] + .[length / 2]) / 2 end;
    .results[$i].times | med as $m | "\($m) \(map(. - $m | fabs) | med * 1.4826)"' "$1"
}
index_of() { jq -r --arg n "$2" '[.results[].command] | index($n)' "$1"; }
# verdict <ours> <spread> <theirs> <spread> <limit>: 1 when ours ≤ limit ×
# theirs; noise when it would be so with each median moved by its spread.
verdict() {
  if [[ $(calc %d "$1 <= $5 * $3") == 1 ]]; then echo 1
  elif [[ $(calc %d "$1 - $2 <= $5 * ($3 + $4)") == 1 ]]; then echo noise
  else echo 0
  fi
}

# compare <json> <ours> <theirs> <limit> <text> <speedup|time>: one goal row,
# "ours takes at most limit × their time"; a limit of - only reports.
compare() {
  local t st o so v=-
  read -r t st < <(stats "$1" "$(index_of "$1" "$2")")
  read -r o so < <(stats "$1" "$(index_of "$1" "$3")")
  [[ $4 == - ]] || v=$(verdict "$t" "$st" "$o" "$so" "$4")
  if [[ $6 == speedup ]]; then
    goal "$5" "$(calc %.2f "$o / $t")× as fast" "$v"
  else
    goal "$5" "$(calc %.3f "$t / $o")× the time" "$v"
  fi
}

goals() {
  local fs=tmpfs
  [[ -d $out/$fs ]] || fs=${filesystems[0]}
  local u=$out/$fs/unpack-$goal_size.json d=$out/$fs
  echo "Taken on $fs, each ratio within one hyperfine run, on the medians of the run"
  echo "times. \"Within the spread\": the goal would be met with each median moved by"
  echo "1.4826 × its median absolute deviation (σ for normal noise, robust to outliers)."
  echo
  echo "| goal | measured | |"
  echo "|---|---|---|"
  if [[ -f $u ]]; then
    compare "$u" updater_t42vane "openssl enc -d alone" 0.4 \
      "unpacker ≥ 2.5× as fast as openssl enc -d alone ($goal_size MiB)" speedup
    compare "$u" updater_t42vane "cat floor" 1.8 \
      "unpacker within 1.8× of the cat floor ($goal_size MiB)" time
    compare "$u" "cat floor" "openssl enc -d alone" - \
      "(no goal, for scale) the cat floor against openssl enc -d alone" speedup
    compare "$u" updater_t42vane "dd bs=1M" - \
      "(no goal, for scale) unpacker against the dd bs=1M floor" time
  fi
  local lo hi
  lo=$(awk -v s="$smallest" '$1 == s { print $2 }' "$d/memory.tsv")
  hi=$(awk -v s="$largest" '$1 == s { print $2 }' "$d/memory.tsv")
  goal "peak RSS the same within 1 MiB at $smallest MiB and $largest MiB" "$lo KiB, $hi KiB" \
    "$(calc %d "($hi - $lo) <= 1024 && ($lo - $hi) <= 1024")"
  [[ -f $d/base32-encode.json ]] && compare "$d/base32-encode.json" "t42tool base32 encode" \
    "base32 -w0" 0.5 "t42tool base32 encode ≥ 2× as fast as coreutils base32 -w0" speedup
  [[ -f $d/base32-decode.json ]] && compare "$d/base32-decode.json" "t42tool base32 decode" \
    "base32 -d" 0.5 "t42tool base32 decode ≥ 2× as fast as coreutils base32 -d" speedup
  [[ -f $d/encrypt.json ]] && compare "$d/encrypt.json" "t42tool encrypt" "openssl enc" 1 \
    "t42tool encrypt no slower than openssl enc" time
  [[ -f $d/decrypt.json ]] && compare "$d/decrypt.json" "t42tool decrypt" "openssl enc -d" 1 \
    "t42tool decrypt no slower than openssl enc -d" time
  [[ -f $d/sign.json ]] && compare "$d/sign.json" "t42tool sign" "openssl dgst -sign" 1.1 \
    "t42tool sign within 10% of openssl dgst -sha1 -sign" time
  [[ -f $d/verify.json ]] && compare "$d/verify.json" "t42tool verify" "openssl dgst -verify" 1.1 \
    "t42tool verify within 10% of openssl dgst -sha1 -verify" time
  return 0
}

codec_table() {
  echo "| benchmark | input | time per call | throughput |"
  echo "|---|---:|---:|---:|"
  jq -r '.benchmarks[] | (.name | split("/")) as $n |
    "| \($n[0] | ltrimstr("BM_")) | \($n[1]) B | \(.real_time | round) \(.time_unit) | \(.bytes_per_second / 1048576 | round) MiB/s |"' \
    "$out/codecs.json"
}

{
  echo "# Benchmark results"
  echo
  echo '```'
  cat "$out/machine.txt"
  for fs in "${filesystems[@]}"; do sed "s/^/$fs /" "$out/$fs/conditions.txt"; done
  echo '```'
  echo
  echo "## Goals"
  echo
  goals
  for fs in "${filesystems[@]}"; do
    echo
    echo "## Unpacker, $fs"
    echo
    unpacker_table "$fs"
  done
  echo
  echo "## Unpacker peak resident memory (largest of 3 runs)"
  echo
  memory_table
  for fs in "${filesystems[@]}"; do
    echo
    echo "## t42tool against the usual tools, $tool_size MiB, $fs"
    echo
    pair_table "$fs"
  done
  if [[ -f $out/codecs.json ]]; then
    echo
    echo "## Codec microbenchmarks (Google Benchmark)"
    echo
    codec_table
  fi
} >"$out/summary.md"

# Throughput against payload size: one line per contender and file system.
plot=()
for fs in "${filesystems[@]}"; do
  for size in "${sizes[@]}"; do
    file=$out/$fs/unpack-$size.json
    [[ -f $file ]] || continue
    printf '%s' "$size"
    for name in updater_t42vane "openssl pipeline" "cat floor" "openssl enc -d alone" "dd bs=1M"; do
      t=$(median "$file" "$name")
      if [[ $(calc %d "$t > 0") == 1 ]]; then printf ' %s' "$(calc %.1f "$size / $t")"; else printf ' ?'; fi
    done
    echo
  done >"$out/$fs-throughput.dat"
  dash=1
  [[ $fs == disk ]] && dash=2
  plot+=("'$out/$fs-throughput.dat' using 1:4 with linespoints dt $dash lw 2 lc rgb '#777777' title 'cat floor ($fs)'"
    "'$out/$fs-throughput.dat' using 1:6 with linespoints dt $dash lw 2 lc rgb '#bcbd22' title 'dd bs=1M ($fs)'"
    "'$out/$fs-throughput.dat' using 1:2 with linespoints dt $dash lw 2 lc rgb '#1f77b4' title 'updater\\_t42vane ($fs)'"
    "'$out/$fs-throughput.dat' using 1:5 with linespoints dt $dash lw 2 lc rgb '#2ca02c' title 'openssl enc -d alone ($fs)'"
    "'$out/$fs-throughput.dat' using 1:3 with linespoints dt $dash lw 2 lc rgb '#d62728' title 'openssl pipeline ($fs)'")
done
gnuplot <<EOF
set terminal pngcairo size 900,560 font 'DejaVu Sans,10'
set output '$out/unpacker-throughput.png'
set title 'Unpacking a package: throughput against payload size (median of the runs)'
set xlabel 'payload (MiB)'
set ylabel 'MiB/s'
set logscale x 2
set xrange [$smallest/1.5:$largest*1.5]
set xtics ($(for size in "${sizes[@]}"; do printf '"%s" %s, ' "$size" "$size"; done | sed 's/, $//'))
set datafile missing '?'
set yrange [0:*]
set grid
set key outside right top
plot $(IFS=,; echo "${plot[*]}")
EOF
