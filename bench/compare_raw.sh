#!/usr/bin/env bash
# Side-by-side figures for camera raw, whole processes on the same DNG files:
#   1. ROUNDS (5) alternating rounds of our decode and development of one
#      file (a one-frame lighten stack through lumivane-bench, no export) and
#      LibRaw's dcraw_emu developing the same file (its defaults, or
#      DCRAW_OPTS), picture discarded;
#   2. a lighten stack of up to eight of the files, its time per frame, and
#      the SHA-256 of its 16-bit TIFF export and of the one-frame stack's, so
#      that two builds can be checked to stack the same bytes.
# Each run gives wall time, user and system time and peak memory of the
# process itself (/usr/bin/time); with perf on the PATH also the processor
# time and the page faults of the whole process tree, our LibRaw helper
# processes included (perf stat follows them, /usr/bin/time does not).
# `uptime` is printed first, since a loaded machine moves every figure.
# usage: bench/compare_raw.sh BUILD_DIR FOLDER [LUMIVANE_BENCH]
#   (the arguments as bench/compare_common.sh reads them); FOLDER holds DNG
#   frames, and when it holds none, eight 24-megapixel ones are written there
#   first: BUILD_DIR/tools/skygen --format dng --width 6000 --height 4000
#   --frames 8 --preview none.
set -euo pipefail
source "$(dirname "$0")/compare_common.sh"
rounds=${ROUNDS:-5}
read -r -a dcraw_opts <<< "${DCRAW_OPTS:-}"

if ! compgen -G "$folder/*.dng" > /dev/null; then
  "$build/tools/skygen" --out "$folder" --format dng --width 6000 --height 4000 --frames 8 \
    --preview none > /dev/null
fi
mapfile -t files < <(find "$folder" -maxdepth 1 -name '*.dng' | sort | head -n 8)
mkdir "$out/one" "$out/eight"
# The stack's scan takes regular files only: hard links, else copies.
for f in "${files[@]}"; do ln "$f" "$out/eight/" 2> /dev/null || cp "$f" "$out/eight/"; done
ln "${files[0]}" "$out/one/" 2> /dev/null || cp "${files[0]}" "$out/one/"

echo "{\"file\":\"${files[0]}\",\"uptime\":\"$(uptime | sed 's/.*load average: //')\"}"

# timed NAME COMMAND...: one run, its figures as a JSON line.
timed() {
  local name=$1
  shift
  local t0 ms tree=""
  t0=$(now_ms)
  if command -v perf > /dev/null; then
    perf stat -x, -o "$out/perf" -e task-clock,page-faults -- \
      /usr/bin/time -o "$out/time" -f '"user_s":%U,"sys_s":%S,"max_rss_kb":%M' "$@" > /dev/null
    ms=$(( $(now_ms) - t0 ))
    tree=$(awk -F, '$3 ~ /task-clock/ {printf ",\"tree_cpu_ms\":%.0f", $1}
                    $3 ~ /page-faults/ {printf ",\"tree_faults\":%d", $1}' "$out/perf")
  else
    /usr/bin/time -o "$out/time" -f '"user_s":%U,"sys_s":%S,"max_rss_kb":%M' "$@" > /dev/null
    ms=$(( $(now_ms) - t0 ))
  fi
  echo "{\"tool\":\"$name\",\"ms\":$ms,$(cat "$out/time")$tree}"
}

for ((round = 1; round <= rounds; ++round)); do
  timed "lumivane-bench stack (1 frame)" "$bench" stack --mode lighten "$out/one"
  timed "dcraw_emu ${dcraw_opts[*]}" dcraw_emu "${dcraw_opts[@]}" -Z - "${files[0]}"
done

"$bench" stack --mode lighten --export "$out/one.tiff" --format tiff --depth 16 "$out/one" \
  > /dev/null
"$bench" stack --mode lighten --export "$out/eight.tiff" --format tiff --depth 16 \
  "$out/eight" > "$out/eight.log"
stack_ms=$(sed -n 's/.*"phase":"stack","ms":\([0-9.]*\).*/\1/p' "$out/eight.log")
peak=$(sed -n 's/.*"phase":"stack".*"peak_rss_kib":\([0-9]*\).*/\1/p' "$out/eight.log")
echo "{\"tool\":\"lumivane-bench stack (${#files[@]} frames)\",\"stack_ms\":$stack_ms,\"ms_per_frame\":$(awk -v t="$stack_ms" -v n="${#files[@]}" 'BEGIN {printf "%.0f", t / n}'),\"peak_rss_kib\":$peak}"
echo "{\"sha256_one\":\"$(sha256sum < "$out/one.tiff" | cut -c1-64)\",\"sha256_stack\":\"$(sha256sum < "$out/eight.tiff" | cut -c1-64)\"}"
