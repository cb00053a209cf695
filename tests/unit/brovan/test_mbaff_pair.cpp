// The field macroblock pairs of an MBAFF frame, held during coding as their top field
// macroblock above their bottom one, come out in frame row order; frame pairs stay as coded.
#include <gtest/gtest.h>

#include <cstring>

#include "global.h"
#include "mbaff_pair.h"
#include "mbuffer.h"

TEST(MbaffPair, FieldPairsAreInterleavedIntoFrameRows)
{
  EncoderSettings saved_input = *input;
  ImageState saved_img = *img;
  StorablePicture *saved_enc = enc_picture;
  memset(img, 0, sizeof *img);
  img->yuv_format = 1;
  img->mb_cr_size_x = img->mb_cr_size_y = 8;
  img->MbaffFrameFlag = 1;
  img->PicWidthInMbs = 2;
  img->PicSizeInMbs = img->FrameSizeInMbs = 4;
  // Two pairs side by side: the left one a field pair, the right one a frame pair; every sample
  // tells its row as coded.
  enc_picture = alloc_storable_picture(FRAME, 32, 32, 16, 16);
  enc_picture->mb_field[0] = enc_picture->mb_field[1] = 1;
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      enc_picture->imgY[y][x] = (imgpel)y;
  for (int uv = 0; uv < 2; uv++)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        enc_picture->imgUV[uv][y][x] = (imgpel)(100 * uv + y);
  interleave_field_mb_pairs();
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(enc_picture->imgY[2 * i][0], i);            // the top field macroblock's row i
    EXPECT_EQ(enc_picture->imgY[2 * i + 1][15], 16 + i);  // the bottom one's
    EXPECT_EQ(enc_picture->imgY[2 * i][16], 2 * i);       // the frame pair unchanged
  }
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(enc_picture->imgUV[1][2 * i][7], 100 + i);
    EXPECT_EQ(enc_picture->imgUV[0][2 * i + 1][0], 8 + i);
    EXPECT_EQ(enc_picture->imgUV[0][2 * i + 1][8], 2 * i + 1);
  }
  free_storable_picture(enc_picture);
  enc_picture = saved_enc;
  *input = saved_input;
  *img = saved_img;
}
