#!/usr/bin/env bash
# Side-by-side figures for the 16-bit export of a lighten stack:
#   1. our export phase (render and encode) of TIFF and PNG through
#      lumivane-bench, the TIFF kept as the image for the rest;
#   2. our encoders alone on that image, on one thread and on all of them,
#      and the export phase again from that image as a stack result, written
#      to a file beside the others (encode_bench; real time and the
#      processor time of every thread);
#   3. ImageMagick writing the same image as Deflate TIFF and as PNG at zlib
#      level 6, next to its time to read the image alone, when it is installed
#      (Debian's imagemagick package, /usr/bin/convert-im6.q16).
# Each line gives its wall time; `uptime` is printed first, since a loaded
# machine moves every figure.
# usage: bench/compare_export.sh BUILD_DIR FOLDER [LUMIVANE_BENCH]
#   LUMIVANE_BENCH replaces BUILD_DIR/bench/lumivane-bench, to compare builds.
set -euo pipefail
build=${1:?build dir}
folder=${2:?folder of frames}
bench=${3:-$build/bench/lumivane-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now_ms() { date +%s%3N; }

echo "{\"uptime\":\"$(uptime | sed 's/.*load average: //')\"}"

for format in tiff png; do
  "$bench" stack --mode lighten --export "$out/stack.$format" --format "$format" --depth 16 \
    "$folder" | grep '"phase":"export"'
done

LUMIVANE_BENCH_EXPORT_IMAGE=$out/stack.tiff LUMIVANE_BENCH_EXPORT_DIR=$out \
  "$build/bench/encode_bench" --benchmark_filter='EncodeTiff16|WritePng16|Export(Tiff|Png)16' \
  2>/dev/null | grep '^BM_'

# ImageMagick 6 from Debian; /usr/local/bin/convert may be something else.
im=/usr/bin/convert-im6.q16
if [ -x "$im" ]; then
  run_im() {
    local name=$1
    shift
    local t0
    t0=$(now_ms)
    /usr/bin/time -o "$out/im_cpu" -f '"user_s":%U,"sys_s":%S' "$im" "$@"
    echo "{\"tool\":\"convert $name\",\"ms\":$(( $(now_ms) - t0 )),$(cat "$out/im_cpu")}"
  }
  run_im "read only" "$out/stack.tiff" null:
  run_im "tiff zip" "$out/stack.tiff" -depth 16 -compress zip "$out/im.tif"
  run_im "png level 6" "$out/stack.tiff" -depth 16 -define png:compression-level=6 "$out/im.png"
fi
