#!/bin/bash
# A broken stream whose slices overlap: in its second picture (x264 CAVLC, QCIF, four slices)
# the slices come in the order 0, 2, 1, 3, slice 1 begun at macroblock 40 instead of 22. So
# macroblocks of slice 2 are decoded again, slice 3 is dropped as a repeat and macroblocks 22
# to 39 are lost. A macroblock decoded twice counts twice in the mean motion that chooses how the
# lost ones are concealed (here it is what tips the choice), so the picture's motion must be
# recorded as it decodes from the first such macroblock on. Both trelis builds decode the stream
# to the pictures whose checksum is stored beside it.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool sha256sum
n=$(expect_pinned_pictures "$SOURCE_DIR/tests/e2e/fixtures/overlapping")
echo "$n stream with overlapping slices decodes to its stored pictures"
