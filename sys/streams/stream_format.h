// What the private stream clients share: the client format with the
// latency figures taken from it, and the two bases of every client class.
// A client format passes 1:1 to the device (no rate conversion); only its
// sample width and channel count may differ from the device's.
#pragma once

#include <ntddk.h>

#include "helpers/kernel_helpers.h"
#include "public/stream_records.h"

class CDeviceConfig;

// The client format of a stream. `formatWord` is cleared with every format
// change; in a cyclic ring's descriptor it is the word at +128.
struct CStreamFormat {
    PcmFormat pcm;
    ULONG clientRate;  // the format's nSamplesPerSec
    ULONG deviceRate;  // the unit's rate
    ULONG formatWord;
    CDeviceConfig* config;
    LONG renderLatencyBytes;
    LONG captureLatencyFrames;
    ULONG lastAdvanceMs;  // interrupt-time milliseconds of the stream's last advance
    LONG bytesPerMs;
    LONG msPerTransfer;
};
static_assert(offsetof(CStreamFormat, formatWord) == CYCLIC_FORMAT_WORD_OFFSET - 96, "the ring format block's word");
static_assert(sizeof(CStreamFormat) <= CYCLIC_FORMAT_BLOCK_BYTES, "the ring format block holds a CStreamFormat");

// A format the converters can serve: at least one channel, and whole
// samples of 1 to 4 bytes inside a frame. Any other would divide by zero or
// walk past a request's buffer.
bool IsServablePcmFormat(const PcmFormat* pcm);
inline ULONG SampleWidthOf(const PcmFormat* pcm) { return ULONG(pcm->format.nBlockAlign) / pcm->format.nChannels; }

void SetStreamFormat(CStreamFormat* format, const PcmFormat* pcm);
void ComputeStreamLatency(CStreamFormat* format, const PcmFormat* pcm);
ULONG StreamNowMs();

class CIrpTarget {
public:
    // Completes the request with STATUS_SUCCESS.
    virtual void SubmitRequest(PIRP irp);

protected:
    ~CIrpTarget() = default;
};

class CStreamClient : public CIrpTarget {
public:
    virtual ULONG Enable();
    virtual void Disable();

    CLockedFlag running;  // its lock is the bus lock

protected:
    ~CStreamClient() = default;
};
