#!/bin/bash
# Slice groups and random intra refresh. brovan streams with 2 to 8 slice groups of every map
# type (Baseline and Extended CAVLC; the CABAC profiles have none), several slices per group, P and
# B pictures, data partitions, field pairs and adaptive frame/field pictures decode in both
# trelis builds to exactly brovan's reconstruction; the slices start at the first macroblocks of their groups. ffmpeg reads no
# slice groups, so it checks only the one-group stream. Random intra refresh: the macroblocks
# of each picture's set are intra in the stream (ffmpeg's macroblock types), which decodes in
# ffmpeg and trelis to the reconstruction. Bad input: slice group settings and picture
# parameter sets whose maps do not fit the picture are refused with their messages, and the
# pictures decoded before such a set are kept.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool ffmpeg
need_tool python3

cfg="$SOURCE_DIR/cfg/encoder.cfg"
patch_pps="$SOURCE_DIR/tests/e2e/patch_pps.py"
w=176 h=144  # 11 x 9 = 99 macroblocks
"$CLIPGEN" -o clip.yuv -w $w -h $h -n 5 -c 420 -b 8 -s 11 >/dev/null || fail "clipgen"
# Interlaced content (two instants woven into each frame), where field pictures win.
"$CLIPGEN" -o prog.yuv -w $w -h $h -n 10 -c 420 -b 8 -s 12 >/dev/null || fail "clipgen"
ffmpeg -nostdin -v error -s ${w}x$h -pix_fmt yuv420p -f rawvideo -i prog.yuv -vf tinterlace=interleave_top \
  -f rawvideo il.yuv || fail "interlaced clip"
# Two progressive frames, then interlaced ones: the adaptive choice takes frames and field pairs.
{ head -c $((2 * w * h * 3 / 2)) prog.yuv; tail -c +$((2 * w * h * 3 / 2 + 1)) il.yuv; } >mixed.yuv

# Slice group files: runs of 5, 9, 2 and 14 units; three overlapping rectangles (rows 1-3 x
# columns 1-3, rows 2-5 x columns 2-5, rows 6-8 x columns 4-10) over the left-over group 3; an
# explicit map of 8 groups in uneven patches, and one of 3 groups.
printf '4\n8\n1\n13\n' >runs4.cfg
printf '12\n36\n24\n60\n70\n98\n' >rects4.cfg
python3 -c "print('\n'.join(str((i * 7 // 5 + i // 22) % 8) for i in range(99)))" >ids8.cfg
python3 -c "print('\n'.join(str((i // 11 + i % 11) % 3) for i in range(99)))" >ids3.cfg
# With fields the map units are macroblock pairs: 11 x 5 of them (the height padded to 160).
printf '12\n25\n30\n54\n' >rects_field.cfg
python3 -c "print('\n'.join(str(i * 3 // 55) for i in range(55)))" >ids3_field.cfg

# encode NAME SETTINGS...: brovan (s1) with output NAME.264 / NAME.rec.yuv; sets STATUS.
encode() {
  local name=$1
  shift
  local args=(-d "$cfg" -p InputFile=clip.yuv -p OutputFile="$name.264" -p ReconFile="$name.rec.yuv"
              -p SourceWidth=$w -p SourceHeight=$h -p IntraPeriod=0 -p FramesToBeEncoded=3)
  for s in "$@"; do args+=(-p "$s"); done
  run_status "$BROVAN_S1" "${args[@]}"
}

# round_trip NAME: both trelis builds decode NAME.264 to exactly NAME.rec.yuv.
round_trip() {
  expect_status 0 "$TRELIS_S1" -i "$1.264" -o "$1.t1.yuv"
  cmp "$1.t1.yuv" "$1.rec.yuv" || fail "$1: trelis (s1) output differs from the reconstruction"
  expect_status 0 "$TRELIS_S2" -i "$1.264" -o "$1.t2.yuv"
  cmp "$1.t2.yuv" "$1.rec.yuv" || fail "$1: trelis (s2_one_mode) output differs from the reconstruction"
}

# slice_starts STREAM: first_mb_in_slice of every slice (partition A included), in stream order.
slice_starts() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
starts, i = [], data.find(b'\x00\x00\x01')
while i >= 0:
    j = data.find(b'\x00\x00\x01', i + 3)
    nal = data[i + 3:j if j >= 0 else len(data)]
    if nal[0] & 0x1f in (1, 2, 5):
        bits = ''.join(f'{b:08b}' for b in nal[1:8])
        zeros = bits.index('1')
        starts.append(int(bits[zeros:2 * zeros + 1], 2) - 1)
    i = j
print(' '.join(map(str, starts)))
EOF
}

sg() { echo "num_slice_groups_minus1=$1 slice_group_map_type=$2"; }
# name | settings
cases=(
  "b_interleaved4|ProfileIDC=66 $(sg 3 0) SliceGroupConfigFileName=runs4.cfg"
  "b_dispersed2|ProfileIDC=66 $(sg 1 1)"
  "b_dispersed8|ProfileIDC=66 $(sg 7 1) SliceMode=1 SliceArgument=5"
  "b_foreground4|ProfileIDC=66 $(sg 3 2) SliceGroupConfigFileName=rects4.cfg"
  "b_boxout0|ProfileIDC=66 $(sg 1 3) slice_group_change_rate_minus1=29"
  "b_boxout1|ProfileIDC=66 $(sg 1 3) slice_group_change_direction_flag=1 slice_group_change_rate_minus1=29 SliceMode=1 SliceArgument=7"
  "b_raster1|ProfileIDC=66 $(sg 1 4) slice_group_change_direction_flag=1 slice_group_change_rate_minus1=40"
  "b_wipe0|ProfileIDC=66 $(sg 1 5) slice_group_change_rate_minus1=40 SliceMode=2 SliceArgument=250"
  "b_explicit8|ProfileIDC=66 $(sg 7 6) SliceGroupConfigFileName=ids8.cfg SliceMode=1 SliceArgument=4"
  "b_dispersed3_bytes|ProfileIDC=66 $(sg 2 1) SliceMode=2 SliceArgument=160 NumberReferenceFrames=1"
  "e_foreground4_b|ProfileIDC=88 $(sg 3 2) SliceGroupConfigFileName=rects4.cfg NumberBFrames=1 FrameSkip=1"
  "e_dispersed4_partitions|ProfileIDC=88 $(sg 3 1) PartitionMode=1 SliceMode=1 SliceArgument=9"
  "e_explicit3_b|ProfileIDC=88 $(sg 2 6) SliceGroupConfigFileName=ids3.cfg NumberBFrames=1 FrameSkip=1 BReferencePictures=1"
  "e_wipe1|ProfileIDC=88 $(sg 1 5) slice_group_change_direction_flag=1 slice_group_change_rate_minus1=17"
  "e_dispersed3_sp|ProfileIDC=88 $(sg 2 1) SPPicturePeriodicity=2 FramesToBeEncoded=4"
  "e_boxout1_slices|ProfileIDC=88 $(sg 1 3) slice_group_change_direction_flag=1 slice_group_change_rate_minus1=60 SliceMode=1 SliceArgument=10"
  "e_raster0|ProfileIDC=88 $(sg 1 4) slice_group_change_rate_minus1=5"
  "e_wipe0_bytes|ProfileIDC=88 $(sg 1 5) slice_group_change_rate_minus1=50 SliceMode=2 SliceArgument=300"
  "e_explicit8_b|ProfileIDC=88 $(sg 7 6) SliceGroupConfigFileName=ids8.cfg NumberBFrames=1 FrameSkip=1"
  "e_foreground4_rd0|ProfileIDC=88 $(sg 3 2) SliceGroupConfigFileName=rects4.cfg RDOptimization=0"
  "refresh_dispersed2|ProfileIDC=66 $(sg 1 1) RandomIntraMBRefresh=10"
  # Field pairs, and frames or field pairs as they code better (f_adaptive: both occur): the
  # maps of fields, and of frames whose map-unit rows cover two macroblock rows.
  "f_field_dispersed2_b|ProfileIDC=88 InputFile=il.yuv PicInterlace=1 $(sg 1 1) NumberBFrames=1 FrameSkip=1"
  "f_field_foreground3|ProfileIDC=88 InputFile=il.yuv PicInterlace=1 $(sg 2 2) SliceGroupConfigFileName=rects_field.cfg"
  "f_field_raster_partitions|ProfileIDC=88 InputFile=il.yuv PicInterlace=1 $(sg 1 4) slice_group_change_rate_minus1=10 PartitionMode=1"
  "f_adaptive_boxout|ProfileIDC=88 InputFile=il.yuv FramesToBeEncoded=4 PicInterlace=2 $(sg 1 3) slice_group_change_rate_minus1=20"
  "f_adaptive_wipe_bytes|ProfileIDC=88 InputFile=mixed.yuv FramesToBeEncoded=4 PicInterlace=2 $(sg 1 5) slice_group_change_rate_minus1=20 SliceMode=2 SliceArgument=150"
  "f_adaptive_explicit3|ProfileIDC=88 InputFile=il.yuv FramesToBeEncoded=4 PicInterlace=2 $(sg 2 6) SliceGroupConfigFileName=ids3_field.cfg QPISlice=36 QPPSlice=36"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name settings <<<"$c"
  # shellcheck disable=SC2086
  encode "$name" $settings
  [ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "$name: brovan status $STATUS"; }
  if [[ "$name" == f_adaptive* ]]; then
    grep -qE '^[0-9]{4}\(.* FRM$' run.out && grep -qE '^[0-9]{4}\(.* FLD$' run.out ||
      { cat run.out >&2; fail "$name: not both frames and field pairs"; }
  fi
  round_trip "$name"
done

# The slices of a foreground map start at the first macroblock of each group, group after
# group: 12 (rectangle 0), 26 (rectangle 1 less rectangle 0), 70 (rectangle 2), 0 (left over).
starts=$(slice_starts b_foreground4.264)
[ "$starts" = "12 26 70 0 12 26 70 0 12 26 70 0" ] || fail "foreground slices start at $starts"
# Slices of four macroblocks through eight explicit groups: each starts after the previous one
# of its group, and together they start every group.
python3 - "$(slice_starts b_explicit8.264)" ids8.cfg <<'EOF' || fail "explicit map slices"
import sys
starts = list(map(int, sys.argv[1].split()))
ids = [int(l) for l in open(sys.argv[2])]
expected = []
for g in range(8):
    mbs = [mb for mb in range(99) if ids[mb] == g]
    expected += mbs[::4]
assert starts == expected * 3, (starts, expected)
EOF

# The one-mode build writes the same slice group stream.
"$BROVAN_S2" -d "$cfg" -p InputFile=clip.yuv -p OutputFile=s2.264 -p ReconFile=s2.rec.yuv -p SourceWidth=$w \
  -p SourceHeight=$h -p IntraPeriod=0 -p FramesToBeEncoded=3 -p ProfileIDC=66 -p num_slice_groups_minus1=7 \
  -p slice_group_map_type=6 -p SliceGroupConfigFileName=ids8.cfg -p SliceMode=1 -p SliceArgument=4 >/dev/null ||
  fail "brovan s2_one_mode with slice groups"
cmp s2.264 b_explicit8.264 || fail "the two brovan builds write different slice group streams"

# One slice group: ffmpeg decodes the stream exactly as before.
encode one_group ProfileIDC=66 num_slice_groups_minus1=0 slice_group_map_type=2
[ "$STATUS" -eq 0 ] || fail "one group: brovan status $STATUS"
ffmpeg_decode_cmp one_group.264 yuv420p one_group.rec.yuv
round_trip one_group

# Random intra refresh: each coded picture k (0 the first, in coding order) refreshes the macroblocks at
# positions (k + 1) n .. (k + 2) n - 1 of the order the generator seeded with 1 makes; ffmpeg's
# macroblock types show them intra, and the streams decode exactly in ffmpeg and trelis.
check_refresh() {
  # The macroblock types come at ffmpeg's debug level, which -debug sets.
  ffmpeg -nostdin -threads 1 -debug mb_type -i "$1.264" -f null - 2>"$1.types" ||
    fail "$1: ffmpeg macroblock types"
  python3 - "$1.types" "$2" "$3" <<'EOF' || fail "$1: refreshed macroblocks"
import re, sys
lines, n = open(sys.argv[1], encoding='latin-1').read().split('\n'), int(sys.argv[2])
coding_order = list(map(int, sys.argv[3].split()))  # of the pictures in display order
count = len(coding_order)
N, W = 99, 11
state, pattern = 1, [-1] * N
def draw():
    global state
    state = (state * 214013 + 2531011) % 2**32
    return (state >> 16) & 32767
for i in range(N):
    while True:
        p = draw() % N
        if pattern[p] == -1:
            break
    pattern[p] = i
pictures = []
for k, l in enumerate(lines):
    m = re.search(r'New frame, type: (\w)', l)
    if m:
        rows = [re.sub(r'^\[[^]]*\] ', '', lines[k + 1 + r]) for r in range(9)]
        pictures.append((m.group(1), [rows[a // W][3 * (a % W)] for a in range(N)]))
# ffmpeg shows the pictures in display order; the stream information probe decodes the first
# ones once before the real decoding.
assert len(pictures) >= count, len(pictures)
pictures = pictures[-count:]
for d, (kind, types) in enumerate(pictures):
    k = coding_order[d]
    intra = {a for a in range(N) if types[a] in 'iIAP'}
    want = {pattern[((k + 1) * n + j) % N] for j in range(n)}
    assert want <= intra, (k, kind, sorted(want - intra))
    print(f'picture {k} ({kind}): {len(intra)} intra macroblocks, the {len(want)} refreshed among them')
EOF
}
# The three decision styles force the refreshed macroblocks intra each in its own way.
for rd in 0 1 2; do
  encode refresh_rd$rd ProfileIDC=66 RandomIntraMBRefresh=10 FramesToBeEncoded=5 RDOptimization=$rd
  [ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "refresh: brovan status $STATUS"; }
  check_refresh refresh_rd$rd 10 '0 1 2 3 4'
  ffmpeg_decode_cmp refresh_rd$rd.264 yuv420p refresh_rd$rd.rec.yuv
  round_trip refresh_rd$rd
done
encode refresh_cabac_b ProfileIDC=100 SymbolMode=1 RandomIntraMBRefresh=23 NumberBFrames=1 FrameSkip=1
[ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "refresh CABAC: brovan status $STATUS"; }
check_refresh refresh_cabac_b 23 '0 2 1 4 3'  # I0 P2 B1 P4 B3
ffmpeg_decode_cmp refresh_cabac_b.264 yuv420p refresh_cabac_b.rec.yuv
round_trip refresh_cabac_b

# Random intra refresh in field pairs (one slice group): ffmpeg and trelis decode it exactly.
encode refresh_fields ProfileIDC=88 InputFile=il.yuv PicInterlace=1 RandomIntraMBRefresh=10
[ "$STATUS" -eq 0 ] || { cat run.err >&2; fail "refresh in fields: brovan status $STATUS"; }
ffmpeg_decode_cmp refresh_fields.264 yuv420p refresh_fields.rec.yuv
round_trip refresh_fields

# Settings whose maps do not fit the picture are refused before any picture.
refused=(
  "144|$(sg 1 4) slice_group_change_rate_minus1=99|slice_group_change_rate_minus1 99 is beyond the picture's 99 map units"
  "144|$(sg 1 3) slice_group_change_direction_flag=2|slice_group_change_direction_flag 2: use 0 or 1"
  # Slice groups are a baseline and extended tool; the high profiles (and so CABAC) have none.
  "244|ProfileIDC=100 SymbolMode=1 $(sg 1 1)|num_slice_groups_minus1>0 (FMO) is not allowed in high profiles."
  "244|$(sg 1 2) SliceGroupConfigFileName=rect_out.cfg|Error read slice group information from file rect_out.cfg"
  "244|$(sg 1 2) SliceGroupConfigFileName=rect_order.cfg|Error read slice group information from file rect_order.cfg"
  "244|$(sg 2 6) SliceGroupConfigFileName=ids_short.cfg|Error read slice group information from file ids_short.cfg"
  "244|$(sg 1 6) SliceGroupConfigFileName=ids3.cfg|Error read slice group information from file ids3.cfg"
)
printf '12\n99\n' >rect_out.cfg
printf '40\n30\n' >rect_order.cfg
head -n 98 ids3.cfg >ids_short.cfg
for r in "${refused[@]}"; do
  IFS='|' read -r status settings message <<<"$r"
  # shellcheck disable=SC2086
  encode refused ProfileIDC=66 $settings
  [ "$STATUS" -eq "$status" ] || { cat run.err >&2; fail "$settings: status $STATUS, expected $status"; }
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$settings: message"; }
  [ ! -s refused.rec.yuv ] || fail "$settings: pictures were coded"
done

# Picture parameter sets whose maps do not fit the picture: trelis refuses them with a clear
# message, after writing the pictures it decoded before (a good one-group stream first).
bad_sets=(
  "e_explicit3_b|88|slice_group_id[5]=3|slice_group_id[5] 3 is beyond num_slice_groups_minus1 2"
  "e_explicit3_b|244|pic_size_in_map_units_minus1=97 slice_group_id[98]=|wrong pps->num_slice_group_map_units_minus1 for used SPS and FMO type 6"
  "b_foreground4|88|bottom_right[1]=99|slice group 1: the rectangle from map unit 24 to 99 does not fit the picture of 11 x 9 map units"
  "b_foreground4|88|top_left[0]=40|slice group 0: the rectangle from map unit 40 to 36 does not fit the picture of 11 x 9 map units"
  "b_interleaved4|88|run_length_minus1[2]=99|run_length_minus1[2] 99 is beyond the picture's 99 map units"
  "e_raster0|88|slice_group_change_rate_minus1=99|slice_group_change_rate_minus1 99 is beyond the picture's 99 map units"
)
for b in "${bad_sets[@]}"; do
  IFS='|' read -r stream status changes message <<<"$b"
  # shellcheck disable=SC2086
  python3 "$patch_pps" "$stream.264" bad.264 $changes || fail "patching $stream"
  cat one_group.264 bad.264 >joined.264
  expect_status "$status" "$TRELIS_S1" -i joined.264 -o joined.yuv
  grep -qxF "$message" run.err || { cat run.err >&2; fail "$stream with $changes: message"; }
  cmp joined.yuv one_group.rec.yuv || fail "$stream with $changes: the pictures decoded before are not all written"
done

# Damaged slice group streams end cleanly.
RANDOM=20
fuzz_trelis "slice group" 15 b_explicit8.264 e_dispersed4_partitions.264 e_wipe0_bytes.264 refresh_dispersed2.264
echo "slice groups: ${#cases[@]} configurations round-trip"
