// Leaky-bucket parameters: from the bits of every coded frame, the smallest buffer size and
// initial fullness per transmission rate, written to the binary parameter file at the end of
// the run.
#pragma once

#include <cstdio>

// Room for frame bit counts before the list has to grow.
enum { LEAKY_BUCKET_INITIAL_FRAMES = 10000 };

// Appends the bits of one coded frame (in coding order); called by the frame driver.
void append_frame_bits(int bits);

// Computes the parameters of NumberofLeakyBuckets buckets from the recorded frames, writes
// LeakyBucketParamFile and forgets the recorded frames.
void init_buffer(void);

// Reads count rates from LeakyBucketRateFile; 1 when all were read, else 0.
int read_leaky_bucket_rates(int count, unsigned int *rates);

// Sorts the rates ascending, in place.
void sort_rates_ascending(int count, unsigned int *rates);

// Writes the parameter file (and, with Verbose, the table on standard output).
void write_leaky_bucket_params(int count, const unsigned int *rates, const int *sizes,
                               const int *fullness);

// Writes a 32-bit value most significant byte first.
void write_be32(unsigned int value, FILE *f);
