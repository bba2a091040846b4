// Records of the ASIO request group, shared with the ASIO driver and the
// settings program. Each request takes the same record in and out; words
// named reserved are sent as 0 and neither read nor written by the driver.
// The layouts are the same for 32-bit and 64-bit callers: handles travel as
// 64-bit fields, sign-extended by a 32-bit caller.
#pragma once

#include <ntdef.h>
#include <stddef.h>

#include "public/settings_record.h"
#include "public/shared_records.h"

struct StreamStartRecord {
    ULONG reserved0;
    ULONG reserved1;
    ULONG isMaster;  // non-zero: the master unit's start, sent last
    ULONG reserved3;
    ULONGLONG periodEventHandle;  // master only
};
static_assert(sizeof(StreamStartRecord) == 24, "StreamStartRecord is 24 bytes");
static_assert(offsetof(StreamStartRecord, isMaster) == 8, "StreamStartRecord layout");
static_assert(offsetof(StreamStartRecord, periodEventHandle) == 16, "StreamStartRecord layout");

struct StreamStopRecord {
    ULONG reserved0;
    ULONG isMaster;  // non-zero: the master unit's stop, sent last
    ULONG reserved2;
};
static_assert(sizeof(StreamStopRecord) == 12, "StreamStopRecord is 12 bytes");
static_assert(offsetof(StreamStopRecord, isMaster) == 4, "StreamStopRecord layout");

struct LatencyRecord {
    ULONG reserved;
    LONG inputLatency;   // samples
    LONG outputLatency;  // samples
};
static_assert(sizeof(LatencyRecord) == 12, "LatencyRecord is 12 bytes");
static_assert(offsetof(LatencyRecord, inputLatency) == 4, "LatencyRecord layout");

struct SwitchTimeRecord {
    ULONG reserved;
    ULONG callerNowMs;   // in: the caller's millisecond clock
    ULONG switchTimeMs;  // out: the last published switch, in the caller's clock
    ULONG currentHalf;   // out: the published half, 0 or 1
};
static_assert(sizeof(SwitchTimeRecord) == 16, "SwitchTimeRecord is 16 bytes");
static_assert(offsetof(SwitchTimeRecord, callerNowMs) == 4, "SwitchTimeRecord layout");
static_assert(offsetof(SwitchTimeRecord, currentHalf) == 12, "SwitchTimeRecord layout");

struct EventRegistration {
    ULONG reserved;
    ULONG isMaster;        // exactly 1: the master unit, with the reset-request event
    ULONGLONG handleA;     // the reset-request event (master)
    ULONGLONG driverOutA;  // written by the driver: that registration's token, or 0
    ULONGLONG handleB;     // this unit's unit event
    ULONGLONG driverOutB;  // written by the driver: that registration's token, or 0
};
static_assert(sizeof(EventRegistration) == 40, "EventRegistration is 40 bytes");
static_assert(offsetof(EventRegistration, isMaster) == 4, "EventRegistration layout");
static_assert(offsetof(EventRegistration, handleA) == 8, "EventRegistration layout");
static_assert(offsetof(EventRegistration, driverOutA) == 16, "EventRegistration layout");
static_assert(offsetof(EventRegistration, handleB) == 24, "EventRegistration layout");
static_assert(offsetof(EventRegistration, driverOutB) == 32, "EventRegistration layout");

struct UnitInfoRecord {
    ULONG reserved;
    ULONG unitCount;
    ULONG sampleRate;    // Hz
    ULONG bufferFrames;  // out only: frames per half of the last shared block
    BufferSizeRecord bufferSizes;  // out only
};
static_assert(sizeof(UnitInfoRecord) == 32, "UnitInfoRecord is 32 bytes");
static_assert(offsetof(UnitInfoRecord, bufferFrames) == 12, "UnitInfoRecord layout");
static_assert(offsetof(UnitInfoRecord, bufferSizes) == 16, "UnitInfoRecord layout");

// The shared block lent with IOCTL_ASIO_SET_BUFFER: four channels of N
// frames per half, each channel's two halves one after the other, capture
// channels 0 and 1 then render channels 2 and 3; half h of channel c begins
// at byte (2 c + h) N S, S the bytes per sample (4 with wide samples, else 2).
const ULONG ASIO_BLOCK_CHANNELS = 4;
inline ULONGLONG AsioBlockBytes(ULONGLONG halfFrames, ULONG bytesPerSample) {
    return 2 * ASIO_BLOCK_CHANNELS * halfFrames * bytesPerSample;
}
inline ULONGLONG AsioHalfOffset(ULONG channel, ULONG half, ULONGLONG halfFrames, ULONG bytesPerSample) {
    return (2ull * channel + half) * halfFrames * bytesPerSample;
}
