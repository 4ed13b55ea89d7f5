#!/usr/bin/env bash
# The main job in small: a 1-second H.264 stream from ffmpeg wrapped into start-code packets,
# played into a window by orvane_play, whose last picture is written to a BMP.
#   smoke_test.sh <orvane_play> <orvane_mkrec>
set -euo pipefail
play="$1"
mkrec="$2"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc=size=352x288:rate=25:duration=1" \
  -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -bf 0 -x264-params aud=1:keyint=25:min-keyint=25 \
  -f h264 "$dir/s.h264"
"$mkrec" "$dir/s.h264" "$dir/s.rec" >/dev/null
out=$("$play" --dump-window "$dir/s.bmp" "$dir/s.rec")
echo "$out"
grep -q "played 25 frames" <<<"$out"
grep -q "picture 352x288" <<<"$out"
test "$(stat -c %s "$dir/s.bmp")" -eq $((54 + 352 * 288 * 3))
# A missing file is a clear failure with a non-zero exit.
if "$play" "$dir/missing.rec" 2>/dev/null; then exit 1; fi
