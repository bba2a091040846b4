/*
 * Moves audio between the channel bus and the buffers of queued requests, for a render and a
 * capture stream. In each engine cycle the nodes copy the stream's cursor, convert audio through
 * their own copies, and then the channel-0 node's Advance moves the stream's cursor and takes out
 * the requests it has passed. Finished render requests wait in a second queue, tagged with their
 * end position, until the played position reaches the tag. The bus lock covers cursor and queue
 * moves, the tracker lock the position and its timing; where both are needed the bus lock comes
 * first.
 */
#include "streams/irp_streams.h"

#include "engine/sample_converters.h"
#include "settings/device_config.h"
#include "settings/rate_tables.h"

namespace {
ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }
}  // namespace

// Leaves the tracker's lock alone, so it serves both before that lock is initialised and while it
// is held.
void StreamTracker::Clear(LONGLONG startEstimate, LONG startLatency) {
    mode = TrackerNormal;
    counter = 0;
    estimate = startEstimate;
    latency = startLatency;
}

// ---------------------------------------------------------------------------
// Nodes

void CIrpStreamSlotNode::BeginCycle() {
    // The stream picks up a request before its cursor is copied, so a queue that had run dry can
    // be served again in this same cycle.
    if (primary) stream->BeginCycle();
    stream->GetCursor(&cursor);
}

void CIrpStreamSlotNode::Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) {
    // Both nodes see the same delivery, so only channel 0 counts it. The count comes before the
    // write because it decides whether, and from which frame on, the delivery is written.
    if (primary) stream->CountCaptured(frames);
    stream->WriteCapture(this, samples, frames, ULONG(bytesPerFrame));
}

LONG CIrpStreamSlotNode::RenderFirst(LONG* accumulator, ULONG frames) {
    return LONG(stream->ReadRender(this, accumulator, frames));
}

void CIrpStreamSlotNode::RenderMix(LONG* accumulator, ULONG frames) { stream->MixRender(this, accumulator, frames); }

void CIrpStreamSlotNode::Advance(ULONG frames) {
    // One node moves the shared cursor for both channels; if each did, every cycle would consume
    // twice its frames.
    if (primary) stream->Advance(frames);
}

void CIrpStreamSlotNode::CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) {
    if (primary) stream->CountCaptured(count);
    stream->WriteCapturePair(this, frames, count, ULONG(bytesPerFrame));
}

LONG CIrpStreamSlotNode::RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    return stream->RenderPair(this, accumulator0, accumulator1, frames, false);
}

void CIrpStreamSlotNode::RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    stream->RenderPair(this, accumulator0, accumulator1, frames, true);
}

namespace {

// Walks `frames` frames of the cursor's requests from its position on:
// convert(k, done) for each run of k frames inside one request, `done`
// frames walked before it, moving to the next request when one is full.
// Stops where the requests run out; returns the frames walked.
template <class Convert>
ULONG WalkRequests(CIrpCursor& c, ULONG frames, Convert convert) {
    // For 48 frames with 16 left in the current request, convert is called as (16, 0) and, if the
    // next request is long enough, as (32, 16).
    ULONG done = 0;
    while (done < frames && c.request) {
        ULONG k = Smaller(frames - done, c.FramesLeft());
        if (k) {
            convert(k, done);
            c.position += SIZE_T(k) * c.stride;
            done += k;
        }
        // This also passes over a request that holds no whole frame: k was 0, nothing was
        // converted, and without the step the loop would never end.
        if (c.FramesLeft() == 0) c.MoveNext();
    }
    return done;
}

// The channel-1 node's cursor where the channel-0 node's stands, one sample
// further in the frame.
void MirrorCursor(const CIrpStreamSlotNode* node) {
    const CIrpCursor& c = node->cursor;
    CIrpCursor& mirror = static_cast<CIrpStreamSlotNode*>(node->partner)->cursor;
    // Load places the mirror at its own channel's first sample; adding the byte offset of the
    // other cursor then puts both in the same frame.
    mirror.request = c.request;
    mirror.Load();
    if (c.request) mirror.position = mirror.start + (c.position - c.start);
}

}  // namespace

// ---------------------------------------------------------------------------
// The stream base

void CIrpStream::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig, LONG slotBase) {
    bus = unitBus;
    config = unitConfig;
    format.config = unitConfig;
    SetDefaultPcmFormat(&format.pcm);
    format.pcm.sampleType = 0;
    UpdateSampleType(&format.pcm);
    format.clientRate = format.pcm.format.nSamplesPerSec;
    format.deviceRate = unitConfig->sampleRate;
    format.formatWord = 0;
    format.renderLatencyBytes = 0;
    format.captureLatencyFrames = 0;
    format.lastAdvanceMs = 0;
    format.bytesPerMs = 0;
    format.msPerTransfer = 0;
    running.Init(&unitBus->lock);
    pendingQueue.Init();
    // Null stands for a stream without a second queue; the render stream sets its own after this
    // Init has run.
    playedQueue = nullptr;
    cursor.index = 0;
    cursor.Clear(&pendingQueue);
    GetFormat(&cursor);
    tracker.Clear(0, 0);
    KeInitializeSpinLock(&tracker.lock);
    ClearClientRegistration(&registration);
    for (ULONG c = 0; c < ULONG(DEVICE_CHANNELS); c++) {
        CIrpStreamSlotNode& node = nodes[c];
        node.stream = this;
        node.primary = c == 0 ? 1 : 0;
        node.channel = c;
        node.cursor.index = LONG(c);
        node.cursor.Clear(&pendingQueue);
        GetFormat(&node.cursor);
        // The nodes take consecutive slots from slotBase on, which is what puts the same two nodes
        // on the render or on the capture side. The registration has to be cleared before this,
        // not after.
        registration.slot[slotBase + LONG(c)] = &node;
    }
}

void CIrpStream::GetFormat(CIrpCursor* target) {
    // Each cursor holds its own copy of the layout, so a change of format reaches it only through
    // another call of this. For 16-bit stereo the stride is 4 bytes.
    const WAVEFORMATEX& f = format.pcm.format;
    target->mode = f.nChannels;
    target->elemSize = SampleWidthOf(&format.pcm);
    target->stride = f.nBlockAlign;
}

void CIrpStream::GetCursor(CIrpCursor* nodeCursor) {
    nodeCursor->request = cursor.request;
    nodeCursor->Load();
    // The distance is added, not the pointer copied, because the node starts at its own channel:
    // 40 bytes into a 16-bit stereo request, channel 1 stands at data + 2 + 40.
    if (cursor.request) nodeCursor->position += cursor.BytesDone();
}

void CIrpStream::WriteCapturePair(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames, ULONG deviceStride) {
    // The plain form for streams without a one-pass converter: the samples are interleaved, so the
    // second pass starts one device sample further and keeps the same stride.
    WriteCapture(node, samples, frames, deviceStride);
    WriteCapture(static_cast<CIrpStreamSlotNode*>(node->partner), samples + DEVICE_BYTES_PER_SAMPLE, frames,
                 deviceStride);
}

LONG CIrpStream::RenderPair(CIrpStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames, bool mix) {
    auto* second = static_cast<CIrpStreamSlotNode*>(node->partner);
    if (mix) {
        MixRender(node, accumulator0, frames);
        MixRender(second, accumulator1, frames);
        return 0;
    }
    // Bit 0 reports channel 0 and bit 1 channel 1, so 3 means that both accumulators were written.
    return (ReadRender(node, accumulator0, frames) ? 1 : 0) | (ReadRender(second, accumulator1, frames) ? 2 : 0);
}

void CIrpStream::PrepareCursors() {
    // Needs the bus lock and a stream that is off the bus. The format goes in first because Load
    // divides by the stride; the cursor then starts at the oldest request, so audio queued before
    // the start is used.
    GetFormat(&cursor);
    for (auto& node : nodes) GetFormat(&node.cursor);
    // A stereo stream's channels convert in one pass.
    nodes[0].partner = format.pcm.format.nChannels == 2 ? &nodes[1] : nullptr;
    cursor.Clear(&pendingQueue);
    cursor.request = pendingQueue.Head();
    cursor.Load();
}

PIRP CIrpStream::PopCurrent() {
    PIRP finished = cursor.request;
    if (!finished) return nullptr;
    // The successor is read before the unlink, which clears the request's link and mark. The
    // cancel routine stays in place, since the request may go on to another queue.
    PIRP next = pendingQueue.Next(finished);
    if (!pendingQueue.Unlink(finished)) return nullptr;
    cursor.request = next;
    cursor.Load();
    return finished;
}

PIRP CIrpStream::TakeCurrent() {
    PIRP current = cursor.request;
    if (!current) return nullptr;
    PIRP next = pendingQueue.Next(current);
    PIRP taken = pendingQueue.Take(TakeRule::Only(current));
    // The cursor moves on even when Take gave nothing. The request is then being cancelled and
    // stays in the pending queue, where its cancel routine finds and unlinks it.
    cursor.request = next;
    cursor.Load();
    return taken;
}

ULONG CIrpStream::RemoveFromQueues(PIRP irp) {
    // A request under the cursor leaves through PopCurrent, so that the cursor does not go on
    // pointing into a request that is about to be completed.
    if (irp == cursor.request) return PopCurrent() ? 1 : 0;
    if (pendingQueue.Unlink(irp)) return 1;
    return playedQueue && playedQueue->Unlink(irp) ? 1 : 0;
}

PIRP CIrpStream::TakeRequestOf(PFILE_OBJECT file, ULONG* cancelling) {
    PIRP after = nullptr;
    PIRP irp = pendingQueue.Take(TakeRule::Of(file), &after, cancelling);
    if (irp && irp == cursor.request) {
        // Take hands out the successor from under the queue lock, because the taken request's own
        // link is already cleared here.
        cursor.request = after;
        cursor.Load();
    }
    if (!irp && playedQueue) irp = playedQueue->Take(TakeRule::Of(file), nullptr, cancelling);
    return irp;
}

NTSTATUS CIrpStream::Queue(PIRP irp, ULONG* pending) {
    *pending = 0;
    // *pending tells the caller who owns the request. While it is 0 the request was neither marked
    // pending nor queued; once it is 1 the request may already be completed on return, so the
    // caller must not touch it.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    StreamQueueRecord* record = QueueRecordOf(irp);
    const ULONG bytes = record->byteCount;
    // Whole frames of the stream's format only: a part frame would let the
    // cursor step past the end of the buffer.
    if (bytes % format.pcm.format.nBlockAlign) return STATUS_INVALID_PARAMETER;
    // The byte count comes from the record, so it is held against both the stated output length
    // and the length the MDL really describes before the cursor may walk it.
    if (!irp->MdlAddress || bytes > stack->Parameters.DeviceIoControl.OutputBufferLength ||
        bytes > MmGetMdlByteCount(irp->MdlAddress))
        return STATUS_INVALID_PARAMETER;
    PUCHAR data = MapRequestBuffer(irp);
    if (!data) return STATUS_INVALID_PARAMETER;
    record->systemAddress = ULONGLONG(ULONG_PTR(data));
    record->completionTag = 0;
    irp->Tail.Overlay.DriverContext[0] = this;
    irp->Tail.Overlay.DriverContext[1] = nullptr;
    // Marked before it is queued: after the Append, a cycle or a cancel may finish the request at
    // any moment.
    IoMarkIrpPending(irp);
    *pending = 1;
    bool cancelled;
    {
        // Under the bus lock no cycle can take the request before its cancel
        // routine is in place, and a cancel routine finds it queued.
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        IoSetCancelRoutine(irp, &CancelQueuedRequest);
        // A cancel that came before the routine was set called nothing, so the request is taken
        // back here and completed below. If the second exchange gives null, the cancel routine is
        // already running and waits for the bus lock; the request is then queued so that it can be
        // found.
        cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (!cancelled) pendingQueue.Append(irp);
    }
    if (cancelled) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

// The cancel lock is let go at once: the request leaves its queue under the
// bus lock, so that no cycle is walking it, and completes cancelled. A path
// that took it first cleared the cancel routine before it could be called,
// so the request is in a queue here; one that is not is left alone.
void CIrpStream::CancelQueuedRequest(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CIrpStream* stream = StreamOfRequest(irp);
    ULONG unlinked;
    {
        CSpinLockGuard guard(&stream->bus->lock);
        guard.Acquire();
        unlinked = stream->RemoveFromQueues(irp);
    }
    if (unlinked) CompleteStreamRequest(irp, STATUS_CANCELLED);
}

void CIrpStream::CancelRequestsOf(PFILE_OBJECT file) {
    // Takes one request per pass so that each completes without the bus lock. The flag starts at 0
    // every time, so the loop ends only after a pass that found nothing to take and met no request
    // being cancelled. A null file stands for all requests.
    for (;;) {
        PIRP irp;
        ULONG cancelling = 0;
        {
            CSpinLockGuard guard(&bus->lock);
            guard.Acquire();
            irp = TakeRequestOf(file, &cancelling);
        }
        if (irp) {
            CompleteStreamRequest(irp, STATUS_CANCELLED);
            continue;
        }
        if (!cancelling) return;
        // A cancel routine is about to take the bus lock for a request of
        // the file; the stream must outlive it (removal frees it).
        KeStallExecutionProcessor(10);
    }
}

void CIrpStream::StopOnBus() {
    // Queued requests and the cursor stay as they are; stopping completes nothing.
    if (OnBus()) bus->DetachShared(&registration);
    running.Clear();
}

// ---------------------------------------------------------------------------
// Render

void CIrpRenderStream::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig) {
    CIrpStream::Init(unitBus, unitConfig, 0);
    completionQueue.Init();
    playedQueue = &completionQueue;
    maxPosition = 0;
}

// With the tracker lock held.
void CIrpRenderStream::SubmitRequest(PIRP irp) {
    // The counter already includes this request, so the tag is the position of its end: after a
    // reset, two requests of 1920 bytes get 1920 and 3840. The counter does not fall between
    // resets, which gives the tag order that CompleteUpTo relies on.
    QueueRecordOf(irp)->completionTag = ULONGLONG(tracker.counter);
    completionQueue.Append(irp);
}

ULONG CIrpRenderStream::BeginCycle() {
    if (!running.Get()) return 0;
    // The cursor goes null when the queue runs dry, and a later Append does not touch it, so the
    // head is looked up again here.
    if (!cursor.request) {
        cursor.request = pendingQueue.Head();
        cursor.Load();
    }
    return 1;
}

ULONG CIrpRenderStream::Render(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames, bool mix) {
    CIrpCursor& c = node->cursor;
    // A 0 tells the caller that the accumulator was not written at all.
    if (!running.Get() || !c.request) return 0;
    const ULONG done = WalkRequests(c, frames, [&](ULONG k, ULONG at) {
        (mix ? AddBufferToInt32 : ReadBufferToInt32)(c.start, c.end, c.position, accumulator + at, k, c.stride,
                                                     c.elemSize);
    });
    // The first writer must fill the whole cycle, so with 16 of 48 frames found the other 32
    // become silence. A mixing pass leaves them alone, as they hold what was rendered before.
    if (!mix && done < frames) RtlZeroMemory(accumulator + done, (frames - done) * sizeof(LONG));
    return 1;
}

LONG CIrpRenderStream::RenderPair(CIrpStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames,
                                  bool mix) {
    CIrpCursor& c = node->cursor;
    if (!running.Get() || !c.request) return 0;
    const ULONG done = WalkRequests(c, frames, [&](ULONG k, ULONG at) {
        (mix ? AddStereoBufferToInt32 : ReadStereoBufferToInt32)(c.start, c.end, c.position, accumulator0 + at,
                                                                 accumulator1 + at, k, c.stride, c.elemSize);
    });
    if (!mix && done < frames) {
        RtlZeroMemory(accumulator0 + done, (frames - done) * sizeof(LONG));
        RtlZeroMemory(accumulator1 + done, (frames - done) * sizeof(LONG));
    }
    // The pass moved only the channel-0 cursor; this brings its partner to the same frame.
    MirrorCursor(node);
    return mix ? 0 : 3;
}

ULONG CIrpRenderStream::ReadRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) {
    return Render(node, accumulator, frames, false);
}

void CIrpRenderStream::MixRender(CIrpStreamSlotNode* node, LONG* accumulator, ULONG frames) {
    Render(node, accumulator, frames, true);
}

void CIrpRenderStream::AddToPosition(LONGLONG bytes) {
    tracker.counter += bytes;
    // Audio after a gap needs the latency to pass before it is heard, so the estimate stands still
    // while refilling. With latency 400 and a gap that ended at counter and estimate 1000, the
    // mode turns normal at counter 1400, where counter minus latency is 1000 again and the
    // estimate goes on without a jump.
    if (tracker.mode == TrackerStarved) tracker.mode = TrackerRefilling;
    if (tracker.mode == TrackerRefilling && tracker.counter >= tracker.estimate + tracker.latency)
        tracker.mode = TrackerNormal;
}

void CIrpRenderStream::EstimateStep(LONGLONG bytes) {
    switch (tracker.mode) {
    case TrackerNormal:
        tracker.estimate = tracker.counter - tracker.latency;
        break;
    case TrackerStarved:
        // While starved, what was already handed over is still being heard, so the estimate runs
        // on up to the counter. With counter 1000 and estimate 600, two steps of 300 give 900 and
        // then 1000.
        tracker.estimate += bytes;
        if (tracker.estimate > tracker.counter) tracker.estimate = tracker.counter;
        break;
    default:
        break;
    }
}

ULONG CIrpRenderStream::Advance(ULONG frames) {
    if (!running.Get()) return 0;
    // The cycle is counted in bytes of the stream's format, the unit of the counter, the estimate
    // and the tags.
    LONGLONG b = LONGLONG(frames) * cursor.stride;
    CSpinLockGuard guard(&tracker.lock);
    guard.Acquire();
    if (!cursor.request) {
        tracker.mode = TrackerStarved;
        EstimateStep(b);
    }
    while (cursor.request && b > 0) {
        LONGLONG left = cursor.BytesLeft();
        // The comparison is strict so that a request whose last byte falls on the end of the cycle
        // is finished in this cycle and not left at the cursor with nothing to play.
        if (b < left) {
            cursor.position += b;
            AddToPosition(b);
            EstimateStep(b);
            break;
        }
        // The counter moves before the estimate, which in normal mode is derived from it, and
        // before SubmitRequest, which stamps it on the request.
        AddToPosition(left);
        EstimateStep(left);
        b -= left;
        if (PIRP finished = PopCurrent()) SubmitRequest(finished);
        if (!cursor.request) {
            tracker.mode = TrackerStarved;
            // Only the rest of the cycle was silent: with 1920 bytes due and 480 in the last
            // request, the estimate moves on by up to 1440.
            EstimateStep(b);
        }
    }
    format.lastAdvanceMs = StreamNowMs();
    return 1;
}

ULONGLONG CIrpRenderStream::PlayedPosition(ULONG whileRunning) {
    CSpinLockGuard guard(&tracker.lock);
    guard.Acquire();
    ULONGLONG v;
    if (whileRunning && tracker.mode == TrackerStarved && tracker.estimate >= tracker.counter) {
        // The queue ran dry and everything played out has been heard: the
        // correction inside the transfer period no longer applies, else the
        // last request would never complete while the unit streams on.
        v = tracker.counter > 0 ? ULONGLONG(tracker.counter) : 0;
    } else if (whileRunning) {
        // The estimate moves only once per advance, so the time of the last one goes along to
        // correct for what has played since. A negative estimate, as after a reset, counts as 0.
        PositionTiming timing{format.lastAdvanceMs, format.bytesPerMs, format.msPerTransfer};
        v = CorrectPositionByTime(&timing, tracker.estimate > 0 ? ULONGLONG(tracker.estimate) : 0);
    } else {
        v = tracker.counter > 0 ? ULONGLONG(tracker.counter) : 0;
    }
    // The time correction may come out lower than an earlier answer; the kept maximum stops the
    // reported position from going back.
    if (v > maxPosition) maxPosition = v;
    return maxPosition;
}

void CIrpRenderStream::Tick() {
    if (running.Get()) completionQueue.CompleteUpTo(PlayedPosition(1), STATUS_SUCCESS);
}

ULONG CIrpRenderStream::Start(StreamFormatRecord* record) {
    if (OnBus()) return 0;
    {
        // The output latency of the new format is what the played position
        // leaves out from now on, as after a reset.
        CSpinLockGuard guard(&tracker.lock);
        guard.Acquire();
        SetStreamFormat(&format, &record->format);
        // Only the latency changes here. The counter and the maximum carry on through a stop and a
        // start; Reset is what returns them to zero.
        tracker.latency = format.renderLatencyBytes;
    }
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        // Done before the attach, because from then on cycles read the cursors and the node
        // pairing.
        PrepareCursors();
    }
    ULONG attached = bus->AttachShared(&registration);
    running.Set();
    {
        CSpinLockGuard guard(&tracker.lock);
        guard.Acquire();
        format.lastAdvanceMs = StreamNowMs();
    }
    record->control.result = attached;
    return attached;
}

void CIrpRenderStream::Stop() { StopOnBus(); }

void CIrpRenderStream::Run() {
    if (!running.Get()) {
        CSpinLockGuard guard(&tracker.lock);
        guard.Acquire();
        // The clock restarts when the stream does, so that the pause is not taken for playing
        // time. A stream that is already running keeps its last advance time.
        format.lastAdvanceMs = StreamNowMs();
    }
    running.Set();
}

void CIrpRenderStream::Pause() {
    running.Clear();
    // With 0 the position is the whole counter, without the latency, and no tag lies above that.
    // So all requests already played out complete now, apart from any being cancelled, while the
    // pending ones wait for Run.
    completionQueue.CompleteUpTo(PlayedPosition(0), STATUS_SUCCESS);
}

void CIrpRenderStream::Reset() {
    running.Clear();
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        CSpinLockGuard trackerGuard(&tracker.lock);
        trackerGuard.Acquire();
        // The cursor lets go of its request before the queue is emptied. The pending requests pass
        // through the completion queue, tagged with the current counter, so that one CompleteAll
        // finishes them after both locks are released.
        cursor.Clear(&pendingQueue);
        while (PIRP irp = pendingQueue.Pop()) SubmitRequest(irp);
    }
    completionQueue.CompleteAll(STATUS_SUCCESS);
    {
        CSpinLockGuard guard(&tracker.lock);
        guard.Acquire();
        maxPosition = 0;
        // The estimate starts one latency below zero: with latency 400 the first 480 bytes bring
        // it to 80, and until 400 bytes are out the position stays 0.
        tracker.Clear(-LONGLONG(format.renderLatencyBytes), format.renderLatencyBytes);
    }
    running.Set();
}

// ---------------------------------------------------------------------------
// Capture

void CIrpCaptureStream::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig) {
    CIrpStream::Init(unitBus, unitConfig, BUS_CAPTURE_LIST_BASE);
    skipCount = 0;
    framesCounted = 0;
    deliveryCounted = 0;
    deliverySkipFrames = 0;
}

ULONG CIrpCaptureStreamBase::Enable() {
    // Only a stream that was not running gets a new skip count, so a repeated Enable does not drop
    // audio in the middle of a recording.
    if (!running.Get()) skipCount = ComputeStartOffset(config);
    running.Set();
    return 1;
}

ULONG CIrpCaptureStream::Enable() { return CIrpCaptureStreamBase::Enable(); }

ULONG CIrpCaptureStreamBase::BeginCycle() {
    if (!running.Get()) return 0;
    // Several deliveries can arrive in one cycle; their frames add up from here until Advance uses
    // the sum.
    framesCounted = 0;
    if (!cursor.request) {
        cursor.request = pendingQueue.Head();
        cursor.Load();
    }
    return 1;
}

// A stopped stream counts nothing, so that its cursor does not move over
// requests nobody wrote. A delivery that stands for several packets (a run)
// drops the frames of those of its packets still to be dropped and counts
// the rest.
void CIrpCaptureStreamBase::CountCaptured(ULONG frames) {
    deliveryCounted = 0;
    deliverySkipFrames = 0;
    if (!running.Get()) return;
    ULONG skipped = bus->CaptureRunBlocks();
    // With 3 packets still to drop and a run of 4, skipped is 3, the count falls to 0 and the last
    // packet's frames are kept. With 8 to drop, all 4 go and 4 remain for later deliveries.
    if (skipped > ULONG(skipCount)) skipped = ULONG(skipCount);
    if (skipped) {
        skipCount -= LONG(skipped);
        deliverySkipFrames = bus->CaptureRunFrames(skipped);
        // Nothing is left of this delivery; deliveryCounted stays 0, which makes the write methods
        // pass it over.
        if (deliverySkipFrames >= frames) return;
    }
    framesCounted += LONG(frames - deliverySkipFrames);
    deliveryCounted = 1;
}

void CIrpCaptureStreamBase::WriteCapturePair(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames,
                                             ULONG deviceStride) {
    CIrpCursor& c = node->cursor;
    if (!running.Get() || !deliveryCounted || !c.request) return;
    samples += SIZE_T(deliverySkipFrames) * deviceStride;
    WalkRequests(c, frames - deliverySkipFrames, [&](ULONG k, ULONG done) {
        // The converter moves a copy of the position, because WalkRequests steps the cursor
        // itself.
        PUCHAR at = c.position;
        CopyDevice24ToStereoBuffer(c.start, c.end, &at, samples + SIZE_T(done) * deviceStride, k, c.stride, c.elemSize,
                                   deviceStride);
    });
    MirrorCursor(node);
}

void CIrpCaptureStreamBase::WriteCapture(CIrpStreamSlotNode* node, const UCHAR* samples, ULONG frames,
                                         ULONG deviceStride) {
    CIrpCursor& c = node->cursor;
    if (!running.Get() || !deliveryCounted || !c.request) return;
    samples += SIZE_T(deliverySkipFrames) * deviceStride;
    // A mono stream takes the mean of both device channels.
    const bool average = format.pcm.format.nChannels == 1 && node->channel == 1;
    // In mono both nodes' cursors start at the same sample: channel 0 copies its value there and
    // channel 1 then averages its own into it, so channel 0 has to be written first.
    WalkRequests(c, frames - deliverySkipFrames, [&](ULONG k, ULONG done) {
        PUCHAR at = c.position;
        (average ? AverageDevice24IntoBuffer : CopyDevice24ToBuffer)(
            c.start, c.end, &at, samples + SIZE_T(done) * deviceStride, k, c.stride, c.elemSize, deviceStride);
    });
}

void CIrpCaptureStreamBase::AddToPosition(LONGLONG bytes) { tracker.counter += bytes; }

ULONG CIrpCaptureStreamBase::Advance(ULONG) {
    // The frame argument is ignored: only the frames counted since BeginCycle move the cursor, so
    // dropped packets leave no gap in the requests.
    if (!running.Get() || framesCounted == 0) return 0;
    LONGLONG b = LONGLONG(framesCounted) * cursor.stride;
    LONGLONG moved = 0;
    while (cursor.request && b > 0) {
        LONGLONG left = cursor.BytesLeft();
        if (b < left) {
            cursor.position += b;
            moved += b;
            break;
        }
        // Only bytes that had room in a request are counted. If 1920 arrive and 1440 fit, the
        // position grows by 1440.
        moved += left;
        b -= left;
        // Null means that the full request is being cancelled; it is left to its cancel routine,
        // and the cursor has moved on all the same.
        if (PIRP full = TakeCurrent()) SubmitRequest(full);
    }
    CSpinLockGuard guard(&tracker.lock);
    guard.Acquire();
    AddToPosition(moved);
    format.lastAdvanceMs = StreamNowMs();
    return 1;
}

ULONG CIrpCaptureStream::Start(StreamFormatRecord* record) {
    // Attaching alone records nothing: running stays off until Enable, which also sets the packets
    // to drop.
    running.Clear();
    if (OnBus()) return 0;
    {
        CSpinLockGuard guard(&tracker.lock);
        guard.Acquire();
        SetStreamFormat(&format, &record->format);
        tracker.Clear(0, 0);
    }
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        PrepareCursors();
    }
    ULONG attached = bus->AttachShared(&registration);
    record->control.result = attached;
    return attached;
}

void CIrpCaptureStream::Stop() { StopOnBus(); }

void CIrpCaptureStream::Pause(CapturePauseRecord* record) {
    running.Clear();
    PIRP filled = nullptr;
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        if (cursor.request) {
            // The tag and byte count go into the pause record because the completion itself
            // reports an Information of 0. A request with nothing written yet is not completed and
            // stays at the cursor.
            record->tag = QueueRecordOf(cursor.request)->tag;
            record->bytesFilled = cursor.BytesDone();
            if (record->bytesFilled) filled = TakeCurrent();
        } else {
            // With no current request, the tag of the next one to be filled is reported, or 0 when
            // the queue is empty.
            cursor.request = pendingQueue.Head();
            cursor.Load();
            record->tag = cursor.request ? QueueRecordOf(cursor.request)->tag : 0;
            record->bytesFilled = 0;
        }
    }
    if (filled) CompleteStreamRequest(filled, STATUS_SUCCESS);
}

void CIrpCaptureStream::Reset() {
    running.Clear();
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        // The cursor is cleared first, so that no later cycle starts from a request completed
        // below. Unlike the render reset, this one leaves the stream stopped.
        cursor.Clear(&pendingQueue);
    }
    pendingQueue.CompleteAll(STATUS_SUCCESS);
    CSpinLockGuard guard(&tracker.lock);
    guard.Acquire();
    tracker.Clear(0, 0);
}

ULONGLONG CIrpCaptureStream::Position() {
    CSpinLockGuard guard(&tracker.lock);
    guard.Acquire();
    // Captured bytes count as soon as they are in a request, so neither latency nor elapsed time
    // is taken into account.
    return tracker.counter > 0 ? ULONGLONG(tracker.counter) : 0;
}
