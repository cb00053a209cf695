#!/bin/bash
# A seeded draw from every family of brovan's sweep (tools/sweep.py --family all): either
# brovan build with every chroma format at 8 to 12 bits (luma and chroma depths apart), explicit
# GOPs with intra pictures and IDR periods, a second intra GOP and a shorter last gap under field
# coding, the adaptive transform size with and without direct_8x8_inference in both direct
# modes, interlace checked against ffmpeg, and the cavlc and mixed families. Each stream decodes
# in the trelis builds that read it, and in ffmpeg where it is an oracle, to exactly brovan's
# reconstruction; every family is reached.
source "$(dirname "$0")/lib.sh"
need_tool python3
need_tool ffmpeg
make_workdir
export BUILD_DIR
TMPDIR="$WORKDIR" python3 "$SOURCE_DIR/tools/sweep.py" --family all -n 21 -s 2 -j 3 >sweep.out 2>&1 ||
  { cat sweep.out >&2; fail "a drawn configuration failed (replay it with tools/sweep.py --cfg)"; }
tail -1 sweep.out
for family in cavlc direct formats gops interlace mixed second-gop; do
  grep -q "^$family: .*'ok': " sweep.out || { cat sweep.out >&2; fail "no configuration of family $family was coded"; }
done
echo "brovan_sweep_families: the drawn configurations of every family decode to the reconstruction"
