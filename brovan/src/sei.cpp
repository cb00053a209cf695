/*
 * Allocates, resets, updates and frees the global SEI payload records. InitSEIMessages gives every
 * record its own bit writer and starting values, and FreeSEIMessages releases them all. Between
 * the two, AdvanceSubseqInfo moves the sub-sequence counters on and SetSceneInformation replaces
 * the scene fields; both change only plain fields and put no bits into the payload streams. The
 * set-up reads the global img and input, so these must exist before it runs.
 */
#include "sei.h"

#include <cassert>
#include <cstdlib>

#include "../../common/fatal.h"
#include "global.h"
#include "vlc.h"

SeiMessageBuffer sei_message[2];
SparePicturePayload seiSparePicturePayload;
SubseqInformation seiSubseqInfo[MAX_LAYER_NUMBER];
SubseqLayerCharacteristics seiSubseqLayerInfo;
SubseqCharacteristics seiSubseqChar;
SceneInformation seiSceneInformation;
PanScanRectInfo seiPanScanRectInfo;
UserDataUnregistered seiUser_data_unregistered;
UserDataRegisteredT35 seiUser_data_registered_itu_t_t35;
RandomAccessPoint seiRecoveryPoint;

// Records that InitSubseqLayerInfo has run, because that record is made only for some
// configurations and FreeSEIMessages must know whether to release it.
static bool subseq_layer_info_made = false;

// A payload writer over its own buffer; the tags name the record for the out-of-memory exit.
static Bitstream *new_payload_stream(const char *tag, const char *buffer_tag)
{
  Bitstream *bs = (Bitstream *)calloc(1, sizeof(Bitstream));
  if (bs == NULL)
    exit_out_of_memory(tag);
  bs->streamBuffer = (byte *)calloc(SEI_BUFFER_SIZE, 1);
  if (bs->streamBuffer == NULL)
    exit_out_of_memory(buffer_tag);
  // Eight free bits in the pending byte mean that nothing has been written yet.
  bs->bits_to_go = 8;
  bs->byte_count = 0;
  bs->pending_byte = 0;
  return bs;
}

// Takes the address of the record's pointer so that it can clear it; a stream that was never made
// or is already freed is passed over.
static void free_payload_stream(Bitstream **bs)
{
  if (*bs == NULL)
    return;
  free((*bs)->streamBuffer);
  free(*bs);
  *bs = NULL;
}

static void InitSparePicture(void)
{
  seiSparePicturePayload.data = new_payload_stream("InitSparePicture: seiSparePicturePayload.data",
                                                   "InitSparePicture: seiSparePicturePayload.data->streamBuffer");
  seiSparePicturePayload.target_frame_num = 0;
  seiSparePicturePayload.num_spare_pics = 0;
  seiSparePicturePayload.payloadSize = 0;
}

// The layer index serves as both the layer number and the sub-sequence id, so the records start
// out distinct.
static void InitSubseqInfo(int layer)
{
  SubseqInformation *info = &seiSubseqInfo[layer];
  info->data = new_payload_stream("InitSubseqInfo: seiSubseqInfo[i].data",
                                  "InitSubseqInfo: seiSubseqInfo[i].data->streamBuffer");
  info->subseq_layer_num = layer;
  info->subseq_id = layer;
  info->last_picture_flag = 0;
  info->subseq_frame_num = 0;
  info->payloadSize = 0;
}

// Copies the sub-sequence id from seiSubseqInfo, so InitSubseqInfo must have run for the layers
// before this.
static void InitSubseqChar(void)
{
  seiSubseqChar.data = new_payload_stream("InitSubseqChar: seiSubseqChar.data",
                                          "InitSubseqChar: seiSubseqChar.data->streamBuffer");
  // A layer outside the table falls back to 0: with two layers, 0 and 1 are kept while -1 or 2
  // becomes 0. Without this the next lookup would read past seiSubseqInfo.
  int layer = img->layer >= 0 && img->layer < MAX_LAYER_NUMBER ? img->layer : 0;
  seiSubseqChar.subseq_layer_num = layer;
  seiSubseqChar.subseq_id = seiSubseqInfo[layer].subseq_id;
  seiSubseqChar.duration_flag = 0;
  seiSubseqChar.subseq_duration = 0;
  seiSubseqChar.average_rate_flag = 0;
  seiSubseqChar.average_bit_rate = 0;
  seiSubseqChar.average_frame_rate = 0;
  seiSubseqChar.num_referenced_subseqs = 0;
  seiSubseqChar.payloadSize = 0;
}

static void InitSubseqLayerInfo(void)
{
  seiSubseqLayerInfo.data = new_payload_stream("InitSubseqLayerInfo: seiSubseqLayerInfo.data",
                                               "InitSubseqLayerInfo: seiSubseqLayerInfo.data->streamBuffer");
  seiSubseqLayerInfo.layer_number = 0;
  for (int i = 0; i < MAX_LAYER_NUMBER; i++) {
    seiSubseqLayerInfo.bit_rate[i] = 0;
    seiSubseqLayerInfo.frame_rate[i] = 0;
  }
  seiSubseqLayerInfo.payloadSize = 0;
  subseq_layer_info_made = true;
}

static void InitSceneInformation(void)
{
  seiSceneInformation.data = new_payload_stream("InitSceneInformation: seiSceneInformation.data",
                                                "InitSceneInformation: seiSceneInformation.data->streamBuffer");
  seiSceneInformation.present = 1;
  seiSceneInformation.scene_id = 0;
  seiSceneInformation.scene_transition_type = 0;
  // No second scene yet; SetSceneInformation stores one only for transition types above 3.
  seiSceneInformation.second_scene_id = -1;
  seiSceneInformation.payloadSize = 0;
}

static void InitPanScanRectInfo(void)
{
  seiPanScanRectInfo.data = new_payload_stream("InitPanScanRectInfo: seiPanScanRectInfo.data",
                                               "InitPanScanRectInfo: seiPanScanRectInfo.data->streamBuffer");
  seiPanScanRectInfo.pan_scan_rect_id = 0;
  seiPanScanRectInfo.pan_scan_rect_left_offset = 0;
  seiPanScanRectInfo.pan_scan_rect_right_offset = 0;
  seiPanScanRectInfo.pan_scan_rect_top_offset = 0;
  seiPanScanRectInfo.pan_scan_rect_bottom_offset = 0;
  seiPanScanRectInfo.payloadSize = 0;
}

static void InitUser_data_unregistered(void)
{
  seiUser_data_unregistered.data =
      new_payload_stream("InitUser_data_unregistered: seiUser_data_unregistered.data",
                         "InitUser_data_unregistered: seiUser_data_unregistered.data->streamBuffer");
  // The raw user bytes have a buffer of their own beside the payload stream, and it has to be
  // freed separately.
  seiUser_data_unregistered.bytes = (byte *)calloc(SEI_BUFFER_SIZE, 1);
  if (seiUser_data_unregistered.bytes == NULL)
    exit_out_of_memory("InitUser_data_unregistered: seiUser_data_unregistered.byte");
  seiUser_data_unregistered.total_byte = 0;
  seiUser_data_unregistered.payloadSize = 0;
}

// Set up like the unregistered user data, with two separate buffers, plus the country code and its
// extension byte.
static void InitUser_data_registered_itu_t_t35(void)
{
  seiUser_data_registered_itu_t_t35.data = new_payload_stream(
      "InitUser_data_unregistered: seiUser_data_registered_itu_t_t35.data",
      "InitUser_data_unregistered: seiUser_data_registered_itu_t_t35.data->streamBuffer");
  seiUser_data_registered_itu_t_t35.bytes = (byte *)calloc(SEI_BUFFER_SIZE, 1);
  if (seiUser_data_registered_itu_t_t35.bytes == NULL)
    exit_out_of_memory("InitUser_data_unregistered: seiUser_data_registered_itu_t_t35.byte");
  seiUser_data_registered_itu_t_t35.total_byte = 0;
  seiUser_data_registered_itu_t_t35.itu_t_t35_country_code = 0;
  seiUser_data_registered_itu_t_t35.itu_t_t35_country_code_extension_byte = 0;
  seiUser_data_registered_itu_t_t35.payloadSize = 0;
}

static void InitRandomAccess(void)
{
  seiRecoveryPoint.data = new_payload_stream("InitRandomAccess: seiRecoveryPoint.data",
                                             "InitRandomAccess: seiRecoveryPoint.data->streamBuffer");
  seiRecoveryPoint.recovery_frame_cnt = 0;
  seiRecoveryPoint.exact_match_flag = 0;
  seiRecoveryPoint.broken_link_flag = 0;
  seiRecoveryPoint.changing_slice_group_idc = 0;
  seiRecoveryPoint.payloadSize = 0;
}

// Each step overwrites its record's pointers without freeing the old ones, so a second call needs
// FreeSEIMessages in between. Any failed allocation ends in the out-of-memory exit, so there is no
// result to check.
void InitSEIMessages(void)
{
  for (int i = 0; i < 2; i++) {
    sei_message[i].data = (byte *)calloc(SEI_BUFFER_SIZE, 1);
    if (sei_message[i].data == NULL)
      exit_out_of_memory("InitSEIMessages: sei_message[i].data");
    sei_message[i].byte_count = 0;
    sei_message[i].ready = 0;
  }
  InitSparePicture();
  for (int i = 0; i < MAX_LAYER_NUMBER; i++)
    InitSubseqInfo(i);
  InitSubseqChar();
  // The layer record is needed only when the enhancement layer has sub-sequence frames; otherwise
  // its stream pointer stays null.
  if (input->NumberFramesInEnhancementLayerSubSequence != 0)
    InitSubseqLayerInfo();
  InitSceneInformation();
  InitPanScanRectInfo();
  InitUser_data_unregistered();
  InitUser_data_registered_itu_t_t35();
  InitRandomAccess();
}

// Every pointer is cleared once freed, so a repeated call does nothing and InitSEIMessages may
// follow again.
void FreeSEIMessages(void)
{
  for (int i = 0; i < 2; i++) {
    free(sei_message[i].data);
    sei_message[i].data = NULL;
  }
  free_payload_stream(&seiSparePicturePayload.data);
  for (int i = 0; i < MAX_LAYER_NUMBER; i++)
    free_payload_stream(&seiSubseqInfo[i].data);
  free_payload_stream(&seiSubseqChar.data);
  if (subseq_layer_info_made) {
    free_payload_stream(&seiSubseqLayerInfo.data);
    // Cleared so that a later set-up without the layer record is not taken to have one.
    subseq_layer_info_made = false;
  }
  free_payload_stream(&seiSceneInformation.data);
  free_payload_stream(&seiPanScanRectInfo.data);
  free_payload_stream(&seiUser_data_unregistered.data);
  free(seiUser_data_unregistered.bytes);
  seiUser_data_unregistered.bytes = NULL;
  free_payload_stream(&seiUser_data_registered_itu_t_t35.data);
  free(seiUser_data_registered_itu_t_t35.bytes);
  seiUser_data_registered_itu_t_t35.bytes = NULL;
  free_payload_stream(&seiRecoveryPoint.data);
}

// Call once per picture of the layer, since each call can advance the counter; a layer outside the
// table is ignored.
void AdvanceSubseqInfo(int layer)
{
  if (layer < 0 || layer >= MAX_LAYER_NUMBER)
    return;
  SubseqInformation *info = &seiSubseqInfo[layer];
  // B slices leave the frame number alone. It counts modulo 256, so 255 is followed by 0.
  if (img->type != B_SLICE)
    info->subseq_frame_num = (info->subseq_frame_num + 1) % 256;
  // Only layer 0 can flag its last picture. With 10 frames to encode the flag is set at
  // img->number 9, as 9 + 1 equals 10.
  if (layer == 0)
    info->last_picture_flag = input->FramesToBeEncoded == img->number + 1 ? 1 : 0;
  else
    info->last_picture_flag = 0;
}

// Scene ids must stay below 256 and the transition type must not exceed 6.
void SetSceneInformation(int present, int sceneID, int sceneTransType, int secondSceneID)
{
  assert(sceneID < 256);
  assert(sceneTransType <= 6);
  seiSceneInformation.present = present;
  seiSceneInformation.scene_id = sceneID;
  seiSceneInformation.scene_transition_type = sceneTransType;
  // Types 4 to 6 take a second scene. For 0 to 3 the argument is ignored and the stored second id
  // stays as it was.
  if (sceneTransType > 3) {
    assert(secondSceneID < 256);
    seiSceneInformation.second_scene_id = secondSceneID;
  }
}
