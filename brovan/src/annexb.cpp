#include "annexb.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "../../common/fatal.h"
#include "nalu.h"

static FILE *f = NULL;
// For the messages: the name of the stream file (cut to the message's room).
static char file_name[200];

void AnnexbOpenOutputFile(const char *filename)
{
  snprintf(file_name, sizeof file_name, "%s", filename);
  f = fopen(filename, "wb");
  if (f == NULL) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Fatal: cannot open Annex B bytestream file '%s', exit (-1)", file_name);
    report_error_and_exit(error_text, -1);
  }
}

int AnnexbWriteNALU(NalUnit *n)
{
  assert(n != NULL);
  assert(n->forbidden_bit == 0);
  assert(f != NULL);
  assert(n->startcodeprefix_len == 3 || n->startcodeprefix_len == 4);

  int bits = 0;
  bool ok = true;
  if (n->startcodeprefix_len > 3) {
    ok = putc(0, f) != EOF && ok;  // zero_byte
    bits += 8;
  }
  ok = putc(0, f) != EOF && ok;
  ok = putc(0, f) != EOF && ok;
  ok = putc(1, f) != EOF && ok;
  bits += 24;

  n->buf[0] = (byte)(n->forbidden_bit << 7 | n->nal_reference_idc << 5 | n->nal_unit_type);
  // A failed flush loses the unit as surely as a short write.
  if (fwrite(n->buf, 1, n->len, f) != (size_t)n->len || !ok || fflush(f) != 0) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Fatal: cannot write %d bytes to bitstream file '%s', exit (-1)", n->len,
             file_name);
    report_error_and_exit(error_text, -1);
  }
  bits += n->len * 8;
  return bits;
}

void AnnexbCloseOutputFile(void)
{
  if (f == NULL)
    return;
  FILE *closing = f;
  // A failure to close comes back here through the fatal exit; the file is closed by then.
  f = NULL;
  if (fclose(closing) != 0) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Fatal: cannot close Annex B bytestream file '%s', exit (-1)", file_name);
    report_error_and_exit(error_text, -1);
  }
}
