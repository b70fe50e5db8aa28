#!/usr/bin/env bash
# Whether two builds hand the video encoder the same frames: both render
# every photo of FOLDER as the plain 1080p time-lapse does (long side 1920)
# and hash each frame's RGB bytes (lumivane-bench timelapse --hash-frames);
# the lines must match one for one. The videos themselves cannot show it:
# libx264's output varies from run to run with frame threads.
# usage: bench/compare_timelapse_frames.sh BEFORE_BENCH AFTER_BENCH FOLDER [MAX_EDGE]
#   (BEFORE_BENCH and AFTER_BENCH: lumivane-bench binaries of the two builds)
# Exit status 0 when every frame matches, 1 otherwise.
set -euo pipefail
before=${1:?lumivane-bench of the first build}
after=${2:?lumivane-bench of the second build}
folder=${3:?folder of photos}
edge=${4:-1920}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for side in before after; do
  "${!side}" timelapse --hash-frames --max-edge "$edge" "$folder" | grep '^{"frame":' >"$out/$side"
done
frames=$(wc -l <"$out/before")
if cmp -s "$out/before" "$out/after"; then
  echo "{\"frames\":$frames,\"identical\":true}"
  exit 0
fi
echo "{\"frames\":$frames,\"identical\":false}"
diff "$out/before" "$out/after" | head -20 >&2 || true
exit 1
