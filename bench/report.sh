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
  echo "| payload | command | median | mean ± σ | user CPU | system CPU | throughput | time ÷ unpacker's |"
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
  echo "| comparison | command | median | mean ± σ | user CPU | system CPU | throughput | time ÷ t42tool's |"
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

# goal <text> <wall-clock measure> <CPU-time measure> <met>
goal() {
  local verdict=MISSED
  [[ $4 == 1 ]] && verdict=met
  [[ $4 == noise ]] && verdict="missed within the noise (±1σ)"
  printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$verdict"
}
# verdict <ours> <σ ours> <theirs> <σ theirs> <limit>: 1 when ours ≤ limit ×
# theirs, noise when it would be so with each median moved by one σ, else 0.
verdict() {
  if [[ $(calc %d "$1 <= $5 * $3") == 1 ]]; then echo 1
  elif [[ $(calc %d "$1 - $2 <= $5 * ($3 + $4)") == 1 ]]; then echo noise
  else echo 0
  fi
}
# cpu <json> <name>: mean user + system CPU seconds of a command.
cpu() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .user + .system' "$1"; }
nth_name() { jq -r ".results[$2].command" "$1"; }

goals() {
  local fs=tmpfs
  [[ -d $out/$fs ]] || fs=${filesystems[0]}
  local u=$out/$fs/unpack-$goal_size.json
  echo "Taken on $fs. Judged on the wall-clock medians; the CPU column is the same"
  echo "ratio over user + system CPU time (means), which a busy machine disturbs less."
  echo
  echo "| goal | wall clock | CPU time | |"
  echo "|---|---|---|---|"
  if [[ -f $u ]]; then
    local ours enc floor r c
    ours=$(median "$u" updater_t42vane)
    enc=$(median "$u" "openssl enc -d alone")
    floor=$(median "$u" "cat floor")
    r=$(calc %.2f "$enc / $ours")
    c=$(calc %.2f "$(cpu "$u" "openssl enc -d alone") / $(cpu "$u" updater_t42vane)")
    goal "unpacker ≥ 2.5× as fast as openssl enc -d alone ($goal_size MiB)" "${r}×" "${c}×" \
      "$(calc %d "$r >= 2.5")"
    r=$(calc %.2f "$ours / $floor")
    c=$(calc %.2f "$(cpu "$u" updater_t42vane) / $(cpu "$u" "cat floor")")
    goal "unpacker within 1.8× of the cat floor ($goal_size MiB)" "${r}×" "${c}×" "$(calc %d "$r <= 1.8")"
    r=$(calc %.2f "$enc / $floor")
    c=$(calc %.2f "$(cpu "$u" "openssl enc -d alone") / $(cpu "$u" "cat floor")")
    echo "| (for scale, no goal: the cat floor against openssl enc -d alone) | ${r}× as fast | ${c}× | |"
  fi
  local lo hi
  lo=$(awk -v s="$smallest" '$1 == s { print $2 }' "$out/$fs/memory.tsv")
  hi=$(awk -v s="$largest" '$1 == s { print $2 }' "$out/$fs/memory.tsv")
  goal "peak RSS the same within 1 MiB at $smallest MiB and $largest MiB" "$lo KiB, $hi KiB" "" \
    "$(calc %d "($hi - $lo) <= 1024 && ($lo - $hi) <= 1024")"
  local name label limit file t o st so ct co
  while IFS='|' read -r name label limit; do
    file=$out/$fs/$name.json
    [[ -f $file ]] || continue
    t=$(jq -r '.results[0].median' "$file")
    o=$(jq -r '.results[1].median' "$file")
    st=$(jq -r '.results[0].stddev' "$file")
    so=$(jq -r '.results[1].stddev' "$file")
    ct=$(cpu "$file" "$(nth_name "$file" 0)")
    co=$(cpu "$file" "$(nth_name "$file" 1)")
    case $name in
      base32-*)
        goal "$label" "$(calc %.2f "$o / $t")× as fast" "$(calc %.2f "$co / $ct")× as fast" \
          "$(verdict "$t" "$st" "$o" "$so" "$(calc %.6f "1 / $limit")")" ;;
      *)
        goal "$label" "$(calc %.3f "$t / $o")× the time" "$(calc %.3f "$ct / $co")× the time" \
          "$(verdict "$t" "$st" "$o" "$so" "$limit")" ;;
    esac
  done <<EOF
base32-encode|t42tool base32 encode ≥ 2× coreutils base32 -w0|2
base32-decode|t42tool base32 decode ≥ 2× coreutils base32 -d|2
encrypt|t42tool encrypt no slower than openssl enc|1
decrypt|t42tool decrypt no slower than openssl enc -d|1
sign|t42tool sign within 10% of openssl dgst -sha1 -sign|1.1
verify|t42tool verify within 10% of openssl dgst -sha1 -verify|1.1
EOF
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
