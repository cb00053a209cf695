/*
 * Reads NAL units from a file of length-prefixed RTP packets. GetRTPNALU allocates a packet, has
 * RTPReadPacket fill it from the next record, and copies the payload into the caller's unit;
 * RTPReadPacket in turn calls DecomposeRTPpacket to split header and payload. RTPOpenInputFile
 * must run first, since it sets the shared file handle and resets the sequence number used to drop
 * repeats. A clean end of file returns 0 up the chain, while a damaged record ends the run through
 * stop_stream.
 */
#include "rtp.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "annexb.h"
#include "rtp_format.h"
#include "trelis.h"

// Sequence number of the last packet that carried a NAL unit, -1 before the first one.
static int previous_sequence_number = -1;

void RTPOpenInputFile(const char *fn)
{
  // Sequence numbers are 16 bits wide, so -1 matches none and the first packet of a newly opened
  // file is not taken for a repeat.
  previous_sequence_number = -1;
  bits = fopen(fn, "rb");
  if (bits == nullptr) {
    snprintf(error_text, ERROR_TEXT_SIZE, "Cannot open RTP file '%s'", fn);
    report_error_and_exit(error_text, 500);
  }
}

static uint32_t get_le32(const byte *in)
{
  // Each byte is widened before its shift, as a top byte of 0x80 or more would overflow a signed
  // int. Bytes 34 12 00 00 (hex) give 0x1234 on any host.
  return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

// A damaged record ends the stream where the damage is, with the error's status; the reader's
// own messages (on_stdout) also go to standard output.
[[noreturn]] static void stop_stream(const char *message, int code, bool on_stdout)
{
  if (on_stdout) {
    printf("%s\n", message);
    fflush(stdout);
  }
  report_stream_damage_and_exit(message, code);
}

static RtpPacket *alloc_packet(void)
{
  RtpPacket *p = (RtpPacket *)calloc(1, sizeof(RtpPacket));
  if (p == nullptr)
    exit_out_of_memory("GetRTPNALU-1");
  p->packet = (byte *)calloc(MAXRTPPACKETSIZE, 1);
  if (p->packet == nullptr)
    exit_out_of_memory("GetRTPNALU-2");
  // As large as the packet buffer, so the payload of any accepted packet fits.
  p->payload = (byte *)calloc(MAXRTPPACKETSIZE, 1);
  if (p->payload == nullptr)
    exit_out_of_memory("GetRTPNALU-3");
  return p;
}

static void free_packet(RtpPacket *p)
{
  free(p->payload);
  free(p->packet);
  free(p);
}

int GetRTPNALU(NalUnit *nalu)
{
  for (;;) {
    RtpPacket *p = alloc_packet();
    int ret = RTPReadPacket(p, bits);
    // At the end of the file the caller is left with these values: length 0 and the forbidden bit
    // set.
    nalu->forbidden_bit = 1;
    nalu->len = 0;
    if (ret == 0) {
      free_packet(p);
      return 0;
    }
    if (p->paylen == 0) {
      // A packet without a NAL unit would otherwise read as the end of the stream.
      printf("GetRTPNALU: RTP packet %d carries no NAL unit, skipped\n", p->seq);
      free_packet(p);
      continue;
    }
    // The network delivered the packet before it a second time: its unit is already read.
    if (p->seq == previous_sequence_number) {
      fprintf(stderr, "Warning: RTP packet %d repeats the sequence number of the packet before it: dropped\n",
              p->seq);
      free_packet(p);
      continue;
    }
    // Stored only for packets with a payload, and compared only with the next such packet: a
    // repeat that arrives after a different number is not detected.
    previous_sequence_number = p->seq;
    // A unit of exactly max_size bytes is refused too, so at least one byte of the buffer stays
    // unused.
    if (p->paylen >= nalu->max_size) {
      snprintf(error_text, ERROR_TEXT_SIZE,
               "GetRTPNALU: NAL unit of %d bytes longer than the buffer of %d bytes", p->paylen,
               nalu->max_size);
      free_packet(p);
      stop_stream(error_text, 500, false);
    }
    nalu->len = p->paylen;
    memcpy(nalu->buf, p->payload, p->paylen);
    // The first byte stays in buf and counts in len. For 0x67 the forbidden bit is 0, the
    // reference idc 3 and the type 7.
    nalu->forbidden_bit = (nalu->buf[0] >> 7) & 1;
    nalu->nal_reference_idc = (nalu->buf[0] >> 5) & 3;
    nalu->nal_unit_type = nalu->buf[0] & 0x1f;
    free_packet(p);
    return nalu->len;
  }
}

int RTPReadPacket(RtpPacket *p, FILE *bits)
{
  assert(p != nullptr && "p != NULL");
  assert(p->packet != nullptr && "p->packet != NULL");
  assert(p->payload != nullptr && "p->payload != NULL");

  long start = ftell(bits);
  byte field[4];
  size_t got = fread(field, 1, 4, bits);
  if (got != 4) {
    check_bitstream_read_error();
    // Some bytes of a record but not its length: the file was cut, and that record is lost.
    if (got > 0)
      fprintf(stderr, "Warning: RTPReadPacket: the file ends inside the length field of a packet record (%d of 4 "
              "bytes): the stream is cut, its last packet is lost\n", (int)got);
    return 0;
  }
  // Decoded before the next read, which reuses field for the timestamp. The length covers header
  // and payload but not these two 4-byte fields: a packet of 20 bytes takes 28 in the file.
  uint32_t packlen = get_le32(field);
  if (fread(field, 1, 4, bits) != 4) {
    check_bitstream_read_error();
    if (start >= 0)
      (void)fseek(bits, start, SEEK_SET);
    stop_stream("RTPReadPacket: File corruption, could not read Timestamp, exit", -1, true);
  }
  // Checked before anything is read into the packet buffer.
  if (packlen < RTP_HEADER_SIZE || packlen >= MAXRTPPACKETSIZE) {
    snprintf(error_text, ERROR_TEXT_SIZE,
             "RTPReadPacket: packet length %u outside the range %d to %d of an RTP packet", packlen,
             RTP_HEADER_SIZE, MAXRTPPACKETSIZE - 1);
    stop_stream(error_text, 500, false);
  }
  // The range check above makes the cast lossless.
  p->packlen = (int)packlen;
  if (fread(p->packet, 1, packlen, bits) != packlen) {
    check_bitstream_read_error();
    snprintf(error_text, ERROR_TEXT_SIZE, "RTPReadPacket: File corruption, could not read %d bytes",
             p->packlen);
    stop_stream(error_text, -1, true);
  }
  if (DecomposeRTPpacket(p) < 0)
    stop_stream("Errors reported by DecomposePacket(), exit", -700, true);
  if (p->pt != H26LPAYLOADTYPE) {
    snprintf(error_text, ERROR_TEXT_SIZE, "RTPReadPacket: payload type %d, expected %d", p->pt,
             H26LPAYLOADTYPE);
    stop_stream(error_text, 500, false);
  }
  // DecomposeRTPpacket keeps the SSRC as an int, so it is compared as unsigned again.
  if ((uint32_t)p->ssrc != H264SSRC) {
    snprintf(error_text, ERROR_TEXT_SIZE, "RTPReadPacket: SSRC 0x%08x, expected 0x%08x",
             (unsigned)p->ssrc, (unsigned)H264SSRC);
    stop_stream(error_text, 500, false);
  }
  // At least RTP_HEADER_SIZE, so it cannot be confused with the 0 for the end of the file.
  return p->packlen;
}

int DecomposeRTPpacket(RtpPacket *p)
{
  assert(p->packlen >= RTP_HEADER_SIZE && p->packlen < MAXRTPPACKETSIZE &&
         "12 <= p->packlen < MAXRTPPACKETSIZE");
  assert(p->packet != nullptr && p->payload != nullptr);

  // Fields are taken from the lowest bits upwards. With the check below, 0x02 is the only first
  // byte accepted.
  p->v = p->packet[0] & 0x3;
  p->p = (p->packet[0] >> 2) & 0x1;
  p->x = (p->packet[0] >> 3) & 0x1;
  p->cc = (p->packet[0] >> 4) & 0xF;
  p->m = p->packet[1] & 0x1;
  p->pt = (p->packet[1] >> 1) & 0x7F;
  p->seq = p->packet[2] | p->packet[3] << 8;
  p->timestamp = (int)get_le32(&p->packet[4]);
  p->ssrc = (int)get_le32(&p->packet[8]);

  if (p->v != 2 || p->p != 0 || p->x != 0 || p->cc != 0) {
    printf("DecomposeRTPpacket, RTP header consistency problem, header follows\n");
    print_rtp_header(p);
    return -1;
  }
  // Without CSRC entries or an extension the payload starts right after the fixed header. A packet
  // that is only a header gives 0 here, which GetRTPNALU skips.
  p->paylen = p->packlen - RTP_HEADER_SIZE;
  memcpy(p->payload, &p->packet[RTP_HEADER_SIZE], p->paylen);
  return 0;
}

void print_rtp_header(RtpPacket *p)
{
  // Bytes beyond a short packet print as 00, because alloc_packet cleared the buffer.
  for (int i = 0; i < 30; i++)
    printf("%02x ", p->packet[i]);
  printf("Version (V): %d\n", p->v);
  printf("Padding (P): %d\n", p->p);
  printf("Extension (X): %d\n", p->x);
  printf("CSRC count (CC): %d\n", p->cc);
  printf("Marker bit (M): %d\n", p->m);
  printf("Payload Type (PT): %d\n", p->pt);
  printf("Sequence Number: %d\n", p->seq);
  printf("Timestamp: %d\n", p->timestamp);
  printf("SSRC: %d\n", p->ssrc);
}
