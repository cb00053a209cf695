/*
 * Holds decoded pictures until they are neither needed for reference nor waiting for output.
 * init_dpb sizes the global store from the active parameter set and must run first.
 * store_picture_in_dpb then takes each picture through reference marking, pairing of fields, the
 * search for a free slot (writing pictures in order of POC) and insertion, which derives the field
 * or frame views. The short-term and long-term lists are views of the store and go stale when
 * marks change, until they are rebuilt. Frames standing in for skipped numbers take the same path,
 * and released pictures go back to a small pool.
 */
#include "mbuffer.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../../common/level_limits.h"
#include "../../common/memalloc_impl.h"
#include "output.h"
#include "poc.h"
#include "report.h"

// The first used_size entries of fs hold pictures in the order they were stored, and the rest up
// to size are empty stores ready for reuse. fs owns the stores; fs_ref, fs_ltref and last_picture
// merely point at some of them.
DecodedPictureBuffer dpb;

// ---------------------------------------------------------------------------------------------
// Signed 8-bit arrays (reference indices), made like the other array helpers.

static int get_mem3Dschar(signed char ****array3D, int frames, int rows, int columns)
{
  const int dims[3] = {frames, rows, columns};
  return memalloc_detail::alloc_nd(array3D, dims, 3, sizeof(signed char), "get_mem3Dschar: array3D",
                                   [&](signed char ***entry) {
                                     memalloc_detail::alloc_2d(entry, rows, columns, "get_mem3Dschar: array3D");
                                   });
}

static void free_mem3Dschar(signed char ***array3D, int frames)
{
  memalloc_detail::free_nd(array3D, frames, "free_mem3Dschar",
                           [](signed char **entry) { memalloc_detail::free_2d(entry, "free_mem3Dschar"); });
}

static void release_picture_pool(void);

static inline int imin(int a, int b) { return a < b ? a : b; }
static inline int imax(int a, int b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------------------------
// Sizing, set-up and release

// MaxDpbMbs of the stream's level. Level 1b is level_idc 9, or in the Baseline, Main and
// Extended profiles level_idc 11 with constraint_set3_flag (which means something else in the
// High profiles).
static int stream_max_dpb_mbs(const SequenceParameterSet *sps)
{
  const unsigned profile = sps->profile_idc;
  if (sps->level_idc == 9 ||
      (sps->level_idc == 11 && sps->constrained_set3_flag && (profile == 66 || profile == 77 || profile == 88)))
    return LEVEL_1B_MAX_DPB_MBS;
  // Values above 255 are not looked up; they take the same 0 as an unknown level and end in the
  // error below.
  const int mbs = sps->level_idc <= 255 ? level_max_dpb_mbs((int)sps->level_idc) : 0;
  if (mbs == 0) {
    snprintf(error_text, ERROR_TEXT_SIZE, "undefined level (level_idc %u)", sps->level_idc);
    report_error_and_exit(error_text, 500);
  }
  return mbs;
}

// Counts how many whole frames fit the level's macroblock budget, at most 16. With a budget of
// 32768 and frames of 120 x 68 = 8160 macroblocks, 32768 / 8160 gives 4. Where fields are allowed
// the height is given in units of two macroblock rows, hence the factor 2. A bitstream restriction
// in the VUI replaces the result.
int dpb_size_from_level(void)
{
  const SequenceParameterSet *sps = active_sps;
  const unsigned long long max_dpb_mbs = (unsigned long long)stream_max_dpb_mbs(sps);
  // 64-bit: the picture dimensions come straight from the stream.
  const unsigned long long frame_mbs = (sps->pic_width_in_mbs_minus1 + 1ULL) *
                                       (sps->pic_height_in_map_units_minus1 + 1ULL) *
                                       (unsigned long long)(2 - (sps->frame_mbs_only_flag ? 1 : 0));
  unsigned long long count = max_dpb_mbs / frame_mbs;
  if (count > 16)
    count = 16;
  int size = (int)count;
  if (sps->vui_parameters_present_flag && sps->vui_seq_parameters.bitstream_restriction_flag) {
    const unsigned wanted = sps->vui_seq_parameters.max_dec_frame_buffering;
    if (wanted > 16) {
      snprintf(error_text, ERROR_TEXT_SIZE, "max_dec_frame_buffering %u larger than MaxDpbSize 16 of every level",
               wanted);
      report_error_and_exit(error_text, 500);
    }
    // Other decoders follow the stream's own value where it exceeds its level's; so do we.
    if (wanted > (unsigned)size)
      fprintf(stderr,
              "Warning: max_dec_frame_buffering %u larger than MaxDpbSize %d of level_idc %u for this picture "
              "size: the stream's %u frames are used\n",
              wanted, size, sps->level_idc, wanted);
    // The stream's value wins in both directions, so it can also shrink the store. A value of 0
    // still yields one frame.
    size = imax(1, (int)wanted);
  }
  return size;
}

// Can be called again for a new sequence: the old store is torn down first. Everything here is
// taken from active_sps, which must already be the new one. A store that could not hold
// num_ref_frames is refused, because the marking below counts on room for that many references.
void init_dpb(void)
{
  if (dpb.init_done) {
    // A field already handed to the writer belongs to the old sequence: write it in that
    // sequence's format before the format changes.
    flush_pending_fields(output_fd);
    free_dpb();
  }
  const int size = dpb_size_from_level();
  if ((unsigned)size < active_sps->num_ref_frames)
    report_error_and_exit("DPB size at specified level is smaller than the specified number of reference "
                          "frames. This is not allowed.\n",
                          1000);
  dpb.size = (unsigned)size;
  dpb.num_ref_frames = (int)active_sps->num_ref_frames;
  dpb.used_size = 0;
  dpb.ref_frames_in_buffer = 0;
  dpb.ltref_frames_in_buffer = 0;
  dpb.last_picture = nullptr;

  // At least one entry, because calloc may return null for a count of zero and that would be taken
  // for lack of memory.
  const size_t slots = dpb.size > 0 ? dpb.size : 1;
  dpb.fs = (FrameStore **)calloc(slots, sizeof(FrameStore *));
  if (dpb.fs == nullptr)
    exit_out_of_memory("init_dpb: dpb->fs");
  dpb.fs_ref = (FrameStore **)calloc(slots, sizeof(FrameStore *));
  if (dpb.fs_ref == nullptr)
    exit_out_of_memory("init_dpb: dpb->fs_ref");
  dpb.fs_ltref = (FrameStore **)calloc(slots, sizeof(FrameStore *));
  if (dpb.fs_ltref == nullptr)
    exit_out_of_memory("init_dpb: dpb->fs_ltref");
  for (unsigned i = 0; i < dpb.size; i++)
    dpb.fs[i] = alloc_frame_store();

  for (int i = 0; i < 6; i++) {
    // Lists 0 and 1 are those of the slice. Lists 2 and 3 serve the top field macroblocks of an
    // MBAFF frame and 4 and 5 the bottom ones, as dpb_split_field reads them.
    listX[i] = (StorablePicture **)calloc(MAX_LIST_SIZE, sizeof(StorablePicture *));
    if (listX[i] == nullptr)
      exit_out_of_memory("init_dpb: listX[i]");
    listXsize[i] = 0;
  }

  // INT_MIN stands for "nothing written yet", so the ascending order check in output_smallest_poc
  // accepts the first picture whatever its POC. last_reference_poc uses the same value to keep
  // restart_output_after_lost_idr quiet until a reference has been stored.
  dpb.last_output_poc = INT_MIN;
  dpb.pictures_lost = 0;
  dpb.last_reference_poc = INT_MIN;
  dpb.pair_first_structure = 0;
  img->previous_pic_had_mmco5 = 0;
  dpb.init_done = 1;
  set_output_format();
}

// Frees the stores while size still tells how many there are, then the lists that only borrowed
// them. Pointers are nulled and counts cleared, so a second call finds nothing left to free.
void free_dpb(void)
{
  if (dpb.fs != nullptr) {
    for (unsigned i = 0; i < dpb.size; i++)
      free_frame_store(dpb.fs[i]);
    free(dpb.fs);
    dpb.fs = nullptr;
  }
  free(dpb.fs_ref);
  dpb.fs_ref = nullptr;
  free(dpb.fs_ltref);
  dpb.fs_ltref = nullptr;
  dpb.last_output_poc = INT_MIN;
  for (int i = 0; i < 6; i++) {
    free(listX[i]);
    listX[i] = nullptr;
    listXsize[i] = 0;
  }
  dpb.size = 0;
  dpb.used_size = 0;
  dpb.ref_frames_in_buffer = 0;
  dpb.ltref_frames_in_buffer = 0;
  dpb.last_picture = nullptr;
  // Must come before the pool is emptied: with init_done at 0 release_id_map frees the identifier
  // maps outright instead of setting them aside for a next picture.
  dpb.init_done = 0;
  release_picture_pool();
}

// The zeroed state is the empty store: is_used 0, no marks and three null pictures.
FrameStore *alloc_frame_store(void)
{
  FrameStore *f = (FrameStore *)calloc(1, sizeof(FrameStore));
  if (f == nullptr)
    exit_out_of_memory("alloc_frame_store: f");
  return f;
}

// A store owns its frame and both fields as three separate pictures. free_storable_picture does
// not follow the links between them, so all three are released here.
void free_frame_store(FrameStore *f)
{
  if (f == nullptr)
    return;
  free_storable_picture(f->frame);
  free_storable_picture(f->top_field);
  free_storable_picture(f->bottom_field);
  free(f);
}

// ---------------------------------------------------------------------------------------------
// Released pictures are kept for the next picture of the same size while the store is set up:
// a stream allocates and frees one of the same few sizes per picture, and making its arrays anew
// costs more than zeroing them. A reused picture is zeroed in full, as a new one would be, except
// the samples of a picture about to be decoded when its caller asks so (see
// alloc_picture_to_decode).

enum { PICTURE_POOL_SIZE = 4 };
// The first pooled_pictures entries are valid and in no particular order, since taking one moves
// the last into its place.
static StorablePicture *picture_pool[PICTURE_POOL_SIZE];
static int pooled_pictures = 0;

// Clears the whole block in one go, so the caller passes the address of row 0 and the rows must
// follow each other without gaps.
static void zero_rows(void *block, int rows, int columns, size_t elem_size)
{
  memset(block, 0, (size_t)rows * (size_t)columns * elem_size);
}

// Reference-id maps of two lists that a picture gave up (no longer a reference) wait here for
// the next picture of their size, for the same reason.
struct SpareIdMap {
  int64 ***map;
  int rows, cols;
};
enum { SPARE_ID_MAPS = 4 };
static SpareIdMap spare_id_maps[SPARE_ID_MAPS];
static int spare_id_map_count = 0;

static void release_id_map(int64 ***map, int lists, int rows, int cols)
{
  // The map belongs to the spare list from here on, or is freed at once. Six-list maps of MBAFF
  // frames are not kept, because take_id_map hands out maps of two lists. Nothing is kept once the
  // store is down, as nobody would empty the list again.
  if (dpb.init_done && lists == 2 && rows > 0 && cols > 0 && spare_id_map_count < SPARE_ID_MAPS)
    spare_id_maps[spare_id_map_count++] = {map, rows, cols};
  else
    free_mem3Dint64(map, lists);
}

// A two-list map of rows x cols, zeroed unless `zero` is 0 (then its entries are undefined).
static int64 ***take_id_map(int rows, int cols, int zero)
{
  for (int k = 0; k < spare_id_map_count; k++) {
    if (spare_id_maps[k].rows != rows || spare_id_maps[k].cols != cols)
      continue;
    int64 ***map = spare_id_maps[k].map;
    // The last spare fills the hole and the count drops. If the map taken was itself the last, the
    // entry is copied onto itself.
    spare_id_maps[k] = spare_id_maps[--spare_id_map_count];
    if (zero)
      for (int l = 0; l < 2; l++)
        zero_rows(map[l][0], rows, cols, sizeof(int64));
    return map;
  }
  int64 ***map;
  get_mem3Dint64(&map, 2, rows, cols);
  return map;
}

static void free_picture_arrays(StorablePicture *p);

// Only pictures whose arrays all have rows are kept: their blocks are then exactly rows x columns.
static int poolable(const StorablePicture *p)
{
  // Below 16 samples in either direction slice_id would have no rows or columns. ref_pic_id and
  // ref_id are not asked for: a picture that stopped being a reference has given them away, and
  // zero_reused_picture supplies new ones.
  return p->size_x >= 16 && p->size_y >= 16 && p->imgY != nullptr && p->mb_field != nullptr &&
         p->slice_id != nullptr && p->ref_idx != nullptr && p->mv != nullptr && p->field_frame != nullptr &&
         p->ref_pic_num != nullptr && p->frame_ref_pic_num != nullptr && p->top_ref_pic_num != nullptr &&
         p->bottom_ref_pic_num != nullptr && (p->imgUV == nullptr || (p->size_x_cr > 0 && p->size_y_cr > 0));
}

// Compares the picture's own dimensions, so for a field the caller passes the halved heights. The
// structure is not compared, as it is set afresh on reuse. Chroma must be present or absent just
// as requested, because the arrays are not remade. Returns null when nothing fits.
static StorablePicture *take_pooled_picture(int size_x, int size_y, int size_x_cr, int size_y_cr, int with_chroma)
{
  for (int k = 0; k < pooled_pictures; k++) {
    StorablePicture *p = picture_pool[k];
    if (p->size_x != size_x || p->size_y != size_y || p->size_x_cr != size_x_cr || p->size_y_cr != size_y_cr ||
        (p->imgUV != nullptr) != (with_chroma != 0))
      continue;
    picture_pool[k] = picture_pool[--pooled_pictures];
    return p;
  }
  return nullptr;
}

// zero_decoded 0 leaves out what decoding a picture writes for each macroblock it decodes: the
// samples and, unless a fill only asks for the samples (zero_motion 1), the motion records.
static void zero_reused_picture(StorablePicture *s, int structure, int zero_decoded, int zero_motion)
{
  const int rows = s->size_y / 4, cols = s->size_x / 4;
  if (zero_decoded) {
    zero_rows(s->imgY[0], s->size_y, s->size_x, sizeof(imgpel));
    if (s->imgUV != nullptr)
      for (int uv = 0; uv < 2; uv++)
        zero_rows(s->imgUV[uv][0], s->size_y_cr, s->size_x_cr, sizeof(imgpel));
  }
  // The same minimum of one byte as in alloc_picture, where the array is made.
  memset(s->mb_field, 0, s->PicSizeInMbs > 0 ? (size_t)s->PicSizeInMbs : 1);
  zero_rows(s->slice_id[0], s->size_y / 16, s->size_x / 16, sizeof(int));
  // Clearing the samples implies clearing the motion, so from here on zero_motion alone decides
  // for the motion arrays and ref_pic_id.
  zero_motion = zero_motion || zero_decoded;
  for (int l = 0; l < 2 && zero_motion; l++) {
    zero_rows(s->ref_idx[l][0], rows, cols, sizeof(signed char));
    // Vectors are cleared row by row, since here only the blocks of one row are taken to be
    // contiguous: cols blocks of two components.
    for (int j = 0; j < rows; j++)
      zero_rows(s->mv[l][j][0], cols, 2, sizeof(short));
  }
  zero_rows(s->field_frame[0], rows, cols, sizeof(byte));
  // The map is missing when the picture was unmarked as a reference before its release. An
  // existing one is cleared only if motion is to be zero.
  if (s->ref_pic_id == nullptr)
    s->ref_pic_id = take_id_map(rows, cols, zero_motion);
  else if (zero_motion)
    for (int l = 0; l < 2; l++)
      zero_rows(s->ref_pic_id[l][0], rows, cols, sizeof(int64));
  if (s->ref_id != nullptr && s->ref_id_lists == 2) {
    // A frame's identifiers are all written when it is stored as a reference (the MBAFF ones
    // made anew), and only a reference is ever co-located: they need no zeroing. A field's
    // views are written only where a block has a reference.
    if (structure != FRAME)
      for (int l = 0; l < 2; l++)
        zero_rows(s->ref_id[l][0], rows, cols, sizeof(int64));
  } else {
    // Reached with no map at all, or with the six-list map of an MBAFF frame, which is swapped for
    // one of two lists.
    if (s->ref_id != nullptr)
      free_mem3Dint64(s->ref_id, s->ref_id_lists);
    s->ref_id = take_id_map(rows, cols, structure != FRAME);
  }
  // The tables start with room for one slice, as in a new picture (their room bounds the
  // slice numbers that count as valid).
  if (s->ref_id_slices == 1) {
    // A table points to whole arrays of 6 lists, so sizeof(*table) covers all the lists of the one
    // slice.
    for (auto *table : {s->ref_pic_num, s->frame_ref_pic_num, s->top_ref_pic_num, s->bottom_ref_pic_num})
      memset(table, 0, sizeof(*table));
  } else {
    for (auto **table : {&s->ref_pic_num, &s->frame_ref_pic_num, &s->top_ref_pic_num, &s->bottom_ref_pic_num}) {
      free(*table);
      *table = nullptr;
    }
    // With the count at 0 the call below sees no room and makes four zeroed tables for one slice.
    s->ref_id_slices = 0;
    reserve_slice_reference_ids(s, 1);
  }

  // Clears every plain field at once and then puts back the arrays and sizes. An array added to
  // StorablePicture has to be restored here as well, or its memory is lost at the first reuse and
  // the picture continues with a null pointer.
  StorablePicture kept = *s;
  memset(s, 0, sizeof(*s));
  s->ref_pic_num = kept.ref_pic_num;
  s->frame_ref_pic_num = kept.frame_ref_pic_num;
  s->top_ref_pic_num = kept.top_ref_pic_num;
  s->bottom_ref_pic_num = kept.bottom_ref_pic_num;
  s->ref_id_slices = kept.ref_id_slices;
  s->size_x = kept.size_x;
  s->size_y = kept.size_y;
  s->size_x_cr = kept.size_x_cr;
  s->size_y_cr = kept.size_y_cr;
  s->PicSizeInMbs = kept.PicSizeInMbs;
  s->imgY = kept.imgY;
  s->imgUV = kept.imgUV;
  s->mb_field = kept.mb_field;
  s->slice_id = kept.slice_id;
  s->ref_idx = kept.ref_idx;
  s->ref_pic_id = kept.ref_pic_id;
  s->ref_id = kept.ref_id;
  s->ref_id_lists = 2;
  s->mv = kept.mv;
  s->field_frame = kept.field_frame;
}

// Empties the pool; the store's release calls it.
static void release_picture_pool(void)
{
  // Pictures go first and spare maps after them, because freeing a picture passes its maps to
  // release_id_map.
  while (pooled_pictures > 0) {
    StorablePicture *p = picture_pool[--pooled_pictures];
    free_picture_arrays(p);
    free(p);
  }
  while (spare_id_map_count > 0)
    free_mem3Dint64(spare_id_maps[--spare_id_map_count].map, 2);
}

// The heights passed in are those of the frame, also for a field, which gets half of them. A
// pooled picture of the right size is preferred; otherwise everything is allocated. The returned
// picture has its structure and sizes set, room for one slice's identifiers and no marks. Running
// out of memory is fatal.
static StorablePicture *alloc_picture(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                      int with_chroma, int zero_decoded, int zero_motion)
{
  if (structure != FRAME) {
    size_y /= 2;
    size_y_cr /= 2;
  }
  StorablePicture *s = take_pooled_picture(size_x, size_y, size_x_cr, size_y_cr, with_chroma);
  if (s != nullptr) {
    zero_reused_picture(s, structure, zero_decoded, zero_motion);
    s->structure = structure;
    return s;
  }
  s = (StorablePicture *)calloc(1, sizeof(StorablePicture));
  if (s == nullptr)
    exit_out_of_memory("alloc_storable_picture: s");
  // Macroblocks of 16 x 16 = 256 samples: a 1920 x 1088 frame has 8160, one of its fields 4080.
  s->PicSizeInMbs = (size_x * size_y) / 256;
  get_mem2Dpel(&s->imgY, size_y, size_x);
  if (with_chroma)
    get_mem3Dpel(&s->imgUV, 2, size_y_cr, size_x_cr);

  s->mb_field = (byte *)calloc(s->PicSizeInMbs > 0 ? (size_t)s->PicSizeInMbs : 1, sizeof(byte));
  if (s->mb_field == nullptr)
    exit_out_of_memory("alloc_storable_picture: s->mb_field");

  get_mem2Dint(&s->slice_id, size_y / 16, size_x / 16);
  get_mem3Dschar(&s->ref_idx, 2, size_y / 4, size_x / 4);
  get_mem3Dint64(&s->ref_pic_id, 2, size_y / 4, size_x / 4);
  // The field lists 2 to 5 are added when an MBAFF frame is stored (dpb_split_field).
  s->ref_id_lists = 2;
  get_mem3Dint64(&s->ref_id, s->ref_id_lists, size_y / 4, size_x / 4);
  get_mem4Dshort(&s->mv, 2, size_y / 4, size_x / 4, 2);
  get_mem2D(&s->field_frame, size_y / 4, size_x / 4);

  // Starts from ref_id_slices 0, so this makes the four identifier tables with one zeroed slice.
  reserve_slice_reference_ids(s, 1);

  s->structure = structure;
  s->size_x = size_x;
  s->size_y = size_y;
  s->size_x_cr = size_x_cr;
  s->size_y_cr = size_y_cr;
  return s;
}

// The variant for callers that may leave parts unwritten: samples and motion are zero also when
// the picture comes from the pool.
StorablePicture *alloc_picture_with_chroma(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                          int with_chroma)
{
  return alloc_picture(structure, size_x, size_y, size_x_cr, size_y_cr, with_chroma, 1, 1);
}

// Samples of a reused picture are left as they were, so the caller has to write every row. Motion
// records are still cleared.
StorablePicture *alloc_picture_to_fill(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                      int with_chroma)
{
  return alloc_picture(structure, size_x, size_y, size_x_cr, size_y_cr, with_chroma, 0, 1);
}

// With zero_decoded 0 a reused picture keeps old samples and old motion. A macroblock that does
// not get decoded then shows stale data until zero_macroblock_samples and zero_macroblock_motion
// have cleared it.
StorablePicture *alloc_picture_to_decode(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr,
                                        int zero_decoded)
{
  return alloc_picture(structure, size_x, size_y, size_x_cr, size_y_cr,
                       active_sps != nullptr && active_sps->chroma_format_idc != YUV400, zero_decoded, 0);
}

// The position is in macroblocks while the arrays hold one entry per 4x4 block: mb_x 3 covers
// columns 12 to 15. ref_pic_id must still be present, so the picture must not have been unmarked.
// The cleared index is 0, which is a valid reference index, not the -1 of an unpredicted block.
void zero_macroblock_motion(StorablePicture *p, int mb_x, int mb_y)
{
  const int x = 4 * mb_x;
  for (int l = 0; l < 2; l++)
    for (int j = 4 * mb_y; j < 4 * mb_y + 4; j++) {
      memset(&p->ref_idx[l][j][x], 0, 4);
      memset(block_mv(p->mv, l, j, x), 0, 4 * 2 * sizeof(short));
      memset(&p->ref_pic_id[l][j][x], 0, 4 * sizeof(int64));
    }
}

void zero_macroblock_samples(StorablePicture *p, int mb_x, int mb_y)
{
  for (int y = 16 * mb_y; y < 16 * mb_y + 16; y++)
    memset(&p->imgY[y][16 * mb_x], 0, 16 * sizeof(imgpel));
  if (p->imgUV == nullptr)
    return;
  // Derives the chroma size of a macroblock from the picture sizes, which covers all chroma
  // formats. For 1920 x 1088 in 4:2:0 it is 960 / 120 = 8 by 544 / 68 = 8; 4:2:2 gives a height of
  // 16.
  const int w = p->size_x_cr / (p->size_x / 16), h = p->size_y_cr / (p->size_y / 16);
  for (int uv = 0; uv < 2; uv++)
    for (int y = h * mb_y; y < h * (mb_y + 1); y++)
      memset(&p->imgUV[uv][y][w * mb_x], 0, (size_t)w * sizeof(imgpel));
}

typedef int64 SliceIdTable[6][MAX_LIST_SIZE];

// The new table is zeroed and the old slices are copied to its start, so the added slices read as
// 0. The old table is freed, which makes pointers into it invalid.
static void grow_id_table(SliceIdTable **table, int old_slices, int slices, const char *tag)
{
  SliceIdTable *grown = (SliceIdTable *)calloc((size_t)slices, sizeof(SliceIdTable));
  if (grown == nullptr)
    exit_out_of_memory(tag);
  if (*table != nullptr)
    memcpy(grown, *table, (size_t)old_slices * sizeof(SliceIdTable));
  free(*table);
  *table = grown;
}

// slices is a count, so slice number s needs s + 1. The tables only grow: asking for 3 with room
// for 2 makes room for 4, and asking for less than the present room does nothing. Pointers into
// the tables must be fetched again after a call that grew them.
void reserve_slice_reference_ids(StorablePicture *p, int slices)
{
  if (slices <= p->ref_id_slices)
    return;
  // Doubling keeps a picture of one slice per macroblock from copying the tables each slice.
  const int room = imax(slices, 2 * p->ref_id_slices);
  grow_id_table(&p->ref_pic_num, p->ref_id_slices, room, "reserve_slice_reference_ids: p->ref_pic_num");
  grow_id_table(&p->frame_ref_pic_num, p->ref_id_slices, room, "reserve_slice_reference_ids: p->frame_ref_pic_num");
  grow_id_table(&p->top_ref_pic_num, p->ref_id_slices, room, "reserve_slice_reference_ids: p->top_ref_pic_num");
  grow_id_table(&p->bottom_ref_pic_num, p->ref_id_slices, room,
                "reserve_slice_reference_ids: p->bottom_ref_pic_num");
  // Set last, since the four calls above copy by the old count. slice_of also uses it as the bound
  // for valid slice numbers.
  p->ref_id_slices = room;
}

// Chroma planes are made unless the active sequence is monochrome or no sequence is active yet.
StorablePicture *alloc_storable_picture(int structure, int size_x, int size_y, int size_x_cr, int size_y_cr)
{
  return alloc_picture_with_chroma(structure, size_x, size_y, size_x_cr, size_y_cr,
                                   active_sps != nullptr && active_sps->chroma_format_idc != YUV400);
}

// Gives up both maps and nulls the pointers, which other code tests before using ref_id. Needs the
// sizes of the picture intact, as they file the map under its dimensions. Clearing the pending
// flag stops frame_reference_ids from wanting to fill a map that is gone.
static void free_reference_ids(StorablePicture *p)
{
  if (p->ref_pic_id != nullptr) {
    release_id_map(p->ref_pic_id, 2, p->size_y / 4, p->size_x / 4);
    p->ref_pic_id = nullptr;
  }
  if (p->ref_id != nullptr) {
    release_id_map(p->ref_id, p->ref_id_lists, p->size_y / 4, p->size_x / 4);
    p->ref_id = nullptr;
  }
  p->ref_id_pending = 0;
}

// Takes ownership; the caller must drop its pointer even though the picture may live on in the
// pool. Null is accepted. A pooled picture keeps its old contents and links, which
// zero_reused_picture clears when it is taken again.
void free_storable_picture(StorablePicture *p)
{
  if (p == nullptr)
    return;
  // Marking commands that were never executed (the picture was dropped) go with it.
  while (p->dec_ref_pic_marking_buffer != nullptr) {
    MmcoCommand *next = p->dec_ref_pic_marking_buffer->next;
    free(p->dec_ref_pic_marking_buffer);
    p->dec_ref_pic_marking_buffer = next;
  }
  if (dpb.init_done && pooled_pictures < PICTURE_POOL_SIZE && poolable(p)) {
    picture_pool[pooled_pictures++] = p;
    return;
  }
  free_picture_arrays(p);
  free(p);
}

// Releases the arrays but not the picture itself. Arrays that may be missing are tested first,
// while plain free accepts null.
static void free_picture_arrays(StorablePicture *p)
{
  if (p->imgY != nullptr)
    free_mem2Dpel(p->imgY);
  if (p->imgUV != nullptr)
    free_mem3Dpel(p->imgUV, 2);
  free(p->mb_field);
  if (p->slice_id != nullptr)
    free_mem2Dint(p->slice_id);
  free(p->ref_pic_num);
  free(p->frame_ref_pic_num);
  free(p->top_ref_pic_num);
  free(p->bottom_ref_pic_num);
  if (p->ref_idx != nullptr)
    free_mem3Dschar(p->ref_idx, 2);
  free_reference_ids(p);
  if (p->mv != nullptr)
    free_mem4Dshort(p->mv, 2, p->size_y / 4);
  if (p->field_frame != nullptr)
    free_mem2D(p->field_frame);
}

// ---------------------------------------------------------------------------------------------
// Predicates and store lists

int is_short_term_reference_picture(const StorablePicture *p)
{
  // is_long_term alone proves nothing, because unmark_store clears used_for_reference and leaves
  // that flag standing.
  return p->used_for_reference && !p->is_long_term;
}

int is_long_term_reference_picture(const StorablePicture *p)
{
  return p->used_for_reference && p->is_long_term;
}

// is_used has bit 1 for the top field and bit 2 for the bottom, so 3 means a complete frame. One
// short-term picture is enough: a frame with one short-term and one long-term field is in both
// lists at the same time.
int store_has_short_term(const FrameStore *f)
{
  if (f->is_used == 3 && f->frame != nullptr && is_short_term_reference_picture(f->frame))
    return 1;
  if ((f->is_used & 1) && f->top_field != nullptr && is_short_term_reference_picture(f->top_field))
    return 1;
  if ((f->is_used & 2) && f->bottom_field != nullptr && is_short_term_reference_picture(f->bottom_field))
    return 1;
  return 0;
}

int store_has_long_term(const FrameStore *f)
{
  if (f->is_used == 3 && f->frame != nullptr && is_long_term_reference_picture(f->frame))
    return 1;
  if ((f->is_used & 1) && f->top_field != nullptr && is_long_term_reference_picture(f->top_field))
    return 1;
  if ((f->is_used & 2) && f->bottom_field != nullptr && is_long_term_reference_picture(f->bottom_field))
    return 1;
  return 0;
}

// Looks at the store's own bits and at the marks of the pictures, and either keeps the store from
// being removed. Slots are freed on this answer, so a mark left behind in one picture would hold
// its slot.
int store_is_referenced(const FrameStore *f)
{
  if (f->is_reference)
    return 1;
  if (f->is_used == 3 && f->frame != nullptr && f->frame->used_for_reference)
    return 1;
  if ((f->is_used & 1) && f->top_field != nullptr && f->top_field->used_for_reference)
    return 1;
  if ((f->is_used & 2) && f->bottom_field != nullptr && f->bottom_field->used_for_reference)
    return 1;
  return 0;
}

// Collects the stores in storage order, so the oldest comes first, and nulls the rest of the
// array. Since the marking code walks fs_ref by ref_frames_in_buffer, it has to run after marks
// change and after stores move.
void rebuild_short_term_list(void)
{
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (store_has_short_term(dpb.fs[i]))
      dpb.fs_ref[n++] = dpb.fs[i];
  dpb.ref_frames_in_buffer = n;
  for (unsigned i = n; i < dpb.size; i++)
    dpb.fs_ref[i] = nullptr;
}

void rebuild_long_term_list(void)
{
  unsigned n = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    if (store_has_long_term(dpb.fs[i]))
      dpb.fs_ltref[n++] = dpb.fs[i];
  dpb.ltref_frames_in_buffer = n;
  for (unsigned i = n; i < dpb.size; i++)
    dpb.fs_ltref[i] = nullptr;
}

// Compares short-term plus long-term frames with num_ref_frames, at least 1. Too many is fatal in
// an intact stream. After a loss short-term frames are dropped until the count fits.
void check_reference_frame_count(void)
{
  const long long allowed = imax(1, dpb.num_ref_frames);
  if ((long long)dpb.ref_frames_in_buffer + dpb.ltref_frames_in_buffer <= allowed)
    return;
  if (!dpb.pictures_lost)
    report_error_and_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
  // A lost picture may have taken marking operations with it that would have made room:
  // the oldest short-term frames go, as the sliding window would take them.
  fprintf(stderr, "Warning: more reference frames than num_ref_frames (%d) after lost pictures: the oldest "
                  "short-term ones are no longer used for reference\n",
          dpb.num_ref_frames);
  while ((long long)dpb.ref_frames_in_buffer + dpb.ltref_frames_in_buffer > allowed && dpb.ref_frames_in_buffer > 0) {
    // The fallback when no store is purely short-term, as when the remaining ones also hold a
    // long-term field. The loop condition guarantees that the entry exists.
    FrameStore *oldest = dpb.fs_ref[0];
    for (unsigned i = 0; i < dpb.used_size; i++)
      if (dpb.fs[i]->is_reference && dpb.fs[i]->is_long_term == 0) {
        oldest = dpb.fs[i];
        break;
      }
    // Takes all marks off the store, so the rebuilt list is at least one shorter and the loop
    // ends.
    unmark_store(oldest);
    rebuild_short_term_list();
  }
  // Short-term frames have run out and the long-term ones alone exceed the limit; those are not
  // dropped here.
  if ((long long)dpb.ref_frames_in_buffer + dpb.ltref_frames_in_buffer > allowed)
    report_error_and_exit("Max. number of reference frames exceeded. Invalid stream.", 500);
}

// ---------------------------------------------------------------------------------------------
// Reference marking

void unmark_store(FrameStore *f)
{
  // Takes the reference marks off the whole store, whichever fields carried them. Samples stay,
  // since the picture may still wait for output. is_orig_reference also stays, so
  // store_picture_in_dpb can still tell what the first field was when its partner arrives.
  if ((f->is_used & 1) && f->top_field != nullptr)
    f->top_field->used_for_reference = 0;
  if ((f->is_used & 2) && f->bottom_field != nullptr)
    f->bottom_field->used_for_reference = 0;
  if (f->is_used == 3) {
    if (f->top_field != nullptr && f->bottom_field != nullptr) {
      f->top_field->used_for_reference = 0;
      f->bottom_field->used_for_reference = 0;
    }
    if (f->frame != nullptr)
      f->frame->used_for_reference = 0;
  }
  f->is_reference = 0;
  // The identifier maps serve reference pictures alone and go back for reuse. From here on
  // ref_pic_id and ref_id of these pictures are null.
  if (f->frame != nullptr)
    free_reference_ids(f->frame);
  if (f->top_field != nullptr)
    free_reference_ids(f->top_field);
  if (f->bottom_field != nullptr)
    free_reference_ids(f->bottom_field);
}

void unmark_long_term_store(FrameStore *f)
{
  // Only the long-term pictures of the store lose their marks: a field that is a short-term
  // reference beside a long-term field of the same frame stays one.
  const int long_term = f->is_long_term ? f->is_long_term : 3;
  if ((f->is_used & 1) && (long_term & 1) && f->top_field != nullptr) {
    f->top_field->used_for_reference = 0;
    f->top_field->is_long_term = 0;
  }
  if ((f->is_used & 2) && (long_term & 2) && f->bottom_field != nullptr) {
    f->bottom_field->used_for_reference = 0;
    f->bottom_field->is_long_term = 0;
  }
  if (f->is_used == 3) {
    if (long_term == 3 && f->top_field != nullptr && f->bottom_field != nullptr) {
      f->top_field->used_for_reference = 0;
      f->top_field->is_long_term = 0;
      f->bottom_field->used_for_reference = 0;
      f->bottom_field->is_long_term = 0;
    }
    // The frame as a whole loses its marks even if just one field was long-term, because it counts
    // as a reference only while both fields do.
    if (f->frame != nullptr) {
      f->frame->used_for_reference = 0;
      f->frame->is_long_term = 0;
    }
  }
  f->is_reference &= ~long_term;
  f->is_long_term = 0;
}

// Empties the store before an IDR picture goes in, and must run before that picture is inserted.
// Either the waiting pictures are thrown away unwritten or flush_dpb writes them, as the stream's
// flag says.
void mark_for_idr(StorablePicture *p)
{
  assert(p->idr_flag);
  if (p->no_output_of_prior_pics_flag) {
    for (unsigned i = 0; i < dpb.size; i++) {
      dpb.fs_ref[i] = nullptr;
      dpb.fs_ltref[i] = nullptr;
    }
    dpb.ref_frames_in_buffer = 0;
    dpb.ltref_frames_in_buffer = 0;
    for (unsigned i = 0; i < dpb.used_size; i++) {
      FrameStore *old = dpb.fs[i];
      // A fresh store takes the slot before the old one goes, so every entry of fs stays valid and
      // the slots can be used again at once.
      dpb.fs[i] = alloc_frame_store();
      free_frame_store(old);
    }
    dpb.used_size = 0;
  } else {
    flush_dpb();
  }
  // May have pointed to a store that was just freed or emptied.
  dpb.last_picture = nullptr;
  dpb.pictures_lost = 0;
  rebuild_short_term_list();
  rebuild_long_term_list();
  // POCs start again at an IDR picture, and the old value would make its output look out of order.
  dpb.last_output_poc = INT_MIN;
  if (p->long_term_reference_flag) {
    dpb.max_long_term_pic_idx = 0;
    p->is_long_term = 1;
    p->long_term_frame_idx = 0;
  } else {
    // -1 means that no long-term index is allowed, so check_long_term_frame_idx rejects all of
    // them until the stream raises the limit. An IDR picture that is itself long-term takes index
    // 0, which sets the limit to 0.
    dpb.max_long_term_pic_idx = -1;
    p->is_long_term = 0;
  }
}

// Makes room for p before it is stored. With num_ref_frames 4 and one long-term frame, the window
// is full at three short-term frames. The first match in fs is the oldest, because stores keep
// their storage order. Long-term frames are left alone.
void sliding_window_marking(StorablePicture *p)
{
  assert(!p->idr_flag);
  // A stream may declare no reference frames at all and still mark its pictures as
  // references; the window then holds one frame.
  const long long window = imax(1, dpb.num_ref_frames);
  if ((long long)dpb.ref_frames_in_buffer == window - (long long)dpb.ltref_frames_in_buffer) {
    for (unsigned i = 0; i < dpb.used_size; i++) {
      if (dpb.fs[i]->is_reference && dpb.fs[i]->is_long_term == 0) {
        unmark_store(dpb.fs[i]);
        rebuild_short_term_list();
        break;
      }
    }
  }
  p->is_long_term = 0;
}

// Picture numbers come from the stream; 64-bit keeps the arithmetic defined for any value.
static long long pic_num_x(const StorablePicture *p, int difference_of_pic_nums_minus1)
{
  // A frame is counted by frame_num, a field by 2 * frame_num + 1. For a field of frame_num 5 and
  // a coded difference of 0 the result is 11 - 1 = 10, the opposite field of the same frame.
  const long long curr_pic_num = p->structure == FRAME ? (long long)p->frame_num : 2LL * p->frame_num + 1;
  return curr_pic_num - ((long long)difference_of_pic_nums_minus1 + 1);
}

// In a frame the target must be short-term in both fields, and the whole store is unmarked. In a
// field just the matching field goes: its bit leaves is_reference, its partner stays a reference,
// and the combined frame stops being one. No match changes nothing.
static void mmco_unmark_short_term(StorablePicture *p, int difference_of_pic_nums_minus1)
{
  const long long pic_num = pic_num_x(p, difference_of_pic_nums_minus1);
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ref[i];
    if (p->structure == FRAME) {
      if (f->is_reference == 3 && f->is_long_term == 0 && f->frame != nullptr && f->frame->pic_num == pic_num) {
        unmark_store(f);
        return;
      }
    } else {
      if ((f->is_reference & 1) && !(f->is_long_term & 1) && f->top_field != nullptr &&
          f->top_field->pic_num == pic_num) {
        f->top_field->used_for_reference = 0;
        f->is_reference &= 2;
        if (f->is_used == 3 && f->frame != nullptr)
          f->frame->used_for_reference = 0;
        return;
      }
      if ((f->is_reference & 2) && !(f->is_long_term & 2) && f->bottom_field != nullptr &&
          f->bottom_field->pic_num == pic_num) {
        f->bottom_field->used_for_reference = 0;
        f->is_reference &= 1;
        if (f->is_used == 3 && f->frame != nullptr)
          f->frame->used_for_reference = 0;
        return;
      }
    }
  }
}

// The long-term counterpart, matched by long_term_pic_num. A field also loses its bit in
// is_long_term, so the store can remain a long-term reference through its other field. fs_ltref
// itself is not changed, so the walk is not disturbed.
static void mmco_unmark_long_term(StorablePicture *p, int long_term_pic_num)
{
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ltref[i];
    if (p->structure == FRAME) {
      if (f->is_reference == 3 && f->is_long_term == 3 && f->frame != nullptr &&
          f->frame->long_term_pic_num == long_term_pic_num)
        unmark_long_term_store(f);
    } else {
      if ((f->is_reference & 1) && (f->is_long_term & 1) && f->top_field != nullptr &&
          f->top_field->long_term_pic_num == long_term_pic_num) {
        f->top_field->used_for_reference = 0;
        f->top_field->is_long_term = 0;
        f->is_reference &= 2;
        f->is_long_term &= 2;
        if (f->is_used == 3 && f->frame != nullptr) {
          f->frame->used_for_reference = 0;
          f->frame->is_long_term = 0;
        }
        return;
      }
      if ((f->is_reference & 2) && (f->is_long_term & 2) && f->bottom_field != nullptr &&
          f->bottom_field->long_term_pic_num == long_term_pic_num) {
        f->bottom_field->used_for_reference = 0;
        f->bottom_field->is_long_term = 0;
        f->is_reference &= 1;
        f->is_long_term &= 1;
        if (f->is_used == 3 && f->frame != nullptr) {
          f->frame->used_for_reference = 0;
          f->frame->is_long_term = 0;
        }
        return;
      }
    }
  }
}

// Frees the index before another frame gets it, as two stores with the same long-term index could
// not be told apart.
static void unmark_long_term_frame_with_idx(int long_term_frame_idx)
{
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
    if (dpb.fs_ltref[i]->long_term_frame_idx == long_term_frame_idx)
      unmark_long_term_store(dpb.fs_ltref[i]);
}

// Frees a long-term index for one field while sparing the other field of the same frame, since
// both fields of a frame share their index. The frame is recognised by last_picture and frame
// number when the current picture is to be marked, otherwise by the picture number.
static void unmark_long_term_field_with_idx(int structure, int long_term_frame_idx, int mark_current,
                                            int curr_frame_num, long long curr_pic_num)
{
  const int parity_bit = structure == TOP_FIELD ? 1 : 2;
  // Frames from before the wrap of frame_num have negative numbers. With MaxFrameNum 16, -5
  // becomes 27, and 27 / 2 = 13 is the frame_num to compare with below.
  if (curr_pic_num < 0)
    curr_pic_num += 2LL * img->MaxFrameNum;
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ltref[i];
    if (f->long_term_frame_idx != long_term_frame_idx)
      continue;
    // The index is already held by a field of the parity that is about to receive it, so its
    // holder gives it up.
    if (f->is_long_term == 3 || f->is_long_term == parity_bit) {
      unmark_long_term_store(f);
    } else if (mark_current) {
      // Only the other field is long-term: it stays when it is the first field of the
      // current frame.
      if (dpb.last_picture == nullptr || dpb.last_picture != f || f->frame_num != curr_frame_num)
        unmark_long_term_store(f);
    } else {
      if ((long long)f->frame_num != curr_pic_num / 2)
        unmark_long_term_store(f);
    }
  }
}

// Turns a short-term picture that is already stored into a long-term one. is_reference does not
// change, as the picture goes on being a reference. A missing target gives a warning and no
// change. The caller has to free the index beforehand and rebuild both lists afterwards.
static void mark_pic_long_term(StorablePicture *p, int long_term_frame_idx, long long pic_num)
{
  if (p->structure == FRAME) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
      FrameStore *f = dpb.fs_ref[i];
      if (f->is_reference == 3 && f->frame != nullptr && !f->frame->is_long_term && f->frame->pic_num == pic_num) {
        f->long_term_frame_idx = long_term_frame_idx;
        f->frame->long_term_frame_idx = long_term_frame_idx;
        // For frames the long-term picture number equals the index. The fields take the same
        // values here.
        f->frame->long_term_pic_num = long_term_frame_idx;
        f->frame->is_long_term = 1;
        if (f->top_field != nullptr && f->bottom_field != nullptr) {
          f->top_field->long_term_frame_idx = long_term_frame_idx;
          f->top_field->long_term_pic_num = long_term_frame_idx;
          f->top_field->is_long_term = 1;
          f->bottom_field->long_term_frame_idx = long_term_frame_idx;
          f->bottom_field->long_term_pic_num = long_term_frame_idx;
          f->bottom_field->is_long_term = 1;
        }
        f->is_long_term = 3;
        return;
      }
    }
    printf("Warning: reference frame for long term marking not found\n");
    return;
  }

  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++) {
    FrameStore *f = dpb.fs_ref[i];
    for (int bit = 1; bit <= 2; bit++) {
      StorablePicture *field = bit == 1 ? f->top_field : f->bottom_field;
      if (!(f->is_reference & bit) || field == nullptr || field->is_long_term || field->pic_num != pic_num)
        continue;
      if (f->is_long_term && f->long_term_frame_idx != long_term_frame_idx)
        printf("Warning: assigning long_term_frame_idx different from other field\n");
      // The field of the current picture's parity gets the odd number.
      const int same_parity = (bit == 1) == (p->structure == TOP_FIELD);
      f->long_term_frame_idx = long_term_frame_idx;
      field->long_term_frame_idx = long_term_frame_idx;
      // With index 3 the field of the current parity becomes 7 and the opposite one 6.
      field->long_term_pic_num = 2 * long_term_frame_idx + same_parity;
      field->is_long_term = 1;
      f->is_long_term |= bit;
      // The second field has joined the first, so the frame as a whole becomes long-term under the
      // plain index.
      if (f->is_long_term == 3 && f->frame != nullptr) {
        f->frame->is_long_term = 1;
        f->frame->long_term_frame_idx = long_term_frame_idx;
        f->frame->long_term_pic_num = long_term_frame_idx;
      }
      return;
    }
  }
  printf("Warning: reference field for long term marking not found\n");
}

// A long-term frame index must lie within the range the stream has set up (0 to
// MaxLongTermFrameIdx); anything else is a bad syntax-element value.
static void check_long_term_frame_idx(int long_term_frame_idx)
{
  if (long_term_frame_idx < 0 || long_term_frame_idx > dpb.max_long_term_pic_idx) {
    snprintf(error_text, ERROR_TEXT_SIZE, "long_term_frame_idx %d outside 0 .. MaxLongTermFrameIdx (%d)",
             long_term_frame_idx, dpb.max_long_term_pic_idx);
    report_error_and_exit(error_text, 600);
  }
}

// First checks the index, then takes it from its present holder, then gives it to the target. In
// the opposite order the target could lose the index it had just received.
static void mmco_assign_long_term(StorablePicture *p, int difference_of_pic_nums_minus1, int long_term_frame_idx)
{
  const long long pic_num = pic_num_x(p, difference_of_pic_nums_minus1);
  check_long_term_frame_idx(long_term_frame_idx);
  if (p->structure == FRAME) {
    unmark_long_term_frame_with_idx(long_term_frame_idx);
  } else {
    int structure = -1;
    // The helper below needs the parity of the target, which the command does not state, so it is
    // found through the picture number. Not finding it is fatal here, whereas a missing frame
    // leads to a warning in mark_pic_long_term.
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer && structure < 0; i++) {
      FrameStore *f = dpb.fs_ref[i];
      if ((f->is_reference & 1) && f->top_field != nullptr && f->top_field->pic_num == pic_num)
        structure = TOP_FIELD;
      else if ((f->is_reference & 2) && f->bottom_field != nullptr && f->bottom_field->pic_num == pic_num)
        structure = BOTTOM_FIELD;
    }
    if (structure < 0)
      report_error_and_exit("field for long term marking not found", 200);
    unmark_long_term_field_with_idx(structure, long_term_frame_idx, 0, 0, pic_num);
  }
  mark_pic_long_term(p, long_term_frame_idx, pic_num);
}

static void mmco_set_max_long_term_idx(int max_long_term_frame_idx_plus1)
{
  // The command codes the limit plus one. 2 keeps indices 0 and 1; 0 gives -1, which every valid
  // index exceeds, so all long-term stores are unmarked.
  dpb.max_long_term_pic_idx = max_long_term_frame_idx_plus1 - 1;
  for (unsigned i = 0; i < dpb.ltref_frames_in_buffer; i++)
    if (dpb.fs_ltref[i]->long_term_frame_idx > dpb.max_long_term_pic_idx)
      unmark_long_term_store(dpb.fs_ltref[i]);
}

static void mmco_unmark_all_short_term(void)
{
  for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
    unmark_store(dpb.fs_ref[i]);
  rebuild_short_term_list();
}

static void mmco_unmark_all_long_term(void)
{
  mmco_set_max_long_term_idx(0);
}

// p is not in a store yet, so just the picture is marked. insert_picture_in_dpb copies the mark
// and the index to its store.
static void mmco_mark_current_long_term(StorablePicture *p, int long_term_frame_idx)
{
  check_long_term_frame_idx(long_term_frame_idx);
  if (p->structure == FRAME)
    unmark_long_term_frame_with_idx(long_term_frame_idx);
  else
    unmark_long_term_field_with_idx(p->structure, long_term_frame_idx, 1, p->pic_num, 0);
  p->is_long_term = 1;
  p->long_term_frame_idx = long_term_frame_idx;
}

// Runs the picture's marking commands in stream order and rebuilds a list after the commands that
// change its stores, because the next command searches it. Bad values end in a fatal exit.
void apply_mmco_list(StorablePicture *p)
{
  assert(!p->idr_flag);
  assert(p->adaptive_ref_pic_buffering_flag);
  img->previous_pic_had_mmco5 = 0;
  int had_mmco5 = 0;
  MmcoCommand *cmd;
  while ((cmd = p->dec_ref_pic_marking_buffer) != nullptr) {
    switch (cmd->memory_management_control_operation) {
    case 0:
      if (cmd->next != nullptr)
        report_error_and_exit("memory_management_control_operation = 0 not last operation in buffer", 500);
      break;
    case 1:
      mmco_unmark_short_term(p, cmd->difference_of_pic_nums_minus1);
      rebuild_short_term_list();
      break;
    case 2:
      mmco_unmark_long_term(p, cmd->long_term_pic_num);
      rebuild_long_term_list();
      break;
    case 3:
      mmco_assign_long_term(p, cmd->difference_of_pic_nums_minus1, cmd->long_term_frame_idx);
      rebuild_short_term_list();
      rebuild_long_term_list();
      break;
    case 4:
      if (cmd->max_long_term_frame_idx_plus1 < 0 || cmd->max_long_term_frame_idx_plus1 > dpb.num_ref_frames) {
        snprintf(error_text, ERROR_TEXT_SIZE, "max_long_term_frame_idx_plus1 %d outside 0 .. num_ref_frames (%d)",
                 cmd->max_long_term_frame_idx_plus1, dpb.num_ref_frames);
        report_error_and_exit(error_text, 600);
      }
      mmco_set_max_long_term_idx(cmd->max_long_term_frame_idx_plus1);
      rebuild_long_term_list();
      break;
    case 5:
      mmco_unmark_all_short_term();
      mmco_unmark_all_long_term();
      // The long-term view must not keep the stores just unmarked for a later command.
      rebuild_long_term_list();
      img->previous_pic_had_mmco5 = 1;
      had_mmco5 = 1;
      break;
    case 6:
      mmco_mark_current_long_term(p, cmd->long_term_frame_idx);
      check_reference_frame_count();
      break;
    default:
      report_error_and_exit("invalid memory_management_control_operation in buffer", 500);
    }
    // A command leaves the list after it has run. If one of them exits fatally, the rest still
    // hang on the picture and free_storable_picture releases them.
    p->dec_ref_pic_marking_buffer = cmd->next;
    free(cmd);
  }

  // Operation 5 makes the picture count like an IDR picture from now on: its numbers become 0 and
  // its POC is made relative to itself. This waits until all commands have run, since their
  // picture numbers are computed from the old frame_num.
  if (had_mmco5) {
    p->pic_num = 0;
    p->frame_num = 0;
    switch (p->structure) {
    case TOP_FIELD:
      p->poc = p->top_poc = img->toppoc = 0;
      break;
    case BOTTOM_FIELD:
      p->poc = p->bottom_poc = img->bottompoc = 0;
      break;
    default:
      // Both fields keep their distance: with top 20, bottom 21 and poc 20 they become 0 and 1,
      // and the frame's POC is 0.
      p->top_poc -= p->poc;
      p->bottom_poc -= p->poc;
      img->toppoc = p->top_poc;
      img->bottompoc = p->bottom_poc;
      p->poc = imin(p->top_poc, p->bottom_poc);
      img->framepoc = p->poc;
      break;
    }
    img->ThisPOC = p->poc;
    // Writes all earlier pictures and resets the last written POC, so the new small POC is
    // accepted after their larger ones.
    flush_dpb();
  }
}

// ---------------------------------------------------------------------------------------------
// Storing, output bumping and flushing

void insert_picture_in_dpb(FrameStore *f, StorablePicture *p)
{
  // f must be empty or hold just the opposite field. It takes over p, and the store's bits are
  // derived from the picture's marks.
  assert(p != nullptr);
  assert(f != nullptr);
  switch (p->structure) {
  case FRAME:
    f->frame = p;
    f->is_used = 3;
    if (p->used_for_reference) {
      f->is_reference = 3;
      f->is_orig_reference = 3;
      if (p->is_long_term) {
        f->is_long_term = 3;
        f->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    // Makes the field views of an interlaced frame and prepares its reference identifiers.
    dpb_split_field(f);
    break;
  case TOP_FIELD:
  case BOTTOM_FIELD: {
    const int bit = p->structure == TOP_FIELD ? 1 : 2;
    if (bit == 1)
      f->top_field = p;
    else
      f->bottom_field = p;
    f->is_used |= bit;
    if (p->used_for_reference) {
      f->is_reference |= bit;
      // Remembers that the field arrived as a reference. unmark_store leaves this alone, unlike
      // is_reference.
      f->is_orig_reference |= bit;
      if (p->is_long_term) {
        f->is_long_term |= bit;
        f->long_term_frame_idx = p->long_term_frame_idx;
      }
    }
    // The second field completes the frame, which is then built from both. A first field alone
    // gives the store its POC and gets its identifiers now, as its partner may already refer to
    // it.
    if (f->is_used == 3) {
      dpb_combine_field(f);
    } else {
      f->poc = p->poc;
      gen_field_ref_ids(p);
    }
    break;
  }
  default:
    report_error_and_exit("insert_picture_in_dpb: invalid picture structure", 500);
  }
  // The store keeps the picture number under the name frame_num, and the pairing test in
  // store_picture_in_dpb compares with pic_num accordingly.
  f->frame_num = p->pic_num;
  // Frames filled in for a gap arrive with is_output set, so they are not picked for writing.
  f->is_output = p->is_output;
  if (f->is_used == 3 && reference_fd != -1)
    find_snr(snr, f->frame, reference_fd);
}

// Finds the next picture in output order among those not yet written. pos is -1 when all are
// written, so callers must test it before using poc. On equal POCs the one stored earlier wins. An
// empty store is fatal.
void find_smallest_poc(int *poc, int *pos)
{
  if (dpb.used_size < 1)
    report_error_and_exit("Cannot determine smallest POC, DPB empty.", 150);
  *pos = -1;
  *poc = INT_MAX;
  for (unsigned i = 0; i < dpb.used_size; i++) {
    if (*poc > dpb.fs[i]->poc && !dpb.fs[i]->is_output) {
      *poc = dpb.fs[i]->poc;
      *pos = (int)i;
    }
  }
}

// Removes at most one store and tells whether it did. Removal shifts the entries behind it, so the
// caller repeats the call instead of continuing a walk.
int remove_unused_store(void)
{
  for (unsigned i = 0; i < dpb.used_size; i++) {
    if (dpb.fs[i]->is_output && !store_is_referenced(dpb.fs[i])) {
      remove_store((int)i);
      return 1;
    }
  }
  return 0;
}

// Empties the store and moves it behind the used ones, where it waits for reuse. With used_size 4
// and pos 1, entries 2 and 3 move to 1 and 2 and the emptied store lands at 3. The others keep
// their order, on which finding the oldest reference depends.
void remove_store(int pos)
{
  FrameStore *f = dpb.fs[pos];
  const int valid = f->is_used >= 0 && f->is_used <= 3;
  // Every picture present goes; for a consistent store these are exactly the ones that its
  // is_used names, and a store in any other state must not keep the process from finishing.
  free_storable_picture(f->frame);
  free_storable_picture(f->top_field);
  free_storable_picture(f->bottom_field);
  f->frame = nullptr;
  f->top_field = nullptr;
  f->bottom_field = nullptr;
  f->is_used = 0;
  f->is_reference = 0;
  f->is_long_term = 0;
  f->is_orig_reference = 0;
  // A second field must not be paired with a store that has been emptied.
  if (dpb.last_picture == f)
    dpb.last_picture = nullptr;

  for (unsigned i = (unsigned)pos; i + 1 < dpb.used_size; i++)
    dpb.fs[i] = dpb.fs[i + 1];
  dpb.fs[dpb.used_size - 1] = f;
  dpb.used_size--;
  if (!valid)
    report_error_and_exit("invalid frame store type", 500);
}

// Writes the waiting picture with the smallest POC. Its slot becomes free only if nothing in it is
// a reference, so one call need not make room. An empty store, nothing left to write and a POC not
// above the last one written are all fatal.
void output_smallest_poc(void)
{
  if (dpb.used_size < 1)
    report_error_and_exit("Cannot output frame, DPB empty.", 150);
  int poc, pos;
  find_smallest_poc(&poc, &pos);
  if (pos == -1)
    report_error_and_exit("no frames for output available", 150);
  write_store(dpb.fs[pos], output_fd);
  // Checked after writing, so the offending frame is in the output file.
  if (dpb.last_output_poc >= poc)
    report_error_and_exit("output POC must be in ascending order", 150);
  dpb.last_output_poc = poc;
  if (!store_is_referenced(dpb.fs[pos]))
    remove_store(pos);
}

// Writes everything that waits and leaves the store empty, with output order started afresh.
// fs_ref and fs_ltref are not rebuilt here; mark_for_idr does that after the call. Does nothing
// before init_dpb.
void flush_dpb(void)
{
  if (!dpb.init_done || dpb.fs == nullptr)
    return;
  // Entered again from the fatal exit while a store was being written: do not try that one
  // a second time.
  abandon_interrupted_output();
  // Must precede the loops: output_smallest_poc removes a store only once it is unreferenced, and
  // the second loop ends by used_size reaching 0.
  for (unsigned i = 0; i < dpb.used_size; i++)
    unmark_store(dpb.fs[i]);
  while (remove_unused_store())
    ;
  while (dpb.used_size > 0)
    output_smallest_poc();
  dpb.last_output_poc = INT_MIN;
  dpb.last_picture = nullptr;
  // A field written directly waits for a partner in the writer; nothing more will come for
  // it from the pictures stored so far.
  flush_pending_fields(output_fd);
}

// A picture handed to store_picture_in_dpb that is not in a frame store yet: a fatal error of the
// marking before it gets there leaves it here for release_picture_being_stored.
static StorablePicture *picture_being_stored = nullptr;

// Clears the pointer, so a second call does nothing.
void release_picture_being_stored(void)
{
  if (picture_being_stored != nullptr)
    free_storable_picture(picture_being_stored);
  picture_being_stored = nullptr;
}

// Takes ownership of p. Marking comes first because it can free slots. A second field then joins
// its first without needing a slot. Otherwise the sliding window runs, room is made, and p enters
// the first free store or goes straight to the writer.
void store_picture_in_dpb(StorablePicture *p)
{
  assert(p != nullptr);
  // Frames invented for a gap do not count, so the last POC is that of a picture really decoded.
  if (p->used_for_reference && !p->non_existing)
    dpb.last_reference_poc = p->poc;
  picture_being_stored = p;
  img->previous_pic_had_mmco5 = 0;
  img->last_stored_bottom_field = p->structure == BOTTOM_FIELD ? 1 : 0;

  if (p->idr_flag)
    mark_for_idr(p);
  else if (p->used_for_reference && p->adaptive_ref_pic_buffering_flag)
    apply_mmco_list(p);

  // The waiting field is the partner if it has the same picture number and the other parity, and
  // if both are references or neither is. If not, p starts a store of its own.
  if (p->structure != FRAME && dpb.last_picture != nullptr) {
    FrameStore *f = dpb.last_picture;
    const int other_parity_alone = (p->structure == TOP_FIELD && f->is_used == 2) ||
                                   (p->structure == BOTTOM_FIELD && f->is_used == 1);
    const int same_kind = (p->used_for_reference && f->is_orig_reference != 0) ||
                          (!p->used_for_reference && f->is_orig_reference == 0);
    if (f->frame_num == p->pic_num && other_parity_alone && same_kind) {
      // Keeps the parity that came first in this pair, with which note_lost_second_field judges a
      // later field that opens a frame.
      dpb.pair_first_structure = p->structure == TOP_FIELD ? BOTTOM_FIELD : TOP_FIELD;
      // From here the store owns p. If the pointer stayed set, a fatal exit could free the picture
      // twice.
      picture_being_stored = nullptr;
      insert_picture_in_dpb(f, p);
      rebuild_short_term_list();
      rebuild_long_term_list();
      dpb.last_picture = nullptr;
      return;
    }
  }

  // Placed after the pairing, since a second field shares the slot of its frame and must not push
  // another reference out.
  if (!p->idr_flag && p->used_for_reference && !p->adaptive_ref_pic_buffering_flag)
    sliding_window_marking(p);

  // A store that is already written and unreferenced can go without any output, so this is tried
  // before pictures are written early.
  if (dpb.used_size == dpb.size)
    remove_unused_store();

  // Writes pictures until a slot is free. Several rounds may be needed, as a written picture that
  // is still a reference keeps its slot.
  while (dpb.used_size == dpb.size) {
    if (!p->used_for_reference) {
      int poc, pos;
      find_smallest_poc(&poc, &pos);
      // A non-reference picture that precedes all waiting ones need not be stored: with POCs 8 and
      // 12 waiting, one with POC 6 is written at once. The same holds if nothing waits, when
      // references fill all the slots.
      if (pos == -1 || p->poc < poc) {
        picture_being_stored = nullptr;
        output_directly(p, output_fd);
        return;
      }
    }
    output_smallest_poc();
  }

  // Two short-term references with the same number could not be told apart by later commands. A
  // second field has returned before this point, so it does not trip the check.
  if (is_short_term_reference_picture(p)) {
    for (unsigned i = 0; i < dpb.ref_frames_in_buffer; i++)
      if (dpb.fs_ref[i]->frame_num == p->frame_num)
        report_error_and_exit("duplicate frame_num im short-term reference picture buffer", 500);
  }

  picture_being_stored = nullptr;
  insert_picture_in_dpb(dpb.fs[dpb.used_size], p);
  // A field waits here for its partner; a frame ends any such wait.
  dpb.last_picture = p->structure == FRAME ? nullptr : dpb.fs[dpb.used_size];
  // Raised before the rebuilds, which walk used_size entries and would otherwise miss the new
  // store.
  dpb.used_size++;
  rebuild_short_term_list();
  rebuild_long_term_list();
  check_reference_frame_count();
}

// ---------------------------------------------------------------------------------------------
// frame_num gap filling

// The reference picture decoded last (a frame, a field pair or a lone field), or null.
static FrameStore *latest_reference_store(void)
{
  // Walks from the newest entry to the oldest. Decrementing inside the test lets the unsigned
  // index reach 0 without wrapping.
  for (unsigned i = dpb.used_size; i-- > 0;) {
    FrameStore *f = dpb.fs[i];
    if (f->is_reference && (f->frame != nullptr || f->top_field != nullptr || f->bottom_field != nullptr))
      return f;
  }
  return nullptr;
}

// Frame row y of a store: from its frame, or from its lone field, each field row twice.
static imgpel *store_row(const FrameStore *f, int plane, int y)
{
  // From a lone field, frame rows 6 and 7 both come from field row 3. Returns null for a row
  // beyond the source's height, for chroma the source does not have, and for a store without
  // pictures.
  const StorablePicture *p = f->frame;
  if (p == nullptr || f->is_used != 3) {
    p = f->top_field != nullptr ? f->top_field : f->bottom_field;
    y /= 2;
  }
  if (p == nullptr)
    return nullptr;
  if (plane == 0)
    return y < p->size_y ? p->imgY[y] : nullptr;
  return p->imgUV != nullptr && y < p->size_y_cr ? p->imgUV[plane - 1][y] : nullptr;
}

// A frame that stands for a lost one shows what was seen last, so that pictures predicted
// from it see a sane picture rather than black.
static void copy_latest_reference(StorablePicture *frame, const FrameStore *source)
{
  const int planes = frame->imgUV != nullptr ? 3 : 1;
  for (int plane = 0; plane < planes; plane++) {
    const int rows = plane == 0 ? frame->size_y : frame->size_y_cr;
    const int width = plane == 0 ? frame->size_x : frame->size_x_cr;
    for (int y = 0; y < rows; y++) {
      const imgpel *src = store_row(source, plane, y);
      imgpel *dst = plane == 0 ? frame->imgY[y] : frame->imgUV[plane - 1][y];
      if (src != nullptr)
        memcpy(dst, src, (size_t)width * sizeof(imgpel));
    }
  }
}

static void store_gap_frames(ImageState *img, int conceal)
{
  // Checked before anything else, because the arithmetic below divides by MaxFrameNum and the loop
  // ends only on a frame_num within range.
  if (img->MaxFrameNum <= 0 || img->frame_num < 0 || img->frame_num >= img->MaxFrameNum)
    report_error_and_exit("fill_frame_num_gap: frame_num outside 0 .. MaxFrameNum - 1", 500);
  // The POC calculation reads these fields of img, so they are borrowed for the missing frames and
  // put back at the end for the current picture.
  const int saved_delta0 = img->delta_pic_order_cnt[0];
  const int saved_delta1 = img->delta_pic_order_cnt[1];
  const int saved_frame_num = img->frame_num;
  img->delta_pic_order_cnt[0] = 0;
  img->delta_pic_order_cnt[1] = 0;

  // last_frame_num may come from a sequence with a larger MaxFrameNum; the modulo brings it
  // into range, so the walk reaches frame_num within MaxFrameNum steps.
  int missing = (int)(((long long)img->last_frame_num + 1) % img->MaxFrameNum);
  // The remainder takes the sign of its left operand in C++, so a negative last_frame_num needs
  // the correction.
  if (missing < 0)
    missing += img->MaxFrameNum;
  // Each stored frame is a short-term reference under the sliding window: once the window has
  // taken Max(num_ref_frames, 1) of them, every earlier one has left the store again (and with it
  // every short-term frame from before the gap). Only the last ones are stored, so that a gap of
  // up to 65535 frames of a large picture costs what the window holds.
  const int window = active_sps->num_ref_frames > 1 ? (int)active_sps->num_ref_frames : 1;
  // In the example above, (2 - 15 + 16) % 16 = 3 frames are missing. With a window of 2 the start
  // moves to (2 - 2 + 16) % 16 = 0, so 0 and 1 are stored.
  const int gap = (saved_frame_num - missing + img->MaxFrameNum) % img->MaxFrameNum;
  if (gap > window)
    missing = (saved_frame_num - window + img->MaxFrameNum) % img->MaxFrameNum;
  while (missing != saved_frame_num) {
    StorablePicture *picture = alloc_storable_picture(FRAME, img->width, img->height, img->width_cr, img->height_cr);
    picture->coded_frame = 1;
    picture->pic_num = missing;
    picture->frame_num = missing;
    picture->non_existing = 1;
    // Counts as written already, so it takes up a slot as a reference but does not appear in the
    // output.
    picture->is_output = 1;
    picture->used_for_reference = 1;
    // With no marking commands the frame goes through the sliding window and pushes out the oldest
    // short-term reference.
    picture->adaptive_ref_pic_buffering_flag = 0;
    if (conceal) {
      const FrameStore *source = latest_reference_store();
      if (source != nullptr)
        copy_latest_reference(picture, source);
    }

    img->frame_num = missing;
    if (active_sps->pic_order_cnt_type != 0)
      compute_picture_order_count(img);
    picture->top_poc = img->toppoc;
    picture->bottom_poc = img->bottompoc;
    picture->frame_poc = img->framepoc;
    picture->poc = img->framepoc;
    store_picture_in_dpb(picture);

    img->last_frame_num = missing;
    missing = (missing + 1) % img->MaxFrameNum;
  }

  img->delta_pic_order_cnt[0] = saved_delta0;
  img->delta_pic_order_cnt[1] = saved_delta1;
  img->frame_num = saved_frame_num;
}

void fill_frame_num_gap(ImageState *img)
{
  store_gap_frames(img, 0);
}

// Compares the picture about to be decoded with the field still waiting in last_picture, so it has
// to run before that picture is stored. It only sets pictures_lost, which makes the later
// reference count check tolerant. An IDR picture needs no such note, as it starts afresh.
void note_lost_second_field(const ImageState *img)
{
  const FrameStore *f = dpb.last_picture;
  if (img->idr_flag)
    return;
  // A field that begins a frame with the parity that ended the last pair: its first field
  // was lost (or the stream changed its field order, where nothing is missing to stand in for).
  if (f == nullptr) {
    // If the last pair began with a top field, a bottom field that opens a frame suggests that its
    // top field is missing. Before the first pair there is nothing to compare with.
    if (img->structure != FRAME && dpb.pair_first_structure != 0 && img->structure != dpb.pair_first_structure)
      dpb.pictures_lost = 1;
    return;
  }
  // The waiting field is completed by a field of the same frame number and the other parity;
  // anything else means its partner did not arrive.
  const int second = img->frame_num == f->frame_num &&
                     ((img->structure == TOP_FIELD && f->is_used == 2) || (img->structure == BOTTOM_FIELD && f->is_used == 1));
  if (!second)
    dpb.pictures_lost = 1;
}

// Counts stores not yet written, including those that are still references.
static int pictures_waiting_for_output(void)
{
  int waiting = 0;
  for (unsigned i = 0; i < dpb.used_size; i++)
    waiting += !dpb.fs[i]->is_output;
  return waiting;
}

// Writes every picture still waiting and starts output order afresh: the picture at hand
// belongs after all of them, though its order count says otherwise.
static void restart_output_order(int waiting)
{
  // Goes by the number waiting, not by used_size, because written pictures that are still
  // references stay in the store.
  for (; waiting > 0; waiting--)
    output_smallest_poc();
  dpb.last_output_poc = INT_MIN;
}

void restart_output_after_lost_idr(int poc)
{
  if (poc >= dpb.last_reference_poc)
    return;
  const int waiting = pictures_waiting_for_output();
  fprintf(stderr, "Warning: the picture with POC %d comes before the last reference picture (POC %d): an IDR "
                  "picture was lost; the %d pictures waiting are written first\n",
          poc, dpb.last_reference_poc, waiting);
  restart_output_order(waiting);
}

void restart_output_after_lost_order(int poc)
{
  // Needs a noted loss, output that has begun and a POC not above the last one written. Without
  // the restart such a picture would end in the ascending order error of output_smallest_poc.
  if (!dpb.pictures_lost || dpb.last_output_poc == INT_MIN || poc > dpb.last_output_poc)
    return;
  const int waiting = pictures_waiting_for_output();
  fprintf(stderr, "Warning: the picture with POC %d comes before pictures already written (POC %d): its order "
                  "count is misread after the lost reference pictures; the %d pictures waiting are written first\n",
          poc, dpb.last_output_poc, waiting);
  restart_output_order(waiting);
}

void conceal_lost_frames(ImageState *img)
{
  // Set before the frames are stored, since storing them runs check_reference_frame_count, which
  // is fatal unless the loss is known.
  dpb.pictures_lost = 1;
  store_gap_frames(img, 1);
}

// ---------------------------------------------------------------------------------------------
// Frame and field views

// Corner block of a 4x4 row or column index inside its 8x8 block: 0, 0, 3, 3, 4, 4, 7, 7, ...
static inline int corner_index(int k)
{
  // Bit 1 tells which half of the 8x8 block k lies in: the second half goes to the outer index 3,
  // the first to 0. Thus 1 gives 0, 2 gives 3 and 6 gives 7.
  return (k & 2) ? (k | 1) : (k & ~1);
}

// The identifier tables hold MAX_LIST_SIZE entries and ref_id_slices slices; indices from
// a damaged stream beyond them count as "no reference" and as slice 0.
static inline int valid_ref_idx(int ref_idx)
{
  return ref_idx >= 0 && ref_idx < MAX_LIST_SIZE;
}

// Positions are in 4x4 blocks, four to a macroblock. Blocks beyond the last whole macroblock have
// no slice_id entry and count as slice 0 too.
static inline int slice_of(const StorablePicture *p, int block_row, int block_col)
{
  const int mb_row = block_row / 4, mb_col = block_col / 4;
  if (mb_row >= p->size_y / 16 || mb_col >= p->size_x / 16)
    return 0;
  const int s = p->slice_id[mb_row][mb_col];
  return s >= 0 && s < p->ref_id_slices ? s : 0;
}

// Clamps to the slices that the tables have room for, and to 0 for a negative number, so a loop up
// to the result stays inside them.
static inline int last_slice(const StorablePicture *p, int max_slice_id)
{
  return imax(0, imin(max_slice_id, p->ref_id_slices - 1));
}

// first_src_row 0 takes the even rows, which are the top field, and 1 the odd rows of the bottom
// field.
static void copy_field_rows(imgpel **dst, imgpel **src, int first_src_row, int rows, int width)
{
  for (int i = 0; i < rows; i++)
    memcpy(dst[i], src[2 * i + first_src_row], (size_t)width * sizeof(imgpel));
}

// The identifiers of the frame lists for a frame of frame macroblocks, a macroblock's slice once.
static void write_frame_reference_ids(StorablePicture *frame)
{
  const int rows = frame->size_y / 4, cols = frame->size_x / 4;
  const int mbs_per_row = frame->size_x / 16;
  for (int j = 0; j < rows; j++) {
    const int *slices = j / 4 < frame->size_y / 16 ? frame->slice_id[j / 4] : nullptr;
    for (int list = 0; list < 2; list++) {
      const signed char *refs = frame->ref_idx[list][j];
      int64 *ids = frame->ref_id[list][j];
      for (int i0 = 0; i0 < cols; i0 += 4) {
        // The slice is the same across the four blocks of a macroblock, so it is looked up once
        // per step of 4 columns, with the same fallback to 0 as slice_of.
        const int s = slices != nullptr && i0 / 4 < mbs_per_row ? slices[i0 / 4] : 0;
        const int64 *nums = frame->ref_pic_num[s >= 0 && s < frame->ref_id_slices ? s : 0][list];
        const int end = i0 + 4 < cols ? i0 + 4 : cols;
        for (int i = i0; i < end; i++) {
          const int r = refs[i];
          ids[i] = valid_ref_idx(r) ? nums[r] : -1;
        }
      }
    }
  }
}

// Fills in the identifiers that dpb_split_field put off. The flag is cleared first, so further
// calls cost nothing. A picture unmarked in the meantime has lost both flag and map and is
// skipped, as is null.
void frame_reference_ids(StorablePicture *p)
{
  if (p == nullptr || !p->ref_id_pending)
    return;
  p->ref_id_pending = 0;
  if (p->ref_id != nullptr)
    write_frame_reference_ids(p);
}

// Prepares the views of a stored frame. An interlaced frame gets two field pictures with copies of
// its samples, marks and POCs, then motion derived from its own. A frame of a frame-only sequence
// gets no fields. Needs f->frame and leaves both fields owned by the store.
void dpb_split_field(FrameStore *f)
{
  StorablePicture *frame = f->frame;
  StorablePicture *top = nullptr;
  StorablePicture *bottom = nullptr;
  f->poc = frame->poc;

  if (!frame->frame_mbs_only_flag) {
    const int chroma = frame->imgUV != nullptr;
    // every row of both fields is copied below
    f->top_field = top = alloc_picture_to_fill(TOP_FIELD, frame->size_x, frame->size_y, frame->size_x_cr,
                                               frame->size_y_cr, chroma);
    f->bottom_field = bottom = alloc_picture_to_fill(BOTTOM_FIELD, frame->size_x, frame->size_y,
                                                     frame->size_x_cr, frame->size_y_cr, chroma);
    copy_field_rows(top->imgY, frame->imgY, 0, top->size_y, frame->size_x);
    copy_field_rows(bottom->imgY, frame->imgY, 1, bottom->size_y, frame->size_x);
    if (frame->imgUV != nullptr && top->imgUV != nullptr && bottom->imgUV != nullptr) {
      for (int uv = 0; uv < 2; uv++) {
        copy_field_rows(top->imgUV[uv], frame->imgUV[uv], 0, top->size_y_cr, frame->size_x_cr);
        copy_field_rows(bottom->imgUV[uv], frame->imgUV[uv], 1, bottom->size_y_cr, frame->size_x_cr);
      }
    }
    top->poc = frame->top_poc;
    bottom->poc = frame->bottom_poc;
    for (StorablePicture *field : {top, bottom}) {
      field->top_poc = frame->top_poc;
      field->bottom_poc = frame->bottom_poc;
      field->frame_poc = frame->frame_poc;
      field->used_for_reference = frame->used_for_reference;
      field->is_long_term = frame->is_long_term;
      field->long_term_frame_idx = frame->long_term_frame_idx;
      field->coded_frame = 1;
      field->MbaffFrameFlag = frame->MbaffFrameFlag;
      field->chroma_format_idc = frame->chroma_format_idc;
      field->frame = frame;
    }
    f->long_term_frame_idx = frame->long_term_frame_idx;
    frame->top_field = top;
    frame->bottom_field = bottom;
    top->bottom_field = bottom;
    bottom->top_field = top;

    // The fields start with room for one slice, so the tables must grow before the frame's slices
    // are copied.
    const int slices = last_slice(frame, frame->max_slice_id);
    reserve_slice_reference_ids(top, slices + 1);
    reserve_slice_reference_ids(bottom, slices + 1);
    for (int s = 0; s <= slices; s++) {
      // One frame entry k stands for two field entries, 2k and 2k + 1. The frame's lists 2 and 3
      // become lists 0 and 1 of the top field, its lists 4 and 5 those of the bottom field. The
      // second bound keeps both entries inside the table.
      for (int k = 0; k < listXsize[1] && 2 * k + 1 < MAX_LIST_SIZE; k++) {
        top->ref_pic_num[s][1][2 * k] = frame->ref_pic_num[s][3][2 * k];
        top->ref_pic_num[s][1][2 * k + 1] = frame->ref_pic_num[s][3][2 * k + 1];
        bottom->ref_pic_num[s][1][2 * k] = frame->ref_pic_num[s][5][2 * k];
        bottom->ref_pic_num[s][1][2 * k + 1] = frame->ref_pic_num[s][5][2 * k + 1];
      }
      for (int k = 0; k < listXsize[0] && 2 * k + 1 < MAX_LIST_SIZE; k++) {
        top->ref_pic_num[s][0][2 * k] = frame->ref_pic_num[s][2][2 * k];
        top->ref_pic_num[s][0][2 * k + 1] = frame->ref_pic_num[s][2][2 * k + 1];
        bottom->ref_pic_num[s][0][2 * k] = frame->ref_pic_num[s][4][2 * k];
        bottom->ref_pic_num[s][0][2 * k + 1] = frame->ref_pic_num[s][4][2 * k + 1];
      }
    }
  } else {
    f->top_field = nullptr;
    f->bottom_field = nullptr;
    frame->top_field = nullptr;
    frame->bottom_field = nullptr;
  }

  const int rows = frame->size_y / 4, cols = frame->size_x / 4;
  const int mbs_per_row = frame->size_x / 16;
  if (frame->ref_id != nullptr && frame->MbaffFrameFlag && frame->ref_id_lists < 6) {
    // its field macroblocks keep their field lists' identifiers too, zero elsewhere as in a fresh picture
    free_mem3Dint64(frame->ref_id, frame->ref_id_lists);
    get_mem3Dint64(&frame->ref_id, 6, rows, cols);
    frame->ref_id_lists = 6;
  }
  if (frame->ref_id != nullptr && !frame->MbaffFrameFlag && frame->used_for_reference) {
    // Only a co-located picture of temporal direct prediction, which is a reference, has them
    // read: they are written then (frame_reference_ids), most references never being one.
    frame->ref_id_pending = 1;
  } else if (frame->ref_id != nullptr && frame->MbaffFrameFlag) {
    for (int j = 0; j < rows; j++) {
      for (int i = 0; i < cols; i++) {
        // MBAFF numbers macroblocks in vertical pairs, the upper one even. For 120 macroblocks per
        // row, block row 5 and column 9 give 0 + 2 * 2 + 1 = 5, the lower macroblock of the third
        // pair.
        const int mb = 2 * mbs_per_row * (j / 8) + 2 * (i / 4) + ((j / 4) % 2);
        const int s = slice_of(frame, j, i);
        const int field_mb = frame->MbaffFrameFlag && mb < frame->PicSizeInMbs && frame->mb_field[mb];
        if (!field_mb) {
          for (int list = 0; list < 2; list++) {
            const int r = frame->ref_idx[list][j][i];
            frame->ref_id[list][j][i] = valid_ref_idx(r) ? frame->ref_pic_num[s][list][r] : -1;
          }
        } else {
          // The upper macroblock of a field pair belongs to the top field and uses lists 2 and 3,
          // the lower one to the bottom field with lists 4 and 5. Lists 0 and 1 receive the
          // matching value from frame_ref_pic_num. A missing reference is 0 here, but -1 in frame
          // macroblocks.
          const int L = (mb % 2 == 0) ? 2 : 4;
          for (int list = 0; list < 2; list++) {
            const int r = frame->ref_idx[list][j][i];
            frame->ref_id[L + list][j][i] = valid_ref_idx(r) ? frame->ref_pic_num[s][L + list][r] : 0;
            frame->ref_id[list][j][i] = valid_ref_idx(r) ? frame->frame_ref_pic_num[s][L + list][r] : 0;
          }
        }
      }
    }
  }

  // Without field views there is no field motion to derive.
  if (frame->frame_mbs_only_flag) {
    for (int j = 0; j < rows; j++)
      memset(frame->field_frame[j], 0, (size_t)cols);
    return;
  }

  const int field_rows = frame->size_y / 8;
  for (int j = 0; j < field_rows; j++) {
    // Maps a field's block row to the upper macroblock of the pair that covers it: row 5 gives 8 +
    // 1 = 9. The bottom field's data lies four rows lower, at 13.
    const int jj = 8 * (j / 4) + (j % 4);
    const int jj_corner = corner_index(j);
    for (int i = 0; i < cols; i++) {
      // The pair number again, but counted from field rows, of which four make up a pair. The
      // field flag is read from mb_field for this macroblock.
      const int mb = 2 * mbs_per_row * (j / 4) + 2 * (i / 4) + ((j / 2) % 2);
      const int field_pair = frame->MbaffFrameFlag && mb < frame->PicSizeInMbs && frame->mb_field[mb];
      // A field pair already holds separate motion for each field, so it is copied as it stands:
      // upper macroblock to the top field, lower to the bottom. The second test keeps row jj + 4
      // inside the frame.
      if (field_pair && jj + 4 < rows) {
        top->field_frame[j][i] = bottom->field_frame[j][i] = 1;
        frame->field_frame[2 * j][i] = frame->field_frame[2 * j + 1][i] = 1;
        for (int list = 0; list < 2; list++) {
          block_mv(bottom->mv, list, j, i)[0] = block_mv(frame->mv, list, jj + 4, i)[0];
          block_mv(bottom->mv, list, j, i)[1] = block_mv(frame->mv, list, jj + 4, i)[1];
          bottom->ref_idx[list][j][i] = frame->ref_idx[list][jj + 4][i];
          block_mv(top->mv, list, j, i)[0] = block_mv(frame->mv, list, jj, i)[0];
          block_mv(top->mv, list, j, i)[1] = block_mv(frame->mv, list, jj, i)[1];
          top->ref_idx[list][j][i] = frame->ref_idx[list][jj][i];
          if (frame->ref_id != nullptr) {
            bottom->ref_id[list][j][i] = frame->ref_id[4 + list][jj + 4][i];
            top->ref_id[list][j][i] = frame->ref_id[2 + list][jj][i];
          }
        }
      } else {
        // Frame macroblocks give both fields the same motion, taken from the corner block of each
        // 8x8 block. Field row 2 and column 1 read frame row 2 * 3 = 6 and column 0. Vectors and
        // indices are copied unscaled and so remain in frame units.
        const int ii = corner_index(i);
        frame->field_frame[2 * j][i] = frame->field_frame[2 * j + 1][i] = 0;
        top->field_frame[j][i] = bottom->field_frame[j][i] = 0;
        const int s = slice_of(frame, 2 * jj_corner, ii);
        for (int list = 0; list < 2; list++) {
          for (int c = 0; c < 2; c++)
            block_mv(top->mv, list, j, i)[c] = block_mv(bottom->mv, list, j, i)[c] =
                block_mv(frame->mv, list, 2 * jj_corner, ii)[c];
          const int r = frame->ref_idx[list][2 * jj_corner][ii];
          // No identifier is written for an unpredicted block; it keeps the 0 that the field's map
          // was given on allocation.
          if (r == -1) {
            top->ref_idx[list][j][i] = bottom->ref_idx[list][j][i] = -1;
          } else {
            top->ref_idx[list][j][i] = bottom->ref_idx[list][j][i] = (signed char)r;
            if (valid_ref_idx(r)) {
              top->ref_id[list][j][i] = frame->top_ref_pic_num[s][list][r];
              bottom->ref_id[list][j][i] = frame->bottom_ref_pic_num[s][list][r];
            }
          }
        }
      }
    }
  }
}

// Weaves two fields of equal size into a new frame, top rows at even and bottom rows at odd
// positions, and links the three pictures. The store must hold both fields and no frame yet, as
// f->frame is overwritten.
void combine_field_samples(FrameStore *f)
{
  StorablePicture *top = f->top_field;
  StorablePicture *bottom = f->bottom_field;
  if (top->size_x != bottom->size_x || top->size_y != bottom->size_y || top->size_x_cr != bottom->size_x_cr ||
      top->size_y_cr != bottom->size_y_cr)
    report_error_and_exit("combine_field_samples: the two fields differ in size", 500);

  // Every row is copied below, but chroma only where both fields have it.
  const int with_chroma = top->imgUV != nullptr;
  // If only the top field has chroma, no chroma is copied below, so the frame must come zeroed.
  // Otherwise the rows are all written and need no clearing.
  StorablePicture *frame =
      with_chroma && bottom->imgUV == nullptr
          ? alloc_picture_with_chroma(FRAME, top->size_x, 2 * top->size_y, top->size_x_cr, 2 * top->size_y_cr, 1)
          : alloc_picture_to_fill(FRAME, top->size_x, 2 * top->size_y, top->size_x_cr, 2 * top->size_y_cr,
                                  with_chroma);
  f->frame = frame;
  for (int i = 0; i < top->size_y; i++) {
    memcpy(frame->imgY[2 * i], top->imgY[i], (size_t)top->size_x * sizeof(imgpel));
    memcpy(frame->imgY[2 * i + 1], bottom->imgY[i], (size_t)top->size_x * sizeof(imgpel));
  }
  if (frame->imgUV != nullptr && top->imgUV != nullptr && bottom->imgUV != nullptr) {
    for (int uv = 0; uv < 2; uv++) {
      for (int i = 0; i < top->size_y_cr; i++) {
        memcpy(frame->imgUV[uv][2 * i], top->imgUV[uv][i], (size_t)top->size_x_cr * sizeof(imgpel));
        memcpy(frame->imgUV[uv][2 * i + 1], bottom->imgUV[uv][i], (size_t)top->size_x_cr * sizeof(imgpel));
      }
    }
  }

  // The store and the frame are ordered by the earlier of the two fields, while frame_poc takes
  // the top field's value.
  f->poc = frame->poc = imin(top->poc, bottom->poc);
  frame->top_poc = frame->frame_poc = top->poc;
  top->frame_poc = bottom->frame_poc = bottom->top_poc = top->poc;
  frame->bottom_poc = top->bottom_poc = bottom->poc;

  // The frame is a reference, or long-term, only if both fields are. With one field unmarked, the
  // other can still be used by itself.
  frame->used_for_reference = top->used_for_reference && bottom->used_for_reference;
  frame->is_long_term = top->is_long_term && bottom->is_long_term;
  if (frame->is_long_term)
    frame->long_term_frame_idx = f->long_term_frame_idx;

  frame->top_field = top;
  frame->bottom_field = bottom;
  top->frame = frame;
  bottom->frame = frame;
  frame->coded_frame = 0;
  frame->chroma_format_idc = top->chroma_format_idc;
  frame->frame_cropping_flag = top->frame_cropping_flag;
  if (frame->frame_cropping_flag) {
    frame->frame_cropping_rect_left_offset = top->frame_cropping_rect_left_offset;
    frame->frame_cropping_rect_right_offset = top->frame_cropping_rect_right_offset;
    frame->frame_cropping_rect_top_offset = top->frame_cropping_rect_top_offset;
    frame->frame_cropping_rect_bottom_offset = top->frame_cropping_rect_bottom_offset;
  }
}

// Integer division drops the lowest bit: 7 becomes 6 and -3 becomes -2.
static inline long long even_toward_zero(long long v)
{
  return (v / 2) * 2;
}

// Completes a store whose second field has arrived: samples first, then the identifier tables,
// then the motion. The frame's motion is laid out as if every macroblock pair were field coded, so
// the result looks like a split MBAFF field pair in reverse.
void dpb_combine_field(FrameStore *f)
{
  combine_field_samples(f);
  StorablePicture *top = f->top_field;
  StorablePicture *bottom = f->bottom_field;
  StorablePicture *frame = f->frame;

  // The fields may have different numbers of slices. All three pictures get room for the larger,
  // so the loop can read and write slice s in each of them.
  const int slices = imax(0, imax(top->max_slice_id, bottom->max_slice_id));
  reserve_slice_reference_ids(top, slices + 1);
  reserve_slice_reference_ids(bottom, slices + 1);
  reserve_slice_reference_ids(frame, slices + 1);
  for (int s = 0; s <= slices; s++) {
    for (int list = 0; list < 2; list++) {
      // Two field entries make one frame entry, so k of the frame comes from 2k of the fields,
      // with the list size halved and rounded up. The smaller of the two fields' evened numbers is
      // kept.
      for (int k = 0; k < (listXsize[list] + 1) / 2 && 2 * k < MAX_LIST_SIZE; k++) {
        const long long a = even_toward_zero(top->ref_pic_num[s][list][2 * k]);
        const long long b = even_toward_zero(bottom->ref_pic_num[s][list][2 * k]);
        frame->ref_pic_num[s][list][k] = a < b ? a : b;
      }
    }
  }

  const int rows = top->size_y / 4, cols = top->size_x / 4;
  const int frame_rows = frame->size_y / 4;
  for (int j = 0; j < rows; j++) {
    // Field row 6 goes to frame row 8 + 2 = 10 for the top field and 14 for the bottom. Rows whose
    // lower partner would lie outside the frame are left out.
    const int jj = 8 * (j / 4) + (j % 4);
    const int jj4 = jj + 4;
    if (jj4 >= frame_rows)
      continue;
    for (int i = 0; i < cols; i++) {
      frame->field_frame[jj][i] = frame->field_frame[jj4][i] = 1;
      // Looked up separately, because the same position can belong to different slices in the two
      // fields.
      const int st = slice_of(top, j, i);
      const int sb = slice_of(bottom, j, i);
      for (int list = 0; list < 2; list++) {
        block_mv(frame->mv, list, jj, i)[0] = block_mv(top->mv, list, j, i)[0];
        block_mv(frame->mv, list, jj, i)[1] = block_mv(top->mv, list, j, i)[1];
        frame->ref_idx[list][jj][i] = top->ref_idx[list][j][i];
        block_mv(frame->mv, list, jj4, i)[0] = block_mv(bottom->mv, list, j, i)[0];
        block_mv(frame->mv, list, jj4, i)[1] = block_mv(bottom->mv, list, j, i)[1];
        frame->ref_idx[list][jj4][i] = bottom->ref_idx[list][j][i];

        const int rt = top->ref_idx[list][j][i];
        // Maps may be gone if a field was unmarked before its partner came, hence the tests for
        // null. The field takes its identifier from ref_pic_num, the frame from frame_ref_pic_num.
        if (top->ref_id != nullptr)
          top->ref_id[list][j][i] = valid_ref_idx(rt) ? top->ref_pic_num[st][list][rt] : 0;
        if (frame->ref_id != nullptr)
          frame->ref_id[list][jj][i] = valid_ref_idx(rt) ? top->frame_ref_pic_num[st][list][rt] : 0;
        const int rb = bottom->ref_idx[list][j][i];
        if (bottom->ref_id != nullptr)
          bottom->ref_id[list][j][i] = valid_ref_idx(rb) ? bottom->ref_pic_num[sb][list][rb] : 0;
        if (frame->ref_id != nullptr)
          frame->ref_id[list][jj4][i] = valid_ref_idx(rb) ? bottom->frame_ref_pic_num[sb][list][rb] : -1;
      }
      top->field_frame[j][i] = bottom->field_frame[j][i] = 1;
    }
  }
}

// Gives a lone field its identifiers from its own lists, with 0 where a block has no valid
// reference, and marks all its blocks as field coded. When the partner arrives, dpb_combine_field
// writes the same entries again for both fields.
void gen_field_ref_ids(StorablePicture *p)
{
  const int rows = p->size_y / 4, cols = p->size_x / 4;
  for (int j = 0; j < rows; j++) {
    for (int i = 0; i < cols; i++) {
      const int s = slice_of(p, j, i);
      if (p->ref_id != nullptr) {
        for (int list = 0; list < 2; list++) {
          const int r = p->ref_idx[list][j][i];
          p->ref_id[list][j][i] = valid_ref_idx(r) ? p->ref_pic_num[s][list][r] : 0;
        }
      }
      p->field_frame[j][i] = 1;
    }
  }
}
