/*
 * Writes each NAL unit to a file as one packet behind a small record header. RTPWriteNALU fills
 * the packet fields, lets compose_rtp_packet lay them out as bytes and hands these to
 * write_rtp_packet. The open file, the next sequence number and the current timestamp are shared
 * file state, so only one output can be open at a time. RTPOpenOutputFile must come first, and
 * RTPAdvanceTimestamp must run before the units of the picture it applies to.
 */
#include "rtp.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../common/fatal.h"
#include "../../common/rtp_format.h"
#include "nalu.h"

static FILE *f = NULL;
// For the messages: the name of the packet file (cut to the message's room).
static char file_name[200];
static int next_sequence_number = 0;
static unsigned current_timestamp = 0;
static int previous_tr = -1;   // no picture yet

// A NAL unit must leave room for the packet header in the packet buffer.
enum { MAX_RTP_NALU_SIZE = 65000 };

// Restarts the numbering as well, so a second file begins again at sequence number 0 and timestamp
// 0.
void RTPOpenOutputFile(const char *filename)
{
  snprintf(file_name, sizeof file_name, "%s", filename);
  f = fopen(filename, "wb");
  if (f == NULL) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Fatal: cannot open bitstream file '%s', exit (-1)", file_name);
    report_error_and_exit(error_text, -1);
  }
  next_sequence_number = 0;
  current_timestamp = 0;
  previous_tr = -1;
}

static void put_le32(unsigned char *out, uint32_t value)
{
  out[0] = (unsigned char)(value & 0xFF);
  out[1] = (unsigned char)((value >> 8) & 0xFF);
  out[2] = (unsigned char)((value >> 16) & 0xFF);
  out[3] = (unsigned char)(value >> 24);
}

// Packs the small fields from the lowest bit upwards and the numbers least significant byte first:
// seq 0x1234 becomes 0x34, 0x12. The asserts keep every field within its bits, since a larger
// value would spill into its neighbour.
void compose_rtp_packet(RtpPacket *p)
{
  assert(p->v == 2);
  assert(p->p == 0);
  assert(p->x == 0);
  assert(p->cc == 0);
  assert(p->m == 0 || p->m == 1);
  assert(p->pt < 128);
  assert(p->seq < 65536);
  assert(p->payload != NULL);
  assert(p->paylen < 65536 - 40);
  assert(p->packet != NULL);

  p->packet[0] = (unsigned char)(p->v | p->p << 2 | p->x << 3 | p->cc << 4);
  p->packet[1] = (unsigned char)(p->m | p->pt << 1);
  p->packet[2] = (unsigned char)(p->seq & 0xFF);
  p->packet[3] = (unsigned char)(p->seq >> 8);
  put_le32(&p->packet[4], p->timestamp);
  put_le32(&p->packet[8], p->ssrc);
  memcpy(&p->packet[RTP_HEADER_SIZE], p->payload, p->paylen);
  p->packlen = p->paylen + RTP_HEADER_SIZE;
}

// The record is the packet length with its RTP header, the time field, then the packet. The
// parameter f hides the file-level one. A failure part way leaves an incomplete record behind.
int write_rtp_packet(RtpPacket *p, FILE *f)
{
  assert(f != NULL);
  assert(p != NULL);
  unsigned char record[RTP_RECORD_HEADER_SIZE];
  put_le32(&record[0], (uint32_t)p->packlen);
  put_le32(&record[4], 0xFFFFFFFFu);   // the time field: -1
  if (fwrite(record, 1, 4, f) != 4)
    return -1;
  if (fwrite(&record[4], 1, 4, f) != 4)
    return -1;
  // A failed flush loses the packet as surely as a short write.
  if (fwrite(p->packet, 1, p->packlen, f) != (size_t)p->packlen || fflush(f) != 0)
    return -1;
  return 0;
}

int RTPWriteNALU(NalUnit *n)
{
  assert(f != NULL);
  assert(n != NULL);
  // The longest unit accepted is 64999 bytes; the limit is checked at run time because the assert
  // below disappears in a build with NDEBUG.
  if (n->len >= MAX_RTP_NALU_SIZE) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "RTPWriteNALU: a NAL unit of %d bytes does not fit an RTP packet (at most %d bytes); "
             "code the pictures in more slices or write an Annex B stream",
             n->len, MAX_RTP_NALU_SIZE - 1);
    report_error_and_exit(error_text, 500);
  }
  assert(n->len < 65000);

  // The first byte of buf is reserved for the unit header and counted in len. Reference idc 3 with
  // type 5 gives 3 << 5 | 5 = 0x65.
  n->buf[0] = (byte)(n->forbidden_bit << 7 | n->nal_reference_idc << 5 | n->nal_unit_type);

  RtpPacket *p = (RtpPacket *)calloc(1, sizeof(RtpPacket));
  if (p == NULL)
    exit_out_of_memory("RTPWriteNALU-1");
  p->packet = (unsigned char *)calloc(MAXRTPPACKETSIZE, 1);
  if (p->packet == NULL)
    exit_out_of_memory("RTPWriteNALU-2");
  p->payload = (unsigned char *)calloc(MAXRTPPACKETSIZE, 1);
  if (p->payload == NULL)
    exit_out_of_memory("RTPWriteNALU-3");

  p->v = 2;
  p->p = 0;
  p->x = 0;
  p->cc = 0;
  p->m = n->startcodeprefix_len == 4 ? 1 : 0;
  p->pt = H26LPAYLOADTYPE;
  p->seq = next_sequence_number;
  // The reader does not look at the sequence number, so a long run simply wraps it.
  next_sequence_number = (next_sequence_number + 1) & 0xFFFF;
  p->timestamp = current_timestamp;
  p->ssrc = H264SSRC;
  p->paylen = n->len;
  memcpy(p->payload, n->buf, n->len);

  compose_rtp_packet(p);
  if (write_rtp_packet(p, f) < 0) {
    // The message reads p->packlen, so it is put together before the packet is freed.
    snprintf(error_text, ERROR_TEXT_SIZE, "Cannot write %d bytes of RTP packet to outfile '%s', exit", p->packlen,
             file_name);
    free(p->payload);
    free(p->packet);
    free(p);
    report_error_and_exit(error_text, -1);
  }

  free(p->payload);
  free(p->packet);
  free(p);
  return 8 * n->len;
}

// The first call only sets the starting point to 0, whatever tr is. Later calls add 1000 per step:
// from 250 to 2 the difference is -248, corrected to 8, so 8000 is added. A step back of up to 10
// is no wrap and lowers the timestamp through unsigned arithmetic.
void RTPAdvanceTimestamp(int tr)
{
  if (previous_tr == -1) {
    current_timestamp = 0;
    previous_tr = 0;
    return;
  }
  int delta = tr - previous_tr;
  // The temporal reference wraps at 256.
  if (delta < -10)
    delta += 256;
  current_timestamp += 1000u * (unsigned)delta;
  previous_tr = tr;
}

void RTPCloseOutputFile(void)
{
  // Every packet has been flushed already; a failure to close loses nothing.
  if (f != NULL)
    (void)fclose(f);
  // Makes a repeated close harmless and lets the assert in RTPWriteNALU catch a write after
  // closing.
  f = NULL;
}
