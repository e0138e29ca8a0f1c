#!/bin/sh
# Makes the MPEG-TS test clip the fake provider loops: 10 s of a test picture
# with a 440 Hz tone, H.264 with a key frame every 2 s, AAC audio.
# Usage: make-clip.sh <output.ts>
set -eu
out="${1:?usage: make-clip.sh <output.ts>}"
tmp="$out.tmp.ts"
ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i testsrc2=size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -bsf:v h264_mp4toannexb \
  -c:a aac -b:a 96k \
  -f mpegts "$tmp"
mv "$tmp" "$out"
