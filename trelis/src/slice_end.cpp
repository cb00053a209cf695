/*
 * Guards the reading of one macroblock against running beyond the slice data.
 * read_macroblock_within_data sets a shared mark and calls the reader;
 * abandon_macroblock_past_data_end, reached from inside that call, throws only while the mark is
 * set and the data are exhausted. The catch turns the exception into the return value 0.
 */
#include "slice_end.h"

#include "parset.h"
#include "vlc.h"

namespace {
struct MacroblockPastDataEnd {};
}

static int reading_macroblock = 0;

// Bit position of the last set bit of the data (the stop bit of an intact RBSP).
static int stop_bit_position(const Bitstream *bs)
{
  int last = bs->streamBuffer[bs->bitstream_length - 1];
  int trailing = 0;
  while (trailing < 7 && ((last >> trailing) & 1) == 0)
    trailing++;
  // In 10 bytes ending with 0x80, trailing is 7 and the result 72. A last byte of zero gives 72
  // too, as the count stops at 7.
  return 8 * bs->bitstream_length - 1 - trailing;
}

static int partition_exhausted(const DataPartition *dp, int cabac, int lookahead)
{
  const Bitstream *bs = dp->bitstream;
  if (bs->error_flag || bs->bitstream_length <= 0)
    return 0;
  if (cabac)
    return dp->decoding_engine.code_length != nullptr &&
           *dp->decoding_engine.code_length > dp->decoding_engine.data_length;
  return bs->bit_offset + lookahead > stop_bit_position(bs);
}

int slice_data_exhausted(int lookahead)
{
  Slice *slice = img->currentSlice;
  if (slice == nullptr || active_pps == nullptr)
    return 0;
  int cabac = active_pps->entropy_coding_mode_flag;
  int parts = slice->partition_mode ? 3 : 1;
  for (int k = 0; k < parts; k++)
    if (partition_exhausted(&slice->partArr[k], cabac, lookahead))
      return 1;
  return 0;
}

void forget_macroblock_reading(void)
{
  reading_macroblock = 0;
}

void abandon_macroblock_past_data_end(int lookahead)
{
  if (reading_macroblock && slice_data_exhausted(lookahead))
    throw MacroblockPastDataEnd();
}

int read_macroblock_within_data(ImageState *img, DecoderOptions *inp, MacroblockReader read)
{
  int complete = 1;
  reading_macroblock = 1;
  try {
    read(img, inp);
  } catch (const MacroblockPastDataEnd &) {
    complete = 0;
  }
  reading_macroblock = 0;
  // A reader that returned normally may still have consumed the stop bit, so the position is
  // tested again.
  if (complete && !slice_data_exhausted(0))
    return 1;
  img->mb_data[img->current_mb_nr].error_flag = 1;
  return 0;
}
