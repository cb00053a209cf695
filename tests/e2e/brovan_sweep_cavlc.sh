#!/bin/bash
# A fixed draw of random CAVLC P/B configurations (tools/sweep.py, seeded): GOP shapes,
# reference counts, the three mode decisions and their shortcuts, the search options, QPs 0 to
# 51 with chroma offsets and lossless coding, the four chroma formats at 8 to 12 bits (luma and
# chroma depths apart too), sizes that need cropping, slices, partitions and loop-filter
# settings, drawn together rather than one at a time as in the tables. Every stream decodes in
# trelis, and in ffmpeg where it reads the stream, to exactly brovan's reconstruction; what
# brovan refuses on purpose ends with its message.
source "$(dirname "$0")/lib.sh"
need_tool python3
need_tool ffmpeg
make_workdir
export BUILD_DIR
TMPDIR="$WORKDIR" python3 "$SOURCE_DIR/tools/sweep.py" -n 24 -s 7 -j 3 >sweep.out 2>&1 ||
  { cat sweep.out >&2; fail "a drawn configuration failed (replay it with tools/sweep.py --cfg)"; }
tail -1 sweep.out
grep -q "'ok': " sweep.out || fail "no drawn configuration was coded"
echo "brovan_sweep_cavlc: the drawn configurations decode to the reconstruction"
