// The CAVLC macroblock layer: residual blocks, nC prediction, macroblock headers, skip runs and
// I_PCM, checked bit by bit against the standard's codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream_test_util.h"
#include "coding_fixture.h"
#include "fast_full_search.h"
#include "macroblock.h"
#include "mbuffer.h"
#include "slice.h"
#include "vlc.h"

namespace {

class MbLayer : public CodingFixture {
 protected:
  TestStream stream{65536};
  Slice slice{};
  DataPartition part{};
  std::vector<SyntaxElement> elements = std::vector<SyntaxElement>(1200);
  int ***nz = nullptr;
  Picture picture_record{};

  void prepare(int fmt = 1)
  {
    setup(fmt);
    part.bitstream = &stream.bs;
    part.write_element = uvlc_write_syntax_element;
    slice.max_part_nr = 1;
    slice.partArr = &part;
    slice.qp = 28;
    img->currentSlice = &slice;
    img->currentPicture = &picture_record;
    img->syntax_elements = elements.data();
    img->num_cdc_coeff = 2 * img->num_blk8x8_uv;
    get_mem3Dint(&nz, MBS_X * MBS_Y, 4, 4 + img->num_blk8x8_uv);
    img->nonzero_counts = nz;
    img->skip_run = 0;
    input->PartitionMode = 0;
    input->ProfileIDC = 77;
    input->Transform8x8Mode = 0;
    for (int b8 = 0; b8 < 4 + img->num_blk8x8_uv; b8++)
      for (int b4 = 0; b4 < 4; b4++)
        img->cofAC[b8][b4][0][0] = 0;
    for (int c = 0; c < 3; c++)
      img->cofDC[c][0][0] = 0;
  }
  void TearDown() override
  {
    if (nz)
      free_mem3Dint(nz, MBS_X * MBS_Y);
    CodingFixture::TearDown();
  }
  void set_list(int *levels, int *runs, std::vector<std::pair<int, int>> pairs)
  {
    size_t k = 0;
    for (; k < pairs.size(); k++) {
      levels[k] = pairs[k].first;
      runs[k] = pairs[k].second;
    }
    levels[k] = 0;
  }
};

TEST_F(MbLayer, ResidualBlockCodes)
{
  prepare();
  start(0, 28);
  // Levels 2, 1, -1, 1 with no zeros: coeff_token (4, 3) at nC 0 is 000011, the signs of the
  // trailing ones from the last coefficient 010, the level 2 unreduced (001), total_zeros 0
  // for four coefficients 00011.
  set_list(img->cofAC[0][0][0], img->cofAC[0][0][1], {{2, 0}, {1, 0}, {-1, 0}, {1, 0}});
  int bits = writeCoeff4x4_CAVLC(0, 0, 0, 0);
  EXPECT_EQ(stream.bits(), "000011" "010" "001" "00011");
  EXPECT_EQ(bits, 17);
  EXPECT_EQ(nz[0][0][0], 4);
  EXPECT_EQ(mbs[0].bitcounter[BITS_COEFF_Y_MB], 17);
  EXPECT_EQ(mbs[0].syntax_element_count, 4);

  // A lone 3 at position 0 of block (1, 0), whose left neighbour has 4 coefficients (nC 4):
  // coeff_token (1, 0) of the 4 <= nC < 8 table 001111, the level reduced to 2 (001),
  // total_zeros 0 for one coefficient: 1.
  TestStream s2;
  part.bitstream = &s2.bs;
  set_list(img->cofAC[0][1][0], img->cofAC[0][1][1], {{3, 0}});
  writeCoeff4x4_CAVLC(0, 0, 1, 0);
  EXPECT_EQ(s2.bits(), "001111" "001" "1");

  // Runs: levels 1 (run 2) and -1 (run 3).
  TestStream s3;
  part.bitstream = &s3.bs;
  set_list(img->cofAC[1][0][0], img->cofAC[1][0][1], {{1, 2}, {-1, 3}});
  writeCoeff4x4_CAVLC(0, 1, 0, 0);
  // nC of block (2, 0): left is block (1, 0) with 1 coefficient, no upper: nC 1, table 0.
  // coeff_token (2, 2): 001; signs, the last coefficient first: 10; total_zeros 5 with two
  // coefficients: 0101; run_before of the last coefficient, 3 with 5 zeros left: 010.
  EXPECT_EQ(s3.bits(), "001" "10" "0101" "010");
  EXPECT_EQ(nz[0][2][0], 2);
}

TEST_F(MbLayer, NcFromNeighbourCounts)
{
  prepare();
  start(4, 28);
  // Left neighbour count 3 (macroblock 3, column 3, row 0) and upper 4 (macroblock 1, column
  // 0, row 3): nC (3 + 4 + 1) / 2 = 4.
  nz[3][3][0] = 3;
  nz[1][0][3] = 4;
  EXPECT_EQ(predict_nnz_luma(0, 0), 4);
  // Only the upper one inside the macroblock.
  nz[4][1][0] = 5;
  EXPECT_EQ(predict_nnz_luma(1, 1), (5 + 0 + 1) / 2);
  // Chroma 4:2:0: Cr block (1, 0) of the component (count column 3, row 4) sees the left
  // Cr block of the same macroblock and the upper macroblock's bottom Cr block.
  nz[4][2][4] = 6;  // Cr (0, 0)
  nz[1][3][5] = 2;  // upper macroblock Cr (1, 1)
  EXPECT_EQ(predict_nnz_chroma(3, 4), (6 + 2 + 1) / 2);
  // First macroblock: no neighbours.
  start(0, 28);
  EXPECT_EQ(predict_nnz_luma(0, 0), 0);
}

TEST_F(MbLayer, MbTypeCodes)
{
  prepare();
  start(4, 28);
  Macroblock &mb = mbs[4];
  img->type = I_SLICE;
  mb.mb_type = I4MB;
  EXPECT_EQ(mb_type_code(&mb), 0);
  mb.mb_type = I16MB;
  img->i16_type_offset = 7;
  EXPECT_EQ(mb_type_code(&mb), 7);
  mb.mb_type = IPCM;
  EXPECT_EQ(mb_type_code(&mb), 25);
  img->type = P_SLICE;
  EXPECT_EQ(mb_type_code(&mb), 31);
  mb.mb_type = I4MB;
  EXPECT_EQ(mb_type_code(&mb), 6);
  mb.mb_type = MB_16x8;
  EXPECT_EQ(mb_type_code(&mb), 2);
  img->type = B_SLICE;
  mb.mb_type = MB_16x16;
  mb.part8x8_pred_dir[0] = 2;
  EXPECT_EQ(mb_type_code(&mb), 3);
  mb.mb_type = MB_8x16;
  mb.part8x8_pred_dir[0] = 1;
  mb.part8x8_pred_dir[3] = 0;
  EXPECT_EQ(mb_type_code(&mb), 5 + 6);
  mb.mb_type = I16MB;
  EXPECT_EQ(mb_type_code(&mb), 30);
  EXPECT_EQ(sub_mb_type_code(5, 2), 8);
  EXPECT_EQ(sub_mb_type_code(0, 0), 0);
  img->type = P_SLICE;
  EXPECT_EQ(sub_mb_type_code(7, 0), 3);
}

TEST_F(MbLayer, Intra16x16Macroblock)
{
  prepare();
  img->type = I_SLICE;
  start(0, 28, I16MB);
  Macroblock &mb = mbs[0];
  mb.cbp = 0;
  mb.delta_qp = 0;
  mb.chroma_intra_mode = 0;
  img->i16_type_offset = 1 + 2;  // no AC, no chroma, 16x16 mode 2
  set_list(img->cofDC[0][0], img->cofDC[0][1], {{1, 0}});
  int coeff_bits;
  write_mb_layer(0, &coeff_bits);
  // mb_type ue(3) 00100; chroma mode ue(0) 1; mb_qp_delta se(0) 1; DC block: coeff_token
  // (1, 1) at nC 0: 01; sign 0; total_zeros 0 for one coefficient: 1.
  EXPECT_EQ(stream.bits(), "00100" "1" "1" "01" "0" "1");
  EXPECT_EQ(mb.bitcounter[BITS_MB_MODE], 5);
  EXPECT_EQ(mb.bitcounter[BITS_COEFF_UV_MB], 1);
  EXPECT_EQ(mb.bitcounter[BITS_DELTA_QUANT_MB], 1);
  EXPECT_EQ(mb.bitcounter[BITS_COEFF_Y_MB], 4);
  EXPECT_EQ(coeff_bits, 1 + 4);
  EXPECT_TRUE(mb.is_intra);
}

TEST_F(MbLayer, Intra4x4ModesAndCbp)
{
  prepare();
  img->type = I_SLICE;
  start(0, 28, I4MB);
  Macroblock &mb = mbs[0];
  for (int i = 0; i < 4; i++)
    mb.part8x8_mode[i] = PART_INTRA4x4;
  for (int i = 0; i < 16; i++)
    mb.intra_mode_codes[i] = -1;
  mb.intra_mode_codes[5] = 6;
  mb.cbp = 0;
  mb.chroma_intra_mode = 2;
  int coeff_bits;
  write_mb_layer(0, &coeff_bits);
  std::string modes(16, '1');
  modes.replace(5, 1, "0110");
  // mb_type ue(0); 16 modes; chroma ue(2) 011; cbp 0 intra is code 3: 00100; no mb_qp_delta.
  EXPECT_EQ(stream.bits(), "1" + modes + "011" + "00100");
}

TEST_F(MbLayer, SkipRunBeforeTheNextCodedMacroblock)
{
  prepare();
  img->type = P_SLICE;
  get_mem6Dshort(&img->motion_vectors, 4, 4, 2, 1, 9, 2);
  get_mem6Dshort(&img->mv_predictors, 4, 4, 2, 1, 9, 2);
  StorablePicture *saved = enc_picture;
  StorablePicture *p = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  enc_picture = p;
  input->block_size_pixels[1][0] = input->block_size_pixels[1][1] = 16;
  input->block_size_4x4[1][0] = input->block_size_4x4[1][1] = 4;
  listXsize[0] = 1;
  int coeff_bits;
  for (int n = 0; n < 3; n++) {
    start(n, 28, 0);
    write_macroblock(0);
  }
  EXPECT_EQ(img->skip_run, 3);
  EXPECT_EQ(stream.bits(), "");
  start(3, 28, MB_16x16);
  mbs[3].part8x8_mode[0] = mbs[3].part8x8_mode[1] = mbs[3].part8x8_mode[2] =
      mbs[3].part8x8_mode[3] = 1;
  for (int k = 0; k < 4; k++)
    mbs[3].part8x8_pred_dir[k] = 0;
  img->motion_vectors[0][0][0][0][1][0] = 3;  // mvd (3, 0)
  mbs[3].cbp = 0;
  write_mb_layer(0, &coeff_bits);
  // mb_skip_run ue(3) 00100; mb_type ue(0) 1; mvd se(3) 00110 and se(0) 1; cbp 0 inter code 0: 1.
  EXPECT_EQ(stream.bits(), "00100" "1" "00110" "1" "1");
  EXPECT_EQ(img->skip_run, 0);
  EXPECT_EQ(mbs[3].mvd[0][2][3][0], 3);
  listXsize[0] = 0;
  free_storable_picture(p);
  enc_picture = saved;
  free_mem6Dshort(img->motion_vectors, 4, 4, 2, 1);
  free_mem6Dshort(img->mv_predictors, 4, 4, 2, 1);
}

TEST_F(MbLayer, PcmMacroblock)
{
  prepare();
  img->type = I_SLICE;
  start(1, 0, IPCM);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++)
      picture.imgY[j][16 + i] = (imgpel)(j * 16 + i);
  for (int uv = 0; uv < 2; uv++)
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++)
        picture.imgUV[uv][j][8 + i] = (imgpel)(100 + uv);
  int coeff_bits;
  write_mb_layer(0, &coeff_bits);
  // mb_type ue(25) = 000011010 (9 bits), then 7 alignment zeros, then the samples as bytes.
  std::string b = stream.bits();
  ASSERT_EQ(b.size(), 16u + 384 * 8);
  EXPECT_EQ(b.substr(0, 16), "000011010" "0000000");
  std::vector<byte> bytes = stream.bytes();
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[2 + 17], 17);
  EXPECT_EQ(bytes[2 + 255], 255);
  EXPECT_EQ(bytes[2 + 256], 100);
  EXPECT_EQ(bytes[2 + 256 + 64], 101);
  EXPECT_EQ(mbs[1].bitcounter[BITS_COEFF_Y_MB], 7 + 256 * 8);
  EXPECT_EQ(mbs[1].bitcounter[BITS_COEFF_UV_MB], 128 * 8);
}

TEST_F(MbLayer, InvalidBlockTypeIsFatal)
{
  prepare();
  start(0, 28);
  EXPECT_EXIT(writeCoeff4x4_CAVLC(11, 0, 0, 0), testing::ExitedWithCode(88),
              "writeCoeff4x4_CAVLC: Invalid block type");
}

}  // namespace

namespace {

class MbBracket : public MbLayer {};

TEST_F(MbBracket, BeginSetsPositionQpAndClearsTheRecord)
{
  prepare();
  StorablePicture *saved = enc_picture;
  StorablePicture *p = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  enc_picture = p;
  input->SliceMode = 0;
  slice.qp = 31;
  mbs[4].cbp = 7;
  mbs[4].intra_mode_codes[3] = -1;
  mbs[3].qp = 29;
  mbs[3].delta_qp = -2;
  p->ref_idx[0][5][5] = 3;
  begin_macroblock(4, 0);
  EXPECT_EQ(img->current_mb_nr, 4);
  EXPECT_EQ(img->mb_x, 1);
  EXPECT_EQ(img->mb_y, 1);
  EXPECT_EQ(img->pix_x, 16);
  EXPECT_EQ(img->pix_y, 16);
  EXPECT_EQ(img->pix_c_x, 8);
  EXPECT_EQ(img->pix_c_y, 8);
  EXPECT_EQ(mbs[4].qp, 31);
  EXPECT_EQ(mbs[4].prev_qp, 29);
  EXPECT_EQ(mbs[4].prev_delta_qp, -2);
  EXPECT_EQ(mbs[4].delta_qp, 2);
  EXPECT_EQ(mbs[4].cbp, 0);
  EXPECT_EQ(mbs[4].intra_mode_codes[3], 2);
  EXPECT_EQ(p->ref_idx[0][5][5], -1);
  EXPECT_EQ(mbs[4].mb_left, &mbs[3]);
  // The first macroblock takes the slice QP as its predecessor.
  begin_macroblock(0, 0);
  EXPECT_EQ(mbs[0].prev_qp, 31);
  EXPECT_EQ(mbs[0].delta_qp, 0);
  EXPECT_EQ(clip_luma_sample(-3), 0);
  EXPECT_EQ(clip_luma_sample(300), 255);
  EXPECT_EQ(clip_chroma_sample(77), 77);
  free_storable_picture(p);
  enc_picture = saved;
}

TEST_F(MbBracket, SliceEndsByCountAndAtThePictureEnd)
{
  prepare();
  input->SliceMode = 1;
  input->SliceArgument = 2;
  slice.num_mb = 0;
  int eos = 0, recode = 0;
  start(0, 28);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(eos, 0);
  start(1, 28);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(recode, 0);
  input->SliceMode = 0;
  slice.num_mb = 4;
  eos = 0;
  start(5, 28);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(eos, 1);  // the last macroblock of the picture
  input->SliceMode = 7;
  EXPECT_EXIT(end_macroblock(&eos, &recode), testing::ExitedWithCode(88), "Slice Mode 7 not supported");
}

TEST_F(MbBracket, SliceEndsBySizeAndTakesTheMacroblockBack)
{
  prepare();
  input->SliceMode = 2;
  input->SliceArgument = 4;
  slice.num_mb = 0;
  for (int n = 0; n < 2; n++)
    mbs[n].slice_nr = 0;
  img->current_slice_nr = 0;
  // Macroblock 0 writes 3 bytes: fits.
  begin_macroblock(0, 0);
  for (int i = 0; i < 24; i++)
    write_u1("bit", 1, &stream.bs);
  int eos = 0, recode = 0;
  end_macroblock(&eos, &recode);
  EXPECT_EQ(recode, 0);
  EXPECT_EQ(eos, 0);
  // Macroblock 1 brings the slice to 5 bytes: taken back, the slice ends before it.
  begin_macroblock(1, 0);
  for (int i = 0; i < 16; i++)
    write_u1("bit", 0, &stream.bs);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(recode, 1);
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(stream.bs.byte_count, 3);
  EXPECT_EQ(stream.bits(), std::string(24, '1'));
  EXPECT_EQ(slice.num_mb, 1);
}

TEST_F(MbBracket, InterStatisticsByModeAndTransform)
{
  prepare();
  const Statistics saved = *stats;
  memset(stats, 0, sizeof *stats);
  input->Transform8x8Mode = 1;
  // B_8x8 with 8x8, direct, 4x4 and 8x8 sub-macroblocks and the 4x4 transform.
  img->type = B_SLICE;
  start(4, 30, MB_P8x8);
  Macroblock &mb = mbs[4];
  const int modes[4] = {4, 0, 7, 4};
  for (int k = 0; k < 4; k++)
    mb.part8x8_mode[k] = modes[k];
  mb.cbp = 15;
  mb.luma_transform_size_8x8_flag = 0;
  mb.bitcounter[BITS_INTER_MB] = 21;
  mb.bitcounter[BITS_MB_MODE] = 9;
  accumulate_mb_statistics();
  EXPECT_EQ(stats->mode_use[B_SLICE][MB_P8x8], 1);
  EXPECT_EQ(stats->bit_use_mode[B_SLICE][MB_P8x8], 21);
  EXPECT_EQ(stats->bit_use_mb_type[B_SLICE], 9);
  EXPECT_EQ(stats->mode_use[B_SLICE][4], 2);
  EXPECT_EQ(stats->mode_use[B_SLICE][7], 1);
  EXPECT_EQ(stats->b8_direct_use[B_SLICE][0], 1);
  EXPECT_EQ(stats->mode_use_transform_4x4[B_SLICE][4], 2);
  EXPECT_EQ(stats->mode_use_transform_8x8[B_SLICE][4], 0);
  EXPECT_EQ(stats->quant0, 0);  // B slices keep no QP sums
  // P 16x8 with coded luma and the 8x8 transform, then a P_Skip.
  img->type = P_SLICE;
  start(4, 30, MB_16x8);
  mb.cbp = 1;
  mb.luma_transform_size_8x8_flag = 1;
  accumulate_mb_statistics();
  start(5, 26, 0);
  mbs[5].cbp = 0;
  accumulate_mb_statistics();
  EXPECT_EQ(stats->mode_use[P_SLICE][MB_16x8], 1);
  EXPECT_EQ(stats->mode_use_transform_8x8[P_SLICE][MB_16x8], 1);
  EXPECT_EQ(stats->mode_use[P_SLICE][0], 1);
  EXPECT_EQ(stats->mode_use_transform_4x4[P_SLICE][0], 0);  // no luma coefficients
  EXPECT_EQ(stats->quant0, 2);
  EXPECT_EQ(stats->quant1, 30 + 26);
  *stats = saved;
}

TEST_F(MbBracket, MacroblockStartResetsTheFastFullSearch)
{
  prepare();
  StorablePicture *saved = enc_picture;
  StorablePicture *p = alloc_storable_picture(FRAME, W, H, W / 2, H / 2);
  enc_picture = p;
  input->SliceMode = 0;
  input->SearchRange = 1;
  img->max_reference_pictures = 2;
  InitializeFastFullIntegerSearch();
  auto mark = [] {
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < 2; r++)
        search_setup_done[l][r] = 1;
  };
  auto marked = [] {
    int n = 0;
    for (int l = 0; l < 2; l++)
      for (int r = 0; r < 2; r++)
        n += search_setup_done[l][r];
    return n;
  };
  mark();
  input->UseFME = 1;
  begin_macroblock(1, 0);
  EXPECT_EQ(marked(), 4);  // the fast motion estimation keeps its own state
  input->UseFME = 0;
  begin_macroblock(2, 0);
  EXPECT_EQ(marked(), 0);
  free_fast_full_search();
  begin_macroblock(3, 0);  // after shut-down nothing is left to reset
  free_storable_picture(p);
  enc_picture = saved;
}

TEST_F(MbBracket, SizeLimitAfterASkipRunKeepsTheRun)
{
  // CAVLC, slice mode 2: macroblock 0 coded, 1 skipped, 2 coded and over the limit. The run of
  // one stays (the removed macroblock was not in it) and ends the slice; macroblock 2 goes to
  // the next slice.
  prepare();
  input->SliceMode = 2;
  input->SliceArgument = 2;
  input->SymbolMode = 0;
  slice.num_mb = 0;
  img->current_slice_nr = 0;
  img->skip_run = 0;
  skip_run_undone = 0;
  int eos = 0, recode = 0;
  begin_macroblock(0, 0);
  for (int i = 0; i < 9; i++)
    write_u1("bit", 1, &stream.bs);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(eos + recode, 0);
  begin_macroblock(1, 0);
  img->skip_run++;  // what the writer does for a skipped macroblock
  end_macroblock(&eos, &recode);
  EXPECT_EQ(eos + recode, 0);
  EXPECT_EQ(stream.bits(), std::string(9, '1'));  // the run is measured and taken out again
  begin_macroblock(2, 0);
  int coeff_bits;
  (void)coeff_bits;
  // The coded macroblock writes the run, then 16 bits of its own.
  write_ue("mb_skip_run", img->skip_run, &stream.bs);
  img->skip_run = 0;
  for (int i = 0; i < 16; i++)
    write_u1("bit", 0, &stream.bs);
  end_macroblock(&eos, &recode);
  EXPECT_EQ(recode, 1);
  EXPECT_EQ(eos, 1);
  // The first macroblock and mb_skip_run 1 (010) are what the slice keeps.
  EXPECT_EQ(stream.bits(), std::string(9, '1') + "010");
  EXPECT_EQ(img->skip_run, 0);
  EXPECT_EQ(skip_run_undone, 0);
  EXPECT_EQ(slice.num_mb, 2);
}

TEST_F(MbBracket, SizeLimitInsideASkipRunShortensIt)
{
  prepare();
  input->SliceMode = 2;
  input->SliceArgument = 2;
  input->SymbolMode = 0;
  slice.num_mb = 0;
  img->current_slice_nr = 0;
  img->skip_run = 0;
  skip_run_undone = 0;
  int eos = 0, recode = 0;
  begin_macroblock(0, 0);
  for (int i = 0; i < 13; i++)
    write_u1("bit", 1, &stream.bs);
  end_macroblock(&eos, &recode);
  // Runs of 1 and 2 (010, 011) still fit in 2 bytes; the run of 3 (00100) does not.
  for (int n = 1; n <= 3; n++) {
    begin_macroblock(n, 0);
    img->skip_run++;
    end_macroblock(&eos, &recode);
    EXPECT_EQ(recode, n == 3) << n;
    EXPECT_EQ(eos, n == 3) << n;
  }
  // The run loses macroblock 3: mb_skip_run 2 (011) ends the slice.
  EXPECT_EQ(stream.bits(), std::string(13, '1') + "011");
  EXPECT_EQ(img->skip_run, 0);
  EXPECT_EQ(skip_run_undone, 0);
  EXPECT_EQ(slice.num_mb, 3);
}

}  // namespace
