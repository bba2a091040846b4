// The driver's timing data: the rate table, the two buffer-size tables
// indexed by the settings' buffer-size index, and the small computations on
// them (ASIO buffer sizes, latencies, start offsets, position correction,
// PCM sample-type codes).
#pragma once

#include <ntddk.h>
#include <mmreg.h>

#include "public/settings_record.h"
#include "public/stream_records.h"

class CDeviceConfig;

extern RateLatencyRow RateTable[RATE_TABLE_ROWS];
extern const LONG MsPerTransfer[BUFFER_SIZE_INDEX_MAX + 1];
extern const LONG PrimeTransferCount[BUFFER_SIZE_INDEX_MAX + 1];

// A freshly loaded driver starts from the built-in rows.
void ResetRateTable();

LONG GetRateColumn3(ULONG rate);
LONG GetRateColumn4(ULONG rate);
LONG GetRateColumn5(ULONG rate);
LONG GetRateColumn6(ULONG rate);
LONG GetRateLatencyA(ULONG rate);
LONG GetRateLatencyB(ULONG rate);
void UpdateRateTable(ULONG rate, ULONG samples);

LONG ComputePrimeMilliseconds(const SettingsRecord* settings);
// The two latency trims brought into the range the settings program offers:
// an enabled trim is clamped to -L..L with L = ComputePrimeMilliseconds (the
// level clamped to 0..9), a disabled one becomes 0.
void ApplyTrimLimits(SettingsRecord* settings);
LONG GetStreamRateColumn3(const CDeviceConfig* config);
LONG GetStreamRateColumn4(const CDeviceConfig* config);
LONG ComputeStartOffset(const CDeviceConfig* config);
void ComputeBufferSizes(const SettingsRecord* settings, BufferSizeRecord* sizes, ULONG rate);
LONG GetInputLatency(const CDeviceConfig* config);
LONG GetOutputLatency(const CDeviceConfig* config);

// What a stream client knows of its last position update.
struct PositionTiming {
    ULONG lastAdvanceMs;  // interrupt-time milliseconds
    LONG bytesPerMs;
    LONG msPerTransfer;
};
ULONGLONG CorrectPositionByTime(const PositionTiming* timing, ULONGLONG position);

void SetDefaultPcmFormat(PcmFormat* pcm);
void UpdateSampleType(PcmFormat* pcm);
