#!/usr/bin/env bash
# Side-by-side figures for a lighten stack of a folder of JPEG frames:
#   1. the decode bounds: every file decoded by djpeg, four at a time (the
#      engine's loader cap) and eight at a time (every core of the machine);
#   2. our whole run: scan, stack and JPEG export through lumivane-bench;
#   3. ImageMagick's `convert FILES -evaluate-sequence max` on the first 40
#      frames (it holds every frame in memory), when it is installed.
# Each side gets its wall time and its peak resident memory (for the djpeg
# bounds the largest single djpeg process), and `uptime` is printed first,
# since a loaded machine moves every figure.
# usage: bench/compare_stack.sh BUILD_DIR FOLDER [LUMIVANE_BENCH]
#   (the arguments as bench/compare_common.sh reads them)
set -euo pipefail
source "$(dirname "$0")/compare_common.sh"
# The largest "max rss" line /usr/bin/time wrote into the file, in KiB.
peak_kb() { sort -n "$1" | tail -n 1; }

mapfile -t files < <(find "$folder" -maxdepth 1 -name '*.jpg' | sort)
echo "{\"frames\":${#files[@]},\"uptime\":\"$(uptime | sed 's/.*load average: //')\"}"

for jobs in 4 8; do
  : > "$out/djpeg_rss"
  t0=$(now_ms)
  printf '%s\0' "${files[@]}" |
    xargs -0 -P"$jobs" -n1 /usr/bin/time -a -o "$out/djpeg_rss" -f '%M' djpeg -outfile /dev/null
  ms=$(( $(now_ms) - t0 ))
  echo "{\"tool\":\"djpeg x$jobs\",\"ms\":$ms,\"max_rss_kb\":$(peak_kb "$out/djpeg_rss")}"
done

# On a shared machine the CPU seconds move less than the wall time.
t0=$(now_ms)
/usr/bin/time -o "$out/ours" -f '"max_rss_kb":%M,"user_s":%U,"sys_s":%S' \
  "$bench" stack --mode lighten --export "$out/stack.jpg" --format jpeg --quality 92 "$folder"
echo "{\"tool\":\"lumivane-bench stack\",\"ms\":$(( $(now_ms) - t0 )),$(cat "$out/ours")}"

if command -v /usr/bin/convert >/dev/null; then
  first=("${files[@]:0:40}")
  # Debian's policy caps ImageMagick at 256 MiB, far below 40 frames in memory.
  cat > "$out/policy.xml" <<'POLICY'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="32GiB"/>
</policymap>
POLICY
  export MAGICK_CONFIGURE_PATH=$out
  t0=$(now_ms)
  /usr/bin/time -o "$out/im_rss" -f '%M' \
    /usr/bin/convert "${first[@]}" -evaluate-sequence max "$out/im.jpg"
  echo "{\"tool\":\"convert -evaluate-sequence max\",\"frames\":${#first[@]},\"ms\":$(( $(now_ms) - t0 )),\"max_rss_kb\":$(peak_kb "$out/im_rss")}"
fi
