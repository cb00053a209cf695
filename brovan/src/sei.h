// SEI payload records of the encoder. They are kept up to date per picture but no SEI NAL unit
// is written.
#pragma once

#include "../../common/defines.h"

// The records hold only pointers to the writer, so its full definition is not needed here.
struct Bitstream;

enum {
  // Both the allocations and any code filling the buffers depend on this size.
  SEI_BUFFER_SIZE = 65496,  // bytes of a message buffer and of each payload buffer
  SEI_MAX_ELEMENTS = 22,
  MAX_LAYER_NUMBER = 2
};

// Owns data, a buffer of SEI_BUFFER_SIZE bytes that is null before InitSEIMessages and after
// FreeSEIMessages.
struct SeiMessageBuffer {
  byte *data;
  int byte_count;
  int ready;
};

// Like the other payload records, this one owns its data stream, so copying the struct would share
// one buffer between two owners.
struct SparePicturePayload {
  unsigned target_frame_num;
  unsigned num_spare_pics;
  int payloadSize;
  Bitstream *data;
};

// One record per layer; the index in seiSubseqInfo equals subseq_layer_num after set-up.
struct SubseqInformation {
  int subseq_layer_num;
  int subseq_id;
  unsigned last_picture_flag;
  // Runs from 0 to 255 and then wraps.
  unsigned subseq_frame_num;
  int payloadSize;
  Bitstream *data;
};

// The stream is null when the configuration has no enhancement layer sub-sequence frames, so check
// data before use.
struct SubseqLayerCharacteristics {
  unsigned layer_number;
  unsigned bit_rate[MAX_LAYER_NUMBER];
  unsigned frame_rate[MAX_LAYER_NUMBER];
  int payloadSize;
  Bitstream *data;
};

struct SubseqCharacteristics {
  int subseq_layer_num;
  int subseq_id;
  int duration_flag;
  unsigned subseq_duration;
  unsigned average_rate_flag;
  unsigned average_bit_rate;
  unsigned average_frame_rate;
  unsigned num_referenced_subseqs;
  int payloadSize;
  Bitstream *data;
};

struct SceneInformation {
  int scene_id;
  int scene_transition_type;
  // Starts at -1 and is replaced only for transition types above 3.
  int second_scene_id;
  int present;
  int payloadSize;
  Bitstream *data;
};

struct PanScanRectInfo {
  int pan_scan_rect_id;
  int pan_scan_rect_left_offset;
  int pan_scan_rect_right_offset;
  int pan_scan_rect_top_offset;
  int pan_scan_rect_bottom_offset;
  int payloadSize;
  Bitstream *data;
};

struct UserDataUnregistered {
  // A separate allocation of SEI_BUFFER_SIZE bytes, not a view into data.
  byte *bytes;
  int total_byte;
  int payloadSize;
  Bitstream *data;
};

struct UserDataRegisteredT35 {
  byte *bytes;
  int total_byte;
  int itu_t_t35_country_code;
  int itu_t_t35_country_code_extension_byte;
  int payloadSize;
  Bitstream *data;
};

struct RandomAccessPoint {
  unsigned recovery_frame_cnt;
  byte exact_match_flag;
  byte broken_link_flag;
  byte changing_slice_group_idc;
  int payloadSize;
  Bitstream *data;
};

extern SeiMessageBuffer sei_message[2];
extern SparePicturePayload seiSparePicturePayload;
extern SubseqInformation seiSubseqInfo[MAX_LAYER_NUMBER];
extern SubseqLayerCharacteristics seiSubseqLayerInfo;
extern SubseqCharacteristics seiSubseqChar;
extern SceneInformation seiSceneInformation;
extern PanScanRectInfo seiPanScanRectInfo;
extern UserDataUnregistered seiUser_data_unregistered;
extern UserDataRegisteredT35 seiUser_data_registered_itu_t_t35;
extern RandomAccessPoint seiRecoveryPoint;

void InitSEIMessages(void);
void FreeSEIMessages(void);
// Ignores a layer outside 0 to MAX_LAYER_NUMBER - 1.
void AdvanceSubseqInfo(int layer);
void SetSceneInformation(int present, int sceneID, int sceneTransType, int secondSceneID);
