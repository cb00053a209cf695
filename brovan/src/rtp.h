// The RTP packet file writer: every NAL unit as one packet behind a small record header.
#pragma once

#include <cstdio>

struct NalUnit;

struct RtpPacket {
  int v;              // version, always 2
  int p;              // padding
  int x;              // header extension
  int cc;             // CSRC count
  int m;              // marker: the unit had a four-byte start code
  int pt;             // payload type
  int seq;            // sequence number
  unsigned timestamp;
  unsigned ssrc;
  unsigned char *payload;
  int paylen;
  unsigned char *packet;
  int packlen;
};

void RTPOpenOutputFile(const char *filename);
// Writes the unit as one packet; returns the bits of the unit itself (8 x len).
int RTPWriteNALU(NalUnit *n);
// Moves the timestamp of the following packets to the picture with temporal reference tr.
void RTPAdvanceTimestamp(int tr);
void RTPCloseOutputFile(void);

// The two steps of RTPWriteNALU: the packet bytes from the fields, and the record in the file.
void compose_rtp_packet(RtpPacket *p);
// 0 on success, -1 when a write fails.
int write_rtp_packet(RtpPacket *p, FILE *f);
