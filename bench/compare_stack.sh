#!/usr/bin/env bash
# Side-by-side figures for a lighten stack of a folder of JPEG frames:
#   1. the decode bound: every file decoded by djpeg, four at a time (the
#      engine's loader cap);
#   2. our whole run: scan, stack and JPEG export through lumivane-bench;
#   3. ImageMagick's `convert FILES -evaluate-sequence max` on the first 40
#      frames (it holds every frame in memory), when it is installed.
# usage: bench/compare_stack.sh BUILD_DIR FOLDER
set -euo pipefail
build=${1:?build dir}
folder=${2:?folder of JPEG frames}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now_ms() { date +%s%3N; }
mapfile -t files < <(find "$folder" -maxdepth 1 -name '*.jpg' | sort)
echo "{\"frames\":${#files[@]}}"

t0=$(now_ms)
printf '%s\0' "${files[@]}" | xargs -0 -P4 -n1 djpeg -outfile /dev/null
echo "{\"tool\":\"djpeg x4\",\"ms\":$(( $(now_ms) - t0 ))}"

"$build/bench/lumivane-bench" stack --mode lighten --export "$out/stack.jpg" --format jpeg \
  --quality 92 "$folder"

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
  /usr/bin/time -f '{"tool":"convert max rss","kb":%M}' \
    /usr/bin/convert "${first[@]}" -evaluate-sequence max "$out/im.jpg"
  echo "{\"tool\":\"convert -evaluate-sequence max\",\"frames\":${#first[@]},\"ms\":$(( $(now_ms) - t0 ))}"
fi
