// Stand-ins for the services of other subsystems. Pictures stop with a plain message as soon
// as their macroblocks would have to be decoded; everything before that (parameter sets,
// slice headers, picture order, the picture store) runs for real.
#include "pending.h"

#include <cstdlib>

ErcState *errorVar = nullptr;
ErcObject *erc_object_list = nullptr;

[[noreturn]] static void not_built(void)
{
  report_error_and_exit("Macroblock decoding is not built into this version of trelis", 500);
}

void lost_element_mark(int) {}

void ercInit(int, int, int) {}
void ercRelease(ErcState *) {}
ErcState *ercReset(ErcState *errorVar, int, int) { return errorVar; }
void ercBeginSegment(int, int, ErcState *) {}
void ercEndSegment(int, int, ErcState *) {}
void ercFlagSegmentLost(int, ErcState *) {}
void ercFlagSegmentReceived(int, ErcState *) {}
int ercConcealIntraFrame(ErcPlanes *, int, int, ErcState *) { return 1; }
int ercConcealInterFrame(ErcPlanes *, ErcObject *, int, int, ErcState *, int) { return 1; }

MotionInfoContextSet *create_contexts_MotionInfo(void)
{
  MotionInfoContextSet *set = (MotionInfoContextSet *)calloc(1, sizeof(MotionInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_MotionInfo: deco_ctx");
  return set;
}

TextureInfoContextSet *create_contexts_TextureInfo(void)
{
  TextureInfoContextSet *set = (TextureInfoContextSet *)calloc(1, sizeof(TextureInfoContextSet));
  if (set == nullptr)
    exit_out_of_memory("create_contexts_TextureInfo: deco_ctx");
  return set;
}

void release_contexts_MotionInfo(MotionInfoContextSet *set) { free(set); }
void release_contexts_TextureInfo(TextureInfoContextSet *set) { free(set); }
void init_slice_contexts(ImageState *) {}
void cabac_reset_last_dquant(void) {}
void arideco_begin_decoding(DecodingEnvironment *, byte *, int, int *, int) {}
int cabac_startcode_follows(ImageState *, DecoderOptions *, int) { return 1; }
void cabac_read_syntax_element(SyntaxElement *, ImageState *, DecoderOptions *, DataPartition *) { not_built(); }
