/*
 * Cuts NAL units out of the byte stream held in the global file bits. GetAnnexbNALU reads one
 * start code and its payload, then seeks back to the next start code, where the following call
 * begins. The two warning functions track access units through shared static counters, so they
 * depend on seeing the units in stream order. File failures and oversized units end the run, while
 * a bad start code is returned as -1.
 */
#include "annexb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FILE *bits = nullptr;

// Zeros ahead of a four-byte start code are accepted only while this is set; the first accepted
// start code clears it.
static int first_unit_pending = 1;
static int vcl_seen_in_access_unit = 0;
static int units_in_access_unit = 0;

void reset_annexb_state(void)
{
  first_unit_pending = 1;
  vcl_seen_in_access_unit = 0;
  units_in_access_unit = 0;
}

void AnnexbOpenInputFile(const char *fn)
{
  bits = fopen(fn, "rb");
  if (bits == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Cannot open Annex B ByteStream file '%s'", fn);
    report_error_and_exit(error_text, 500);
  }
}

void AnnexbCloseInputFile(void)
{
  if (bits != nullptr)
    fclose(bits);
  bits = nullptr;
}

// The caller must have zeros_in_startcode + 1 readable bytes at buf.
int is_start_code(const byte *buf, int zeros_in_startcode)
{
  for (int i = 0; i < zeros_in_startcode; i++)
    if (buf[i] != 0)
      return 0;
  return buf[zeros_in_startcode] == 1;
}

[[noreturn]] static void unit_too_large(int max_size)
{
  snprintf(error_text, ERROR_TEXT_SIZE,
           "GetAnnexbNALU: NAL unit longer than the buffer of %d bytes", max_size);
  report_error_and_exit(error_text, 500);
}

void check_bitstream_read_error(void)
{
  // Call this straight after the failed read, since the message takes its reason from errno.
  if (bits == nullptr || !ferror(bits))
    return;
  snprintf(error_text, ERROR_TEXT_SIZE, "Error reading the bitstream file '%s': %s",
           inp != nullptr ? inp->bitstream_file : "", strerror(errno));
  report_error_and_exit(error_text, 500);
}

// The payload goes straight into the unit's buffer, the bytes of the next start code with it
// until they are recognised; no work buffer is made per unit, so that garbage (one failed unit
// per byte) is read at the speed of the file.
int GetAnnexbNALU(NalUnit *nalu)
{
  // The flag is set only once a read has hit the end, normally by the payload loop of the last
  // unit. An empty file therefore gives -1 on the first call.
  if (feof(bits))
    return 0;

  // Zero bytes up to the first non-zero one: the start code with any leading zeros.
  int pos = 0;
  int c;
  for (;;) {
    c = fgetc(bits);
    pos++;
    if (c == EOF) {
      check_bitstream_read_error();
      break;
    }
    if (pos > nalu->max_size)
      unit_too_large(nalu->max_size);
    if (c != 0)
      break;
  }
  if (c == EOF) {
    printf("GetAnnexbNALU can't read start code\n");
    return -1;
  }
  // pos counts the 1 too: 00 00 01 gives 3, and five zeros with a 1 give 6, hence two leading
  // zeros.
  if (c != 1 || pos < 3) {
    printf("GetAnnexbNALU: no Start Code at the begin of the NALU, return -1\n");
    return -1;
  }
  int leading_zeros = 0;
  if (pos == 3) {
    nalu->startcodeprefix_len = 3;
  } else {
    nalu->startcodeprefix_len = 4;
    leading_zeros = pos - 4;
  }
  if (leading_zeros > 0 && !first_unit_pending) {
    printf("GetAnnexbNALU: The leading_zero_8bits syntax can only be present in the first byte "
           "stream NAL unit, return -1\n");
    return -1;
  }
  first_unit_pending = 0;

  byte *buf = nalu->buf;
  int len = 0;
  int consumed;
  for (;;) {
    c = fgetc(bits);
    if (c == EOF) {
      check_bitstream_read_error();
      consumed = pos + len;
      break;
    }
    if (len >= nalu->max_size)
      unit_too_large(nalu->max_size);
    buf[len++] = (byte)c;
    if (c != 1)
      continue;
    // The longer form is tested first; otherwise the first zero of 00 00 00 01 would stay with
    // this unit and the next would appear to have a three-byte prefix.
    int code = len >= 4 && is_start_code(&buf[len - 4], 3) ? 4 : len >= 3 && is_start_code(&buf[len - 3], 2) ? 3 : 0;
    if (code == 0)
      continue;
    // Puts the start code back for the next call, so the input must be seekable.
    if (fseek(bits, -code, SEEK_CUR) != 0) {
      snprintf(error_text, ERROR_TEXT_SIZE, "GetAnnexbNALU: Cannot fseek %d in the bit stream file", -code);
      report_error_and_exit(error_text, 600);
    }
    len -= code;
    // Taken before the trailing zeros are stripped: 00 00 01 65 88 00 followed by 00 00 00 01
    // gives consumed 6 and a payload of 2 bytes.
    consumed = pos + len;
    break;
  }
  // trailing_zero_8bits belong to this unit but not to its payload.
  while (len > 0 && buf[len - 1] == 0)
    len--;

  nalu->len = len;
  // An empty unit has no header byte and leaves these fields at their earlier values. A first byte
  // of 0x67 gives reference idc 3 and type 7.
  if (nalu->len > 0) {
    nalu->forbidden_bit = (nalu->buf[0] >> 7) & 1;
    nalu->nal_reference_idc = (nalu->buf[0] >> 5) & 3;
    nalu->nal_unit_type = nalu->buf[0] & 0x1f;
  }
  return consumed;
}

void warn_missing_zero_byte_non_vcl(const NalUnit *nalu)
{
  int type = nalu->nal_unit_type;
  if (type >= 1 && type <= 5)
    return;
  int tested = (type == NALU_TYPE_SPS || type == NALU_TYPE_PPS);
  // After a slice, one of these types opens a new access unit; the count restarts before the
  // increment, so this unit becomes its first and is tested.
  if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 13 && type <= 18)) {
    if (vcl_seen_in_access_unit == 1) {
      vcl_seen_in_access_unit = 0;
      units_in_access_unit = 0;
    }
  }
  units_in_access_unit++;
  if (units_in_access_unit == 1)
    tested = 1;
  if (tested && nalu->startcodeprefix_len == 3)
    printf("warning: zero_byte shall exist\n");
}

void warn_missing_zero_byte_vcl(const NalUnit *nalu)
{
  int type = nalu->nal_unit_type;
  if (type < 1 || type > 5)
    return;
  if (vcl_seen_in_access_unit == 1)
    units_in_access_unit = 0;
  units_in_access_unit++;
  int tested = units_in_access_unit == 1;
  // Lets the next parameter set, delimiter or similar unit be recognised as the start of a new
  // access unit.
  vcl_seen_in_access_unit = 1;
  if (tested && nalu->startcodeprefix_len == 3)
    printf("warning: zero_byte shall exist\n");
}
