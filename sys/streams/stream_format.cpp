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

void ComputeStreamLatency(CStreamFormat* format, const PcmFormat* pcm) {
    const CDeviceConfig* config = format->config;
    const SettingsRecord* settings = config->settings;
    LONG prime = ComputePrimeMilliseconds(settings);
    LONG col3 = GetStreamRateColumn3(config);
    LONG col4 = GetStreamRateColumn4(config);
    ULONG index = settings->bufSize2 <= BUFFER_SIZE_INDEX_MAX ? settings->bufSize2 : BUFFER_SIZE_INDEX_MAX;
    format->msPerTransfer = MsPerTransfer[index];
    LONG captureMs = 0;
    if (settings->trimBEnabled) {
        captureMs = prime + col3 + col4 - settings->trimBMs;
        if (captureMs < 0) captureMs = 0;
    }
    format->captureLatencyFrames = LONG((ULONG(captureMs) * config->sampleRate + 500) / 1000);
    LONG renderMs = 0;
    if (settings->trimAEnabled) {
        renderMs = prime + col4 - format->msPerTransfer - settings->trimAMs;
        if (renderMs < 0) renderMs = 0;
    }
    const WAVEFORMATEX& f = pcm->format;
    format->renderLatencyBytes = LONG((ULONG(renderMs) * f.nSamplesPerSec + 500) / 1000 * f.nBlockAlign);
    format->bytesPerMs = LONG((f.nSamplesPerSec + 500) / 1000 * f.nBlockAlign);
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
