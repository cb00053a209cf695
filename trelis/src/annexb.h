// Annex B byte-stream reader: NAL units cut at their start codes.
#pragma once

#include <cstdio>

#include "nalu.h"

// The bitstream file of the run, in both input modes.
extern FILE *bits;

void AnnexbOpenInputFile(const char *fn);
void AnnexbCloseInputFile(void);
// Bytes consumed by the unit (> 0), 0 at the end of the file, -1 on a start-code error.
int GetAnnexbNALU(NalUnit *nalu);
// Ends the run with a message when the last read of the bitstream file failed (a directory, an
// I/O error), as opposed to reaching the end of the file.
void check_bitstream_read_error(void);
int is_start_code(const byte *buf, int zeros_in_startcode);
void warn_missing_zero_byte_non_vcl(const NalUnit *nalu);
void warn_missing_zero_byte_vcl(const NalUnit *nalu);
// Returns the reader to its start-of-run state (for a second stream in one process).
void reset_annexb_state(void);
