#!/usr/bin/env bash
# The main job on the shipped default: build, generate a clip, encode it with cfg/encoder.cfg,
# decode the stream with trelis and with ffmpeg, compare both decodings with the encoder's
# reconstruction, and print the stream size and the PSNR. Everything lands in demo-out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

step() { printf '\n== %s\n' "$*"; }
not_there() {
  printf '\nThe demo stops at step "%s": %s\n' "$1" "$2"
  exit 1
}

step "build"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
mkdir -p demo-out
if ! { cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build -j "$(nproc 2>/dev/null || echo 4)"; } >demo-out/build.log 2>&1; then
  tail -n 30 demo-out/build.log
  not_there "build" "the build failed (demo-out/build.log)"
fi
bin="$root/build"

out="$root/demo-out"
mkdir -p "$out"
cd "$out"
rm -f source.yuv stream.264 recon.yuv decoded.yuv ffmpeg.yuv

width=176 height=144 frames=10
step "clip: ${width}x${height}, $frames frames, 4:2:0, 8 bits"
"$bin/tools/clipgen" -o source.yuv -w $width -h $height -n $frames -c 420 -b 8

step "encode with cfg/encoder.cfg (IPPP)"
set +e
"$bin/s1/brovan" -d "$root/cfg/encoder.cfg" -p InputFile=source.yuv -p OutputFile=stream.264 \
  -p ReconFile=recon.yuv -p SourceWidth=$width -p SourceHeight=$height \
  -p FramesToBeEncoded=$frames >encode.log 2>encode.err
status=$?
set -e
if [ $status -ne 0 ] || [ ! -s stream.264 ]; then
  not_there "encode" "brovan ended with status $status: $(tail -n 1 encode.err)"
fi
tail -n 20 encode.log

step "decode with trelis"
set +e
"$bin/s1/trelis" -i stream.264 -o decoded.yuv -r recon.yuv >decode.log 2>decode.err
status=$?
set -e
[ $status -eq 0 ] || not_there "decode" "trelis ended with status $status: $(tail -n 1 decode.err)"
cmp decoded.yuv recon.yuv || not_there "compare" "trelis output differs from the reconstruction"
echo "trelis output == brovan reconstruction"

step "decode with ffmpeg"
ffmpeg -nostdin -y -v error -xerror -err_detect explode -i stream.264 -fps_mode passthrough \
  -f rawvideo -pix_fmt yuv420p ffmpeg.yuv
cmp ffmpeg.yuv recon.yuv || not_there "compare" "ffmpeg output differs from the reconstruction"
echo "ffmpeg output == brovan reconstruction"

step "result"
echo "stream: $(stat -c %s stream.264) bytes for $frames frames"
ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -s ${width}x$height -i source.yuv \
  -f rawvideo -pix_fmt yuv420p -s ${width}x$height -i recon.yuv -lavfi psnr -f null - 2>&1 |
  grep -o 'PSNR y:.*' || true
