// The channel buffer of a wave subdevice's direction: 100 ms of interleaved
// audio in the stream's format, which the port-class WaveCyclic port fills
// (playback) or drains (recording) as its DMA buffer, and which the channel
// bus reads or writes once per engine cycle through one slot node per
// channel.
//
// Sizes and positions are bytes; the position is the engine's cursor in the
// memory, 0 to size - 1, and restarts at 0 on every start. A capture buffer
// skips the first `startOffset` packets after each start (the time the
// engine's primed transfers take to carry audio back) and then moves by
// exactly the frames captured. The port is notified once per engine cycle
// in which the buffer moved.
//
// The slot node operations run in the USB completion path at DISPATCH_LEVEL
// with the bus lock held; they allocate nothing and take no further lock.
// The format and the running flag change under the same lock. Opening and
// closing run at PASSIVE_LEVEL (the bus's attach mutex).
#pragma once

#include <ntddk.h>

#include "engine/channel_bus.h"
#include "helpers/kernel_helpers.h"
#include "settings/rate_tables.h"

class CChannelBuffer;
class CDeviceConfig;
class CMiniportWaveCyclic;

// The most channels one buffer serves (the channel bus's per-direction slots).
const LONG CHANNEL_BUFFER_SLOTS = 32;

class CWaveSlotNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override;
    LONG RenderFirst(LONG* accumulator, ULONG frames) override;
    void RenderMix(LONG* accumulator, ULONG frames) override;
    void BeginCycle() override;
    void Advance(ULONG frames) override;
    // A stereo interleaved buffer's two channels in one pass (slot node 0,
    // its partner slot node 1).
    void CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) override;
    LONG RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;
    void RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;

    CChannelBuffer* owner;
    LONG isPrimary;     // slot node 0 does the buffer's own work
    LONG channelIndex;  // within the interleaved frame
    PUCHAR channelBase;  // base + channelIndex x bytes per sample
    PUCHAR channelEnd;   // end + channelIndex x bytes per sample: the wrap limit
    PUCHAR cursor;       // the channel's sample address for this cycle's capture
    ULONG sampleBytes;   // the format's bytes per sample, kept with channelBase

private:
    // The channel's sample at the buffer's position: ChannelPointer of the
    // node's channel, without its division.
    PUCHAR AtPosition() const;
};

class CChannelBuffer {
public:
    // Both through Init: the default format, no memory, the running flag
    // bound to the bus lock, slot nodes 0 to slotCount - 1 bound to the buffer.
    void InitRender(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count);
    void InitCapture(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count);

    // 1 when the memory was allocated and the bus took the registration; 0
    // when the buffer is open already, the pool is exhausted or the bus
    // refused (nothing is left allocated or registered then).
    ULONG OpenShared(const PcmFormat* streamFormat, ULONG render);
    void CloseShared();
    // Under the bus lock; 0 (nothing changes) when the memory, allocated for
    // the format in force at open, cannot hold whole frames of the new one
    // (its block alignment does not divide the memory's size) or the new one
    // has another channel count. The memory keeps its size: it holds more or
    // less than 100 ms of the new format.
    ULONG SetFormat(const PcmFormat* streamFormat);
    // The framing bytes of the interval in force; the interval in ms goes to
    // *intervalMs.
    ULONG GetFraming(ULONG* intervalMs);
    // Position 0, the capture skip armed, then running (under the bus lock).
    void Start();
    void Stop();
    void Advance(ULONG frames);
    PUCHAR ChannelPointer(LONG channel) const { return base + position + ULONG(channel) * BytesPerSample(); }
    ULONG BytesPerSample() const { return format.format.nChannels ? format.format.nBlockAlign / format.format.nChannels : 0; }

    PcmFormat format;
    ULONG framingBytes;
    PUCHAR base;
    PUCHAR end;
    ULONG size;
    ULONG isRender;
    ULONG startOffset;
    ULONG skipCount;
    ULONG pendingFrames;
    ULONG runSkipFrames;  // frames at the start of the capture run in hand that fall in skipped blocks
    volatile ULONG position;
    CLockedFlag running;
    CMiniportWaveCyclic* owner;
    CChannelBus* bus;
    CDeviceConfig* deviceConfig;
    LONG slotCount;
    LONG firstSlot;
    ClientRegistration registration;
    CWaveSlotNode slotNodes[CHANNEL_BUFFER_SLOTS];

private:
    void Init(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count);
    void Reset();
    ULONG AllocateBuffer();
    void FreeBuffer();
    void PlaceSlotNodes();
    ULONG AllocationSize(const PcmFormat* pcm) const;

public:
    // The primary node's share of a capture run: skips the blocks still to
    // skip, counts the rest as pending and keeps in runSkipFrames where the
    // nodes' samples begin.
    void CountCaptureRun(ULONG frames);
    // Whether the nodes write the run's samples.
    bool TakesCaptureRun(ULONG frames) const {
        return running.Get() && skipCount == 0 && pendingFrames != 0 && runSkipFrames < frames;
    }
};
