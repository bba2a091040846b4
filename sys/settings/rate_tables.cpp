#include "settings/rate_tables.h"

#include "settings/device_config.h"

namespace {

const RateLatencyRow BuiltInRates[RATE_TABLE_ROWS] = {
    {32000, 109, -32, 3, 0, 0, 0},  {44100, 134, -44, 3, 0, 0, 0},   {48000, 143, -48, 3, 0, 0, 0},
    {88200, 229, -88, 3, 0, 0, 0},  {96000, 245, -96, 2, 0, 0, 0},   {176400, 416, -176, 2, 0, 0, 0},
    {192000, 449, -192, 2, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},           {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

// The search stops at the first empty row and after the last one.
RateLatencyRow* FindRow(ULONG rate) {
    for (ULONG i = 0; i < RATE_TABLE_ROWS && RateTable[i].rate != 0; i++)
        if (ULONG(RateTable[i].rate) == rate) return &RateTable[i];
    return nullptr;
}

LONG Column(ULONG rate, LONG RateLatencyRow::*column) {
    const RateLatencyRow* row = FindRow(rate);
    return row ? row->*column : 0;
}

ULONG ClampedIndex(const SettingsRecord* settings) {
    return settings->bufSize2 > BUFFER_SIZE_INDEX_MAX ? BUFFER_SIZE_INDEX_MAX : settings->bufSize2;
}

}  // namespace

// Filled from the built-in rows by ResetRateTable at driver entry.
RateLatencyRow RateTable[RATE_TABLE_ROWS];
const LONG MsPerTransfer[BUFFER_SIZE_INDEX_MAX + 1] = {1, 1, 1, 1, 2, 2, 3, 4, 5, 6};
const LONG PrimeTransferCount[BUFFER_SIZE_INDEX_MAX + 1] = {2, 3, 4, 5, 3, 4, 4, 4, 5, 7};

void ResetRateTable() { RtlCopyMemory(RateTable, BuiltInRates, sizeof(RateTable)); }

LONG GetRateColumn3(ULONG rate) { return Column(rate, &RateLatencyRow::offsetMs); }
LONG GetRateColumn4(ULONG rate) { return Column(rate, &RateLatencyRow::extraMs); }
LONG GetRateColumn5(ULONG rate) { return Column(rate, &RateLatencyRow::offsetMicroframes); }
LONG GetRateColumn6(ULONG rate) { return Column(rate, &RateLatencyRow::extraMicroframes); }

LONG GetRateLatencyA(ULONG rate) {
    const RateLatencyRow* row = FindRow(rate);
    return row ? row->offsetSamples - row->negFramesPerMs : 0;
}

LONG GetRateLatencyB(ULONG rate) { return Column(rate, &RateLatencyRow::negFramesPerMs); }

void UpdateRateTable(ULONG rate, ULONG samples) {
    RateLatencyRow* row = FindRow(rate);
    if (!row) return;
    row->offsetSamples = LONG(samples);
    row->offsetMs = LONG(samples * 1000u / rate);
    row->offsetMicroframes = LONG(samples * 8000u / rate);
}

LONG ComputePrimeMilliseconds(const SettingsRecord* settings) {
    ULONG i = ClampedIndex(settings);
    return MsPerTransfer[i] * PrimeTransferCount[i];
}

void ApplyTrimLimits(SettingsRecord* settings) {
    const LONG limit = ComputePrimeMilliseconds(settings);
    auto limited = [limit](ULONG enabled, LONG trim) {
        if (!enabled) return LONG(0);
        return trim < -limit ? -limit : trim > limit ? limit : trim;
    };
    settings->trimAMs = limited(settings->trimAEnabled, settings->trimAMs);
    settings->trimBMs = limited(settings->trimBEnabled, settings->trimBMs);
}

LONG GetStreamRateColumn3(const CDeviceConfig* config) { return GetRateColumn3(config->sampleRate); }
LONG GetStreamRateColumn4(const CDeviceConfig* config) { return GetRateColumn4(config->sampleRate); }

LONG ComputeStartOffset(const CDeviceConfig* config) {
    LONG prime = ComputePrimeMilliseconds(config->settings);
    ULONG rate = config->sampleRate;
    if (config->highSpeed) return prime * 8 + GetRateColumn5(rate) + GetRateColumn6(rate);
    return prime + GetRateColumn3(rate) + GetRateColumn4(rate);
}

void ComputeBufferSizes(const SettingsRecord* settings, BufferSizeRecord* sizes, ULONG rate) {
    LONG m = MsPerTransfer[ClampedIndex(settings)];
    LONG k = 64 / m;
    bool smaller = settings->asioSmaller != 0;
    LONG f;
    if (rate <= 44100) {
        f = smaller ? 96 : 144;
    } else if (rate <= 48000) {
        f = smaller ? 112 : 160;
    } else if (rate <= 88200) {
        f = smaller ? 208 : 288;
    } else if (rate <= 96000) {
        f = smaller ? 224 : 320;
    } else if (rate <= 192000) {
        f = smaller ? 464 : 672;
    } else {
        // 24 or 34 frames per 10,000 Hz per millisecond step, rounded up to
        // a multiple of 16 (the rule the table rows above follow).
        LONG perTenKilohertz = smaller ? 24 : 34;
        f = ((LONG(rate) * perTenKilohertz + 9999) / 10000 + 15) / 16 * 16;
    }
    LONG d = f * m;
    sizes->minSize = d;
    sizes->maxSize = d * k;
    sizes->preferredSize = d;
    sizes->granularity = d;
}

LONG GetInputLatency(const CDeviceConfig* config) { return GetRateLatencyA(config->sampleRate); }

LONG GetOutputLatency(const CDeviceConfig* config) {
    LONG rate = LONG(config->sampleRate);
    return GetRateLatencyB(config->sampleRate) + (rate * ComputePrimeMilliseconds(config->settings) + 500) / 1000;
}

ULONGLONG CorrectPositionByTime(const PositionTiming* timing, ULONGLONG position) {
    if (position == 0) return 0;
    ULONG now = ULONG(KeQueryInterruptTime() / 10000);
    LONG d = LONG(ULONG(timing->msPerTransfer) - (now - timing->lastAdvanceMs));
    if (d < 0) return position;
    if (d > timing->msPerTransfer) d = timing->msPerTransfer;
    ULONGLONG correction = ULONGLONG(ULONG(d)) * ULONG(timing->bytesPerMs);
    return correction > position ? 0 : position - correction;
}

void SetDefaultPcmFormat(PcmFormat* pcm) {
    pcm->format.wFormatTag = WAVE_FORMAT_PCM;
    pcm->format.nChannels = 2;
    pcm->format.nSamplesPerSec = 44100;
    pcm->format.wBitsPerSample = 16;
    pcm->format.nBlockAlign = 4;
    pcm->format.nAvgBytesPerSec = 176400;
    pcm->format.cbSize = 18;
}

void UpdateSampleType(PcmFormat* pcm) {
    static const WORD blockAlign[9] = {1, 1, 2, 3, 4, 2, 4, 6, 8};
    ULONG code = 0;
    const WAVEFORMATEX& f = pcm->format;
    if (f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2)) {
        switch (f.wBitsPerSample) {
        case 8: code = 1; break;
        case 16: code = 2; break;
        case 24: code = 3; break;
        case 32: code = 4; break;
        default: code = 0; break;
        }
        if (code && f.nChannels == 2) code += 4;
    }
    pcm->sampleType = code;
    pcm->format.nBlockAlign = blockAlign[code];
}
