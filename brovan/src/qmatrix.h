// Quantisation matrices: the weight lists of the quantisation matrix file (QmatrixFile) with
// their defaults, the lists as the parameter sets signal them, and the level scales of the
// quantisers: forward multipliers and inverse scales by intra/inter, qp % 6 and coefficient
// position [column][row].
#pragma once

// Weight lists in raster order, as read from the file or defaulted (the input), as the
// parameter sets signal them (the effective lists), and the use-default flag of each of the
// eight lists (six 4x4, two 8x8), set by the scaling-list writer.
extern short qmatrix_input_4x4[6][16];
extern short qmatrix_input_8x8[2][64];
extern short scaling_list_4x4[6][16];
extern short scaling_list_8x8[2][64];
extern short use_default_scaling_matrix[8];

// [intra][qp_rem][x][y]
extern int ****level_scale_4x4_luma;
extern int ****inv_level_scale_4x4_luma;
// [component 0 Cb, 1 Cr][intra][qp_rem][x][y]
extern int *****level_scale_4x4_chroma;
extern int *****inv_level_scale_4x4_chroma;
// [intra][qp_rem][x][y]
extern int ****level_scale_8x8_luma;
extern int ****inv_level_scale_8x8_luma;

// Makes the tables (called once at start-up) and frees them at shut-down.
void alloc_level_scale(void);
void free_level_scale(void);

// Allocates the tables and, with ScalingMatrixPresentFlag, reads QmatrixFile; then gives every
// configured list that is missing or out of range its default.
void init_qmatrix(void);
void parse_qmatrix_file(char *text);
void check_qmatrix_lists(void);

// Fill the tables from the active parameter sets for the picture about to be coded.
void compute_level_scale_4x4(void);
void compute_level_scale_8x8(void);

// The tokens of a matrix or offset file, split in place (blanks, tabs, line ends, quotes, "#"
// comments; a comma ends a token and stays in it). Returns the count; more than max tokens
// end the program with code 300.
int tokenise_matrix_text(char *text, char **tokens, int max);
// Reads count numbers after the keyword and "=" at tokens[first]; the fatal exit for a
// missing or non-numerical value. Returns the values as read.
void read_matrix_values(char **tokens, int ntokens, int first, int count, const char *keyword,
                        long *values);
