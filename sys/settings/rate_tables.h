// The driver's timing data: the rate table, the two buffer-size tables
// indexed by the settings' buffer-size index, and the small computations on
// them (ASIO buffer sizes, latencies, start offsets, position correction,
// PCM sample-type codes).
#pragma once

#include <ntddk.h>
#include <mmreg.h>

#include "public/settings_record.h"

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
ULONG CorrectPositionByTime(const PositionTiming* timing, ULONG position);

// A client format with its sample-type code (1 to 8 for PCM 8/16/24/32 bits
// mono, then stereo; 0 for anything else).
struct PcmFormat {
    WAVEFORMATEX format;
    ULONG sampleType;
};
static_assert(sizeof(PcmFormat) == 24, "PcmFormat is 24 bytes");
static_assert(offsetof(PcmFormat, sampleType) == 20, "PcmFormat layout");

void SetDefaultPcmFormat(PcmFormat* pcm);
void UpdateSampleType(PcmFormat* pcm);
