// The shared CAVLC code tables: each row must be a prefix-free code (Kraft sum at most 1) with
// exactly the entries the standard defines, and the codes pinned below must be the standard's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cavlc_tables.h"

namespace {

// Checks the CAVLC tables in two ways. The structure tests collect each row's non-zero-length
// entries as Code values, compare which entries are filled with the range of the syntax element,
// and pass the row to check_prefix_free(), whose Kraft sum shows how much of the code space is
// used. The last test renders single entries with bits() and compares them with literal bit
// strings, which also catches swapped codes of equal length. The tables are only read, so the
// tests can run in any order.
struct Code {
  int len;
  int code;
};

// Writes the low len bits, most significant first, so leading zeros are kept: len 6 and code 5
// give "000101". Length 0 gives an empty string.
std::string bits(const Code &c)
{
  std::string s;
  for (int i = c.len - 1; i >= 0; i--)
    s += ((c.code >> i) & 1) ? '1' : '0';
  return s;
}

// Checks one table row (a set of codes for one decoding context) and returns the Kraft sum.
double check_prefix_free(const std::vector<Code> &codes, const std::string &what)
{
  double kraft = 0;
  for (size_t i = 0; i < codes.size(); i++) {
    EXPECT_GT(codes[i].len, 0) << what;
    // bits() drops anything above len, so an oversized code would otherwise be compared in
    // truncated form.
    EXPECT_LT(codes[i].code, 1 << codes[i].len) << what << " code wider than its length";
    // Every term is a power of two, so the sum is exact in a double and callers can compare it for
    // equality.
    kraft += 1.0 / (1 << codes[i].len);
    for (size_t j = 0; j < codes.size(); j++) {
      if (i == j)
        continue;
      std::string a = bits(codes[i]), b = bits(codes[j]);
      // When b is shorter than a, compare() sees only b's characters and reports a difference, so
      // a longer code never counts as a prefix. Two identical codes fail here, once in each order.
      EXPECT_FALSE(b.compare(0, a.size(), a) == 0) << what << ": " << a << " is a prefix of " << b;
    }
  }
  EXPECT_LE(kraft, 1.0) << what;
  return kraft;
}

// Gathers the codes of one coeff_token table, indexed [trailing ones][TotalCoeff]. Length 0 marks
// a combination that has no code.
std::vector<Code> coeff_token_row(const int len[4][17], const int code[4][17], int max_total,
                                  const std::string &what)
{
  std::vector<Code> codes;
  for (int t1 = 0; t1 < 4; t1++)
    for (int tc = 0; tc < 17; tc++) {
      // There cannot be more trailing ones than coefficients, so T1=2 with TC=1 must be empty. The
      // columns above max_total must be empty too, which is why the loop covers all 17 even for
      // the small chroma DC tables.
      bool valid = tc <= max_total && t1 <= tc;
      EXPECT_EQ(valid, len[t1][tc] != 0) << what << " T1=" << t1 << " TC=" << tc;
      if (len[t1][tc])
        codes.push_back({len[t1][tc], code[t1][tc]});
    }
  return codes;
}

}  // namespace

TEST(CavlcTables, CoeffTokenClassesArePrefixFreeAndComplete)
{
  // Each class leaves exactly one all-zero code word unused.
  const double unused[3] = {1.0 / 32768, 1.0 / 8192, 1.0 / 1024};
  for (int c = 0; c < 3; c++) {
    std::string what = "coeff_token class " + std::to_string(c);
    auto codes = coeff_token_row(coeff_token_len[c], coeff_token_code[c], 16, what);
    // With TotalCoeff up to 16, the four trailing-one rows hold 17 + 16 + 15 + 14 = 62 codes.
    EXPECT_EQ(codes.size(), 62u) << what;
    EXPECT_DOUBLE_EQ(check_prefix_free(codes, what), 1.0 - unused[c]) << what;
  }
}

TEST(CavlcTables, ChromaDcCoeffTokenTables)
{
  auto c420 = coeff_token_row(coeff_token_chroma_dc_len[0], coeff_token_chroma_dc_code[0], 4,
                              "chroma DC 4:2:0");
  // A sum of exactly 1 means that no bit pattern is left without a meaning.
  EXPECT_DOUBLE_EQ(check_prefix_free(c420, "chroma DC 4:2:0"), 1.0);
  auto c422 = coeff_token_row(coeff_token_chroma_dc_len[1], coeff_token_chroma_dc_code[1], 8,
                              "chroma DC 4:2:2");
  // The missing 7/8192 equals seven unused words of 13 bits.
  EXPECT_DOUBLE_EQ(check_prefix_free(c422, "chroma DC 4:2:2"), 1.0 - 7.0 / 8192);
  // The third chroma DC table has to repeat coeff_token class 0 entry by entry, empty entries
  // included.
  for (int t1 = 0; t1 < 4; t1++)
    for (int tc = 0; tc < 17; tc++) {
      EXPECT_EQ(coeff_token_chroma_dc_len[2][t1][tc], coeff_token_len[0][t1][tc]);
      EXPECT_EQ(coeff_token_chroma_dc_code[2][t1][tc], coeff_token_code[0][t1][tc]);
    }
}

TEST(CavlcTables, TotalZerosRowsArePrefixFree)
{
  for (int row = 0; row < 15; row++) {
    // Rows start at TotalCoeff 1. A block with all 16 coefficients has no zeros to count, so 15
    // rows are enough.
    int total_coeff = row + 1;
    std::vector<Code> codes;
    for (int tz = 0; tz < 16; tz++) {
      // Zeros and coefficients share 16 positions: row 0 allows 0 to 15 zeros, row 14 only 0 or 1.
      EXPECT_EQ(tz <= 16 - total_coeff, total_zeros_len[row][tz] != 0) << row << " " << tz;
      if (total_zeros_len[row][tz])
        codes.push_back({total_zeros_len[row][tz], total_zeros_code[row][tz]});
    }
    double kraft = check_prefix_free(codes, "total_zeros row " + std::to_string(row));
    // Only the TotalCoeff 1 row leaves a code word (000000000) unused.
    EXPECT_DOUBLE_EQ(kraft, row == 0 ? 1.0 - 1.0 / 512 : 1.0) << row;
  }
}

TEST(CavlcTables, ChromaDcTotalZerosRows)
{
  const int coeffs[2] = {4, 8};
  for (int f = 0; f < 2; f++)
    for (int row = 0; row < 15; row++) {
      int total_coeff = row + 1;
      std::vector<Code> codes;
      for (int tz = 0; tz < 16; tz++) {
        // The first condition rules out a full block, where tz <= 0 would still admit tz 0. For
        // four coefficients only rows 0 to 2 are filled, for eight only rows 0 to 6.
        bool valid = total_coeff < coeffs[f] && tz <= coeffs[f] - total_coeff;
        EXPECT_EQ(valid, total_zeros_chroma_dc_len[f][row][tz] != 0) << f << " " << row << " " << tz;
        if (total_zeros_chroma_dc_len[f][row][tz])
          codes.push_back({total_zeros_chroma_dc_len[f][row][tz], total_zeros_chroma_dc_code[f][row][tz]});
      }
      // Rows for TotalCoeff values the block cannot have are empty. Their Kraft sum would be 0 and
      // fail the comparison with 1.
      if (!codes.empty()) {
        EXPECT_DOUBLE_EQ(check_prefix_free(codes, "chroma DC total_zeros"), 1.0) << f << " " << row;
      }
    }
  for (int row = 0; row < 15; row++)
    for (int tz = 0; tz < 16; tz++) {
      EXPECT_EQ(total_zeros_chroma_dc_len[2][row][tz], total_zeros_len[row][tz]);
      EXPECT_EQ(total_zeros_chroma_dc_code[2][row][tz], total_zeros_code[row][tz]);
    }
}

TEST(CavlcTables, RunBeforeRows)
{
  for (int row = 0; row < 7; row++) {
    // Row r serves r + 1 zeros left, and the run cannot exceed that number. Row 6 serves seven or
    // more, up to a run of 14: a run is coded only when another coefficient follows, so two of the
    // 16 positions are taken.
    int max_run = row < 6 ? row + 1 : 14;
    std::vector<Code> codes;
    for (int run = 0; run < 16; run++) {
      EXPECT_EQ(run <= max_run, run_before_len[row][run] != 0) << row << " " << run;
      if (run_before_len[row][run])
        codes.push_back({run_before_len[row][run], run_before_code[row][run]});
    }
    double kraft = check_prefix_free(codes, "run_before row " + std::to_string(row));
    // The last row leaves one 11-bit word unused, hence 1 - 1/2048.
    EXPECT_DOUBLE_EQ(kraft, row < 6 ? 1.0 : 1.0 - 1.0 / 2048) << row;
  }
  // The table has more rows than run_before needs, and the spare ones must stay empty.
  for (int row = 7; row < 15; row++)
    for (int run = 0; run < 16; run++)
      EXPECT_EQ(run_before_len[row][run], 0);
}

// Codes read off the standard's tables, spread over rows and columns so that a shifted or
// swapped row shows up (the structure tests above cannot see two codes of one length swapped).
TEST(CavlcTables, GoldenCodes)
{
  // Each entry gives class, trailing ones, TotalCoeff and the expected bits. As the string
  // includes leading zeros, one comparison checks both length and value.
  struct {
    int cls, t1, tc;
    const char *code;
  } ct[] = {
      {0, 0, 0, "1"}, {0, 1, 1, "01"}, {0, 0, 1, "000101"}, {0, 2, 2, "001"},
      {0, 3, 3, "00011"}, {0, 0, 3, "000000111"}, {0, 1, 13, "000000000000001"},
      {0, 0, 16, "0000000000000100"}, {0, 3, 16, "0000000000001000"}, {0, 2, 9, "0000000001001"},
      {1, 0, 0, "11"}, {1, 1, 1, "10"}, {1, 3, 15, "0000000000001"}, {1, 1, 14, "00000000001011"},
      {1, 0, 5, "00000100"}, {1, 3, 7, "000100"}, {2, 0, 0, "1111"}, {2, 3, 7, "1000"},
      {2, 0, 16, "0000000001"}, {2, 1, 16, "0000000100"}, {2, 1, 13, "000000111"},
      {2, 0, 13, "0000001101"},
  };
  for (auto &c : ct)
    EXPECT_EQ(bits({coeff_token_len[c.cls][c.t1][c.tc], coeff_token_code[c.cls][c.t1][c.tc]}),
              c.code)
        << c.cls << " " << c.t1 << " " << c.tc;

  EXPECT_EQ(bits({coeff_token_chroma_dc_len[0][0][0], coeff_token_chroma_dc_code[0][0][0]}), "01");
  EXPECT_EQ(bits({coeff_token_chroma_dc_len[0][3][4], coeff_token_chroma_dc_code[0][3][4]}), "0000000");
  EXPECT_EQ(bits({coeff_token_chroma_dc_len[0][1][4], coeff_token_chroma_dc_code[0][1][4]}), "00000011");
  EXPECT_EQ(bits({coeff_token_chroma_dc_len[1][0][0], coeff_token_chroma_dc_code[1][0][0]}), "1");
  EXPECT_EQ(bits({coeff_token_chroma_dc_len[1][0][8], coeff_token_chroma_dc_code[1][0][8]}), "0000000000111");
  EXPECT_EQ(bits({coeff_token_chroma_dc_len[1][3][3], coeff_token_chroma_dc_code[1][3][3]}), "00001");

  // Indices are [TotalCoeff - 1][total_zeros], so this is a lone coefficient with 15 zeros below
  // it, the longest code of its row.
  EXPECT_EQ(bits({total_zeros_len[0][15], total_zeros_code[0][15]}), "000000001");
  EXPECT_EQ(bits({total_zeros_len[14][1], total_zeros_code[14][1]}), "1");
  EXPECT_EQ(bits({total_zeros_len[2][6], total_zeros_code[2][6]}), "100");
  EXPECT_EQ(bits({total_zeros_len[6][5], total_zeros_code[6][5]}), "11");
  EXPECT_EQ(bits({total_zeros_len[10][4], total_zeros_code[10][4]}), "1");
  EXPECT_EQ(bits({total_zeros_chroma_dc_len[0][0][3], total_zeros_chroma_dc_code[0][0][3]}), "000");
  EXPECT_EQ(bits({total_zeros_chroma_dc_len[1][0][6], total_zeros_chroma_dc_code[1][0][6]}), "00001");
  EXPECT_EQ(bits({total_zeros_chroma_dc_len[1][3][0], total_zeros_chroma_dc_code[1][3][0]}), "110");

  // Indices are [zeros left - 1][run], with the first index capped at 6. In row 5 the codes do not
  // follow the order of the runs: run 1 is "000" and run 5 is "101".
  EXPECT_EQ(bits({run_before_len[6][14], run_before_code[6][14]}), "00000000001");
  EXPECT_EQ(bits({run_before_len[5][1], run_before_code[5][1]}), "000");
  EXPECT_EQ(bits({run_before_len[5][5], run_before_code[5][5]}), "101");
  EXPECT_EQ(bits({run_before_len[0][1], run_before_code[0][1]}), "0");
}
