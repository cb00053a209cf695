// PSNR against the reference file and the reports of a run.
#pragma once

#include "global.h"

void find_snr(SnrRecord *snr, StorablePicture *p, int p_ref);
void read_reference_plane(imgpel **plane, const byte *buf, int size_x, int size_y, int symbol_size_in_bytes);
void write_final_report(DecoderOptions *inp, ImageState *img, SnrRecord *snr);
