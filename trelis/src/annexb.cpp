#include "annexb.h"

#include <cstdlib>
#include <cstring>

FILE *bits = nullptr;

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

int is_start_code(const byte *buf, int zeros_in_startcode)
{
  for (int i = 0; i < zeros_in_startcode; i++)
    if (buf[i] != 0)
      return 0;
  return buf[zeros_in_startcode] == 1;
}

[[noreturn]] static void unit_too_large(byte *buf, int max_size)
{
  free(buf);
  snprintf(error_text, ERROR_TEXT_SIZE,
           "GetAnnexbNALU: NAL unit longer than the buffer of %d bytes", max_size);
  report_error_and_exit(error_text, 500);
}

int GetAnnexbNALU(NalUnit *nalu)
{
  // Only the bytes read are looked at, so the buffer is not cleared.
  byte *buf = (byte *)malloc(nalu->max_size > 0 ? nalu->max_size : 1);
  if (buf == nullptr)
    exit_out_of_memory("GetAnnexbNALU: Buf");

  if (feof(bits)) {
    free(buf);
    return 0;
  }

  // Zero bytes up to the first non-zero one: the start code with any leading zeros.
  int pos = 0;
  int c;
  for (;;) {
    c = fgetc(bits);
    if (c == EOF) {
      pos++;
      break;
    }
    if (pos >= nalu->max_size)
      unit_too_large(buf, nalu->max_size);
    buf[pos++] = (byte)c;
    if (c != 0)
      break;
  }
  if (c == EOF) {
    printf("GetAnnexbNALU can't read start code\n");
    free(buf);
    return -1;
  }
  if (buf[pos - 1] != 1 || pos < 3) {
    printf("GetAnnexbNALU: no Start Code at the begin of the NALU, return -1\n");
    free(buf);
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
    free(buf);
    return -1;
  }
  first_unit_pending = 0;

  const int payload_start = pos;
  int payload_end;
  int consumed;
  for (;;) {
    c = fgetc(bits);
    if (c == EOF) {
      payload_end = pos;
      consumed = pos;
      break;
    }
    if (pos >= nalu->max_size)
      unit_too_large(buf, nalu->max_size);
    buf[pos++] = (byte)c;
    if (pos - 4 >= payload_start && is_start_code(&buf[pos - 4], 3)) {
      if (fseek(bits, -4, SEEK_CUR) != 0) {
        free(buf);
        snprintf(error_text, ERROR_TEXT_SIZE, "GetAnnexbNALU: Cannot fseek %d in the bit stream file", -4);
        report_error_and_exit(error_text, 600);
      }
      payload_end = pos - 4;
      consumed = pos - 4;
      break;
    }
    if (pos - 3 >= payload_start && is_start_code(&buf[pos - 3], 2)) {
      if (fseek(bits, -3, SEEK_CUR) != 0) {
        free(buf);
        snprintf(error_text, ERROR_TEXT_SIZE, "GetAnnexbNALU: Cannot fseek %d in the bit stream file", -3);
        report_error_and_exit(error_text, 600);
      }
      payload_end = pos - 3;
      consumed = pos - 3;
      break;
    }
  }
  // trailing_zero_8bits belong to this unit but not to its payload.
  while (payload_end > payload_start && buf[payload_end - 1] == 0)
    payload_end--;

  nalu->len = payload_end - payload_start;
  memcpy(nalu->buf, &buf[payload_start], nalu->len);
  if (nalu->len > 0) {
    nalu->forbidden_bit = (nalu->buf[0] >> 7) & 1;
    nalu->nal_reference_idc = (nalu->buf[0] >> 5) & 3;
    nalu->nal_unit_type = nalu->buf[0] & 0x1f;
  }
  free(buf);
  return consumed;
}

void warn_missing_zero_byte_non_vcl(const NalUnit *nalu)
{
  int type = nalu->nal_unit_type;
  if (type >= 1 && type <= 5)
    return;
  int tested = (type == NALU_TYPE_SPS || type == NALU_TYPE_PPS);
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
  vcl_seen_in_access_unit = 1;
  if (tested && nalu->startcodeprefix_len == 3)
    printf("warning: zero_byte shall exist\n");
}
