/*
 * Builds the table of inner pictures between two anchors and steps through it to code them.
 * make_gop_structure allocates gop_structure and fills it in coding order, from the configuration
 * string or as a generated pyramid. Once an anchor is coded, encode_gop_inner_pictures sets up the
 * group, then prepares and codes picture k for k from 1 to NumberBFrames, and finally returns the
 * state to anchor coding. That state travels in the shared img: a nonzero b_frame_to_code marks an
 * inner picture, and with a pyramid entry k - 1 describes it.
 */
#include "gop_structure.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "global.h"
#include "stats_report.h"
#include "image.h"

static int gop_entries;

void init_gop_structure(void)
{
  // An explicit format may list up to FrameSkip pictures, and their number is not known until the
  // string is parsed, so FrameSkip sizes the table in that case.
  const int n = input->PyramidCoding == 3 ? input->FrameSkip : input->NumberBFrames;
  gop_entries = n > 10 ? n : 10;
  gop_structure = (GopEntry *)calloc(gop_entries, sizeof(GopEntry));
  if (gop_structure == NULL)
    exit_out_of_memory("init_gop_structure: gop_structure");
}

void free_gop_structure(void)
{
  if (gop_structure != NULL) {
    free(gop_structure);
    gop_structure = NULL;
  }
}

// Fills the slot at index, then recurses to both sides with the step halved and rounded up, down
// to the leaves at level 0. An index outside 0 to n - 1 is not filled, but above level 0 its
// recursion goes on, since a branch may lead back inside. With n = 7, place(2, 3, 3) fills slot 3
// in layer 2, slots 1 and 5 in layer 1, and slots 0, 2, 4 and 6 in layer 0.
static void place(int level, int index, int step)
{
  const int n = input->NumberBFrames;
  if (level > 0) {
    if (index >= 0 && index < n) {
      gop_structure[index].slice_type = B_SLICE;
      gop_structure[index].display_no = index;
      gop_structure[index].hierarchy_layer = level;
      gop_structure[index].reference_idc = 2;
    }
    step = (step + 1) / 2;
    place(level - 1, index - step, step);
    place(level - 1, index + step, step);
  } else if (index >= 0 && index < n && gop_structure[index].display_no == 0) {
    // display_no 0 stands for a free slot, so a leaf leaves alone a slot above 0 that a higher
    // layer has filled as a reference.
    gop_structure[index].slice_type = B_SLICE;
    gop_structure[index].display_no = index;
    gop_structure[index].hierarchy_layer = 0;
    gop_structure[index].reference_idc = 0;
  }
}

void create_pyramid(void)
{
  const int n = input->NumberBFrames;
  if (input->PyramidCoding == 1) {
    // Two layers: odd display positions are coded first as references, then the even ones as
    // non-reference pictures. With n = 5, h is 2 and the display numbers in coding order are 1, 3,
    // 0, 2, 4.
    const int h = n / 2;
    for (int i = 0; i < n; i++) {
      gop_structure[i].slice_type = B_SLICE;
      if (i < h) {
        gop_structure[i].display_no = 2 * i + 1;
        gop_structure[i].reference_idc = 2;
        gop_structure[i].hierarchy_layer = 0;
      } else {
        gop_structure[i].display_no = 2 * (i - h);
        gop_structure[i].reference_idc = 0;
        gop_structure[i].hierarchy_layer = 1;
      }
    }
    return;
  }

  int levels = 0;
  for (int a = n; a > 2; a /= 2)
    levels++;
  for (int i = 0; i < n; i++) {
    gop_structure[i].slice_type = B_SLICE;
    // place relies on this reset to recognise free slots.
    gop_structure[i].display_no = 0;
  }
  int *frames = (int *)calloc(levels + 1, sizeof(int));
  if (frames == NULL)
    exit_out_of_memory("create_pyramid:curGOPLevelfrm");
  int *dist = (int *)calloc(levels + 1, sizeof(int));
  if (dist == NULL)
    exit_out_of_memory("create_pyramid:curGOPLeveldist");
  int a = n;
  for (int j = levels; a > 2; j--) {
    const int c = a / 2;
    frames[j] = a - c;
    dist[levels - j] = (c & 1) ? c + 1 : c;
    a = c;
  }
  frames[0] = a;
  dist[levels] = (a & 1) ? a + 1 : a;

  // dist[0] is the spacing of the top layer. For n = 7 the first halving gives c = 3, rounded up
  // to the even distance 4, and frames[0] ends at 1, so the one call is place(2, 3, 3).
  for (int j = 1; j <= frames[0]; j++)
    place(levels, j * dist[0] - 1, dist[0] - 1);

  // The sort turns display order into coding order, highest layer first, so references precede the
  // pictures that lie between them. Swapping on strictly less keeps display order within a layer:
  // n = 7 becomes 3, 1, 5, 0, 2, 4, 6.
  for (int i = 0; i < n - 1; i++)
    for (int k = 0; k < n - 1 - i; k++)
      if (gop_structure[k].hierarchy_layer < gop_structure[k + 1].hierarchy_layer) {
        GopEntry t = gop_structure[k];
        gop_structure[k] = gop_structure[k + 1];
        gop_structure[k + 1] = t;
      }
  free(frames);
  free(dist);
}

void parse_explicit_pyramid_format(void)
{
  const char *text = input->ExplicitPyramidFormat;
  const int len = (int)strlen(text);
  if (len == 0)
    report_error_and_exit("ExplicitPyramidFormat is empty. Please check configuration file.", 400);

  // Each entry is a type letter, a display number, E or R for the reference flag, and a QP, listed
  // in coding order. For example, b2r28b0e30 gives a reference B picture at position 2 with QP 28,
  // then a non-reference one at position 0 with QP 30.
  enum { SLICE_TYPE, DISPLAY, REFERENCE, QP, AFTER_QP } expect = SLICE_TYPE;
  int entry = -1;
  for (int i = 0; i < len; i++) {
    const char ch = text[i];
    const int digit = isdigit((unsigned char)ch);
    switch (expect) {
    case AFTER_QP:
      if (digit)
        continue;
      // One or two characters left after a QP are too few for another entry, so they are ignored.
      if (i >= len - 2)
        continue;
      expect = SLICE_TYPE;
      [[fallthrough]];  // this character starts the next entry
    case SLICE_TYPE: {
      entry++;
      if (entry >= input->FrameSkip)
        report_error_and_exit("Total number of frames in Enhancement GOP need to be fewer or equal to "
                              "FrameSkip parameter.",
                              400);
      const char t = (char)toupper((unsigned char)ch);
      if (t == 'B')
        gop_structure[entry].slice_type = B_SLICE;
      else if (t == 'I')
        gop_structure[entry].slice_type = I_SLICE;
      else if (t == 'P')
        gop_structure[entry].slice_type = P_SLICE;
      else
        report_error_and_exit("Slice Type invalid in ExplicitPyramidFormat param. Please check "
                              "configuration file.",
                              400);
      expect = DISPLAY;
      break;
    }
    case DISPLAY:
      if (!digit)
        report_error_and_exit("Slice Type needs to be followed by Display Order. Please check "
                              "configuration file.",
                              400);
      {
        const int v = atoi(text + i);
        if (v < 0 || v >= input->FrameSkip) {
          snprintf(error_text, sizeof error_text,
                   "Invalid Frame Order value. Frame position needs to be in [0,%d] range.",
                   input->FrameSkip - 1);
          report_error_and_exit(error_text, 400);
        }
        for (int k = 0; k < entry; k++)
          if (gop_structure[k].display_no == v) {
            snprintf(error_text, sizeof error_text,
                     "Frame Order value %d in frame %d already used for enhancement frame %d.", v,
                     entry, k);
            report_error_and_exit(error_text, 400);
          }
        gop_structure[entry].display_no = v;
        // atoi has read the whole number, so its remaining digits are skipped before the next
        // state sees a character.
        while (i + 1 < len && isdigit((unsigned char)text[i + 1]))
          i++;
      }
      expect = REFERENCE;
      break;
    case REFERENCE: {
      const char r = (char)toupper((unsigned char)ch);
      if (r == 'E')
        gop_structure[entry].reference_idc = 0;
      else if (r == 'R')
        gop_structure[entry].reference_idc = 2;
      else
        report_error_and_exit("Reference_IDC invalid in ExplicitPyramidFormat param. Please check "
                              "configuration file.",
                              400);
      expect = QP;
      break;
    }
    case QP:
      if (!digit)
        report_error_and_exit("Reference_IDC needs to be followed by QP. Please check configuration "
                              "file.",
                              400);
      {
        const int v = atoi(text + i);
        if (v < 0 || v > 51)
          report_error_and_exit("Invalid QP value. Please check configuration file.", 400);
        gop_structure[entry].slice_qp = v;
        while (i + 1 < len && isdigit((unsigned char)text[i + 1]))
          i++;
      }
      expect = AFTER_QP;
      break;
    }
  }
  // Later loops run over NumberBFrames, so it must equal the number of entries parsed, whatever
  // the configuration gave.
  input->NumberBFrames = entry + 1;
}

static void advance_frame_num(void)
{
  // frame_num wraps at its coded range: with log2_max_frame_num_minus4 at 0, 15 is followed by 0.
  img->frame_num = (img->frame_num + 1) % (1 << (log2_max_frame_num_minus4 + 4));
}

// frame_num of the last reference picture coded in the current gap (the anchor's at first).
static int gop_last_reference_frame_num;

void begin_gop_inner_pictures(void)
{
  gop_last_reference_frame_num = img->frame_num;
  img->type = B_SLICE;
  img->layer = input->NumberFramesInEnhancementLayerSubSequence ? 1 : 0;
  // Non-reference B pictures outside a pyramid share one number, so the step is taken here and not
  // per picture.
  if (!input->BReferencePictures && !input->PyramidCoding)
    advance_frame_num();
  img->nal_reference_idc = 0;
}

void set_gop_inner_picture(int k)
{
  img->b_frame_to_code = k;
  img->nal_reference_idc = 0;
  if (input->PyramidCoding) {
    img->type = gop_structure[k - 1].slice_type;
    // Every picture after a reference picture is numbered one above it, a non-reference
    // picture too; only a reference picture moves the count on for the pictures after it.
    img->frame_num = gop_last_reference_frame_num;
    // With an anchor at 4 and three references followed by non-reference pictures, the references
    // get 5, 6 and 7 and the others all get 8.
    advance_frame_num();
    if (gop_structure[k - 1].reference_idc == 2) {
      img->nal_reference_idc = 1;
      gop_last_reference_frame_num = img->frame_num;
    }
  } else if (input->BReferencePictures == 1) {
    img->nal_reference_idc = 1;
    advance_frame_num();
  }
  img->b_interval = gop_b_interval();

  const int d = input->PyramidCoding ? gop_structure[k - 1].display_no + 1 : k;
  const int n = img->number - igop_start_number;
  int base;
  if (input->IntraPeriod && input->IDRIntraEnable)
    base = ((n % input->IntraPeriod) - 1) * (input->FrameSkip + 1);
  else
    base = (n - 1) * (input->FrameSkip + 1);
  img->toppoc = 2 * (base + (int)(d * img->b_interval));
  img->bottompoc = (input->PicInterlace || input->MbInterlace) ? img->toppoc + 1 : img->toppoc;
  img->framepoc = img->toppoc < img->bottompoc ? img->toppoc : img->bottompoc;

  // With order count type 1, prepare_frame_parameters later replaces delta_pic_order_cnt[0]
  // through set_poc_type1_delta.
  if (input->PyramidCoding) {
    if (k == 1)
      img->delta_pic_order_cnt[0] =
          img->toppoc - 2 * (n * (input->FrameSkip + 1) + second_igop_frame_offset);
    else
      img->delta_pic_order_cnt[0] =
          img->toppoc - 2 * ((n - 1) * (input->FrameSkip + 1) + second_igop_frame_offset +
                             (int)(2 * img->b_interval * (gop_structure[k - 2].display_no + 1)));
  } else {
    img->delta_pic_order_cnt[0] = input->BReferencePictures ? -2 : 2 * k - 2;
    img->delta_pic_order_cnt[1] = 0;
  }
}

void encode_gop_inner_pictures(void)
{
  // The first anchor has no earlier anchor and so no gap before it.
  if (input->NumberBFrames == 0 || img->number <= igop_start_number)
    return;
  begin_gop_inner_pictures();
  for (int k = 1; k <= input->NumberBFrames; k++) {
    set_gop_inner_picture(k);
    encode_current_frame();
    if (input->ReportFrameStats)
      append_frame_statistics();
  }
  end_gop_inner_pictures();
}

void end_gop_inner_pictures(void)
{
  // Zero makes the coding driver treat the next picture as an anchor when it picks the source
  // frame, QP and display number.
  img->b_frame_to_code = 0;
  // The next anchor counts on from the last reference picture of the gap.
  if (input->PyramidCoding)
    img->frame_num = gop_last_reference_frame_num;
}

void make_gop_structure(void)
{
  init_gop_structure();
  if (input->PyramidCoding == 3)
    parse_explicit_pyramid_format();
  else
    create_pyramid();
}
