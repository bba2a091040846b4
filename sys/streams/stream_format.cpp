#include "streams/stream_format.h"

#include "settings/device_config.h"
#include "settings/rate_tables.h"
#include "streams/irp_queue.h"

bool IsServablePcmFormat(const PcmFormat* pcm) {
    const WAVEFORMATEX& f = pcm->format;
    if (f.nChannels == 0 || f.nBlockAlign == 0) return false;
    ULONG width = SampleWidthOf(pcm);
    return width >= 1 && width <= 4;
}

ULONG StreamNowMs() { return ULONG(KeQueryInterruptTime() / 10000); }

namespace {
// Latency figures are computed in 64 bits from 32-bit inputs (trims, rate
// table offsets from the registry, the client's rate and block alignment),
// so no step can wrap; a figure that does not fit a LONG is held at its
// largest value.
LONG SaturatedLong(LONGLONG value) {
    if (value < 0) return 0;
    return value > LONGLONG(0x7FFFFFFF) ? LONG(0x7FFFFFFF) : LONG(value);
}

// A duration below 2^31 ms times a rate below 2^32 stays below 2^63.
LONGLONG MsToUnits(LONGLONG ms, ULONG perSecond) {
    return (LONGLONG(SaturatedLong(ms)) * LONGLONG(perSecond) + 500) / 1000;
}
}  // namespace

void ComputeStreamLatency(CStreamFormat* format, const PcmFormat* pcm) {
    const CDeviceConfig* config = format->config;
    const SettingsRecord* settings = config->settings;
    const LONGLONG prime = ComputePrimeMilliseconds(settings);
    const LONGLONG col3 = GetStreamRateColumn3(config);
    const LONGLONG col4 = GetStreamRateColumn4(config);
    ULONG index = settings->bufSize2 <= BUFFER_SIZE_INDEX_MAX ? settings->bufSize2 : BUFFER_SIZE_INDEX_MAX;
    format->msPerTransfer = MsPerTransfer[index];
    LONGLONG captureMs = 0;
    if (settings->trimBEnabled) {
        captureMs = prime + col3 + col4 - settings->trimBMs;
        if (captureMs < 0) captureMs = 0;
    }
    format->captureLatencyFrames = SaturatedLong(MsToUnits(captureMs, config->sampleRate));
    LONGLONG renderMs = 0;
    if (settings->trimAEnabled) {
        renderMs = prime + col4 - format->msPerTransfer - settings->trimAMs;
        if (renderMs < 0) renderMs = 0;
    }
    const WAVEFORMATEX& f = pcm->format;
    const LONGLONG renderFrames = SaturatedLong(MsToUnits(renderMs, f.nSamplesPerSec));
    format->renderLatencyBytes = SaturatedLong(renderFrames * f.nBlockAlign);
    format->bytesPerMs = SaturatedLong(MsToUnits(1, f.nSamplesPerSec) * f.nBlockAlign);
}

void SetStreamFormat(CStreamFormat* format, const PcmFormat* pcm) {
    format->pcm = *pcm;
    ComputeStreamLatency(format, pcm);
    format->clientRate = pcm->format.nSamplesPerSec;
    format->deviceRate = format->config->sampleRate;
    format->formatWord = 0;
}

void CIrpTarget::SubmitRequest(PIRP irp) { CompleteStreamRequest(irp, STATUS_SUCCESS); }

ULONG CStreamClient::Enable() {
    running.Set();
    return 1;
}

void CStreamClient::Disable() { running.Clear(); }
