#!/usr/bin/env bash
# Side-by-side figures for a 1080p time-lapse of a folder of JPEG frames:
#   1. our whole run: scan and time-lapse export through lumivane-bench
#      (every photo one video frame, long side 1920, 30 fps, 12000 kbit/s);
#   2. ffmpeg on the same frames: the same size, rate and bit rate, Lanczos
#      scaling and libx264 at -preset veryfast.
# Each side gets its wall time, its CPU seconds (user and system) and its peak
# resident memory; `uptime` is printed first, since a loaded machine moves
# every figure, the wall times most.
# usage: bench/compare_timelapse.sh BUILD_DIR FOLDER [LUMIVANE_BENCH]
#   (the arguments as bench/compare_common.sh reads them)
set -euo pipefail
source "$(dirname "$0")/compare_common.sh"
measure='"max_rss_kb":%M,"user_s":%U,"sys_s":%S'

frames=$(find "$folder" -maxdepth 1 -name '*.jpg' | wc -l)
echo "{\"frames\":$frames,\"uptime\":\"$(uptime | sed 's/.*load average: //')\"}"

t0=$(now_ms)
/usr/bin/time -o "$out/ours" -f "$measure" \
  "$bench" timelapse --fps 30 --max-edge 1920 --bitrate 12000 --out "$out/ours.mp4" "$folder"
echo "{\"tool\":\"lumivane-bench timelapse\",\"ms\":$(( $(now_ms) - t0 )),$(cat "$out/ours")}"

t0=$(now_ms)
/usr/bin/time -o "$out/ffmpeg" -f "$measure" \
  ffmpeg -hide_banner -loglevel error -nostdin -framerate 30 -pattern_type glob \
  -i "$folder/*.jpg" -vf 'scale=1920:-2:flags=lanczos,format=yuv420p' \
  -c:v libx264 -preset veryfast -b:v 12000k -maxrate 12000k -bufsize 12000k "$out/ffmpeg.mp4"
echo "{\"tool\":\"ffmpeg -preset veryfast\",\"ms\":$(( $(now_ms) - t0 )),$(cat "$out/ffmpeg")}"
