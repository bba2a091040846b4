// The four converters between one device channel and one channel of a stream
// client's wrap-around buffer. Device samples are signed 24-bit little-endian
// in three bytes, one device step apart; accumulator samples are LONG at the
// 24-bit scale, one per frame of the cycle. A client sample has a width code
// of 1 to 4 (bytes per sample):
//   1  unsigned 8-bit, silence 128
//   2  signed 16-bit little-endian
//   3  signed 24-bit little-endian, packed in three bytes
//   4  signed 32-bit little-endian, the 24 significant bits in the top bytes
// The buffer is given by the channel's first address, its end address
// (exclusive; a whole number of strides after the first), the stride (the
// client's block alignment) and a cursor. After each sample the cursor moves
// by the stride and restarts at the first address once it reaches or passes
// the end. Narrowing truncates; nothing rounds or clips (the channel bus
// clamps the mix once per cycle). A width code outside 1 to 4 converts
// nothing and leaves the cursor as it was.
//
// The converters keep no state and allocate nothing; they run in the bus
// cycle at dispatch level on buffers their callers own.
#pragma once

#include <ntddk.h>

// Writes count client samples converted from the device samples and stores
// the advanced cursor.
void CopyDevice24ToBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count, ULONG stride,
                          ULONG width, ULONG deviceStep);

// Replaces each client sample with the mean (arithmetic shift, so toward
// minus infinity) of itself and the converted device sample, and stores the
// advanced cursor. A mono capture client folds the second device channel in
// with it after copying the first.
void AverageDevice24IntoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                               ULONG stride, ULONG width, ULONG deviceStep);

// Sets count accumulator samples from the buffer. The cursor is not stored:
// the caller keeps its own position.
void ReadBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                       ULONG stride, ULONG width);

// Adds count buffer samples into the accumulator.
void AddBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                      ULONG stride, ULONG width);
