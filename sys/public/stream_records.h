// Records of the private stream requests: the IRP-queue render and capture
// streams and the kernel-mode cyclic stream. User-mode and kernel-mode
// callers include this header; each request takes its record in the system
// buffer, in and out, except the two queue requests, whose record is the
// input and whose output buffer carries the audio. Words named reserved are
// neither read nor written by the driver.
#pragma once

#include <ntdef.h>
#include <stddef.h>
#include <mmreg.h>

// A client format: the WAVEFORMATEX fields followed by the sample-type code
// (1 to 8 for PCM 8/16/24/32 bits mono, then stereo; 0 for anything else).
struct PcmFormat {
    WAVEFORMATEX format;
    ULONG sampleType;
};
static_assert(sizeof(PcmFormat) == 24, "PcmFormat is 24 bytes");
static_assert(offsetof(PcmFormat, sampleType) == 20, "PcmFormat layout");

struct StreamControlRecord {
    ULONG result;      // written by the starts: 1 attached, 0 refused
    LONG streamIndex;  // 0: one stream per group
};
static_assert(sizeof(StreamControlRecord) == 8, "StreamControlRecord is 8 bytes");
static_assert(offsetof(StreamControlRecord, streamIndex) == 4, "StreamControlRecord layout");

struct StreamFormatRecord {
    StreamControlRecord control;
    PcmFormat format;
};
static_assert(sizeof(StreamFormatRecord) == 32, "StreamFormatRecord is 32 bytes");
static_assert(offsetof(StreamFormatRecord, format) == 8, "StreamFormatRecord layout");

struct StreamPositionRecord {
    StreamControlRecord control;
    ULONGLONG position;  // out, bytes
};
static_assert(sizeof(StreamPositionRecord) == 16, "StreamPositionRecord is 16 bytes");
static_assert(offsetof(StreamPositionRecord, position) == 8, "StreamPositionRecord layout");

struct CapturePauseRecord {
    StreamControlRecord control;
    ULONGLONG tag;       // out: the caller's tag of the request in hand
    ULONG bytesFilled;   // out: bytes written into it
    ULONG reserved;
};
static_assert(sizeof(CapturePauseRecord) == 24, "CapturePauseRecord is 24 bytes");
static_assert(offsetof(CapturePauseRecord, tag) == 8, "CapturePauseRecord layout");
static_assert(offsetof(CapturePauseRecord, bytesFilled) == 16, "CapturePauseRecord layout");

// The input of IOCTL_RENDER_STREAM_QUEUE and IOCTL_CAPTURE_STREAM_QUEUE.
struct StreamQueueRecord {
    ULONG reserved0;
    LONG streamIndex;
    ULONG reserved8[2];
    ULONG byteCount;  // bytes of audio in the output buffer, whole frames
    ULONG reserved20[9];
    ULONGLONG tag;            // the caller's, handed back by the capture pause
    ULONGLONG completionTag;  // the driver's own
    ULONGLONG systemAddress;  // the driver's own: the mapped output buffer
};
static_assert(sizeof(StreamQueueRecord) == 80, "StreamQueueRecord is 80 bytes");
static_assert(offsetof(StreamQueueRecord, streamIndex) == 4, "StreamQueueRecord layout");
static_assert(offsetof(StreamQueueRecord, byteCount) == 16, "StreamQueueRecord layout");
static_assert(offsetof(StreamQueueRecord, tag) == 56, "StreamQueueRecord layout");
static_assert(offsetof(StreamQueueRecord, completionTag) == 64, "StreamQueueRecord layout");
static_assert(offsetof(StreamQueueRecord, systemAddress) == 72, "StreamQueueRecord layout");

struct CyclicStartRecord {
    StreamControlRecord control;
    ULONGLONG descriptorAddress;  // system-space CyclicBufferDescriptor
};
static_assert(sizeof(CyclicStartRecord) == 16, "CyclicStartRecord is 16 bytes");
static_assert(offsetof(CyclicStartRecord, descriptorAddress) == 8, "CyclicStartRecord layout");

struct CyclicRunRecord {
    StreamControlRecord control;
    ULONG loop;  // non-zero: the ring plays over and over
};
static_assert(sizeof(CyclicRunRecord) == 12, "CyclicRunRecord is 12 bytes");
static_assert(offsetof(CyclicRunRecord, loop) == 8, "CyclicRunRecord layout");

// The cyclic stream's ring, described in its kernel-mode caller's memory
// (system space), shared without a lock: the caller writes ringAddress and
// ringBytes before set-format and leaves them alone while the ring runs; the
// driver writes the rest and moves playOffset once per engine cycle.
const ULONG CYCLIC_FORMAT_BLOCK_BYTES = 152;
const ULONG CYCLIC_FORMAT_WORD_OFFSET = 128;  // cleared by the driver, the caller's otherwise
struct CyclicBufferDescriptor {
    PcmFormat ringFormat;  // driver
    ULONG suggestedBytes;  // driver: about 15 ms of audio
    ULONG reserved28;
    ULONGLONG ringAddress;  // caller: system-space address of the ring
    ULONG ringBytes;        // caller: ring length, whole frames
    ULONG ringFrames;       // driver
    ULONG playOffset;       // driver: byte offset of the play position
    ULONG reserved52;
    ULONG ringRunning;  // driver: 1 while the ring plays
    ULONG loop;         // driver: the run request's flag
    ULONGLONG reserved64;  // driver: 0 at start
    ULONG reserved72[6];
    ULONGLONG formatBlock[CYCLIC_FORMAT_BLOCK_BYTES / 8];  // driver's own, but for the word at +128
};
static_assert(sizeof(CyclicBufferDescriptor) == 248, "CyclicBufferDescriptor is 248 bytes");
static_assert(offsetof(CyclicBufferDescriptor, suggestedBytes) == 24, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, ringAddress) == 32, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, ringBytes) == 40, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, playOffset) == 48, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, ringRunning) == 56, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, loop) == 60, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, reserved64) == 64, "CyclicBufferDescriptor layout");
static_assert(offsetof(CyclicBufferDescriptor, formatBlock) == 96, "CyclicBufferDescriptor layout");
