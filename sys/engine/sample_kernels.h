// The converters' vector kernels, for the layouts that occur: device frames
// of two 3-byte samples (6 bytes apart) against mono and stereo interleaved
// client buffers. A kernel converts the leading samples of a run that does
// not cross the buffer's end, in whole blocks, and returns how many it did;
// the scalar code does the rest of the run. Kernels touch no byte outside
// the run's samples and the bytes between them, and write back the bytes
// between them as they were.
#pragma once

#include <ntddk.h>

// What a capture kernel does with each sample.
const ULONG CAPTURE_COPY = 0;          // one channel copied in
const ULONG CAPTURE_AVERAGE = 1;       // one channel averaged in
const ULONG CAPTURE_STEREO_COPY = 2;   // both device channels into a stereo client
const ULONG CAPTURE_FOLD = 3;          // device channel 0 copied, channel 1 averaged in, in one pass

// at: the client sample of the run's first frame (channel 0's for the two-
// channel modes); device: its device sample (channel 0's for the two-channel
// modes).
using CaptureKernel = ULONG (*)(UCHAR* at, const UCHAR* device, ULONG n);
// accumulator1 is used by the stereo kernels only.
using PlaybackKernel = ULONG (*)(LONG* accumulator0, LONG* accumulator1, const UCHAR* at, ULONG n);
// Clamps two accumulators to the 24-bit range and packs them into frames of
// two 3-byte samples.
using PackKernel = ULONG (*)(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG n);

// Null where the kernel set has nothing for the layout.
CaptureKernel SelectCaptureKernel(ULONG level, ULONG mode, ULONG width, ULONG stride, ULONG deviceStep);
PlaybackKernel SelectPlaybackKernel(ULONG level, bool add, bool stereo, ULONG width, ULONG stride);
PackKernel SelectPackKernel(ULONG level);
