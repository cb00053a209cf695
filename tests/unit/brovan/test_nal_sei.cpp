// SEI records: made and freed with the run, updated per picture, never written.
#include <gtest/gtest.h>

#include <cstring>

#include "global.h"
#include "sei.h"
#include "vlc.h"

// Follows the SEI records through two runs of set-up, update and release. It checks which buffers
// exist after InitSEIMessages, how the picture type and number drive the sub-sequence counters,
// and that freeing clears the data pointers.
TEST(SeiRecords, SetUpAndPerPictureUpdates)
{
  memset(input, 0, sizeof *input);
  memset(img, 0, sizeof *img);
  input->FramesToBeEncoded = 3;
  InitSEIMessages();
  EXPECT_EQ(seiSubseqLayerInfo.data, nullptr);  // no enhancement-layer sub-sequences
  EXPECT_EQ(seiSceneInformation.present, 1);
  EXPECT_EQ(seiSceneInformation.second_scene_id, -1);
  ASSERT_NE(seiSceneInformation.data, nullptr);
  EXPECT_EQ(seiSceneInformation.data->bits_to_go, 8);
  ASSERT_NE(sei_message[1].data, nullptr);

  img->type = I_SLICE;
  img->number = 0;
  AdvanceSubseqInfo(0);
  EXPECT_EQ(seiSubseqInfo[0].subseq_frame_num, 1u);
  EXPECT_EQ(seiSubseqInfo[0].last_picture_flag, 0u);
  img->type = B_SLICE;
  AdvanceSubseqInfo(0);
  EXPECT_EQ(seiSubseqInfo[0].subseq_frame_num, 1u);  // B pictures do not advance it
  img->type = P_SLICE;
  // With three frames to encode, number 2 is the last, which sets last_picture_flag below.
  img->number = 2;
  // The counter stands at 1, so 255 more steps reach 256 and wrap to 0.
  for (int i = 0; i < 255; i++)
    AdvanceSubseqInfo(0);
  EXPECT_EQ(seiSubseqInfo[0].subseq_frame_num, 0u);  // modulo 256
  EXPECT_EQ(seiSubseqInfo[0].last_picture_flag, 1u);

  SetSceneInformation(0, 0, 0, -1);
  EXPECT_EQ(seiSceneInformation.present, 0);
  SetSceneInformation(1, 3, 5, 7);
  EXPECT_EQ(seiSceneInformation.second_scene_id, 7);
  FreeSEIMessages();
  EXPECT_EQ(seiSceneInformation.data, nullptr);

  // A non-zero count is what makes the second set-up allocate the layer record.
  input->NumberFramesInEnhancementLayerSubSequence = 2;
  InitSEIMessages();
  ASSERT_NE(seiSubseqLayerInfo.data, nullptr);
  EXPECT_EQ(seiSubseqLayerInfo.data->bits_to_go, 8);
  FreeSEIMessages();
  EXPECT_EQ(seiSubseqLayerInfo.data, nullptr);
}
