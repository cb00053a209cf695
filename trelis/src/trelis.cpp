/*
 * Runs one decode from start to end: trelis_main allocates the global records inp, snr and img,
 * resets the run state, reads the options, opens the bitstream and calls decode_next_picture until
 * it answers 1. Options, file descriptors and picture state are globals, so the order counts: the
 * options come before the bitstream is opened, and the final report and the last flush come before
 * the state is freed. The Slice has its own pair of allocate and release functions;
 * release_decoder_state frees the rest and puts the pointers back to null. Errors leave through
 * the fatal exit functions, not through return values.
 */
#include "trelis.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "annexb.h"
#include "buffers.h"
#include "fatal_exit.h"
#include "fmo.h"
#include "header.h"
#include "image.h"
#include "mbuffer.h"
#include "output.h"
#include "parset.h"
#include "colocated.h"
#include "lists.h"
#include "erc_api.h"
#include "cabac.h"
#include "report.h"
#include "rtp.h"
#include "../../common/same_file.h"
#include "slice_end.h"
#include "vlc.h"

static const char *const TRELIS_VERSION = "9.5";
static const char *const TRELIS_EXT = "(FRExt)";

void print_usage(void)
{
  fprintf(stderr,
          "\n   trelis [-h] {[defdec.cfg] | {[-i bitstream.264]...[-o output.yuv] [-r reference.yuv] [-uv]}}\n\n"
          "## Parameters\n\n"
          "## Options\n"
          "   -h  :  prints function usage\n"
          "       :  parse <defdec.cfg> for decoder operation.\n"
          "   -i  :  Input file name. \n"
          "   -o  :  Output file name. If not specified default output is set as test_dec.yuv\n\n"
          "   -r  :  Reference file name. If not specified default output is set as test_rec.yuv\n\n"
          "   -uv :  write chroma components for monochrome streams(4:2:0)\n\n"
          "## Supported video file formats\n"
          "   Input : .264 -> H.264 bitstream files. \n"
          "   Output: .yuv -> RAW file. Format depends on bitstream information. \n\n"
          "## Examples of usage:\n"
          "   trelis\n"
          "   trelis  -h\n"
          "   trelis  default.cfg\n"
          "   trelis  -i bitstream.264 -o output.yuv -r reference.yuv\n");
  // A shell sees this status as 255, also when the user asked for the text with -h.
  exit(-1);
}

// File names live in 100-character fields; longer ones are refused rather than cut.
static void set_file_name(char *field, const char *name)
{
  // The field holds 99 characters and the closing zero, so a name of 99 passes and one of 100 is
  // refused. The test has to come before strcpy, which knows no bound.
  if (strlen(name) >= 100) {
    snprintf(error_text, ERROR_TEXT_SIZE, "File name longer than 99 characters: %.200s", name);
    report_error_and_exit(error_text, 300);
  }
  strcpy(field, name);
}

// Reads the first token of a line and skips the rest of it.
static int read_line_token(FILE *fd, const char *format, void *value)
{
  // When nothing matches, fscanf leaves value as it was; read_config_file does not check the
  // result and relies on what was stored there before. Leading white space is skipped, line ends
  // included, so a blank line is passed over and does not count as an empty value.
  int result = fscanf(fd, format, value);
  int c;
  // Whatever follows the token on its line is dropped, so the file may carry remarks there. The
  // end of the file also stops the loop, for a last line without a line break.
  do
    c = fgetc(fd);
  while (c != '\n' && c != EOF);
  return result;
}

// Values are known by their position alone: three file names, then four numbers, one to a line.
// Numbers missing at the end of the file keep the defaults that parse_command_line stored before
// the call.
void read_config_file(DecoderOptions *inp, const char *config_filename)
{
  FILE *fd = fopen(config_filename, "r");
  if (fd == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Error: Control file %s not found\n", config_filename);
    report_error_and_exit(error_text, 300);
  }
  char name[1024];
  const char *const name_format = "%1023s";
  for (int i = 0; i < 3; i++) {
    // Cleared in each round, so that a missing line gives an empty name and not the one read
    // before it.
    name[0] = '\0';
    read_line_token(fd, name_format, name);
    // A file that cannot be read (a folder) holds no names.
    if (ferror(fd)) {
      // The text is made before fclose, which may change errno.
      snprintf(error_text, ERROR_TEXT_SIZE, "Error: Control file %s cannot be read: %s", config_filename,
               strerror(errno));
      fclose(fd);
      report_error_and_exit(error_text, 300);
    }
    char *field = i == 0 ? inp->bitstream_file : i == 1 ? inp->output_file : inp->reference_file;
    // A name this long is caught here first so that the file can be closed; set_file_name then
    // reports it and does not come back.
    if (strlen(name) >= 100) {
      fclose(fd);
      set_file_name(field, name);
    }
    strcpy(field, name);
  }
  read_line_token(fd, "%d", &inp->write_uv);
  read_line_token(fd, "%d,", &inp->nal_mode);
  // open_bitstream takes 0 as the Annex B reader and anything else as the RTP reader, so other
  // values have to be stopped here.
  if (inp->nal_mode != 0 && inp->nal_mode != 1) {
    fclose(fd);
    snprintf(error_text, ERROR_TEXT_SIZE, "NAL mode %i is not supported", inp->nal_mode);
    report_error_and_exit(error_text, 400);
  }
  read_line_token(fd, "%d,", &inp->ref_frame_offset);
  read_line_token(fd, "%d,", &inp->poc_scale);
  if (inp->poc_scale < 1 || inp->poc_scale > 10) {
    fclose(fd);
    snprintf(error_text, ERROR_TEXT_SIZE, "Poc Scale is %d. It has to be within range 1 to 10",
             inp->poc_scale);
    report_error_and_exit(error_text, 1);
  }
  inp->write_uv = 1;
  fclose(fd);
}

// Works on the output name in the global inp, so it may be called only once the options have their
// final values.
static void refuse_output_naming(const char *name, const char *role)
{
  if (!names_same_file(inp->output_file, name))
    return;
  snprintf(error_text, ERROR_TEXT_SIZE,
           "Output file %.100s is the same file as the %s file %.100s: it cannot be both written and read", inp->output_file,
           role, name);
  report_error_and_exit(error_text, 500);
}

// Defaults are stored first, then overwritten by the configuration file or the switches. When a
// switch is repeated, the last one wins.
void parse_command_line(int argc, char *argv[])
{
  const char *config_filename = nullptr;
  strcpy(inp->bitstream_file, "test.264");
  strcpy(inp->output_file, "test_dec.yuv");
  strcpy(inp->reference_file, "test_rec.yuv");
  inp->nal_mode = 0;
  inp->ref_frame_offset = 0;
  inp->poc_scale = 1;

  int i = 1;
  // A configuration file is accepted only as the sole argument; it is not combined with switches.
  // A lone argument that does not begin with -h is taken as its name.
  if (argc == 2) {
    if (strncmp(argv[1], "-h", 2) == 0)
      print_usage();
    config_filename = argv[1];
    read_config_file(inp, config_filename);
    i = 2;
  } else if (argc >= 3) {
    if (strncmp(argv[1], "-i", 2) == 0) {
      set_file_name(inp->bitstream_file, argv[2]);
      i = 3;
    } else if (strncmp(argv[1], "-h", 2) == 0) {
      print_usage();
    }
  }
  for (; i < argc; i++) {
    // Just the first two characters are compared, here and below, so -uv is matched as -u and
    // longer spellings of the others pass too.
    if (strncmp(argv[i], "-h", 2) == 0) {
      print_usage();
    } else if (strncmp(argv[i], "-i", 2) == 0 || strncmp(argv[i], "-o", 2) == 0 ||
               strncmp(argv[i], "-r", 2) == 0) {
      // The name is the next argument; a switch at the very end has none, and argv[i + 1] would be
      // the null pointer that closes argv.
      if (i + 1 >= argc)
        report_error_and_exit("Invalid syntax. Use trelis -h for proper usage", 300);
      char *field = argv[i][1] == 'i' ? inp->bitstream_file
                    : argv[i][1] == 'o' ? inp->output_file
                                        : inp->reference_file;
      set_file_name(field, argv[i + 1]);
      i++;
    } else if (strncmp(argv[i], "-u", 2) == 0) {
      inp->write_uv = 1;
    } else {
      report_error_and_exit("Invalid syntax. Use trelis -h for proper usage", 300);
    }
  }

  // The output is created with truncation: one that is the bitstream or the reference would
  // destroy it before it is read. Reading the reference as the bitstream harms nothing.
  refuse_output_naming(inp->bitstream_file, "bitstream");
  refuse_output_naming(inp->reference_file, "reference");

  // A new file can be read and written by its owner alone; a file that already exists keeps its
  // permissions and loses its content.
  output_fd = open(inp->output_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (output_fd == -1) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Error open file %s ", inp->output_file);
    report_error_and_exit(error_text, 500);
  }

  printf("----------------------------- Orvel %s %s -----------------------------\n", TRELIS_VERSION,
         TRELIS_EXT);
  printf(" Decoder config file                    : %s \n", config_filename ? config_filename : "(null)");
  printf("--------------------------------------------------------------------------\n");
  printf(" Input H.264 bitstream                  : %s \n", inp->bitstream_file);
  printf(" Output decoded YUV                     : %s \n", inp->output_file);
  printf(" Output status file                     : %s \n", "log.dec");

  // A missing reference is no error: the descriptor stays -1 and decoding goes on without SNR
  // values.
  reference_fd = open(inp->reference_file, O_RDONLY);
  // A folder opens but cannot be read: it is no reference file either.
  struct stat reference_stat;
  if (reference_fd != -1 && fstat(reference_fd, &reference_stat) == 0 && S_ISDIR(reference_stat.st_mode)) {
    close(reference_fd);
    reference_fd = -1;
  }
  if (reference_fd == -1) {
    printf(" Input reference file                   : %s does not exist \n", inp->reference_file);
    printf("                                          SNR values are not available\n");
  } else {
    printf(" Input reference file                   : %s \n", inp->reference_file);
  }
  printf("--------------------------------------------------------------------------\n");
  printf("POC must = frame# or field# for SNRs to be correct\n");
  printf("--------------------------------------------------------------------------\n");
  printf("  Frame       POC   Pic#   QP   SnrY    SnrU    SnrV   Y:U:V  Time(ms)\n");
  printf("--------------------------------------------------------------------------\n");
}

// The caller owns the array and gives it back to free_partitions with the same n. Each partition
// gets its own Bitstream with a zeroed buffer of MAX_CODED_FRAME_SIZE bytes, so position and
// length start at 0.
DataPartition *AllocPartition(int n)
{
  DataPartition *partArr = (DataPartition *)calloc(n, sizeof(DataPartition));
  if (partArr == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "AllocPartition: Memory allocation for Data Partition failed");
    report_error_and_exit(error_text, 100);
  }
  for (int i = 0; i < n; i++) {
    DataPartition *dp = &partArr[i];
    dp->bitstream = (Bitstream *)calloc(1, sizeof(Bitstream));
    if (dp->bitstream == nullptr) {
      snprintf(error_text, ERROR_TEXT_SIZE, "AllocPartition: Memory allocation for Bitstream failed");
      report_error_and_exit(error_text, 100);
    }
    dp->bitstream->streamBuffer = (byte *)calloc(MAX_CODED_FRAME_SIZE, 1);
    if (dp->bitstream->streamBuffer == nullptr) {
      snprintf(error_text, ERROR_TEXT_SIZE, "AllocPartition: Memory allocation for streamBuffer failed");
      report_error_and_exit(error_text, 100);
    }
  }
  return partArr;
}

// The assertions look at the first partition alone; the loop passes over later ones without a
// Bitstream. The inner buffers go before the array that holds their pointers.
void free_partitions(DataPartition *partitions, int n)
{
  assert(partitions != NULL && "dp != NULL");
  assert(partitions->bitstream != NULL && "dp->bitstream != NULL");
  assert(partitions->bitstream->streamBuffer != NULL && "dp->bitstream->streamBuffer != NULL");
  for (int i = 0; i < n; i++) {
    if (partitions[i].bitstream != nullptr) {
      free(partitions[i].bitstream->streamBuffer);
      free(partitions[i].bitstream);
    }
  }
  free(partitions);
}

// The Slice always gets three partitions, the number release_slice frees and the highest index in
// syntax_element_partition plus one; a change of one needs the others.
void malloc_slice(DecoderOptions *inp, ImageState *img)
{
  Slice *slice = (Slice *)calloc(1, sizeof(Slice));
  if (slice == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Memory allocation for Slice datastruct in NAL-mode %d failed",
             inp->nal_mode);
    report_error_and_exit(error_text, 100);
  }
  img->currentSlice = slice;
  slice->motion_contexts = create_contexts_MotionInfo();
  slice->texture_contexts = create_contexts_TextureInfo();
  slice->max_part_nr = 3;
  slice->partArr = AllocPartition(3);
}

void release_slice(DecoderOptions *, ImageState *img)
{
  Slice *slice = img->currentSlice;
  // With no Slice there is nothing to do, and the pointer is cleared below, so a second call does
  // no harm.
  if (slice == nullptr)
    return;
  free_partitions(slice->partArr, 3);
  release_contexts_MotionInfo(slice->motion_contexts);
  release_contexts_TextureInfo(slice->texture_contexts);
  free_ref_pic_list_reordering_buffer(slice);
  free(slice);
  img->currentSlice = nullptr;
}

// Needs active_sps set, and bitdepth_luma, bitdepth_chroma and residue_transform_flag already
// stored in img.
void set_bit_depth_fields(ImageState *img)
{
  const SequenceParameterSet *sps = active_sps;
  // Six QP steps for each bit above eight: 8 bits give 0, 10 bits give 12.
  img->bitdepth_luma_qp_scale = 6 * img->bitdepth_luma - 48;
  // Luma and chroma share one sample size in the file, set by the deeper of the two: 8-bit luma
  // with 10-bit chroma is written with 16 bits. Monochrome ignores the chroma depth.
  int deepest = img->bitdepth_luma;
  if (sps->chroma_format_idc != YUV400 && img->bitdepth_chroma > deepest)
    deepest = img->bitdepth_chroma;
  img->sample_bits_on_disk = deepest > 8 ? 16 : 8;
  // Half the range and its top: 128 and 255 for 8 bits, 512 and 1023 for 10 bits.
  img->dc_pred_value = 1 << (img->bitdepth_luma - 1);
  img->max_sample_value = (1 << img->bitdepth_luma) - 1;
  if (sps->chroma_format_idc != YUV400) {
    // The residue colour transform counts as one more bit of chroma depth, hence the extra 6:
    // 8-bit chroma then gets 6 in place of 0.
    img->bitdepth_chroma_qp_scale = 6 * img->bitdepth_chroma - 48 + (img->residue_transform_flag ? 6 : 0);
    img->max_sample_value_uv = (1 << img->bitdepth_chroma) - 1;
    // 8x8 blocks of both chroma planes together, by chroma_format_idc: 4:2:0 has 2, 4:2:2 has 4
    // and 4:4:4 has 8. Twice that is the number of DC coefficients of one plane: 4, 8 or 16.
    static const int blocks[4] = {0, 2, 4, 8};
    img->num_blk8x8_uv = blocks[sps->chroma_format_idc];
    img->num_cdc_coeff = 2 * img->num_blk8x8_uv;
    img->mb_cr_size_x = sps->chroma_format_idc == YUV444 ? 16 : 8;
    img->mb_cr_size_y = sps->chroma_format_idc == YUV420 ? 8 : 16;
  } else {
    // Zeros replace what an earlier sequence with chroma may have left in these fields.
    img->bitdepth_chroma_qp_scale = 0;
    img->max_sample_value_uv = 0;
    img->num_blk8x8_uv = 0;
    img->num_cdc_coeff = 0;
    img->mb_cr_size_x = 0;
    img->mb_cr_size_y = 0;
  }
}

void init_reference_planes(ImageState *img)
{
  // No picture has -1 macroblocks, so the value marks that nothing is allocated yet.
  img->allocated_mb_count = -1;
  ref_plane_y = nullptr;
  ref_planes_uv = nullptr;
}

static void open_bitstream(void)
{
  if (inp->nal_mode == 0)
    AnnexbOpenInputFile(inp->bitstream_file);
  else
    RTPOpenInputFile(inp->bitstream_file);
}

// Each part is tested or may be null, so the function also works after a run that stopped half
// way. The records inp, snr and img go last, because steps above still read img.
void release_decoder_state(void)
{
  fmo_free();
  release_picture_being_stored();
  if (dec_picture != nullptr)
    free_storable_picture(dec_picture);
  dec_picture = nullptr;
  if (img != nullptr) {
    release_global_buffers();
    free_mmco_list(&img->dec_ref_pic_marking_buffer);
  }
  AnnexbCloseInputFile();
  // Set back to -1 after closing, so that a second call does not close a descriptor the system has
  // since given to another file.
  if (output_fd != -1)
    close(output_fd);
  output_fd = -1;
  if (reference_fd != -1)
    close(reference_fd);
  reference_fd = -1;
  ercRelease(errorVar);
  free_dpb();
  if (out_buffer != nullptr)
    free_out_buffer();
  if (Co_located != nullptr)
    free_colocated(Co_located);
  Co_located = nullptr;
  reset_parameter_sets();
  reset_annexb_state();
  free(inp);
  free(snr);
  free(img);
  inp = nullptr;
  snr = nullptr;
  img = nullptr;
}

void install_fatal_exit_steps(void)
{
  fatal_exit_steps.abandon_macroblock_past_data_end = abandon_macroblock_past_data_end;
  fatal_exit_steps.finish_interrupted_picture = finish_interrupted_picture;
  fatal_exit_steps.flush_picture_store = flush_dpb;
}

// Has to run before the first step that can fail, since the fatal exit works through the pointers
// installed here. A header failure noted in an earlier run is forgotten, or refuse_cut_header
// would report it in this one.
void begin_decoder_run(void)
{
  install_fatal_exit_steps();
  reset_fatal_exit();
  header_read_failure = nullptr;
  forget_macroblock_reading();
  reset_picture_loop();
}

int trelis_main(int argc, char *argv[])
{
  inp = (DecoderOptions *)calloc(1, sizeof(DecoderOptions));
  if (inp == nullptr)
    exit_out_of_memory("main: input");
  snr = (SnrRecord *)calloc(1, sizeof(SnrRecord));
  if (snr == nullptr)
    exit_out_of_memory("main: snr");
  img = (ImageState *)calloc(1, sizeof(ImageState));
  if (img == nullptr)
    exit_out_of_memory("main: img");

  // Comes before parse_command_line, which may already end the run through the fatal exit.
  begin_decoder_run();
  parse_command_line(argc, argv);
  reset_previous_slice_fields();
  // Needs the file name and the NAL mode from the options.
  open_bitstream();
  malloc_slice(inp, img);
  init_reference_planes(img);

  dec_picture = nullptr;
  init_out_buffer();

  img->snr_frame_offset = inp->ref_frame_offset;
  img->snr_max_frame = 0;
  img->snr_frame_measured = 0;
  img->snr_reference_end_reported = 0;
  img->number = 0;
  img->type = I_SLICE;
  img->dec_ref_pic_marking_buffer = nullptr;
  snr->frame_count = 0;
  snr->frames_not_compared = 0;
  nonref_b_count = 0;
  total_decode_ms = 0;

  // The work is done in the condition; any result other than 1 goes on to the next picture.
  while (decode_next_picture(img, inp, snr) != 1)
    ;

  // The report reads inp, img and snr, and release_slice finds the Slice through img, so both come
  // before release_decoder_state. flush_dpb does too, as that function closes the output and frees
  // the picture store.
  write_final_report(inp, img, snr);
  release_nal_unit_buffer();
  release_slice(inp, img);
  flush_dpb();
  release_decoder_state();
  release_parameter_set_readers();
  return 0;
}
