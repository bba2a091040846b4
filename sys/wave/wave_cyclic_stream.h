// A Windows audio stream on a wave subdevice. It answers the port's format,
// state, position and notification requests over the subdevice's channel
// buffer and poses as the port's DMA channel over the same memory: the
// buffer's size and base are the DMA buffer's, and the position is the
// engine's cursor in it.
//
// Called by the port-class framework at PASSIVE_LEVEL, except GetPosition
// and the DMA channel's copies, which the port's service also calls at
// DISPATCH_LEVEL; those read the buffer without a lock.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "settings/rate_tables.h"

class CChannelBuffer;
class CMiniportWaveCyclic;

class CWaveCyclicStream final : public IMiniportWaveCyclicStream,
                                public IDrmAudioStream,
                                public IDmaChannel,
                                public CUnknown {
public:
    explicit CWaveCyclicStream(PUNKNOWN outer)
        : CUnknown(outer),
          miniport(nullptr),
          channelBuffer(nullptr),
          dmaBufferSize(0),
          dmaBufferAddress(nullptr),
          maxChannels(0) {}
    ~CWaveCyclicStream() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportWaveCyclicStream
    STDMETHODIMP SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;
    IMP_IDmaChannel

    // Keeps the miniport and opens the buffer; 1 or 0.
    ULONG Init(CMiniportWaveCyclic* owner, const PcmFormat* streamFormat, CChannelBuffer* buffer, BOOLEAN capture,
               ULONG channels);

    CMiniportWaveCyclic* miniport;
    CChannelBuffer* channelBuffer;
    ULONG dmaBufferSize;
    PVOID dmaBufferAddress;
    ULONG maxChannels;
};
