#include "engine/iso_engine.h"

#include <usbdlib.h>

#include "public/settings_record.h"
#include "settings/device_config.h"
#include "settings/rate_tables.h"

namespace {

const ULONG VENDOR_REQUEST_CODE = 2;
const ULONG FULL_SPEED_SLOTS_PER_MS = 1000;
const ULONG HIGH_SPEED_SLOTS_PER_MS = 8000;
const ULONG MICROFRAMES_PER_FRAME = 8;

static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "vendor request block size");
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32, "frame number request block size");

PURB UrbOf(CIsoTransfer* transfer) { return static_cast<PURB>(transfer->request.block.data); }
PUCHAR BufferOf(CIsoTransfer* transfer) { return static_cast<PUCHAR>(transfer->GetBuffer()); }

}  // namespace

void CStallCounter::Reset() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    count = 0;
}

void CStallCounter::Increment() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    count++;
}

bool CStallCounter::IsAtLimit() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return count == STALL_TICK_LIMIT;
}

// ---------------------------------------------------------------------------
// Pipes

void CIsoPipeBase::ClearBase() {
    closing = 0;
    KeInitializeEvent(&idleEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&lock);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&lockOwner), nullptr);
    engine = nullptr;
    pipe = nullptr;
}

// The owner is read by other threads without the lock (HeldByThisThread):
// it is written and read with interlocked operations.
void CIsoPipeBase::AcquireLock(CSpinLockGuard* guard) {
    guard->Acquire();
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&lockOwner), KeGetCurrentThread());
}

void CIsoPipeBase::ReleaseLock(CSpinLockGuard* guard) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&lockOwner), nullptr);
    guard->Release();
}

bool CIsoPipeBase::HeldByThisThread() const {
    PVOID owner = InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(const_cast<PKTHREAD volatile*>(&lockOwner)), nullptr, nullptr);
    return owner == KeGetCurrentThread();
}

NTSTATUS CIsoPipeBase::Complete(PIRP irp, CIsoTransfer* transfer, CTransferPool* pool, bool capture) {
    bool failed = LONG(UrbOf(transfer)->UrbHeader.Status) < 0 || irp->IoStatus.Status != STATUS_SUCCESS;
    if (failed) engine->OnTransferError();
    if (HeldByThisThread()) {
        // The bus refused a transfer that this pipe's own completion sent
        // and completed it at once: the submitter sees the failure, and the
        // streams wind down as after any failed transfer.
        WriteFlag(engine->errorSeen, 1);
        pool->Return(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The whole bookkeeping runs under the lock, failed or not, so that a
    // drain never misses the completion that empties the pool.
    CSpinLockGuard guard(&lock);
    AcquireLock(&guard);
    if (!closing) {
        if (capture)
            engine->ProcessCaptureCompletion(transfer, failed);
        else
            engine->ProcessRenderCompletion(transfer, failed);
    }
    pool->Return(transfer);
    if (closing && pool->IsIdle()) KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
    ReleaseLock(&guard);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns 1 when transfers were in flight and had to be cancelled.
static ULONG BeginDrain(CIsoPipeBase* pipe, CTransferPool* pool, CSpinLockGuard* guard) {
    KeInitializeEvent(&pipe->idleEvent, NotificationEvent, FALSE);
    pipe->AcquireLock(guard);
    pipe->closing = 1;
    ULONG idle = pool->IsIdle();
    pipe->ReleaseLock(guard);
    return idle ? 0 : 1;
}

NTSTATUS CIsoOutPipe::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, CTransfer* transfer) {
    return Complete(irp, static_cast<CIsoTransfer*>(transfer), &pool, false);
}

void CIsoOutPipe::Bind(CIsoEngineCore* owner, CUsbPipe* usbPipe) {
    engine = owner;
    pipe = usbPipe;
    pool.InitOut(usbPipe);
}

void CIsoOutPipe::Clear() {
    ClearBase();
    ClearOutTransfers(&pool);
}

void CIsoOutPipe::Drain() {
    CSpinLockGuard guard(&lock);
    if (BeginDrain(this, &pool, &guard)) {
        // Cancelled transfers complete at once, as failures that the closing
        // pipe neither counts nor answers.
        CancelOutTransfers(&pool);
        KeWaitForSingleObject(&idleEvent, Executive, KernelMode, FALSE, nullptr);
    }
    closing = 0;
}

CIsoTransfer* CIsoOutPipe::TakeTransfer() {
    auto* transfer = static_cast<CIsoTransfer*>(pool.TakeFree());
    if (!transfer) return nullptr;
    IoReuseIrp(transfer->irp, STATUS_SUCCESS);
    transfer->ArmIrp(this);
    return transfer;
}

ULONG CIsoOutPipe::Submit(CIsoTransfer* transfer) {
    UrbOf(transfer)->UrbIsochronousTransfer.PipeHandle = pipe->handle;
    return pipe->SubmitIrp(transfer->irp);
}

NTSTATUS CIsoInPipe::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, CTransfer* transfer) {
    return Complete(irp, static_cast<CIsoTransfer*>(transfer), &pool, true);
}

void CIsoInPipe::Bind(CIsoEngineCore* owner, CUsbPipe* usbPipe) {
    engine = owner;
    pipe = usbPipe;
    pool.InitIn(usbPipe);
}

void CIsoInPipe::Clear() {
    ClearBase();
    packetBytes = 0;
    ClearInTransfers(&pool);
}

void CIsoInPipe::Drain() {
    CSpinLockGuard guard(&lock);
    if (BeginDrain(this, &pool, &guard)) {
        CancelInTransfers(&pool);
        KeWaitForSingleObject(&idleEvent, Executive, KernelMode, FALSE, nullptr);
    }
    closing = 0;
}

// ---------------------------------------------------------------------------
// Engine core

CIsoEngineCore::CIsoEngineCore()
    : configuration(nullptr),
      device(nullptr),
      timerResolution(nullptr),
      errorSeen(0),
      nominalFrames(0),
      alignState(AlignStateAligned),
      outStartKnown(0),
      inStartFrame(0),
      outStartFrame(0),
      streamsStarted(0) {
    outPipe.Clear();
    inPipe.Clear();
    stallCounter.Init();
}

void CIsoEngineCore::Init(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe) {
    configuration = unitConfig;
    InitSilenceFrames();
    WriteFlag(errorSeen, 0);
    WriteFlag(streamsStarted, 0);
    if (unitConfig->hasRenderInterface) outPipe.Bind(this, renderPipe);
    if (unitConfig->hasCaptureInterface) inPipe.Bind(this, capturePipe);
    stallCounter.Init();
}

void CIsoEngineCore::InitSilenceFrames() {
    nominalFrames = 44;
    RtlZeroMemory(silenceFrames, sizeof(silenceFrames));
}

ULONG CIsoEngineCore::MsPerTransferNow() const {
    ULONG index = configuration->settings->bufSize2;
    if (index > BUFFER_SIZE_INDEX_MAX) index = BUFFER_SIZE_INDEX_MAX;
    return ULONG(MsPerTransfer[index]);
}

void CIsoEngineCore::SetNominalFrames() {
    nominalFrames = configuration->sampleRate / 1000;
    if (configuration->highSpeed) nominalFrames /= MICROFRAMES_PER_FRAME;
}

void CIsoEngineCore::InitCaptureAccumulator() {
    ULONG rate = configuration->sampleRate;
    ULONG denominator = FULL_SPEED_SLOTS_PER_MS;
    if (configuration->highSpeed) {
        denominator = HIGH_SPEED_SLOTS_PER_MS;
        rate -= rate / 1000;
    }
    captureAccumulator.step = LONG(rate % denominator);
    captureAccumulator.base = LONG(rate / denominator);
    captureAccumulator.acc = 0;
    captureAccumulator.denominator = LONG(denominator);
}

ULONG CIsoEngineCore::NextCaptureFrames() {
    CaptureAccumulator& a = captureAccumulator;
    a.acc += a.step;
    if (a.acc < a.denominator) return ULONG(a.base);
    a.acc -= a.denominator;
    return ULONG(a.base + 1);
}

ULONG CIsoEngineCore::AllocateIsoTransfers() {
    ULONG n = configuration->sampleRate / 1000;
    // 20 % or 10 % headroom over the nominal frames of a millisecond.
    ULONG f = n <= 50 ? n * 12 / 10 : n * 11 / 10;
    ULONG p = f;
    ULONG highSpeed = configuration->highSpeed;
    if (highSpeed) {
        p = (f + 7) / 8;  // one packet per microframe
        f = 8 * p;
    }
    ULONG m = MsPerTransferNow();
    ULONG bytesPerFrame = ULONG(DEVICE_CHANNELS * DEVICE_BYTES_PER_SAMPLE);
    inPipe.packetBytes = bytesPerFrame * p;
    if (!CreateInTransfers(&inPipe.pool, m, bytesPerFrame * m * f, highSpeed, DEVICE_CHANNELS)) return 0;
    if (!CreateOutTransfers(&outPipe.pool, m, bytesPerFrame * m * f, highSpeed, DEVICE_CHANNELS)) {
        inPipe.pool.DestroyAll();
        return 0;
    }
    return 1;
}

void CIsoEngineCore::FreeIsoTransfers() {
    outPipe.pool.DestroyAll();
    inPipe.pool.DestroyAll();
}

ULONG CIsoEngineCore::StartEngine() {
    if (!outPipe.pipe || !inPipe.pipe) return 0;
    SetNominalFrames();
    InitCaptureAccumulator();
    WriteFlag(errorSeen, 0);
    if (!AllocateIsoTransfers()) return 0;

    ULONG started = inPipe.pipe->Start();
    inPipe.pipe->RefreshHandle();
    if (!started) {
        FreeIsoTransfers();
        return 0;
    }
    started = outPipe.pipe->Start();
    outPipe.pipe->RefreshHandle();
    if (!started) {
        inPipe.Drain();
        inPipe.pipe->Stop();
        inPipe.pipe->RefreshHandle();
        FreeIsoTransfers();
        return 0;
    }
    WriteFlag(streamsStarted, 1);
    ULONG index = configuration->settings->bufSize2;
    if (index > BUFFER_SIZE_INDEX_MAX) index = BUFFER_SIZE_INDEX_MAX;
    if (!PrimeIsoPipes(PrimeTransferCount[index])) {
        StopEngine();
        return 0;
    }
    return 1;
}

void CIsoEngineCore::StopEngine() {
    if (inPipe.pipe) {
        inPipe.Drain();
        inPipe.pipe->Stop();
        inPipe.pipe->RefreshHandle();
    }
    if (outPipe.pipe) {
        outPipe.Drain();
        outPipe.pipe->Stop();
        outPipe.pipe->RefreshHandle();
    }
    FreeIsoTransfers();
    WriteFlag(errorSeen, 0);
    WriteFlag(streamsStarted, 0);
}

ULONG CIsoEngineCore::PrimeIsoPipes(LONG transfers) {
    WriteFlag(outStartKnown, OUT_START_UNKNOWN);
    alignState = AlignStateWaitingForIn;
    ULONG rate = configuration->sampleRate;
    CaptureAccumulator ms = {LONG(rate % 1000), LONG(rate / 1000), 0, 1000};
    ULONG m = MsPerTransferNow();
    for (LONG i = 0; i < transfers; i++) {
        if (!SubmitCaptureTransfer()) return 0;
        ULONG frames = 0;
        for (ULONG j = 0; j < m; j++) {
            ms.acc += ms.step;
            if (ms.acc >= ms.denominator) {
                ms.acc -= ms.denominator;
                frames += ULONG(ms.base + 1);
            } else {
                frames += ULONG(ms.base);
            }
        }
        if (!SubmitSilenceTransfer(frames)) return 0;
    }
    return 1;
}

// The packets' frames are handed over in runs: each packet's frames are
// moved down in the transfer's buffer to follow the previous packet's, and
// a short packet's silence is written in its place, so that the bus calls
// each client once per run instead of once per packet. A run ends only where
// a packet's silence does not fit before the next packet's data (then that
// silence goes from the silence source, as before) or the run's block list
// is full. The frames, their order and the blocks a client counts are those
// of the packets one by one.
ULONG CIsoEngineCore::DeliverCapturePackets(CIsoTransfer* transfer) {
    auto& iso = UrbOf(transfer)->UrbIsochronousTransfer;
    PUCHAR buffer = BufferOf(transfer);
    const ULONG bytesPerFrame = ULONG(bus.captureBytesPerFrame);
    const ULONG shortBelow = nominalFrames / 2;
    const ULONG packets = iso.NumberOfPackets;
    ULONG total = 0;
    ULONG runStart = 0;  // byte offsets in the buffer: the run's first frame and where its next frame goes
    ULONG write = 0;
    ULONG runFrames = 0;
    ULONG blocks = 0;
    auto flush = [&]() {
        if (blocks) bus.DistributeCaptureRun(buffer + runStart, runFrames, captureRunBlocks, blocks);
        blocks = 0;
        runFrames = 0;
    };
    for (ULONG i = 0; i < packets; i++) {
        const ULONG offset = iso.IsoPacket[i].Offset;
        // Where the next packet's data begins: nothing of this packet's may
        // be written at or past it.
        const ULONG limit = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : offset + inPipe.packetBytes;
        if (blocks == CAPTURE_RUN_BLOCKS) {
            flush();
            runStart = write;
        }
        ULONG frames = iso.IsoPacket[i].Length / bytesPerFrame;
        if (frames < shortBelow) {
            // A short or failed packet: silence of the nominal length.
            frames = NextCaptureFrames();
            if (write <= limit && frames <= (limit - write) / bytesPerFrame) {
                RtlZeroMemory(buffer + write, SIZE_T(frames) * bytesPerFrame);
            } else {
                // It does not fit before the next packet's data (the engine's
                // packet sizes leave room for it, but not every length a bus
                // reports need): handed over from the silence source in parts
                // of its size, the run starting again after.
                flush();
                for (ULONG done = 0; done < frames;) {
                    ULONG part = frames - done < SILENCE_SOURCE_FRAMES ? frames - done : SILENCE_SOURCE_FRAMES;
                    bus.DistributeCapture(silenceFrames, part);
                    done += part;
                }
                total += frames;
                write = limit;
                runStart = limit;
                continue;
            }
        } else if (offset != write) {
            RtlMoveMemory(buffer + write, buffer + offset, SIZE_T(frames) * bytesPerFrame);
        }
        write += frames * bytesPerFrame;
        runFrames += frames;
        captureRunBlocks[blocks++] = frames;
        total += frames;
    }
    flush();
    return total;
}

ULONG CIsoEngineCore::CountCapturePackets(CIsoTransfer* transfer) {
    auto& iso = UrbOf(transfer)->UrbIsochronousTransfer;
    ULONG bytesPerFrame = ULONG(bus.captureBytesPerFrame);
    ULONG shortBelow = nominalFrames / 2;
    ULONG total = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; i++) {
        ULONG frames = iso.IsoPacket[i].Length / bytesPerFrame;
        total += frames < shortBelow ? NextCaptureFrames() : frames;
    }
    return total;
}

void CIsoEngineCore::ProcessRenderCompletion(CIsoTransfer* transfer, bool failed) {
    if (failed) {
        // The streams wind down. A failed transfer says nothing about where
        // the OUT stream starts, and one the bus refused at once completes
        // inside the IN completion that holds the bus lock.
        WriteFlag(errorSeen, 1);
        return;
    }
    // Recorded without the bus lock: this completion holds the OUT pipe's
    // lock, and an IN completion holds the IN pipe's lock and the bus lock
    // when an OUT transfer the bus refused at once completes inside it and
    // takes the OUT pipe's lock; the bus lock after the OUT pipe's here
    // would invert that order. The first completion claims the record
    // (OUT_START_RECORDING) and publishes it (OUT_START_KNOWN); the
    // alignment reads the frame only once it is published.
    if (InterlockedCompareExchange(&outStartKnown, OUT_START_RECORDING, OUT_START_UNKNOWN) != OUT_START_UNKNOWN)
        return;
    outStartFrame = UrbOf(transfer)->UrbIsochronousTransfer.StartFrame;
    WriteFlag(outStartKnown, OUT_START_KNOWN);
}

void CIsoEngineCore::ProcessCaptureCompletion(CIsoTransfer* transfer, bool failed) {
    if (failed) WriteFlag(errorSeen, 1);
    if (ReadFlag(errorSeen)) return;
    stallCounter.Reset();
    ULONG startFrame = UrbOf(transfer)->UrbIsochronousTransfer.StartFrame;
    if (alignState != AlignStateAligned && !AlignStep(transfer, startFrame)) return;
    {
        CSpinLockGuard guard(&bus.lock);
        guard.Acquire();
        bus.BeginCycle(startFrame);
        ULONG frames = DeliverCapturePackets(transfer);
        // Without an OUT transfer the cycle does not advance and this IN
        // transfer is not replaced.
        if (!SubmitRenderTransfer(frames)) return;
        bus.AdvanceCycle(frames);
    }
    if (!ReadFlag(errorSeen)) SubmitCaptureTransfer();
}

ULONG CIsoEngineCore::AlignStep(CIsoTransfer* transfer, ULONG startFrame) {
    if (alignState == AlignStateWaitingForIn) {
        alignState = AlignStateAligning;
        inStartFrame = startFrame;
    }
    CSpinLockGuard guard(&bus.lock);
    guard.Acquire();
    if (ReadFlag(outStartKnown) != OUT_START_KNOWN) {
        if (!SubmitSilenceTransfer(CountCapturePackets(transfer))) return 0;
        SubmitCaptureTransfer();
        return 0;
    }
    ULONG d = outStartFrame - inStartFrame;
    // The OUT stream started at or before the IN stream: nothing is to be
    // left out. Taken modulo 2^32 an earlier OUT start would exceed every
    // transfer length and keep every OUT transfer out.
    if (LONG(d) <= 0) {
        alignState = AlignStateAligned;
        return 1;
    }
    if (!SubmitCaptureTransfer()) return 0;
    ULONG m = MsPerTransferNow();
    if (d > m) {
        outStartFrame -= m;
        return 0;
    }
    alignState = AlignStateAligned;
    if (d != m) {
        ULONG packets = configuration->highSpeed ? (m - d) * MICROFRAMES_PER_FRAME : m - d;
        SubmitAlignTransfer(CountCapturePackets(transfer), packets);
    }
    return 0;
}

ULONG CIsoEngineCore::SubmitCaptureTransfer() {
    auto* transfer = static_cast<CIsoTransfer*>(inPipe.pool.TakeFree());
    if (!transfer) return 0;
    IoReuseIrp(transfer->irp, STATUS_SUCCESS);
    transfer->ArmIrp(&inPipe);
    InitIsoUrb(&transfer->request);
    auto& iso = UrbOf(transfer)->UrbIsochronousTransfer;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    ULONG bytes = SetCapturePackets(&transfer->request, inPipe.packetBytes);
    iso.TransferBuffer = transfer->GetBuffer();
    iso.TransferBufferLength = bytes;
    iso.PipeHandle = inPipe.pipe->handle;
    return inPipe.pipe->SubmitIrp(transfer->irp);
}

ULONG CIsoEngineCore::SubmitRenderTransfer(ULONG frames) {
    CIsoTransfer* transfer = outPipe.TakeTransfer();
    if (!transfer) return 0;
    InitIsoUrb(&transfer->request);
    bus.MixRenderChannels(BufferOf(transfer), frames);
    SplitRenderPackets(&transfer->request, frames);
    UrbOf(transfer)->UrbIsochronousTransfer.TransferBuffer = transfer->GetBuffer();
    return outPipe.Submit(transfer);
}

ULONG CIsoEngineCore::SubmitSilenceTransfer(ULONG frames) {
    CIsoTransfer* transfer = outPipe.TakeTransfer();
    if (!transfer) return 0;
    InitIsoUrb(&transfer->request);
    bus.WriteSilenceFrames(BufferOf(transfer), frames);
    SplitRenderPackets(&transfer->request, frames);
    UrbOf(transfer)->UrbIsochronousTransfer.TransferBuffer = transfer->GetBuffer();
    return outPipe.Submit(transfer);
}

ULONG CIsoEngineCore::SubmitAlignTransfer(ULONG frames, ULONG packets) {
    CIsoTransfer* transfer = outPipe.TakeTransfer();
    if (!transfer) return 0;
    InitIsoUrb(&transfer->request);
    ULONG all = transfer->request.packetCount;
    ULONG carried = ULONG(ULONGLONG(frames) * packets / all);
    bus.WriteSilenceFrames(BufferOf(transfer), carried);
    // Only the first `packets` packets go; the transfer keeps its size.
    transfer->request.packetCount = packets;
    SplitRenderPackets(&transfer->request, carried);
    transfer->request.packetCount = all;
    auto& iso = UrbOf(transfer)->UrbIsochronousTransfer;
    iso.NumberOfPackets = packets;
    iso.TransferBuffer = transfer->GetBuffer();
    return outPipe.Submit(transfer);
}

void CIsoEngineCore::StallWatchdog(bool running) {
    // Counted, not reset, while the error lasts: one restart per episode.
    if (running && bus.HasSharedClients() && ReadFlag(errorSeen)) {
        stallCounter.Increment();
        if (stallCounter.IsAtLimit()) RequestRestart();
    } else {
        stallCounter.Reset();
    }
}

void CIsoEngineCore::SendVendorRequest(USHORT value) {
    if (!device) return;
    CPoolBuffer block;
    if (!block.Allocate(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))) return;
    auto* urb = static_cast<PURB>(block.data);
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    auto& request = urb->UrbControlVendorClassRequest;
    request.TransferFlags = 0;  // host to device, no data stage
    request.TransferBuffer = nullptr;
    request.TransferBufferMDL = nullptr;
    request.TransferBufferLength = 0;
    request.RequestTypeReservedBits = 0;
    request.Request = UCHAR(VENDOR_REQUEST_CODE);
    request.Value = value;
    request.Index = 0;
    request.UrbLink = nullptr;
    // The unit's answer is not reported to anybody.
    SubmitUrbSync(device, urb);
}

ULONG CIsoEngineCore::GetCurrentFrameNumber() {
    if (!device) return 0;
    CPoolBuffer block;
    if (!block.Allocate(sizeof(_URB_GET_CURRENT_FRAME_NUMBER))) return 0;
    auto* urb = static_cast<PURB>(block.data);
    urb->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    if (!NT_SUCCESS(SubmitUrbSync(device, urb))) return 0;
    return urb->UrbGetCurrentFrameNumber.FrameNumber;
}
