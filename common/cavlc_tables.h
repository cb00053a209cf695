// The CAVLC code tables of H.264 (clause 9.2), shared by the encoder's writers and the decoder's
// readers. Every table is a pair of plain arrays: the code length in bits and the code value,
// right-aligned (the low `length` bits are the code, most significant bit first). A length of 0
// marks a combination that has no code.
#pragma once

// coeff_token by table class (0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8), TrailingOnes, TotalCoeff.
// The class 8 <= nC is the 6-bit fixed-length code and has no table.
extern const int coeff_token_len[3][4][17];
extern const int coeff_token_code[3][4][17];

// coeff_token of chroma DC blocks by chroma format - 1 (4:2:0 is the column nC = -1, 4:2:2 the
// column nC = -2, 4:4:4 with its 16 DC coefficients uses the 0 <= nC < 2 column), TrailingOnes,
// TotalCoeff.
extern const int coeff_token_chroma_dc_len[3][4][17];
extern const int coeff_token_chroma_dc_code[3][4][17];

// total_zeros of 4x4 blocks by TotalCoeff - 1 and total_zeros.
extern const int total_zeros_len[15][16];
extern const int total_zeros_code[15][16];

// total_zeros of chroma DC blocks by chroma format - 1, TotalCoeff - 1 and total_zeros: 4:2:0 has
// three rows, 4:2:2 seven, 4:4:4 is the 4x4 table.
extern const int total_zeros_chroma_dc_len[3][15][16];
extern const int total_zeros_chroma_dc_code[3][15][16];

// run_before by min(zerosLeft, 7) - 1 and run_before; rows 7 to 14 are unused and empty.
extern const int run_before_len[15][16];
extern const int run_before_code[15][16];
