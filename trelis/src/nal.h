// RBSP extraction: emulation prevention removal and the end of the RBSP data.
#pragma once

#include "global.h"

// Removes emulation prevention bytes between begin and end in place; returns the new end.
int ebsp_to_rbsp(byte *streamBuffer, int end_bytepos, int begin_bytepos);
// Bytes up to and including the last byte with a set bit (the stop bit); 0 when every byte
// is zero, after the panic message.
int find_rbsp_end(const byte *buffer, int count);
