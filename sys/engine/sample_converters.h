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
// cycle at dispatch level on buffers their callers own. The common layouts
// (device frames of two channels, mono and stereo clients) have vector
// kernels, chosen once when the driver loads; every other layout, and the
// Reference... functions below, run the scalar code, which defines the
// results: the vector kernels give the same bytes.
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

// Both channels of a stereo interleaved client in one pass, the same bytes
// and cursor as CopyDevice24ToBuffer on channel 0 (first, end, cursor,
// device) followed by channel 1 (first + width, end + width, device + 3):
// first, end and cursor are channel 0's, device points at channel 0's
// sample of the first frame. The stride holds both samples.
void CopyDevice24ToStereoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                ULONG stride, ULONG width, ULONG deviceStep);

// A mono client's fold-down in one pass: the same bytes and cursor as
// CopyDevice24ToBuffer of device channel 0 followed by
// AverageDevice24IntoBuffer of channel 1 (device + 3) over the same samples.
void FoldDevice24ToMonoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                              ULONG stride, ULONG width, ULONG deviceStep);

// Both channels of a stereo interleaved client into two accumulators: the
// same as ReadBufferToInt32 (AddBufferToInt32) of channel 0 into
// accumulator0 and of channel 1 (first + width, end + width, cursor + width)
// into accumulator1.
void ReadStereoBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator0,
                             LONG* accumulator1, ULONG count, ULONG stride, ULONG width);
void AddStereoBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator0,
                            LONG* accumulator1, ULONG count, ULONG stride, ULONG width);

// The bus's clamp and pack for its two output channels: each accumulator
// sample clamped to -8388608..8388607 and written as the low three bytes,
// little-endian, of its channel in count frames of 6 bytes.
void PackInt32ToDevice24(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG count);

// One channel's clamp and pack, `step` bytes from one frame to the next.
void PackInt32ToDeviceChannel(UCHAR* samples, const LONG* accumulator, ULONG count, ULONG step);

// The scalar code, one sample at a time in effect: what the vector kernels
// are held to.
void ReferenceCopyDevice24ToBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                   ULONG stride, ULONG width, ULONG deviceStep);
void ReferenceAverageDevice24IntoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                        ULONG stride, ULONG width, ULONG deviceStep);
void ReferenceReadBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator,
                                ULONG count, ULONG stride, ULONG width);
void ReferenceAddBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator,
                               ULONG count, ULONG stride, ULONG width);
void ReferencePackInt32ToDevice24(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG count);

// Kernel sets, each including the ones below it.
const ULONG SAMPLE_CONVERTERS_REFERENCE = 0;  // the scalar code only
const ULONG SAMPLE_CONVERTERS_SSE2 = 1;
const ULONG SAMPLE_CONVERTERS_SSSE3 = 2;
const ULONG SAMPLE_CONVERTERS_SSE41 = 3;

// Driver entry: asks the processor what it offers, selects the best kernel
// set for it and returns that set.
ULONG InitSampleConverters();
// Selects a kernel set, at most the processor's; returns the one selected.
// The driver calls it only through InitSampleConverters, before any stream
// runs; tests and benchmarks compare the sets.
ULONG SelectSampleConverterLevel(ULONG level);
ULONG CurrentSampleConverterLevel();
