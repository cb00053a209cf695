// Bit writer, Exp-Golomb and fixed-length symbol writers, CAVLC mappings and the CAVLC residual
// element writers of the encoder.
#pragma once

#include "../../common/defines.h"

struct DataPartition;
struct EncodingEnvironment;

// The bytes of one data partition (or of a parameter set or SEI payload) being written, most
// significant bit first.
struct Bitstream {
  int byte_count;   // complete bytes stored in streamBuffer
  int bits_to_go;   // free bit positions left in pending_byte, 8 = empty
  byte pending_byte;
  // Writer state at macroblock start, put back when a macroblock leaves a size-limited slice.
  int saved_byte_count;
  int saved_bits_to_go;
  byte saved_pending_byte;
  // Writer state before a pending CAVLC skip run is written.
  byte skip_pending_byte;
  int skip_byte_count;
  int skip_bits_to_go;
  byte *streamBuffer;  // sized by its owner, never checked by the writer
  int has_data;        // an element other than a header element went into it
};

// Element kinds: they choose the data partition of an element and whether it marks the
// partition as holding data.
enum {
  SE_HEADER = 0,
  SE_KIND_UNUSED = 1,
  SE_MB_HEADER = 2,           // skip run or flag, field decoding flag, mb_type, sub_mb_type
  SE_REF_IDX = 3,
  SE_INTRA_PRED_MODE = 4,
  SE_MVD = 5,
  SE_CBP_INTRA = 6,
  SE_LUMA_DC_INTRA = 7,       // with CABAC also the first element of each intra luma block
  SE_CHROMA_DC_INTRA = 8,
  SE_LUMA_INTRA = 9,
  SE_CHROMA_AC_INTRA = 10,
  SE_CBP_INTER = 11,
  SE_LUMA_FIRST_INTER = 12,   // with CABAC the first element of each inter luma block
  SE_CHROMA_DC_INTER = 13,
  SE_LUMA_INTER = 14,
  SE_CHROMA_AC_INTER = 15,
  SE_DELTA_QUANT_INTER = 16,
  SE_DELTA_QUANT_INTRA = 17,
  SE_LUMA_8x8_B = 18,         // CABAC 8x8 luma coefficients of B slices
  SE_KIND_19 = 19,
  SE_TRANSFORM_SIZE_FLAG = 20, // goes where the element before it went
  SE_KIND_COUNT = 20           // kinds that the partition table covers
};

// One syntax element on its way to the entropy coder.
struct SyntaxElement {
  int kind;
  int val1;
  int val2;
  int length;                // code length in bits
  int info;                  // info bits of the code (Exp-Golomb: the suffix)
  unsigned int bit_pattern;  // the bits written, right-aligned
  int context;
  // CAVLC mapping: (val1, val2) to length and info.
  void (*map_fn)(int val1, int val2, int *length, int *info);
  // CABAC element writer.
  void (*write_fn)(SyntaxElement *se, EncodingEnvironment *eep);
};

// Partition of each element kind: entry 0 is the row for plain slices, entry 1 the row in
// force for partitioned coding (set per slice by malloc_slice).
extern const int *syntax_element_partition[2];
extern const int syntax_element_partition_plain[SE_KIND_COUNT];
extern const int syntax_element_partition_split[SE_KIND_COUNT];

// CBP code numbers [chroma present][cbp][0 intra, 1 inter].
extern const byte cbp_to_code_table[2][48][2];

// Header-level writers; the trace name is not written anywhere. Each returns its bits.
int write_ue(const char *tracename, int value, Bitstream *bitstream);
int write_se(const char *tracename, int value, Bitstream *bitstream);
int write_u1(const char *tracename, int value, Bitstream *bitstream);
int write_un(int n, const char *tracename, int value, Bitstream *bitstream);

// CAVLC mapping functions (the map_fn slot).
void ue_to_code(int val1, int val2, int *length, int *info);
void se_to_code(int val1, int val2, int *length, int *info);
void cbp_intra_to_code(int val1, int val2, int *length, int *info);
void cbp_inter_to_code(int val1, int val2, int *length, int *info);
void level_run_chroma_dc_to_code(int val1, int val2, int *length, int *info);
void level_run_16_to_code(int val1, int val2, int *length, int *info);

// Element and stream writers; each returns the bits written.
int uvlc_write_syntax_element(SyntaxElement *se, DataPartition *dp);
int uvlc_write_intra_pred_mode(SyntaxElement *se, DataPartition *dp);
int write_fixed_to_stream(SyntaxElement *se, Bitstream *bitstream);
void write_bits_to_stream(SyntaxElement *se, Bitstream *bitstream);
void symbol_to_uvlc(SyntaxElement *se);
void symbol_to_vlc(SyntaxElement *se);
void align_with_one_bits(Bitstream *bitstream);

// CAVLC residual element writers (codes of the standard's clause 9.2). Each returns the bits
// written and leaves the code in length, info and bit_pattern of the element.
int write_vlc_element(SyntaxElement *se, DataPartition *dp);
int write_coeff_token(SyntaxElement *se, DataPartition *dp);
int write_coeff_token_chroma_dc(SyntaxElement *se, DataPartition *dp);
int write_total_zeros(SyntaxElement *se, DataPartition *dp);
int write_total_zeros_chroma_dc(SyntaxElement *se, DataPartition *dp);
int write_run_before(SyntaxElement *se, DataPartition *dp);
int write_level_vlc0(SyntaxElement *se, DataPartition *dp);
int write_level_vlcn(SyntaxElement *se, DataPartition *dp, int suffix_length);
