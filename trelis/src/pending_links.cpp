// Stand-ins for program-wide objects and services that the decoder's control modules define
// (start-up, parameter-set activation, PSNR measurement, picture order count). They are weak:
// the real definitions replace them as soon as those modules are linked, and this file goes
// away then.
#include "global.h"
#include "mbuffer.h"
#include "output.h"

__attribute__((weak)) DecoderOptions *inp;
__attribute__((weak)) ImageState *img;
__attribute__((weak)) SnrRecord *snr;
__attribute__((weak)) StorablePicture *dec_picture;
__attribute__((weak)) int output_fd = -1;
__attribute__((weak)) int reference_fd = -1;
__attribute__((weak)) SequenceParameterSet *active_sps;

__attribute__((weak)) void find_snr(SnrRecord *, StorablePicture *, int)
{
}

__attribute__((weak)) void compute_picture_order_count(ImageState *)
{
}
