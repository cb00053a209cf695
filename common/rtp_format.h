// The RTP packet file that brovan writes and trelis reads. Every record is a 32-bit
// little-endian packet length, a 32-bit time field and the packet: a 12-byte header whose
// fields are packed from the low bits up and stored little-endian (not in network order),
// then one NAL unit.
#pragma once

#include <cstdint>

enum {
  H26LPAYLOADTYPE = 105,                // payload type of every packet
  RTP_HEADER_SIZE = 12,                 // bytes of the packet header
  MAXRTPPACKETSIZE = 65536 - 28,        // bytes of a packet buffer; a packet is shorter
  RTP_RECORD_HEADER_SIZE = 8            // the length and time fields before each packet
};

// The synchronisation source of every packet: the writer always puts it there and the reader
// refuses a packet that carries another one.
const uint32_t H264SSRC = 0x12345678u;
