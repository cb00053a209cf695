#include "wp_estimation.h"

#include <cstdlib>

#include "global.h"
#include "global_buffers.h"
#include "mbuffer.h"
#include "mc_prediction.h"
#include "parset.h"

enum { WP_LISTS = 6, WP_REFS = 32 };

// The frame lists, and in an MBAFF frame also the field lists of its field macroblocks. The
// estimation runs once per slice, before any macroblock is coded, so an MBAFF frame gets the
// tables of every list a field macroblock may use.
static int lists_in_range(void)
{
  return img->MbaffFrameFlag && img->structure == FRAME ? WP_LISTS : 2;
}

static int list_length(int list)
{
  const int n = listX[list] != nullptr ? listXsize[list] : 0;
  return n < WP_REFS ? n : WP_REFS;
}

static int clip3(int lo, int hi, int v)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

static void set_denominators(int d)
{
  luma_log2_weight_denom = chroma_log2_weight_denom = d;
  wp_luma_round = wp_chroma_round = 1 << (d - 1);
}

static void reset_weights(int d)
{
  for (int list = 0; list < WP_LISTS; list++)
    for (int i = 0; i < WP_REFS; i++)
      for (int c = 0; c < 3; c++) {
        wp_weight[list][i][c] = 1 << d;
        wp_offset[list][i][c] = 0;
      }
}

// The luma level of the source picture being coded, and its sample count.
static double source_level(int *count)
{
  double sum = 0;
  for (int y = 0; y < img->height; y++)
    for (int x = 0; x < img->width; x++)
      sum += source_luma[y][x];
  *count = img->width * img->height;
  return sum;
}

// A reference is measured over its own samples: the field references of an MBAFF frame have
// half the rows of the frame. Its sum is brought to the source's sample count so that the
// two levels compare as means (for a reference of the picture's own size nothing changes).
static double reference_level(const StorablePicture *ref, int source_count)
{
  double sum = 0;
  for (int y = 0; y < ref->size_y; y++)
    for (int x = 0; x < ref->size_x; x++)
      sum += ref->imgY[y][x];
  const int count = ref->size_x * ref->size_y;
  if (count != source_count && count > 0)
    sum *= (double)source_count / count;
  return sum;
}

// The explicit estimate of one reference, in weight mode or offset mode, denominator d.
static void explicit_estimate(double dc_org, int count, const StorablePicture *ref, int d,
                              int offset_mode, int *weight, int *offset)
{
  const int W = 1 << d;
  const double dc_ref = reference_level(ref, count);
  *weight = W;
  *offset = 0;
  if (offset_mode) {
    // Offsets are coded in units of 8-bit samples; a decoder scales them to the bit depth.
    const double scale = (double)(1 << (img->bitdepth_luma - 8));
    *offset = clip3(-128, 127, (int)((dc_org - dc_ref) / count / scale + 0.5));
  } else if (dc_ref != 0) {
    const int w = (int)(W * dc_org / dc_ref + 0.5);
    *weight = (w < -64 || w > 127) ? W : w;
  }
}

// The motion search may search on the reference as weighted prediction will show it; nothing
// else reads the weighted planes, so they are made only when that search is configured.
static void make_weighted_copy(StorablePicture *ref, int weight, int offset, int d)
{
  if (!input->UseWeightedReferenceME || ref->imgY_11 == nullptr || ref->imgY_11_w == nullptr ||
      ref->imgY_qpel == nullptr || ref->imgY_qpel_w == nullptr)
    return;
  const int round = 1 << (d - 1);
  const int o = offset * (1 << (img->bitdepth_luma - 8));
  const int max = img->max_sample_value;
  auto weigh = [&](int s) { return (imgpel)clip3(0, max, ((s * weight + round) >> d) + o); };
  const int n = ref->size_x * ref->size_y;
  for (int k = 0; k < n; k++)
    ref->imgY_11_w[k] = weigh(ref->imgY_11[k]);
  const int rows = 4 * ref->size_y + 32, columns = 4 * ref->size_x + 32;
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < columns; x++)
      ref->imgY_qpel_w[y][x] = weigh(ref->imgY_qpel[y][x]);
}

// The standard's implicit weights (clause 8.4.2.3).
void implicit_weights(int current_poc, int poc0, int poc1, int long_term, int default_weight,
                      int *w0, int *w1)
{
  const int td = clip3(-128, 127, poc1 - poc0);
  const int tb = clip3(-128, 127, current_poc - poc0);
  if (td == 0 || long_term) {
    *w0 = *w1 = default_weight;
    return;
  }
  const int tx = (16384 + abs(td / 2)) / td;
  const int dsf = clip3(-1024, 1023, (tx * tb + 32) >> 6);
  int w = dsf >> 2;
  if (w < -64 || w > 128)
    w = default_weight;
  *w1 = w;
  *w0 = 64 - w;
}

// The order count a list's pictures are measured against: the frame's, or in an MBAFF frame the
// field of the macroblock that uses the list (lists 2 and 3 top, 4 and 5 bottom).
static int current_poc_of_list_pair(int pair)
{
  if (pair == 1)
    return img->toppoc;
  if (pair == 2)
    return img->bottompoc;
  return enc_picture->poc;
}

// Implicit weights of every list-0/list-1 reference pair of the lists in range into wbp_weight.
static void implicit_pairs(int default_weight)
{
  for (int first = 0; first < lists_in_range(); first += 2) {
    if (list_length(first) == 0 || list_length(first + 1) == 0)
      continue;
    const int cur = current_poc_of_list_pair(first / 2);
    for (int i = 0; i < list_length(first); i++)
      for (int j = 0; j < list_length(first + 1); j++) {
        const StorablePicture *p0 = listX[first][i], *p1 = listX[first + 1][j];
        int w0, w1;
        implicit_weights(cur, p0->poc, p1->poc, p0->is_long_term || p1->is_long_term, default_weight,
                         &w0, &w1);
        for (int c = 0; c < 3; c++) {
          wbp_weight[first][i][j][c] = w0;
          wbp_weight[first + 1][i][j][c] = w1;
        }
      }
  }
}

// Explicit estimates [list][reference] (luma; chroma keeps its defaults), weight or offset
// mode, with or without the weighted copies.
static void estimate_lists(int d, int offset_mode, int copies, int weight[WP_LISTS][WP_REFS],
                           int offset[WP_LISTS][WP_REFS])
{
  int count = 0;
  double dc_org = 0;
  bool measured = false;
  for (int list = 0; list < lists_in_range(); list++)
    for (int i = 0; i < list_length(list); i++) {
      if (!measured) {
        dc_org = source_level(&count);
        measured = true;
      }
      explicit_estimate(dc_org, count, listX[list][i], d, offset_mode, &weight[list][i], &offset[list][i]);
      if (copies)
        make_weighted_copy(listX[list][i], weight[list][i], offset[list][i], d);
    }
}

static void store_luma_estimates(const int weight[WP_LISTS][WP_REFS], const int offset[WP_LISTS][WP_REFS])
{
  for (int list = 0; list < lists_in_range(); list++)
    for (int i = 0; i < list_length(list); i++) {
      wp_weight[list][i][0] = weight[list][i];
      wp_offset[list][i][0] = offset[list][i];
    }
}

// Bi-prediction pairs take the explicit weight of each of their two references; the fields 2k
// and 2k + 1 of an MBAFF frame's field lists take those of frame reference k.
static void explicit_pairs(void)
{
  for (int first = 0; first < lists_in_range(); first += 2) {
    const int shift = first == 0 ? 0 : 1;
    for (int i = 0; i < list_length(first); i++)
      for (int j = 0; j < list_length(first + 1); j++)
        for (int c = 0; c < 3; c++) {
          wbp_weight[first][i][j][c] = wp_weight[0][i >> shift][c];
          wbp_weight[first + 1][i][j][c] = wp_weight[1][j >> shift][c];
        }
  }
}

// The two explicit weights of a bi-predicted block must not sum above 128 (the standard's
// bound for denominators below 7). Two weights above the default of denominator 6 (both
// references darker than the picture, a fade in) would break it: such a B slice is estimated
// with denominator 5, where the bound allows twice the brightness, and keeps the defaults
// when even that does not fit.
static int pair_sums_fit(const int weight[WP_LISTS][WP_REFS])
{
  int max0 = -1000, max1 = -1000;
  for (int i = 0; i < list_length(0); i++)
    max0 = weight[0][i] > max0 ? weight[0][i] : max0;
  for (int j = 0; j < list_length(1); j++)
    max1 = weight[1][j] > max1 ? weight[1][j] : max1;
  return list_length(0) == 0 || list_length(1) == 0 || max0 + max1 <= 128;
}

// Explicit B weights with the denominator that keeps the pair bound; returns the denominator.
static int estimate_b_explicit(int copies, int weight[WP_LISTS][WP_REFS], int offset[WP_LISTS][WP_REFS])
{
  int d = 6;
  estimate_lists(d, 0, 0, weight, offset);
  if (!pair_sums_fit(weight)) {
    d = 5;
    estimate_lists(d, 0, 0, weight, offset);
    if (!pair_sums_fit(weight))
      for (int list = 0; list < WP_LISTS; list++)
        for (int i = 0; i < WP_REFS; i++)
          weight[list][i] = 1 << d;
  }
  if (copies)
    for (int list = 0; list < lists_in_range(); list++)
      for (int i = 0; i < list_length(list); i++)
        make_weighted_copy(listX[list][i], weight[list][i], offset[list][i], d);
  return d;
}

void estimate_weighted_prediction_p(int offset_only)
{
  static int weight[WP_LISTS][WP_REFS], offset[WP_LISTS][WP_REFS];
  set_denominators(5);
  reset_weights(5);
  estimate_lists(5, offset_only, 1, weight, offset);
  store_luma_estimates(weight, offset);
}

void estimate_weighted_prediction_b(void)
{
  static int weight[WP_LISTS][WP_REFS], offset[WP_LISTS][WP_REFS];
  const int idc = active_pps->weighted_bipred_idc;
  int d = idc == 2 ? 5 : 6;
  set_denominators(d);
  reset_weights(d);
  implicit_pairs(1 << d);

  if (idc == 2) {
    // Implicit weights leave the references as they are.
    for (int list = 0; list < lists_in_range(); list++)
      for (int i = 0; i < list_length(list); i++)
        make_weighted_copy(listX[list][i], 32, 0, 5);
    return;
  }

  d = estimate_b_explicit(1, weight, offset);
  set_denominators(d);
  reset_weights(d);
  if (idc == 1)
    store_luma_estimates(weight, offset);
  explicit_pairs();
}

int test_wp_p_slice(int offset_only)
{
  static int weight[WP_LISTS][WP_REFS], offset[WP_LISTS][WP_REFS];
  set_denominators(5);
  reset_weights(5);
  estimate_lists(5, offset_only, 0, weight, offset);
  for (int list = 0; list < lists_in_range(); list++)
    for (int i = 0; i < list_length(list); i++)
      if (weight[list][i] != 32 || offset[list][i] != 0)
        return 1;
  return 0;
}

int test_wp_b_slice(int method)
{
  static int weight[WP_LISTS][WP_REFS], offset[WP_LISTS][WP_REFS];
  int d = method == 1 ? 5 : 6;
  reset_weights(d);
  implicit_pairs(32);
  if (method == 1)
    return 0;

  d = estimate_b_explicit(0, weight, offset);
  reset_weights(d);
  if (method == 0)
    for (int list = 0; list < lists_in_range(); list++)
      for (int i = 0; i < list_length(list); i++)
        wp_weight[list][i][0] = weight[list][i];
  explicit_pairs();
  if (method != 0)
    return 0;

  const int limits[2] = {input->BList0References, input->BList1References};
  for (int list = 0; list < 2; list++) {
    int n = list_length(list);
    if (limits[list] != 0 && limits[list] < n)
      n = limits[list];
    for (int i = 0; i < n; i++)
      for (int c = 0; c < 3; c++)
        if (wp_weight[list][i][c] != 1 << d)
          return 1;
  }
  return 0;
}
