#!/bin/bash
# Concealed pictures, sample for sample. The other concealment tests compare the PSNR of a concealed
# picture with ffmpeg's, which no decoder can match exactly; so a change that alters concealment
# (a faster picture store, a record of motion made elsewhere) would pass them unnoticed. These
# damaged streams (QCIF, slices removed from P and B pictures: brovan CAVLC and CABAC, x264 CABAC
# with three references, x264 weighted P, x264 MBAFF, whose frames stay unconcealed; brovan CAVLC P
# and CABAC B slices cut short, concealed from the macroblock their data end in) decode, in
# both trelis builds, to the pictures whose checksums are stored beside them.
source "$(dirname "$0")/lib.sh"
make_workdir
need_tool sha256sum
n=$(expect_pinned_pictures "$SOURCE_DIR/tests/e2e/fixtures/concealed")
echo "$n damaged streams decode to their stored pictures"
