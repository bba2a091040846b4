// The cyclic stream client of a unit: it plays a ring that its kernel-mode
// caller owns and describes in a CyclicBufferDescriptor in system space,
// the way a DMA engine plays a ring, and keeps the play position in the
// descriptor. It is a render-only shared client of the unit's channel bus
// (slots 0 and 1).
//
// Node operations run in the engine cycle at dispatch level under the bus
// lock, as does every change of `running` and of the bound descriptor.
// Because the driver reads the descriptor and the ring at dispatch level,
// only kernel-mode callers may use the stream (the request group checks).
#pragma once

#include <ntddk.h>

#include "engine/channel_bus.h"
#include "streams/stream_format.h"

class CCyclicStreamBase;

class CCyclicStreamSlotNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR*, ULONG, LONG) override {}
    LONG RenderFirst(LONG* accumulator, ULONG frames) override;
    void RenderMix(LONG* accumulator, ULONG frames) override;
    void BeginCycle() override;
    void Advance(ULONG frames) override;
    // A stereo ring's two channels in one pass (the channel-0 node).
    LONG RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;
    void RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;

    CCyclicStreamBase* stream;
    ULONG primary;  // 1 for channel 0
    ULONG channel;
    PUCHAR ringStart;  // this channel's first sample
    PUCHAR ringEnd;    // one ring length further
};

class CCyclicStreamBase : public CStreamClient {
public:
    virtual void BeginCycle() {}
    virtual void Advance(ULONG frames);
    virtual void MixRender(CCyclicStreamSlotNode* node, LONG* accumulator, ULONG frames);
    // The cycle's frames of the node's channel into the accumulator; 0 when
    // not running.
    ULONG Render(CCyclicStreamSlotNode* node, LONG* accumulator, ULONG frames, bool mix);
    // Both channels of a stereo ring through the channel-0 node, the same
    // as Render of it and of its partner: 3 when written, 0 when not running.
    LONG RenderPair(CCyclicStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames, bool mix);
    ULONG Playable(const CCyclicStreamSlotNode* node, ULONG frames, const UCHAR** at) const;

    CStreamFormat format;
    CyclicBufferDescriptor* descriptor;  // null while none is bound
    CDeviceConfig* config;
    ClientRegistration registration;
    CCyclicStreamSlotNode nodes[DEVICE_CHANNELS];
    CChannelBus* bus;
    // The ring as set-format found it: the node pointers are made from it,
    // and a ring of no length is never read.
    ULONG ringBytes;
    // Without loop the ring plays once from its start: the bytes still to
    // play, then silence.
    ULONG onceBytesLeft;
    ULONG loop;
    PFILE_OBJECT ownerFile;  // the file that bound the descriptor

protected:
    ~CCyclicStreamBase() = default;
};

class CCyclicStream final : public CCyclicStreamBase {
public:
    void Disable() override;

    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig);
    bool OnBus() const { return registration.registered != 0; }
    CStreamFormat* RingFormatBlock() const { return reinterpret_cast<CStreamFormat*>(descriptor->formatBlock); }
    ULONG& FormatWord() const { return RingFormatBlock()->formatWord; }

    // The requests (records, caller and binding checked by the request
    // group); 0 where the status is STATUS_NOT_IMPLEMENTED.
    ULONG Start(CyclicStartRecord* record, PFILE_OBJECT file);
    void Stop();
    // STATUS_INVALID_PARAMETER for a format the converters cannot serve or
    // a ring that is not a whole, non-zero number of its frames.
    NTSTATUS SetFormat(const StreamFormatRecord* record);
    ULONG Run(const CyclicRunRecord* record);
    void ClearWord();
    // The last handle of `file` closed: a ring it bound stops.
    void CleanupFile(PFILE_OBJECT file);
};

// About 15 ms of audio in the format, in unsigned 32-bit arithmetic.
ULONG SuggestedRingBytes(const PcmFormat* pcm);
