#!/usr/bin/env bash
# Side-by-side figures for the quality analysis of a folder of JPEG frames:
#   1. the decode bound: every file decoded by djpeg eight at a time (every
#      core of the machine), with its wall time and CPU seconds;
#   2. our grading: lumivane-bench analyze;
#   3. our grading with the trail search: analyze --streaks --beacons.
# Each of ours gets its wall time, its CPU seconds (user and system), its
# peak resident memory and its wall time over the decode bound's; `uptime`
# is printed first, since a loaded machine moves every figure.
# usage: bench/compare_analysis.sh BUILD_DIR FOLDER [LUMIVANE_BENCH]
#   (the arguments as bench/compare_common.sh reads them)
set -euo pipefail
source "$(dirname "$0")/compare_common.sh"
measure='"max_rss_kb":%M,"user_s":%U,"sys_s":%S'

mapfile -t files < <(find "$folder" -maxdepth 1 -name '*.jpg' | sort)
echo "{\"frames\":${#files[@]},\"uptime\":\"$(uptime | sed 's/.*load average: //')\"}"

# The CPU seconds of the xargs and all of its djpeg children.
t0=$(now_ms)
/usr/bin/time -o "$out/djpeg" -f '"user_s":%U,"sys_s":%S' sh -c \
  'printf "%s\0" "$@" | xargs -0 -P8 -n1 djpeg -outfile /dev/null' djpeg "${files[@]}"
bound=$(( $(now_ms) - t0 ))
echo "{\"tool\":\"djpeg x8\",\"ms\":$bound,$(cat "$out/djpeg")}"

run() {
  local name=$1
  shift
  t0=$(now_ms)
  /usr/bin/time -o "$out/ours" -f "$measure" "$bench" analyze "$@" "${files[@]}" > /dev/null
  local ms=$(( $(now_ms) - t0 ))
  local ratio
  ratio=$(awk -v a="$ms" -v b="$bound" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "{\"tool\":\"$name\",\"ms\":$ms,\"over_djpeg_x8\":$ratio,$(cat "$out/ours")}"
}
run "lumivane-bench analyze"
run "lumivane-bench analyze --streaks --beacons" --streaks --beacons
