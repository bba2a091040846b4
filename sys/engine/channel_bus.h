// The channel bus of a unit: where the isochronous transfers meet the stream
// clients. Every cycle hands each captured device channel to the clients
// registered on it, mixes the playback clients of each output channel into
// one stream of 24-bit samples, and tells every client that a cycle began and
// how far it moved. The bus also counts its clients: the first one starts
// the engine and raises the timer resolution, the last one stops and lowers
// them, and the settings store hears of every registration.
#pragma once

#include <ntddk.h>

#include "helpers/kernel_helpers.h"

class CAudioEngineBase;
class CDeviceConfig;

const LONG BUS_CHANNEL_SLOTS = 32;          // per direction
const LONG BUS_CAPTURE_LIST_BASE = 32;      // lists and slots of input channel c are 32 + c
const LONG BUS_LIST_COUNT = 64;
const ULONG BUS_ACCUMULATOR_FRAMES = 23040;  // the most frames one cycle carries
const LONG DEVICE_CHANNELS = 2;              // each way
const LONG DEVICE_BYTES_PER_SAMPLE = 3;      // signed 24-bit little-endian

// A client's node on one channel. Node operations run at dispatch level
// under the bus lock and must not block.
class CChannelSlotNode {
public:
    CChannelSlotNode() : next(nullptr), partner(nullptr) {}

    // One channel's captured samples: `samples` points at the channel's
    // sample in the first frame; frames follow `bytesPerFrame` apart.
    virtual void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) {}
    // Overwrites the accumulator with the node's samples for the cycle and
    // returns non-zero; returns 0 and leaves it untouched when the node has
    // nothing to give.
    virtual LONG RenderFirst(LONG* accumulator, ULONG frames) { return 0; }
    // Adds the node's samples into the accumulator.
    virtual void RenderMix(LONG* accumulator, ULONG frames) {}
    virtual void BeginCycle() {}
    // The cycle moved the device by `frames` frames.
    virtual void Advance(ULONG frames) {}

    // A client that keeps both channels of a direction in one buffer may
    // convert them in one pass: it sets `partner` of its channel-0 node to
    // its channel-1 node, and when the bus finds the two lists made of such
    // pairs in the same order it calls these on the channel-0 node instead
    // of the per-channel operations of both. The base implementations make
    // the per-channel calls; an override must leave everything as they
    // would. `frames` points at channel 0's sample of the first frame.
    virtual void CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) {
        Capture(frames, count, bytesPerFrame);
        partner->Capture(frames + 3, count, bytesPerFrame);
    }
    // Returns bit 0 when it wrote accumulator0, bit 1 when it wrote
    // accumulator1 (RenderFirst of either channel's node).
    virtual LONG RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
        return (RenderFirst(accumulator0, frames) ? 1 : 0) | (partner->RenderFirst(accumulator1, frames) ? 2 : 0);
    }
    virtual void RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
        RenderMix(accumulator0, frames);
        partner->RenderMix(accumulator1, frames);
    }

    CChannelSlotNode* next;     // owned by the bus while the node is registered
    CChannelSlotNode* partner;  // the client's node on channel 1, set by the client; null: no pair

protected:
    ~CChannelSlotNode() = default;
};

// What a client brings to the bus: its nodes for output channels (slots 0 to
// 31) and input channels (slots 32 to 63); null where it serves no channel.
struct ClientRegistration {
    volatile ULONG registered;  // 1 while registered on a bus
    CChannelSlotNode* slot[BUS_LIST_COUNT];
};

// Clients clear their registration when they are built.
void ClearClientRegistration(ClientRegistration* registration);

class CChannelBus {
public:
    CChannelBus();

    void Init(CAudioEngineBase* owner, CDeviceConfig* unitConfig);
    void Reset(LONG outputChannels, LONG inputChannels);

    // The cycle, in this order, with `lock` held from BeginCycle to
    // AdvanceCycle (the engine takes it).
    void BeginCycle(ULONG stamp);
    // One received block of frames: one packet's.
    void DistributeCapture(const UCHAR* frames, ULONG frameCount);
    // A run of contiguous frames that stands for `packetCount` packets in a
    // row, packet i carrying packetFrames[i] of them, handed to each node in
    // one call. Nodes that count packets (a start offset) read the run's
    // packets with CaptureRunBlocks and CaptureRunFrames while they run.
    void DistributeCaptureRun(const UCHAR* frames, ULONG frameCount, const ULONG* blockFrames, ULONG blockCount);
    ULONG CaptureRunBlocks() const { return runBlockCount; }
    // The frames of the current run's first `packets` packets.
    ULONG CaptureRunFrames(ULONG packets) const;
    void MixRenderChannels(UCHAR* buffer, ULONG frameCount);
    void AdvanceCycle(ULONG frameCount);
    // Zero samples on every output channel, for transfers sent unmixed.
    void WriteSilenceFrames(UCHAR* buffer, ULONG frameCount);

    // Clients call only these two, at passive level: 1 registered, 0
    // refused (already registered) or failed (the engine did not start).
    ULONG AttachShared(ClientRegistration* registration);
    void DetachShared(ClientRegistration* registration);
    ULONG RegisterShared(ClientRegistration* registration);
    void UnregisterShared(ClientRegistration* registration);
    bool HasSharedClients() const { return sharedNodeCount != 0; }

    // Requests passed through to the engine.
    void PingEngine();
    ULONG RequestEngineStart();
    void RequestEngineStop();
    void AcquireTimerResolution();
    void ReleaseTimerResolution();
    void SendVendorRequest(USHORT value);
    ULONG GetFrameNumber();

    // Whether lists `list` and `list` + 1 are pairs of one client's nodes,
    // in the same order.
    bool ListsArePairs(LONG list) const;

    CChannelSlotNode* lists[BUS_LIST_COUNT];
    LONG accumulator[BUS_ACCUMULATOR_FRAMES];
    LONG silence[BUS_ACCUMULATOR_FRAMES];
    LONG renderChannelCount;
    LONG captureChannelCount;
    LONG renderBytesPerFrame;
    LONG captureBytesPerFrame;
    volatile ULONG cycleStamp;  // USB frame at which the current cycle's transfer started
    const ULONG* runBlockFrames;  // the blocks of the capture run being handed over
    ULONG runBlockCount;
    ULONG singleBlockFrames;   // the one block of a DistributeCapture call
    CAudioEngineBase* engine;  // the unit's audio engine
    CDeviceConfig* config;
    KSPIN_LOCK lock;  // the lists, the node count, the registered flags
    volatile LONG sharedNodeCount;
    CTimerResolutionRef* timerResolution;
};
