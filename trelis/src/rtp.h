// RTP packet file reader: one NAL unit per packet record, in the file layout brovan writes.
#pragma once

#include <cstdio>

#include "nalu.h"

struct RtpPacket {
  int v;              // version
  int p;              // padding
  int x;              // header extension
  int cc;             // CSRC count
  int m;              // marker
  int pt;             // payload type
  int seq;            // sequence number
  int timestamp;
  int ssrc;
  byte *payload;      // MAXRTPPACKETSIZE bytes
  int paylen;
  byte *packet;       // MAXRTPPACKETSIZE bytes
  int packlen;
};

// Opens the packet file into the bitstream file handle that the Annex B reader shares.
void RTPOpenInputFile(const char *fn);
// Fills nalu with the next NAL unit; returns its len, or 0 at the end of the file.
int GetRTPNALU(NalUnit *nalu);
// Reads one record; returns the packet length, or 0 at the end of the file.
int RTPReadPacket(RtpPacket *p, FILE *bits);
// Splits the header into its fields; 0 on success, -1 when the header is not consistent.
int DecomposeRTPpacket(RtpPacket *p);
void print_rtp_header(RtpPacket *p);
