// The IRP-queue stream clients of a unit: a render stream that plays the
// interleaved PCM of queued requests in order and completes each one once
// its last byte has been heard (judged by a latency-corrected estimate of
// the played position, in the engine tick), and a capture stream that fills
// queued requests in order with captured frames and completes each one as
// soon as it is full. Both are shared clients of the unit's channel bus with
// one node per device channel (render slots 0 and 1, capture slots 32 and
// 33).
//
// The node and cycle operations run in the engine cycle at dispatch level
// under the bus lock; `running` and the stream cursor change under the same
// lock. The requests run at passive level, one at a time per unit. Every
// queued request has a cancel routine: a cancelled request leaves its queue
// at once (the cursor moves on when it was the one in hand) and completes
// with STATUS_CANCELLED. Every path that completes a request takes it out
// of its queue and clears its cancel routine in one step (CIrpQueue::Take),
// so a request completes once, by the path or by its cancel routine.
#pragma once

#include <ntddk.h>

#include "engine/channel_bus.h"
#include "streams/irp_queue.h"
#include "streams/stream_format.h"

class CIrpStream;

class CIrpStreamSlotNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override;
    LONG RenderFirst(LONG* accumulator, ULONG frames) override;
    void RenderMix(LONG* accumulator, ULONG frames) override;
    void BeginCycle() override;
    void Advance(ULONG frames) override;
    // A stereo stream's two channels in one pass (the channel-0 node, its
    // partner the channel-1 node).
    void CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) override;
    LONG RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;
    void RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) override;

    CIrpStream* stream;
    ULONG primary;  // 1 for channel 0: it runs the stream's cycle
    ULONG channel;
    CIrpCursor cursor;
};

enum TrackerMode : ULONG {
    TrackerNormal = 0,
    TrackerStarved = 1,
    TrackerRefilling = 2,
};

struct StreamTracker {
    ULONG mode;
    LONGLONG counter;   // bytes played out of or written into requests
    LONGLONG estimate;  // render: bytes heard
    LONG latency;       // render: renderLatencyBytes
    KSPIN_LOCK lock;

    void Clear(LONGLONG startEstimate, LONG startLatency);
};

class CIrpStream : public CStreamClient {
public:
    virtual ULONG BeginCycle() { return running.Get(); }
    virtual ULONG Advance(ULONG frames) { return running.Get(); }
    virtual void GetFormat(CIrpCursor* cursor);
    virtual void GetCursor(CIrpCursor* nodeCursor);
    virtual void CountCaptured(ULONG frames) {}
    virtual void WriteCapture(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames, ULONG deviceStride) {}
    virtual ULONG ReadRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) { return 1; }
    virtual void MixRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) {}
    // Both channels through the channel-0 node: the same as the per-channel
    // calls on it and its partner, which the base versions make. RenderPair
    // returns bit 0 and bit 1 for the channels it wrote (mix: none).
    virtual void WriteCapturePair(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames, ULONG deviceStride);
    virtual LONG RenderPair(CIrpStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames, bool mix);

    // Engine initialisation: default format, empty queues, nodes bound to
    // their slots (`slotBase` 0 for render, 32 for capture).
    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig, LONG slotBase);
    bool OnBus() const { return registration.registered != 0; }

    // IOCTL_*_STREAM_QUEUE: the record and the output buffer checked, the
    // buffer mapped, the request appended with its cancel routine. Sets
    // *pending when the stream keeps the request.
    NTSTATUS Queue(PIRP irp, ULONG* pending);
    // The requests sent on `file` (every request when null) complete with
    // STATUS_CANCELLED: the cleanup of its file, the unit's removal. Returns
    // once none is left in the queues, also none that a cancel routine is
    // on its way to.
    void CancelRequestsOf(PFILE_OBJECT file);

    // The cursor at the empty or non-empty pending queue, with the nodes'
    // formats; under the bus lock.
    void PrepareCursors();
    void StopOnBus();

    CStreamFormat format;
    CIrpQueue pendingQueue;
    CIrpQueue* playedQueue;  // render: its completion queue; capture: none
    CIrpCursor cursor;
    StreamTracker tracker;
    ClientRegistration registration;
    CIrpStreamSlotNode nodes[DEVICE_CHANNELS];
    CChannelBus* bus;
    CDeviceConfig* config;

protected:
    ~CIrpStream() = default;
    // For the cancel routine, under the bus lock: 1 when it took the request
    // out of the queue it was in.
    ULONG RemoveFromQueues(PIRP irp);
    // The stream cursor past its current request, which is popped: returns
    // it, or null when there was none.
    PIRP PopCurrent();
    // The same for a request that is complete: it is taken (its cancel
    // routine cleared); null when there was none or its cancel routine is
    // on its way to it (it stays queued for it, behind the cursor).
    PIRP TakeCurrent();
    // Under the bus lock: a request of `file` taken out of its queue (the
    // cursor moved on when it was the one in hand).
    PIRP TakeRequestOf(PFILE_OBJECT file, ULONG* cancelling);

private:
    static DRIVER_CANCEL CancelQueuedRequest;
};

class CIrpRenderStream final : public CIrpStream {
public:
    void SubmitRequest(PIRP irp) override;
    ULONG BeginCycle() override;
    ULONG Advance(ULONG frames) override;
    ULONG ReadRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) override;
    void MixRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) override;
    void AddToPosition(LONGLONG bytes);

    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig);
    // The requests (records checked by the caller); 0 where the status is
    // STATUS_NOT_IMPLEMENTED.
    ULONG Start(StreamFormatRecord* record);
    void Stop();
    void Run();
    void Pause();
    void Reset();
    ULONGLONG PlayedPosition(ULONG whileRunning);
    // Every engine tick of a running unit.
    void Tick();

    CIrpQueue completionQueue;
    ULONGLONG maxPosition;

    LONG RenderPair(CIrpStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames, bool mix) override;

private:
    void EstimateStep(LONGLONG bytes);
    ULONG Render(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames, bool mix);
};

class CIrpCaptureStreamBase : public CIrpStream {
public:
    ULONG Enable() override;
    ULONG BeginCycle() override;
    ULONG Advance(ULONG frames) override;
    void CountCaptured(ULONG frames) override;
    void WriteCapture(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames, ULONG deviceStride) override;
    void WriteCapturePair(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames, ULONG deviceStride) override;
    void AddToPosition(LONGLONG bytes);

    LONG skipCount;      // deliveries still dropped after the run
    LONG framesCounted;  // frames of this cycle written into requests
    ULONG deliveryCounted;  // the delivery in hand is written
    ULONG deliverySkipFrames;  // its first frames, in deliveries still dropped, are not

protected:
    ~CIrpCaptureStreamBase() = default;
};

class CIrpCaptureStream final : public CIrpCaptureStreamBase {
public:
    ULONG Enable() override;

    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig);
    ULONG Start(StreamFormatRecord* record);
    void Stop();
    void Pause(CapturePauseRecord* record);
    void Reset();
    ULONGLONG Position();
};
