// Bit reader: Exp-Golomb and fixed-length symbols, the CAVLC element readers and the
// end-of-data test.
#pragma once

#include "global.h"

// Bits read by the header readers since their user last cleared it.
extern int header_bit_count;
// The trace name of the first header-level value (read_ue, read_se, read_un, read_u1) that lay
// beyond the data of its unit since it was last cleared; null when none. Such a read gives 0
// (the SEI readers rely on it); a slice header or parameter set read so is refused.
extern const char *header_read_failure;
// Ends the run when header_read_failure is set: the unit is cut or damaged (code 500).
void refuse_cut_header(void);

// Partition of each element kind, by partition mode (0 one partition, 1 partitions A, B, C).
extern const int syntax_element_partition[2][SE_MAX_ELEMENTS];

// Header readers: the trace name is accepted and not used.
int read_ue(const char *trace_name, Bitstream *bitstream);
int read_se(const char *trace_name, Bitstream *bitstream);
int read_un(int n, const char *trace_name, Bitstream *bitstream);
int read_u1(const char *trace_name, Bitstream *bitstream);

// Element readers: 1 on success, -1 when the bits lie beyond the data.
int read_uvlc_symbol(SyntaxElement *se, Bitstream *bitstream);
void uvlc_read_syntax_element(SyntaxElement *se, ImageState *img, DecoderOptions *inp,
                              DataPartition *dp);
int read_fixed_length(SyntaxElement *se, Bitstream *bitstream);
int uvlc_read_intra_pred_mode(SyntaxElement *se, ImageState *img, DecoderOptions *inp,
                              DataPartition *dp);
int uvlc_startcode_follows(ImageState *img, DecoderOptions *inp, int eos_bit);
int more_rbsp_data(const byte *buffer, int totbitoffset, int bytecount);

// Bit primitives; they never move a position.
int get_exp_golomb_code(const byte *buffer, int totbitoffset, int *info, int bytecount);
int get_bits(const byte *buffer, int totbitoffset, int *info, int bytecount, int numbits);
int show_bits(const byte *buffer, int totbitoffset, int bytecount, int numbits);
int read_intra_mode_code(const byte *buffer, int totbitoffset, int *info, int bytecount);

// Exp-Golomb mappings.
void code_to_ue(int length, int info, int *value1, int *value2);
void code_to_se(int length, int info, int *value1, int *value2);
void code_to_cbp_intra(int length, int info, int *value1, int *value2);
void code_to_cbp_inter(int length, int info, int *value1, int *value2);

// CAVLC residual readers: each reads one codeword from dp's bitstream and advances it.
int lookup_code_2d(SyntaxElement *se, DataPartition *dp, const int *lentab, const int *codtab,
                   int tabwidth, int tabheight, int *code);
int read_coeff_token(SyntaxElement *se, DataPartition *dp);
int read_coeff_token_chroma_dc(SyntaxElement *se, DataPartition *dp);
int read_level_vlc0(SyntaxElement *se, DataPartition *dp);
int read_level_vlcn(SyntaxElement *se, int suffix_length, DataPartition *dp);
int read_total_zeros(SyntaxElement *se, DataPartition *dp);
int read_total_zeros_chroma_dc(SyntaxElement *se, DataPartition *dp);
int read_run_before(SyntaxElement *se, DataPartition *dp);
