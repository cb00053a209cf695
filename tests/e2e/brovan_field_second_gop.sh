#!/bin/bash
# A second intra GOP (NumberOfFrameInSecondIGOP) under field pairs, the adaptive frame/field
# choice and MBAFF, also with a shorter last gap (LastFrameNumber), B pictures, a later first
# frame, slices and rate control. Field coding counts fields, not frames: the second GOP must
# still start with an IDR field (the output order restarts there, and the frame_num of the
# reference fields restarts too). Each stream holds one IDR picture per GOP and decodes in both
# trelis builds and in ffmpeg to exactly brovan's reconstruction.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
weave ilq 176 144 420 8 yuv420p 14

# name | reconstructed pictures | settings
cases=(
  "fld_second_gop|4|PicInterlace=1 FramesToBeEncoded=3 NumberOfFrameInSecondIGOP=1"
  "aff_second_gop|4|PicInterlace=2 FramesToBeEncoded=3 NumberOfFrameInSecondIGOP=1"
  "mbaff_second_gop|4|MbInterlace=1 FramesToBeEncoded=3 NumberOfFrameInSecondIGOP=1"
  # The second GOP starts at frame 2, whose top field is field number 2 of the run.
  "fld_second_gop_at_2|4|PicInterlace=1 FramesToBeEncoded=2 NumberOfFrameInSecondIGOP=2 IntraBottom=1"
  "fld_second_gop_b|8|PicInterlace=1 NumberBFrames=1 FrameSkip=1 FramesToBeEncoded=3 NumberOfFrameInSecondIGOP=2 NumberReferenceFrames=3 BReferencePictures=1"
  "aff_last_frame_rc|3|PicInterlace=2 NumberBFrames=1 FrameSkip=3 LastFrameNumber=3 StartFrame=7 SliceMode=1 SliceArgument=20 RateControlEnable=1 Bitrate=200000 NumberReferenceFrames=3 NumberOfFrameInSecondIGOP=1"
  "fld_last_frame_rc|5|PicInterlace=1 NumberBFrames=1 FrameSkip=3 LastFrameNumber=6 StartFrame=7 SliceMode=1 SliceArgument=20 RateControlEnable=1 Bitrate=200000 NumberReferenceFrames=3 NumberOfFrameInSecondIGOP=1"
  "mbaff_last_frame_rc|5|MbInterlace=1 NumberBFrames=1 FrameSkip=3 LastFrameNumber=6 StartFrame=7 SliceMode=1 SliceArgument=20 RateControlEnable=1 Bitrate=200000 NumberReferenceFrames=3 NumberOfFrameInSecondIGOP=1"
)

# The IDR pictures of a stream: NAL units of type 5 that start a picture (first_mb_in_slice 0).
idr_pictures() {
  python3 - "$1" <<'PYEOF'
import re, sys
data = open(sys.argv[1], 'rb').read()
print(sum(1 for m in re.finditer(b'\x00\x00\x01(.)(.)', data, re.S)
          if m.group(1)[0] & 31 == 5 and m.group(2)[0] & 0x80))
PYEOF
}

frame_bytes=$((176 * 144 * 3 / 2))
for c in "${cases[@]}"; do
  IFS='|' read -r name pictures settings <<<"$c"
  args=(-d "$cfg" -p InputFile=ilq.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
        -p SourceWidth=176 -p SourceHeight=144 -p IntraPeriod=0)
  for s in $settings; do args+=(-p "$s"); done
  expect_status 0 "$BROVAN_S1" "${args[@]}"
  [ "$(stat -c %s "$name.rec.yuv")" -eq $((pictures * frame_bytes)) ] ||
    fail "$name: reconstruction of $(stat -c %s "$name.rec.yuv") bytes, expected $pictures pictures"
  [ "$(idr_pictures "$name.264")" -eq 2 ] || fail "$name: $(idr_pictures "$name.264") IDR pictures, expected 2"
  trelis_builds_cmp "$name"
  ffmpeg_decode_cmp "$name.264" yuv420p "$name.rec.yuv"
  rm -f "$name".*.yuv
done
echo "${#cases[@]} second intra GOPs in field coding decode exactly"
