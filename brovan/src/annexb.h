// The Annex B byte-stream writer: each NAL unit behind a start code.
#pragma once

struct NalUnit;

void AnnexbOpenOutputFile(const char *filename);
// Returns the bits written, start code included.
int AnnexbWriteNALU(NalUnit *n);
void AnnexbCloseOutputFile(void);
