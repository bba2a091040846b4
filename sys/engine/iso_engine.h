// The isochronous stream engine: a queue of IN transfers (recording) and OUT
// transfers (playback) on the unit's two audio pipes. Recording sets the
// pace: every completed IN transfer hands its frames to the channel bus and
// at once sends one OUT transfer of exactly as many frames mixed from the
// bus, so playback follows the unit's own clock. Both streams are primed with
// silence and their start frames aligned; a transfer error stops both, and a
// watchdog on the device timer then asks for a restart.
#pragma once

#include <ntddk.h>

#include "engine/channel_bus.h"
#include "helpers/kernel_helpers.h"
#include "usb/usb_device.h"
#include "usb/usb_transfer.h"

class CDeviceConfig;
class CIsoEngineCore;
class CUsbDevice;

const LONG STALL_TICK_LIMIT = 100;
const ULONG SILENCE_SOURCE_FRAMES = 128;
// The most packets one capture run hands over at once (a 6-ms transfer at
// high speed has 48).
const ULONG CAPTURE_RUN_BLOCKS = 64;

// Device ticks since an error was seen while clients want audio.
class CStallCounter {
public:
    void Init() {
        count = 0;
        KeInitializeSpinLock(&lock);
    }
    void Reset();
    void Increment();
    bool IsAtLimit();

    LONG count;
    KSPIN_LOCK lock;
};

// A fractional frame counter: `base` frames per step, one more whenever the
// `step` remainders add up to `denominator`.
struct CaptureAccumulator {
    LONG step;
    LONG base;
    LONG acc;
    LONG denominator;
};

// A pipe of the engine. Its lock serialises the pipe's completions against
// its drain; `lockOwner` names the thread that holds it, so that a transfer
// the bus rejects while this pipe's own completion resubmits (it completes at
// once, on the submitting thread) does not take the lock a second time.
class CIsoPipeBase : public CTransferHandler {
public:
    void ClearBase();
    void AcquireLock(CSpinLockGuard* guard);
    void ReleaseLock(CSpinLockGuard* guard);
    bool HeldByThisThread() const;

    volatile LONG closing;
    KEVENT idleEvent;
    KSPIN_LOCK lock;
    PKTHREAD volatile lockOwner;
    CIsoEngineCore* engine;
    CUsbPipe* pipe;

protected:
    ~CIsoPipeBase() = default;
    NTSTATUS Complete(PIRP irp, CIsoTransfer* transfer, CTransferPool* pool, bool capture);
    void DrainPool(CTransferPool* pool);
};

class CIsoOutPipe final : public CIsoPipeBase {
public:
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT device, PIRP irp, CTransfer* transfer) override;
    void Bind(CIsoEngineCore* owner, CUsbPipe* usbPipe);
    void Clear();
    void Drain();
    CIsoTransfer* TakeTransfer();
    ULONG Submit(CIsoTransfer* transfer);

    CIsoOutTransferPool pool;
};

class CIsoInPipe final : public CIsoPipeBase {
public:
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT device, PIRP irp, CTransfer* transfer) override;
    void Bind(CIsoEngineCore* owner, CUsbPipe* usbPipe);
    void Clear();
    void Drain();

    CIsoInTransferPool pool;
    ULONG packetBytes;  // capacity of one IN packet
};

enum AlignState : LONG {
    AlignStateAligned = 0,
    AlignStateWaitingForIn = 1,
    AlignStateAligning = 2,
};

// Where the OUT stream's start frame stands: not seen yet, being recorded by
// the first OUT completion, or there to read.
const LONG OUT_START_UNKNOWN = 0;
const LONG OUT_START_KNOWN = 1;
const LONG OUT_START_RECORDING = 2;

class CIsoEngineCore {
public:
    CIsoEngineCore();

    // Slot 0: asks the engine thread for a restart (the watchdog's request).
    virtual void RequestRestart() {}
    // Slot 1: a transfer completed with an error.
    virtual void OnTransferError() {}

    void Init(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe);
    void InitSilenceFrames();

    // On the engine thread only.
    ULONG StartEngine();
    void StopEngine();
    // Once per device tick.
    void StallWatchdog(bool running);
    void SendVendorRequest(USHORT value);
    ULONG GetCurrentFrameNumber();

    void SetNominalFrames();
    void InitCaptureAccumulator();
    ULONG AllocateIsoTransfers();
    void FreeIsoTransfers();
    ULONG PrimeIsoPipes(LONG transfers);
    ULONG NextCaptureFrames();
    ULONG DeliverCapturePackets(CIsoTransfer* transfer);
    ULONG CountCapturePackets(CIsoTransfer* transfer);

    // Completion processing, under the pipe's lock.
    void ProcessRenderCompletion(CIsoTransfer* transfer, bool failed);
    void ProcessCaptureCompletion(CIsoTransfer* transfer, bool failed);
    // 1 when the IN transfer is to be processed as a cycle.
    ULONG AlignStep(CIsoTransfer* transfer, ULONG startFrame);

    ULONG SubmitCaptureTransfer();
    ULONG SubmitRenderTransfer(ULONG frames);
    ULONG SubmitSilenceTransfer(ULONG frames);
    ULONG SubmitAlignTransfer(ULONG frames, ULONG packets);
    ULONG MsPerTransferNow() const;

    CDeviceConfig* configuration;
    CUsbDevice* device;  // the owning device object, for its USB requests
    CIsoOutPipe outPipe;
    CIsoInPipe inPipe;
    CChannelBus bus;  // its lock also guards the stream state below
    CTimerResolutionRef* timerResolution;
    volatile LONG errorSeen;
    CStallCounter stallCounter;
    ULONG nominalFrames;
    UCHAR silenceFrames[SILENCE_SOURCE_FRAMES * DEVICE_CHANNELS * DEVICE_BYTES_PER_SAMPLE];
    CaptureAccumulator captureAccumulator;
    ULONG captureRunBlocks[CAPTURE_RUN_BLOCKS];  // the frames of each packet of the run being handed over
    volatile LONG alignState;
    volatile LONG outStartKnown;  // OUT_START_UNKNOWN, _RECORDING or _KNOWN
    ULONG inStartFrame;
    ULONG outStartFrame;
    // 1 from a successful start to the next stop: a start never reaches
    // streams that already run.
    volatile LONG streamsStarted;

protected:
    ~CIsoEngineCore() = default;
};
