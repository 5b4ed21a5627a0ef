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
  echo "Ratios on the medians of the run times, each within one hyperfine run (the"
  echo "comparison with an earlier commit: over all its rounds). \"Within the spread\":"
  echo "the goal would be met with each median moved by 1.4826 × its median absolute"
  echo "deviation (σ for normal noise, robust to outliers)."
  echo
  echo "| goal | measured | |"
  echo "|---|---|---|"
  if [[ -f $out/tmp-peak/tmp-peak.tsv ]]; then tmp_peak_goal; fi
  if [[ -f $out/apply-tmp/apply-tmp.tsv ]]; then apply_tmp_goal; fi
  if [[ -d $out/baseline ]]; then baseline_goal; fi
  ((${#filesystems[@]})) || return 0
  local fs=tmpfs
  [[ -d $out/$fs ]] || fs=${filesystems[0]}
  local u=$out/$fs/unpack-$goal_size.json d=$out/$fs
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
  [[ -n $lo && -n $hi ]] && goal "peak RSS the same within 1 MiB at $smallest MiB and $largest MiB" \
    "$lo KiB, $hi KiB" "$(calc %d "($hi - $lo) <= 1024 && ($lo - $hi) <= 1024")"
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

# ---- peak /tmp use --------------------------------------------------------

tmp_peak_table() {
  echo "| payload S | contender | peak /tmp use (sampled) | peak − S | peak ÷ S | before the run | after the run | samples (longest gap) | smallest tmpfs that completes |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  awk -F'\t' -v mib=1048576 'NR > 1 { s = $1 * mib
    smallest = $9 == "-" ? "over 2S + 4 MiB" : sprintf("S %+.3f MiB", ($9 - s) / mib)
    printf "| %d MiB | %s | %.3f MiB | %+.3f MiB | %.3f | %.3f MiB | %.3f MiB | %d in %.2f s (%d µs) | %s |\n",
      $1, $2, $3 / mib, ($3 - s) / mib, $3 / s, $4 / mib, $5 / mib, $6, $7, $8, smallest }' \
    "$out/tmp-peak/tmp-peak.tsv"
}

# The default unpacker at every size: sampled peak and smallest tmpfs at most
# S + 4 MiB.
tmp_peak_goal() {
  local measured ok
  measured=$(awk -F'\t' -v mib=1048576 'NR > 1 && $2 == "updater_t42vane" {
      printf "%s%d MiB: S %+.3f MiB (needs S %+.3f MiB)", sep, $1, ($3 - $1 * mib) / mib,
        ($9 - $1 * mib) / mib; sep = "; " }' "$out/tmp-peak/tmp-peak.tsv")
  ok=$(awk -F'\t' -v mib=1048576 'NR > 1 && $2 == "updater_t42vane" {
      n++; if ($3 > ($1 + 4) * mib || $9 == "-" || $9 > ($1 + 4) * mib) bad = 1 }
    END { print (n > 0 && !bad) ? 1 : 0 }' "$out/tmp-peak/tmp-peak.tsv")
  goal "peak /tmp use of the unpacker ≤ S + 4 MiB (sampled; and the smallest tmpfs it completes in)" \
    "$measured" "$ok"
}

# The whole apply at every size, download moved or copied: sampled peak and
# smallest /tmp at most the package + 2 MiB.
apply_tmp_goal() {
  local measured ok
  measured=$(awk -F'\t' 'NR > 1 {
      printf "%s%d MiB %s: P %+d KiB (needs P %+d KiB)", sep, $1, $2, $7, $12; sep = "; " }' \
    "$out/apply-tmp/apply-tmp.tsv")
  ok=$(awk -F'\t' -v mib=1048576 'NR > 1 {
      n++; if ($4 - $3 > 2 * mib || $11 == "-" || $11 - $3 > 2 * mib) bad = 1 }
    END { print (n > 0 && !bad) ? 1 : 0 }' "$out/apply-tmp/apply-tmp.tsv")
  goal "peak /tmp use of the whole t42-update apply ≤ package P + 2 MiB (sampled; and the smallest /tmp it completes in)" \
    "$measured" "$ok"
}

# ---- this tree's unpacker against an earlier commit's ----------------------

# All rounds' run times of one command, as a JSON array.
pooled_times() {
  jq -s -c --arg n "$1" '[.[].results[] | select(.command == $n) | .times[]]' \
    "$out"/baseline/round-*.json
}
# The mean CPU time (user + system) of one command over all rounds.
pooled_cpu() {
  jq -s -r --arg n "$1" '[.[].results[] | select(.command == $n) | .user + .system] |
    add / length' "$out"/baseline/round-*.json
}
# med_spread <JSON array>: its median and 1.4826 × its median absolute deviation.
med_spread() {
  jq -r 'def med: sort | if length % 2 == 1 then .[length / 2 | floor]
      else (.[length / 2 - 1] + .[length / 2]) / 2 end;
    med as $m | "\($m) \(map(. - $m | fabs) | med * 1.4826)"' <<<"$1"
}

baseline_rev() { cut -c1-7 "$out/baseline/commit"; }

baseline_goal() {
  local t st o so r
  read -r t st < <(med_spread "$(pooled_times "this tree")")
  read -r o so < <(med_spread "$(pooled_times baseline)")
  goal "unpacker's time within 5 % of $(baseline_rev)'s ($(cat "$out/baseline/size") MiB, tmpfs)" \
    "$(calc %.3f "$t / $o")× the time, $(calc %.3f "$(pooled_cpu "this tree") / $(pooled_cpu baseline)")× the CPU time" \
    "$(verdict "$t" "$st" "$o" "$so" 1.05)"
  read -r r _ < <(med_spread "$(pooled_times "reclaim off")")
  goal "(no goal, for scale) the unpacker with reclaim off against $(baseline_rev)'s" \
    "$(calc %.3f "$r / $o")× the time, $(calc %.3f "$(pooled_cpu "reclaim off") / $(pooled_cpu baseline)")× the CPU time" -
}

baseline_table() {
  local file r first before after rev
  rev=$(baseline_rev)
  echo "| round | timed first | load before → after | median: this tree | reclaim off | $rev | CPU (mean): this tree | reclaim off | $rev | this tree ÷ $rev: time, CPU | reclaim off ÷ $rev: time, CPU |"
  echo "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r r before after; do
    file=$out/baseline/round-$r.json
    first=$(jq -r '.results[0].command' "$file")
    [[ $first == baseline ]] && first=$rev
    jq -r --arg r "$r" --arg first "$first" --arg load "$before → $after" '
      def ms: . * 1000 | round | "\(.) ms";
      def ratio: . * 1000 | round / 1000;
      (.results[] | select(.command == "this tree")) as $n |
      (.results[] | select(.command == "reclaim off")) as $k |
      (.results[] | select(.command == "baseline")) as $o |
      ($n.user + $n.system) as $nc | ($k.user + $k.system) as $kc | ($o.user + $o.system) as $oc |
      "| \($r) | \($first) | \($load) | \($n.median | ms) | \($k.median | ms) | \($o.median | ms) | \($nc | ms) | \($kc | ms) | \($oc | ms) | \($n.median / $o.median | ratio), \($nc / $oc | ratio) | \($k.median / $o.median | ratio), \($kc / $oc | ratio) |"' "$file"
  done <"$out/baseline/load.txt"
  local t st k sk o so nc kc oc
  read -r t st < <(med_spread "$(pooled_times "this tree")")
  read -r k sk < <(med_spread "$(pooled_times "reclaim off")")
  read -r o so < <(med_spread "$(pooled_times baseline)")
  nc=$(pooled_cpu "this tree")
  kc=$(pooled_cpu "reclaim off")
  oc=$(pooled_cpu baseline)
  printf '| all | | | %s ± %s ms | %s ± %s ms | %s ± %s ms | %s ms | %s ms | %s ms | %s, %s | %s, %s |\n' \
    "$(calc %.0f "$t * 1000")" "$(calc %.0f "$st * 1000")" \
    "$(calc %.0f "$k * 1000")" "$(calc %.0f "$sk * 1000")" \
    "$(calc %.0f "$o * 1000")" "$(calc %.0f "$so * 1000")" \
    "$(calc %.0f "$nc * 1000")" "$(calc %.0f "$kc * 1000")" "$(calc %.0f "$oc * 1000")" \
    "$(calc %.3f "$t / $o")" "$(calc %.3f "$nc / $oc")" "$(calc %.3f "$k / $o")" "$(calc %.3f "$kc / $oc")"
  echo
  echo "\"all\": the median ± 1.4826 × the median absolute deviation of every run of"
  echo "every round; CPU: user + system, the mean over all rounds."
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
  for part in tmp-peak apply-tmp baseline; do
    [[ -f $out/$part/conditions.txt ]] && sed "s/^/$part /" "$out/$part/conditions.txt"
  done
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
  if [[ -s $out/${filesystems[0]:-none}/memory.tsv ]]; then
    echo
    echo "## Unpacker peak resident memory (largest of 3 runs)"
    echo
    memory_table
  fi
  if [[ -f $out/tmp-peak/tmp-peak.tsv ]]; then
    echo
    echo "## Peak /tmp use while unpacking (largest of 3 sampled runs)"
    echo
    tmp_peak_table
  fi
  if [[ -f $out/apply-tmp/apply-tmp.md ]]; then
    echo
    echo "## Peak /tmp use of the whole t42-update apply (largest of 3 sampled runs; smallest /tmp by bisection)"
    echo
    cat "$out/apply-tmp/apply-tmp.md"
  fi
  if [[ -d $out/baseline ]]; then
    echo
    echo "## This tree's unpacker against $(baseline_rev)'s, $(cat "$out/baseline/size") MiB, tmpfs"
    echo
    baseline_table
  fi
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
if ((${#plot[@]} == 0)); then
  rm -f "$out/unpacker-throughput.png"  # no unpacker timings this time
  exit 0
fi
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
