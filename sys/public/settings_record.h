// Records of the driver's settings as they cross between user mode and the
// driver. The layouts are a wire format: user-mode components include this
// header, and the offsets are pinned below.
#pragma once

#include <ntdef.h>
#include <stddef.h>

const ULONG RATE_TABLE_ROWS = 10;
const ULONG BUFFER_SIZE_INDEX_MAX = 9;

// One row of the rate table, keyed by sample rate.
struct RateLatencyRow {
    LONG rate;               // Hz; 0 ends the table
    LONG offsetSamples;      // latency offset in samples
    LONG negFramesPerMs;     // -(rate / 1000)
    LONG offsetMs;           // start offset at full speed, 1-ms frames
    LONG extraMs;            // further start offset at full speed
    LONG offsetMicroframes;  // start offset at high speed, 125-us microframes
    LONG extraMicroframes;   // further start offset at high speed
};
static_assert(sizeof(RateLatencyRow) == 28, "RateLatencyRow is seven 32-bit values");

struct SettingsRecord {
    RateLatencyRow rateTable[RATE_TABLE_ROWS];  // the driver's rate table, for user mode
    ULONG word280;                              // compared as a boolean only
    ULONG asioSmaller;                          // non-zero: smaller ASIO buffers
    ULONG bufSize2;                             // buffer-size index 0 to 9
    ULONG wideSamples;                          // non-zero: 4-byte ASIO samples, else 2-byte
    ULONG trimAEnabled;
    LONG trimAMs;
    ULONG trimBEnabled;
    LONG trimBMs;
    // The restart part: reaches the settings in force only when a unit starts.
    ULONG midiInLite;  // alternate setting of the MIDI interface at start
    ULONG word316;
    ULONG word320;
};

// Bytes 0 to 311 are the streaming part, copied from the pending to the
// current record; the three words after it are the restart part.
const ULONG SETTINGS_STREAMING_PART_BYTES = 312;

static_assert(sizeof(SettingsRecord) == 324, "SettingsRecord is 324 bytes");
static_assert(offsetof(SettingsRecord, word280) == 280, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, asioSmaller) == 284, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, bufSize2) == 288, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, wideSamples) == 292, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, trimAEnabled) == 296, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, trimBMs) == 308, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, midiInLite) == SETTINGS_STREAMING_PART_BYTES, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, word316) == 316, "SettingsRecord layout");
static_assert(offsetof(SettingsRecord, word320) == 320, "SettingsRecord layout");

// Status word of a settings reply.
const ULONG SETTINGS_STATUS_VALID = 1;     // after a read
const ULONG SETTINGS_STATUS_DEFERRED = 1;  // after a write: buffer settings stay pending
const ULONG SETTINGS_STATUS_RESTART = 2;   // after a write: the restart part differs

struct SettingsBuffer {
    SettingsRecord record;
    ULONG status;
};
static_assert(sizeof(SettingsBuffer) == 328, "SettingsBuffer is 328 bytes");
static_assert(offsetof(SettingsBuffer, status) == 324, "SettingsBuffer layout");

// ASIO buffer sizes in frames.
struct BufferSizeRecord {
    LONG minSize;
    LONG maxSize;
    LONG preferredSize;
    LONG granularity;
};
static_assert(sizeof(BufferSizeRecord) == 16, "BufferSizeRecord is 16 bytes");
