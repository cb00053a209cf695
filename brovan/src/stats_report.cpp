/*
 * Turns the encoder's counters into text reports. During coding, append_frame_statistics adds one
 * line per call to a table, printing most counters as the change since the previous line; the
 * static copies below hold the earlier values. After coding, print_final_report works out the bit
 * rates, stores them in stats, prints the console summary and then runs the writers of
 * "stats.dat", "log.dat" and "data.txt", which read those rates back. move_first_picture_bits has
 * to regroup the intra bits before the totals are reported. The figures come from the shared
 * stats, snr, img and input records, so these must be up to date at the call.
 */
#include "stats_report.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "../../common/fatal.h"
#include "brovan.h"
#include "global.h"
#include "output.h"

// Nonzero while the column titles of the frame table are still due. append_frame_statistics clears
// it after printing them, and print_final_report leaves it alone. It has external linkage, so
// other code can set it to get the titles again.
int stat_frame_first_line = 1;

// Counter values at the previous line of "stat_frame.dat"; the counter columns print the
// change since then.
static int last_mode_use[5][MAXMODE];
// Indexed by intra chroma mode, in the order of the columns IC0 to IC3.
static int last_intra_chroma_mode_use[4];
// The second index is the transform size of a direct 8x8 block: 0 for 4x4, 1 for 8x8. The frame
// line reads the B_SLICE row.
static int last_b8_direct_use[5][2];
// The value of stats->bit_ctr_n at the last line whose frame_num was not 0; a line with frame_num
// 0 neither reads nor updates it.
static int last_bit_ctr_n;

// Draws a rule as wide as the table: a blank, 465 dashes and a blank make 467 characters, the same
// as the banner's field of 466 plus its closing bar. A change of the column set means changing
// both numbers together.
static void stat_frame_rule(FILE *f)
{
  fprintf(f, " ");
  for (int i = 0; i < 465; i++)
    fputc('-', f);
  fprintf(f, " \n");
}

// Appends the line of the picture just coded. It has a side effect on the counters: the snapshots
// are renewed and the transform counters in stats are zeroed at the end. A second call without
// coding in between would therefore print 0 in the mode columns, so call it once per picture,
// after stats and snr have been brought up to date.
void append_frame_statistics(void)
{
  const char *name = "stat_frame.dat";
  // Opening for reading merely tests whether the table exists. The test has to come before the
  // append mode, which would create the file and hide that the banner is still needed.
  FILE *f = fopen(name, "r");
  if (f != nullptr) {
    fclose(f);
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      // The writes that follow use f without another test, so the code relies on this call not
      // returning.
      report_error_and_exit(error_text, 500);
    }
  } else {
    f = fopen(name, "a");
    if (f == nullptr) {
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
      report_error_and_exit(error_text, 500);
    }
    stat_frame_rule(f);
    fprintf(f, "%-466s|\n",
            "|            Encoder statistics. This file is generated during first encoding session,"
            " new sessions will be appended");
    stat_frame_rule(f);
  }

  // The titles depend on the flag and not on whether the file is new, so a later session that
  // appends to an existing table still starts with its own title row.
  if (stat_frame_first_line) {
    // These titles and the col() calls further down form one fixed sequence. Nothing ties them
    // together in code, so a column added, dropped or moved here needs the same change there, or
    // the numbers end up under the wrong titles.
    fprintf(f, "|  ver   | Date  | Time  |    Sequence        |Frm | QP |P/MbInt|   Bits   |  SNRY  |  SNRU  |  SNRV  "
               "|  I4  |  I8  | I16  | IC0  | IC1  | IC2  | IC3  | PI4  | PI8  | PI16 |  P0  |  P1  |  P2  |  P3  "
               "| P1*8*| P1*4*| P2*8*| P2*4*| P3*8*| P3*4*|  P8  | P8:4 | P4*8*| P4*4*| P8:5 | P8:6 | P8:7 "
               "| BI4  | BI8  | BI16 |  B0  |  B1  |  B2  |  B3  | B0*8*| B0*4*| B1*8*| B1*4*| B2*8*| B2*4*"
               "| B3*8*| B3*4*|  B8  | B8:0 |B80*8*|B80*4*| B8:4 | B4*8*| B4*4*| B8:5 | B8:6 | B8:7 |\n");
    stat_frame_rule(f);
    stat_frame_first_line = 0;
  }

  char date[32], clock_time[32];
  time_t now = time(nullptr);
  struct tm local;
  // localtime_r fills the caller's own struct, so the broken-down time is not kept in a buffer
  // shared with other calls.
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%m/%d/%y", &local);
  strftime(clock_time, sizeof clock_time, "%H:%M:%S", &local);

  const char *seq = input->InputFile;
  size_t len = strlen(seq);
  // Long paths keep their end, where the file name is. A path of 50 characters starts printing at
  // offset 30; a path of 20 or fewer is kept whole and padded on the left by the format.
  if (len > 20)
    seq += len - 20;

  int bits;
  if (img->frame_num == 0) {
    bits = stats->bit_ctr_I;
  } else {
    bits = stats->bit_ctr_n - last_bit_ctr_n;
    last_bit_ctr_n = stats->bit_ctr_n;
  }

  fprintf(f, "|%4s/%s", VERSION, EXT_VERSION);
  // The precision of 5 cuts "mm/dd/yy" to "mm/dd", and in the next line "HH:MM:SS" to "HH:MM",
  // which is the width the titles allow.
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock_time);
  fprintf(f, "%20.20s|", seq);
  fprintf(f, "%3d |", frame_no);
  fprintf(f, "%3d |", img->qp);
  fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  fprintf(f, " %9d|", bits);
  fprintf(f, " %2.4f| %2.4f| %2.4f|", snr->psnr_y, snr->psnr_u, snr->psnr_v);

  // The counts in stats run on from picture to picture, so subtracting the snapshot gives this
  // line's share: 120 now and 95 before prints 25.
  auto mode = [&](int type, int m) { return stats->mode_use[type][m] - last_mode_use[type][m]; };
  auto col = [&](int v) { fprintf(f, " %5d|", v); };

  // Indexes 9, 13 and 10 are intra 4x4, 8x8 and 16x16. They are read in this order to match the
  // titles, which go by block size and not by index.
  col(mode(I_SLICE, 9));
  col(mode(I_SLICE, 13));
  col(mode(I_SLICE, 10));
  for (int i = 0; i < 4; i++)
    col(stats->intra_chroma_mode_use[i] - last_intra_chroma_mode_use[i]);

  col(mode(P_SLICE, 9));
  col(mode(P_SLICE, 13));
  col(mode(P_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(P_SLICE, m));
  for (int m = 1; m < 4; m++) {
    // No snapshot is subtracted for the transform counters. They are zeroed after each line, so
    // they already hold just the counts since the previous one.
    col(stats->mode_use_transform_8x8[P_SLICE][m]);
    col(stats->mode_use_transform_4x4[P_SLICE][m]);
  }
  col(mode(P_SLICE, 8));
  col(mode(P_SLICE, 4));
  col(stats->mode_use_transform_8x8[P_SLICE][4]);
  col(stats->mode_use_transform_4x4[P_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(P_SLICE, m));

  col(mode(B_SLICE, 9));
  col(mode(B_SLICE, 13));
  col(mode(B_SLICE, 10));
  for (int m = 0; m < 4; m++)
    col(mode(B_SLICE, m));
  for (int m = 0; m < 4; m++) {
    col(stats->mode_use_transform_8x8[B_SLICE][m]);
    col(stats->mode_use_transform_4x4[B_SLICE][m]);
  }
  col(mode(B_SLICE, 8));
  // Direct 8x8 blocks are counted by transform size, so their total under B8:0 is the sum of both
  // differences. With 7 blocks using 4x4 and 5 using 8x8, the columns read 12, 5 and 7.
  const int direct_4x4 = stats->b8_direct_use[B_SLICE][0] - last_b8_direct_use[B_SLICE][0];
  const int direct_8x8 = stats->b8_direct_use[B_SLICE][1] - last_b8_direct_use[B_SLICE][1];
  col(direct_4x4 + direct_8x8);
  col(direct_8x8);
  col(direct_4x4);
  col(mode(B_SLICE, 4));
  col(stats->mode_use_transform_8x8[B_SLICE][4]);
  col(stats->mode_use_transform_4x4[B_SLICE][4]);
  for (int m = 5; m < 8; m++)
    col(mode(B_SLICE, m));
  fprintf(f, "\n");
  close_written_file(f, name);

  // The snapshots are taken after the line is written; earlier, every difference would be 0. The
  // copies are raw and sized by the destination, so the tables in stats must keep the same element
  // type and dimensions as the static arrays.
  memcpy(last_mode_use, stats->mode_use, sizeof last_mode_use);
  memcpy(last_intra_chroma_mode_use, stats->intra_chroma_mode_use, sizeof last_intra_chroma_mode_use);
  memcpy(last_b8_direct_use, stats->b8_direct_use, sizeof last_b8_direct_use);
  // Resetting replaces a snapshot for these two tables. It writes to stats itself, so a later
  // reader of the transform counters sees no more than what was added after the last frame line.
  // The loop covers the types from P_SLICE up to B_SLICE and relies on the order of those
  // constants.
  for (int t = P_SLICE; t <= B_SLICE; t++)
    for (int m = 0; m < MAXMODE; m++) {
      stats->mode_use_transform_8x8[t][m] = 0;
      stats->mode_use_transform_4x4[t][m] = 0;
    }
}

// ---- Final report and summary files ----

void move_first_picture_bits(void)
{
  // Only this picture's bits move: at the start of the second intra GOP the running count
  // also holds the pictures coded since the first one, whose bits are already in the P and B
  // totals, and the bits of the first I picture are already in the I total.
  const int bits = stats->bit_ctr - stats->bit_ctr_n;
  stats->bit_ctr_I += bits;
  stats->bit_ctr = stats->bit_ctr_n;
}

// A quotient that is 0 when there is nothing to divide by (no picture coded, no time spent).
static double share(double amount, double count)
{
  // The parameters are double, so integer counters are divided without truncation: 1000 bits over
  // 3 pictures give 333.33, and 0 pictures give 0.
  return count != 0 ? amount / count : 0.0;
}

// Callers pass bits multiplied by pictures per second; dividing by the picture count leaves bits
// per second. For example, 600000 bits at 30 Hz over 300 pictures give 60000. With no pictures the
// rate is 0 instead of an infinity or NaN.
static float rate_share(float bits_per_second, int pictures)
{
  return pictures != 0 ? bits_per_second / pictures : 0.0f;
}

static const char *const dash79 = "-------------------------------------------------------------------------------\n";

// Each text takes 8 characters and the terminating null, so a buffer needs at least 9 bytes for
// strftime to fill it.
static void report_date_time(char *date, size_t date_size, char *clock_time, size_t time_size)
{
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(date, date_size, "%m/%d/%y", &local);
  strftime(clock_time, time_size, "%H:%M:%S", &local);
}

// The last n characters of a name (all of it when shorter).
static const char *name_tail(const char *name, size_t n)
{
  // The result points into name and is no copy, so it lives just as long as name does. For n = 30,
  // a name of 42 characters is returned from offset 12.
  const size_t len = strlen(name);
  return len > n ? name + len - n : name;
}

// The QP range of the luma bit depth, as the stored B pictures take it.
static int clip_qp(long long qp)
{
  // Each bit above 8 lowers the limit by 6: 8 bits give 0 to 51, 10 bits give -12 to 51. The
  // argument is long long so that the caller can add an offset to a QP without int overflow.
  const int lowest = input->BitDepthLuma > 8 ? -6 * (input->BitDepthLuma - 8) : 0;
  return qp < lowest ? lowest : (qp > 51 ? 51 : (int)qp);
}

// A setting of 0 means no separate limit for P slices, and the general number of reference frames
// is reported instead.
static int p_slice_references(void)
{
  return input->PList0References != 0 ? input->PList0References : input->NumberReferenceFrames;
}

// List 0 takes the list 0 setting and any other value the list 1 setting; as with P slices, 0
// falls back to the general number.
static int b_slice_references(int list)
{
  const int refs = list == 0 ? input->BList0References : input->BList1References;
  return refs != 0 ? refs : input->NumberReferenceFrames;
}

// The sequence type text after the label's colon.
static void print_sequence_type(FILE *f)
{
  // Three layouts: pyramid needs both B frames and the pyramid setting, no B frames gives the IPPP
  // or SP text, and the rest spells out the coding pattern. Each text starts with a blank and ends
  // with a newline, because the caller stops right after the colon.
  const int b_frames = stats->successive_Bframe;
  if (b_frames != 0 && input->PyramidCoding != 0) {
    fprintf(f, " Pyramid (QP: I %d, P %d, B %d) \n", input->QPISlice, input->QPPSlice, input->QPBSlice);
  } else if (b_frames == 0) {
    if (input->SPPicturePeriodicity != 0)
      fprintf(f, " I-P-P-SP-P (QP: I %d, P %d, SP (%d, %d)) \n", input->QPISlice, input->QPPSlice,
              input->QPSPSlice, input->QPSP2Slice);
    else
      fprintf(f, " IPPP (QP: I %d, P %d) \n", input->QPISlice, input->QPPSlice);
  } else {
    const char *b = input->BReferencePictures != 0 ? "-RB" : "-B";
    char pattern[80] = "I";
    size_t len = 1;
    // Two groups of B pictures, each closed by a P, are added to the leading I. With b_frames = 2
    // and no B references this gives "I-B-B-P-B-B-P".
    for (int twice = 0; twice < 2; twice++)
      for (int i = 0; i <= b_frames; i++) {
        const char *piece = i < b_frames ? b : "-P";
        // The length test leaves room for the terminating null in the 80 bytes. Plain B patterns
        // fit up to 18 B frames (77 characters); at 19 the 81 characters are cut to 79.
        for (; *piece != '\0' && len < 79; piece++)
          pattern[len++] = *piece;
      }
    pattern[len] = '\0';
    // With stored B pictures the printed QP includes their offset and is clipped, so 50 plus an
    // offset of 4 shows as 51. Plain B pictures show the setting as it is.
    if (input->BReferencePictures != 0)
      fprintf(f, " %s (QP: I %d, P %d, RB %d) \n", pattern, input->QPISlice, input->QPPSlice,
              clip_qp(input->QPBSlice + (long long)input->BRefPicQPOffset));
    else
      fprintf(f, " %s (QP: I %d, P %d, B %d) \n", pattern, input->QPISlice, input->QPPSlice, input->QPBSlice);
  }
}

// The settings lines of the console and of "stats.dat": each label (with its leading blank)
// padded to 35 or 30 columns, then the colon.
// The console also shows the coding times between the references and the sequence type.
static void print_settings(FILE *f, int console, int coded_pictures)
{
  // The width is handed to the "*" in each format, so one set of calls serves both layouts and the
  // colons stay aligned.
  const int width = console ? 35 : 30;
  if (input->UseHadamard == 1)
    fprintf(f, "%-*s: Used\n", width, " Hadamard transform");
  else if (input->UseHadamard == 2)
    fprintf(f, "%-*s: Used for QPel\n", width, " Hadamard transform");
  else
    fprintf(f, "%-*s: Not used\n", width, " Hadamard transform");
  fprintf(f, "%-*s: %dx%d\n", width, " Image format", input->SourceWidth, input->SourceHeight);
  fprintf(f, "%-*s: %s\n", width, " Error robustness", input->MbLineIntraUpdate != 0 ? "On" : "Off");
  fprintf(f, "%-*s: %d\n", width, " Search range", input->SearchRange);
  fprintf(f, "%-*s: %d\n", width, " Total number of references", input->NumberReferenceFrames);
  fprintf(f, "%-*s: %d\n", width, " References for P slices", p_slice_references());
  if (stats->successive_Bframe != 0) {
    fprintf(f, "%-*s: %d\n", width, console ? " List0 references for B slices" : " List0 refs for B slices",
            b_slice_references(0));
    fprintf(f, "%-*s: %d\n", width, console ? " List1 references for B slices" : " List1 refs for B slices",
            b_slice_references(1));
  }
  if (console) {
    // total_coding_time is in milliseconds. 300 pictures in 15000 ms print as 15.000 sec and 20.00
    // fps; a time of 0 prints 0 fps through share().
    fprintf(f, "%-*s: %.3f sec (%.2f fps)\n", width, " Total encoding time for the seq.",
            total_coding_time / 1000.0, share(coded_pictures * 1000.0, total_coding_time));
    fprintf(f, "%-*s: %.3f sec \n", width, " Total ME time for sequence", me_time_total / 1000.0);
  }
  fprintf(f, "%-*s:", width, " Sequence type");
  print_sequence_type(f);
  fprintf(f, "%-*s: %s\n", width, " Entropy coding method", input->SymbolMode == 1 ? "CABAC" : "CAVLC");
  fprintf(f, "%-*s: (%d,%d)\n", width, " Profile/Level IDC", input->ProfileIDC, input->LevelIDC);
  if (input->RestrictSearchRange == 2)
    fprintf(f, "%-*s: none\n", width, " Search range restrictions");
  else if (input->RestrictSearchRange == 1)
    fprintf(f, "%-*s: older reference frames\n", width, " Search range restrictions");
  else
    fprintf(f, "%-*s: smaller blocks and older reference frames\n", width, " Search range restrictions");
  fprintf(f, "%-*s: %s\n", width, " RD-optimized mode decision", input->RDOptimization != 0 ? "used" : "not used");
  if (input->PartitionMode == 0)
    fprintf(f, "%-*s: 1 partition \n", width, " Data Partitioning Mode");
  else if (input->PartitionMode == 1)
    fprintf(f, "%-*s: 3 partitions \n", width, " Data Partitioning Mode");
  else
    fprintf(f, "%-*s: not supported\n", width, " Data Partitioning Mode");
  if (input->OutFileMode == 0)
    fprintf(f, "%-*s: H.264 Bit Stream File Format \n", width, " Output File Format");
  else if (input->OutFileMode == 1)
    fprintf(f, "%-*s: RTP Packet File Format \n", width, " Output File Format");
  else
    fprintf(f, "%-*s: not supported\n", width, " Output File Format");
  fprintf(f, "%-*s: %s\n", width, " Residue Color Transform", input->ResidueTransformFlag != 0 ? "used" : "not used");
}

// The bits written for one slice type, over every syntax category.
static int slice_type_bits(int t)
{
  // This sums the bits of all modes, while the Motion Info row takes five of them, and it includes
  // the two ADDLUMA categories whichever rows are printed. The average row can thus be larger than
  // the sum of the rows above it.
  int bits = 0;
  for (int m = 0; m < MAXMODE; m++)
    bits += stats->bit_use_mode[t][m];
  bits += stats->bit_use_header[t] + stats->bit_use_mb_type[t] + stats->bit_use_cb_pattern[t] +
          stats->bit_use_coeff_y[t] + stats->bit_use_coeff_c[t] + stats->bit_use_coeff_add1[t] +
          stats->bit_use_coeff_add2[t] + stats->bit_use_delta_quant[t] + stats->bit_use_stuffing_bits[t];
  return bits;
}

static int motion_bits(int t)
{
  // The same five modes as in print_mode_table; keep both lists equal so that the Motion Info row
  // agrees with the bits shown per mode.
  static const int inter_modes[5] = {0, 1, 2, 3, 8};
  int bits = 0;
  for (int m : inter_modes)
    bits += stats->bit_use_mode[t][m];
  return bits;
}

static void print_mode_table(FILE *f, int t, int pictures)
{
  static const char *const inter_rows[5] = {"\n Mode  0  (copy)      |", "\n Mode  1  (16x16)     |",
                                            "\n Mode  2  (16x8)      |", "\n Mode  3  (8x16)      |",
                                            "\n Mode  4  (8x8)       |"};
  // The counter index of each row label: the label "Mode 4 (8x8)" reads index 8, the others their
  // own number. The intra rows below likewise read 9, 13, 10 and 14 under labels 5, 6, 7+ and
  // IPCM.
  static const int inter_modes[5] = {0, 1, 2, 3, 8};
  // Counts are totals over the sequence, bits are averages per picture. Each row begins with a
  // newline and ends without one, so the heading before the table must leave its line open and the
  // text after it must start with a newline.
  for (int i = 0; i < 5; i++)
    fprintf(f, "%s  %5d         |    %8.2f     |", inter_rows[i], stats->mode_use[t][inter_modes[i]],
            share(stats->bit_use_mode[t][inter_modes[i]], pictures));
  fprintf(f, "\n Mode  5  intra 4x4   |  %5d         |-----------------|", stats->mode_use[t][9]);
  fprintf(f, "\n Mode  6  intra 8x8   |  %5d         |", stats->mode_use[t][13]);
  fprintf(f, "\n Mode  7+ intra 16x16 |  %5d         |", stats->mode_use[t][10]);
  fprintf(f, "\n Mode     intra IPCM  |  %5d         |", stats->mode_use[t][14]);
}

// One row of the bit-usage table: the I, P and B bits of a category per picture of the type.
static void print_bit_usage_row(FILE *f, const char *label, const int *per_type, int i_pictures,
                                int p_pictures, int b_pictures)
{
  fprintf(f, "%s| %10.2f     | %10.2f     | %10.2f     |\n", label, share(per_type[I_SLICE], i_pictures),
          share(per_type[P_SLICE], p_pictures), share(per_type[B_SLICE], b_pictures));
}

// Expects the bit rate fields of stats to be set already, as print_final_report does. The picture
// counts serve as divisors of the averages, where 0 yields 0.
static void write_stats_file(float rate, int coded_pictures, int i_pictures, int p_pictures, int b_pictures)
{
  // Mode "w" replaces the report of an earlier sequence, unlike the log and data files, which
  // grow.
  FILE *f = fopen("stats.dat", "w");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s", "stats.dat");
    report_error_and_exit(error_text, 500);
  }
  const int b_configured = stats->successive_Bframe != 0;
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, "  This file contains statistics for the last encoded sequence   \n");
  fprintf(f, " -------------------------------------------------------------- \n");
  fprintf(f, " Sequence                     : %s\n", input->InputFile);
  fprintf(f, " No.of coded pictures         : %4d\n", coded_pictures);
  fprintf(f, " Freq. for encoded bitstream  : %4.0f\n", rate);
  fprintf(f, " I Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_I / 1000);
  fprintf(f, " P Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_P / 1000);
  if (b_configured)
    fprintf(f, " B Slice Bitrate(kb/s)        : %6.2f\n", stats->bitrate_B / 1000);
  fprintf(f, " Total Bitrate(kb/s)          : %6.2f\n", stats->bitrate / 1000);
  print_settings(f, 0, coded_pictures);
  if (input->MbInterlace != 0)
    fprintf(f, " MB Field Coding : On \n");

  fprintf(f, " ---------------------|----------------|---------------|\n");
  fprintf(f, "     Item             |     Intra      |   All frames  |\n");
  fprintf(f, " ---------------------|----------------|---------------|\n");
  fprintf(f, " SNR Y(dB)            |");
  fprintf(f, " %5.2f          |", snr->psnr_first_y);
  fprintf(f, " %5.2f         |\n", snr->psnr_avg_y);
  fprintf(f, " SNR U/V (dB)         |");
  fprintf(f, " %5.2f/%5.2f    |", snr->psnr_first_u, snr->psnr_first_v);
  fprintf(f, " %5.2f/%5.2f   |\n", snr->psnr_avg_u, snr->psnr_avg_v);
  fprintf(f, " Average quant        |");
  fprintf(f, " %5d          |", input->QPISlice < 0 ? -input->QPISlice : input->QPISlice);
  // The divisor falls back to 1 when quant0 is 0; the cast keeps the fraction, so 2850 over 100
  // prints 28.50.
  fprintf(f, " %5.2f         |\n", (float)stats->quant1 / (stats->quant0 != 0 ? stats->quant0 : 1));

  fprintf(f, "\n ---------------------|----------------|---------------|---------------|\n");
  fprintf(f, "     SNR              |        I       |       P       |       B       |\n");
  fprintf(f, " ---------------------|----------------|---------------|---------------|\n");
  fprintf(f, " SNR Y(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_y[I_SLICE], snr->psnr_by_type_y[P_SLICE], snr->psnr_by_type_y[B_SLICE]);
  fprintf(f, " SNR U(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_u[I_SLICE], snr->psnr_by_type_u[P_SLICE], snr->psnr_by_type_u[B_SLICE]);
  fprintf(f, " SNR V(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |\n",
          snr->psnr_by_type_v[I_SLICE], snr->psnr_by_type_v[P_SLICE], snr->psnr_by_type_v[B_SLICE]);

  fprintf(f, "\n ---------------------|----------------|\n");
  fprintf(f, "   Intra              |   Mode used    |\n");
  fprintf(f, " ---------------------|----------------|\n");
  fprintf(f, " Mode 0  intra 4x4    |  %5d         |\n", stats->mode_use[I_SLICE][9]);
  fprintf(f, " Mode 1  intra 8x8    |  %5d         |\n", stats->mode_use[I_SLICE][13]);
  fprintf(f, " Mode 2+ intra 16x16  |  %5d         |\n", stats->mode_use[I_SLICE][10]);
  fprintf(f, " Mode    intra IPCM   |  %5d         |\n", stats->mode_use[I_SLICE][14]);

  fprintf(f, "\n ---------------------|----------------|-----------------|\n");
  fprintf(f, "   Inter              |   Mode used    | MotionInfo bits |\n");
  fprintf(f, " ---------------------|----------------|-----------------|");
  print_mode_table(f, P_SLICE, p_pictures);
  // Needs coded B pictures as well as the setting: a sequence too short to hold any B picture gets
  // no B table, though its B bit rate line is still printed.
  if (b_configured && b_pictures != 0) {
    fprintf(f, "\n\n ---------------------|----------------|-----------------|\n");
    fprintf(f, "   B frame            |   Mode used    | MotionInfo bits |\n");
    fprintf(f, " ---------------------|----------------|-----------------|");
    print_mode_table(f, B_SLICE, b_pictures);
  }

  fprintf(f, "\n\n ---------------------|----------------|----------------|----------------|\n");
  fprintf(f, "  Bit usage:          |      Intra     |      Inter     |    B frame     |\n");
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  print_bit_usage_row(f, " Header               ", stats->bit_use_header, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Mode                 ", stats->bit_use_mb_type, i_pictures, p_pictures, b_pictures);
  // Written out instead of using print_bit_usage_row, because the intra column has no number and
  // the bits have to be summed over several modes first.
  fprintf(f, " Motion Info          |        ./.     | %10.2f     | %10.2f     |\n",
          share(motion_bits(P_SLICE), p_pictures), share(motion_bits(B_SLICE), b_pictures));
  print_bit_usage_row(f, " CBP Y/C              ", stats->bit_use_cb_pattern, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Coeffs. Y            ", stats->bit_use_coeff_y, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Coeffs. C            ", stats->bit_use_coeff_c, i_pictures, p_pictures, b_pictures);
  if (input->ProfileIDC == 166) {
    print_bit_usage_row(f, " Coeffs. ADDLUMA1     ", stats->bit_use_coeff_add1, i_pictures, p_pictures,
                        b_pictures);
    print_bit_usage_row(f, " Coeffs. ADDLUMA2     ", stats->bit_use_coeff_add2, i_pictures, p_pictures,
                        b_pictures);
  }
  print_bit_usage_row(f, " Delta quant          ", stats->bit_use_delta_quant, i_pictures, p_pictures, b_pictures);
  print_bit_usage_row(f, " Stuffing Bits        ", stats->bit_use_stuffing_bits, i_pictures, p_pictures,
                      b_pictures);
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  // Indexed by slice type like the counters in stats, so it covers all 5 types although the row
  // prints I, P and B.
  int totals[5];
  for (int t = 0; t < 5; t++)
    totals[t] = slice_type_bits(t);
  print_bit_usage_row(f, " average bits/frame   ", totals, i_pictures, p_pictures, b_pictures);
  fprintf(f, " ---------------------|----------------|----------------|----------------|\n");
  close_written_file(f, "stats.dat");
}

static void log_rule(FILE *f)
{
  // A blank, 294 dashes and a blank are 296 characters, the width of the banner's field of 295
  // plus its bar.
  fprintf(f, " ");
  for (int i = 0; i < 294; i++)
    fputc('-', f);
  fprintf(f, " \n");
}

static void append_log_file(float frame_rate)
{
  const char *name = "log.dat";
  FILE *f = fopen(name, "r");
  // Noted before the append mode creates the file. Here the titles are written together with the
  // banner, once per file, and not once per session as in the frame table.
  const int is_new = f == nullptr;
  if (f != nullptr)
    fclose(f);
  f = fopen(name, "a");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
    report_error_and_exit(error_text, 500);
  }
  if (is_new) {
    log_rule(f);
    fprintf(f, "%-295s|\n",
            "|                   Encoder statistics. This file is generated during first encoding session,"
            " new sessions will be appended");
    log_rule(f);
    fprintf(f, "|    ver    | Date  | Time  |         Sequence             | #Img |P/MbInt| QPI| QPP| QPB| Format  "
               "|Iperiod| #B | FMES | Hdmd | S.R |#Ref | Freq |Coding|RD-opt|Intra upd|8x8Tr| SNRY 1| SNRU 1| SNRV 1"
               "| SNRY N| SNRU N| SNRV N|#Bitr I|#Bitr P|#Bitr B|#Bitr IPB|     Total Time   |      Me Time     |\n");
    log_rule(f);
  }

  char date[32], clock_time[32];
  report_date_time(date, sizeof date, clock_time, sizeof clock_time);
  fprintf(f, "|%s/%-4s", VERSION, EXT_VERSION);
  fprintf(f, "| %1.5s |", date);
  fprintf(f, " %1.5s |", clock_time);
  fprintf(f, "%30.30s|", name_tail(input->InputFile, 30));
  fprintf(f, "%5d |", input->FramesToBeEncoded);
  fprintf(f, "  %d/%d  |", input->PicInterlace, input->MbInterlace);
  fprintf(f, " %-3d|", input->QPISlice);
  fprintf(f, " %-3d|", input->QPPSlice);
  fprintf(f, " %-3d|", input->QPBSlice);
  fprintf(f, "%4dx%-4d|", input->SourceWidth, input->SourceHeight);
  fprintf(f, "  %3d  |", input->IntraPeriod);
  fprintf(f, "%3d |", stats->successive_Bframe);
  // The chosen text is itself the format string, so none of the alternatives may contain a percent
  // sign. The same goes for the other fields chosen this way.
  fprintf(f, input->UseFME == 1 ? "  HEX |" : "  OFF |");
  fprintf(f, input->UseHadamard == 1 ? "  ON  |" : (input->UseHadamard == 2 ? "  QPL |" : "  OFF |"));
  fprintf(f, " %3d |", input->SearchRange);
  fprintf(f, " %2d  |", input->NumberReferenceFrames);
  fprintf(f, " %5.2f|", frame_rate);
  fprintf(f, input->SymbolMode == 1 ? " CABAC|" : " CAVLC|");
  fprintf(f, "   %d  |", input->RDOptimization);
  fprintf(f, input->MbLineIntraUpdate == 1 ? "   ON    |" : "   OFF   |");
  fprintf(f, "  %d  |", input->Transform8x8Mode);
  fprintf(f, "%7.3f|", snr->psnr_first_y);
  fprintf(f, "%7.3f|", snr->psnr_first_u);
  fprintf(f, "%7.3f|", snr->psnr_first_v);
  fprintf(f, "%7.3f|", snr->psnr_avg_y);
  fprintf(f, "%7.3f|", snr->psnr_avg_u);
  fprintf(f, "%7.3f|", snr->psnr_avg_v);
  // The rates go into the log in bits per second, while "stats.dat" and the console divide them by
  // 1000.
  fprintf(f, "%7.0f|", stats->bitrate_I);
  fprintf(f, "%7.0f|", stats->bitrate_P);
  fprintf(f, "%7.0f|", stats->bitrate_B);
  fprintf(f, "%9.0f|", stats->bitrate);
  fprintf(f, "   %12d   |", total_coding_time);
  fprintf(f, "   %12d   |\n", me_time_total);
  close_written_file(f, name);
}

static void append_data_file(int coded_pictures, int b_pictures)
{
  // Both choices are equal when there are no B pictures, as the caller adds b_pictures to
  // FramesToBeEncoded. A count of 0 ends the function before the file is opened, since the integer
  // average below would divide by it.
  const int pictures = b_pictures != 0 ? coded_pictures : input->FramesToBeEncoded;
  if (pictures == 0)
    return;
  const char *name = "data.txt";
  FILE *f = fopen(name, "a");
  if (f == nullptr) {
    snprintf(error_text, sizeof error_text, "Error open file %s  \n", name);
    report_error_and_exit(error_text, 500);
  }
  // The line has no titles, so readers depend on the position of each value; the constant zeros
  // keep their places. Bits per picture use integer division, so 1000 bits over 3 pictures give
  // 333. The last value is seconds per picture.
  fprintf(f, "%3d %2d %2d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %5d %.3f\n",
          input->FramesToBeEncoded, input->QPISlice, input->QPPSlice, snr->psnr_first_y, snr->psnr_first_u,
          snr->psnr_first_v, stats->bit_ctr_I, 0.0, 0.0, 0.0, 0, snr->psnr_avg_y, snr->psnr_avg_u,
          snr->psnr_avg_v, (stats->bit_ctr_I + stats->bit_ctr) / pictures,
          b_pictures != 0 ? stats->bit_ctr_B / b_pictures : 0, total_coding_time / 1000.0 / pictures);
  close_written_file(f, name);
}

void print_final_report(void)
{
  const int i_pictures = pictures_by_type[I_SLICE];
  // SP pictures count as P pictures. The minimum of 1 means that without any P picture the
  // averages show the P counters undivided.
  int p_pictures = pictures_by_type[P_SLICE] + pictures_by_type[SP_SLICE];
  if (p_pictures < 1)
    p_pictures = 1;
  const int b_pictures = pictures_by_type[B_SLICE];
  const int coded_pictures = input->FramesToBeEncoded + b_pictures;

  // The rate of the coded sequence with B frames included: at 30 Hz input, FrameSkip 2 and 2 B
  // frames per P, it is 3 * 30 / 3 = 30.
  const float frame_rate = (float)(stats->successive_Bframe + 1) * img->framerate / (float)(input->FrameSkip + 1);
  stats->bitrate_I = rate_share(stats->bit_ctr_I * frame_rate, coded_pictures);
  stats->bitrate_P = rate_share(stats->bit_ctr_P * frame_rate, coded_pictures);
  stats->bitrate_B = rate_share(stats->bit_ctr_B * frame_rate, coded_pictures);

  printf("%s", dash79);
  if (input->Verbose != 0) {
    printf(" Freq. for encoded bitstream       : %1.0f\n", img->framerate / (float)(input->FrameSkip + 1));
    print_settings(stdout, 1, coded_pictures);
  }

  printf("------------------ Average data all frames  -----------------------------------\n");
  if (input->Verbose != 0) {
    printf(" SNR Y(dB)                         : %5.2f\n", snr->psnr_avg_y);
    printf(" SNR U(dB)                         : %5.2f\n", snr->psnr_avg_u);
    printf(" SNR V(dB)                         : %5.2f\n", snr->psnr_avg_v);
  } else {
    printf(" Total encoding time for the seq.  : %.3f sec (%.2f fps)\n", total_coding_time / 1000.0,
           share(coded_pictures * 1000.0, total_coding_time));
  }

  float rate;
  // Tests the B pictures really coded, not the setting. Without any, the rate leaves out the B
  // factor: with the numbers above it is 10 Hz instead of 30. Parameter set bits count in the
  // total, so the overall rate exceeds the sum of the per-type rates when there are any.
  if (b_pictures != 0) {
    const int total = stats->bit_ctr_I + stats->bit_ctr_P + stats->bit_ctr_B + stats->bit_ctr_parametersets;
    printf(" Total bits                        : %d (I %5d, P %5d, B %d NVB %d) \n", total, stats->bit_ctr_I,
           stats->bit_ctr_P, stats->bit_ctr_B, stats->bit_ctr_parametersets);
    rate = frame_rate;
    stats->bitrate = rate_share(total * rate, coded_pictures);
  } else {
    const int total = stats->bit_ctr_I + stats->bit_ctr_P + stats->bit_ctr_parametersets;
    printf(" Total bits                        : %d (I %5d, P %5d, NVB %d) \n", total, stats->bit_ctr_I,
           stats->bit_ctr_P, stats->bit_ctr_parametersets);
    rate = img->framerate / (float)(input->FrameSkip + 1);
    stats->bitrate = rate_share(total * rate, input->FramesToBeEncoded);
  }
  printf(" Bit rate (kbit/s)  @ %2.2f Hz     : %5.2f\n", rate, stats->bitrate / 1000);
  printf(" Bits to avoid Startcode Emulation : %d \n", stats->bit_use_emulation);
  printf(" Bits for parameter sets           : %d \n", stats->bit_ctr_parametersets);
  printf("%s", dash79);
  printf("Exit " ENCODER_FAMILY " %s encoder ver %s ", ENCODER_RELEASE, VERSION);
  printf("\n");

  // The writers come after both rate branches because they print stats->bitrate. "stats.dat" gets
  // the rate that matches the coded pictures, the log the nominal one.
  write_stats_file(rate, coded_pictures, i_pictures, p_pictures, b_pictures);
  append_log_file(frame_rate);
  append_data_file(coded_pictures, b_pictures);

  if (input->ReportFrameStats != 0) {
    FILE *f = fopen("stat_frame.dat", "a");
    if (f == nullptr) {
      // The frame lines are a by-product; losing their closing line does not fail the run.
      snprintf(error_text, sizeof error_text, "Error open file %s  \n", "stat_frame.dat");
    } else {
      // Draws the rule under the last frame line, so that a later session's titles start below a
      // closed table.
      stat_frame_rule(f);
      close_written_file(f, "stat_frame.dat");
    }
  }
  // The frame lines of this run are closed; a further run counts its own changes from 0.
  memset(last_mode_use, 0, sizeof last_mode_use);
  memset(last_intra_chroma_mode_use, 0, sizeof last_intra_chroma_mode_use);
  memset(last_b8_direct_use, 0, sizeof last_b8_direct_use);
  // Without this a further run, whose counters start again from 0, would subtract the totals of
  // this one and print negative changes in its first line.
  last_bit_ctr_n = 0;
}
