#include "midi/midi_pipes.h"

#include "midi/midi_part.h"

namespace {

const ULONG HIGH_SPEED_TRANSFER_BYTES = 512;
const ULONG FULL_SPEED_TRANSFER_BYTES = 32;

PURB UrbOf(CBulkTransfer* transfer) { return static_cast<PURB>(transfer->request.block.data); }

}  // namespace

const UCHAR PortToCableMap[MIDI_PORT_COUNT] = {0};

// ---------------------------------------------------------------------------
// Both pipes

ULONG CMidiPipe::AllocateTransfer() {
    ULONG bytes = device->config.highSpeed ? HIGH_SPEED_TRANSFER_BYTES : FULL_SPEED_TRANSFER_BYTES;
    // Create destroys what it made when a step fails.
    if (!pool.transfers[0].Create(usbPipe, bytes)) return 0;
    packetsPerTransfer = bytes / 4;
    return 1;
}

void CMidiPipe::FreeTransfers() {
    pool.transfers[0].Destroy();
    packetsPerTransfer = 0;
}

void CMidiPipe::ClearCommon() {
    error = 0;
    aborting = 0;
    KeInitializeSpinLock(&lock);
    usbPipe = nullptr;
    pool.InitSingle(nullptr);
    errorTicks = 0;
    // No transfer until the start allocates one: nothing is submitted.
    packetsPerTransfer = 0;
    device = nullptr;
    recoveryEvent = nullptr;
    timerResolution = nullptr;
}

void CMidiPipe::GiveBack(CTransfer* transfer) {
    if (!transfer->busy) return;
    transfer->busy = 0;
    if (InterlockedDecrement(&pool.inFlight) < 0) InterlockedExchange(&pool.inFlight, 0);
}

CBulkTransfer* CMidiPipe::TakeAndArm(ULONG transferFlags) {
    // Without transfers (not allocated, or freed at removal) nothing moves.
    if (packetsPerTransfer == 0) return nullptr;
    CTransfer* taken = pool.TakeFreeLocked();
    if (!taken) return nullptr;
    if (InterlockedExchange(&taken->busy, 1)) {
        GiveBack(taken);
        return nullptr;
    }
    auto* transfer = static_cast<CBulkTransfer*>(taken);
    IoReuseIrp(transfer->irp, STATUS_SUCCESS);
    transfer->ArmIrp(this);
    BuildBulkUrb(&transfer->request);
    auto& bulk = UrbOf(transfer)->UrbBulkOrInterruptTransfer;
    bulk.TransferBuffer = transfer->buffer.data;
    bulk.TransferFlags = transferFlags;
    bulk.PipeHandle = usbPipe->handle;
    return transfer;
}

ULONG CMidiPipe::Submit(CBulkTransfer* transfer, CSpinLockGuard* guard) {
    guard->Release();
    ULONG submitted = usbPipe->SubmitIrp(transfer->irp);
    guard->Acquire();
    if (submitted) return 1;
    // The bus completes a refused transfer through its completion routine,
    // which may already have given it back.
    error = 1;
    GiveBack(transfer);
    return 0;
}

NTSTATUS CMidiPipe::Complete(CTransfer* transfer, ULONG zeroLengthFails) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    auto* bulkTransfer = static_cast<CBulkTransfer*>(transfer);
    auto& bulk = UrbOf(bulkTransfer)->UrbBulkOrInterruptTransfer;
    bool failed = bulk.Hdr.Status != USBD_STATUS_SUCCESS || !bulk.TransferBuffer ||
                  (zeroLengthFails && bulk.TransferBufferLength == 0);
    if (failed) {
        if (!aborting) error = 1;
    } else {
        OnReceived(static_cast<const UCHAR*>(bulk.TransferBuffer), bulk.TransferBufferLength);
    }
    GiveBack(transfer);
    if (aborting && pool.inFlight == 0) KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
    if (!aborting && !error) StartNextTransfer(&guard);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CMidiPipe::Abort() {
    KeInitializeEvent(&idleEvent, NotificationEvent, FALSE);
    ULONG busy;
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        aborting = 1;
        busy = pool.inFlight != 0;
    }
    if (busy) {
        pool.CancelBusy();
        KeWaitForSingleObject(&idleEvent, Executive, KernelMode, FALSE, nullptr);
    }
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    aborting = 0;
}

void CMidiPipe::ResetIfStalled() {
    Abort();
    if (!error) return;
    // The reset's own result does not matter: the error is cleared anyway,
    // and a pipe still halted fails its next transfer again.
    if (IsDeviceConnected(device)) usbPipe->Reset();
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    error = 0;
    errorTicks = 0;
}

void CMidiPipe::WatchdogTick() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (aborting || !error) return;
    // The count stays at 100 after it got there: one error episode wakes the
    // recovery thread once.
    if (errorTicks < MIDI_ERROR_TICKS && ++errorTicks == MIDI_ERROR_TICKS && recoveryEvent)
        KeSetEvent(recoveryEvent, IO_NO_INCREMENT, FALSE);
}

void CMidiPipe::Reset() {
    Abort();
    if (!IsDeviceConnected(device) || !usbPipe->Reset()) return;
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    error = 0;
    errorTicks = 0;
    ResumeAfterReset(&guard);
}

// ---------------------------------------------------------------------------
// MIDI out

void CMidiOutPipe::Init(PipeRef* outPipe, CUsbDevice* owner, CTimerResolutionRef* resolution) {
    ring.Init();
    outPort.openCount = 0;
    outPort.cable = PortToCableMap[0];
    outPort.pipe = this;
    outPort.first = &outPort;
    usbPipe = outPipe;
    device = owner;
    timerResolution = resolution;
    packetsPerTransfer = 0;
    pool.InitSingle(outPipe);
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    state = MIDI_OUT_RUNNING;
}

void CMidiOutPipe::Clear() {
    ClearCommon();
    outPort.openCount = 0;
    outPort.cable = 0;
    outPort.pipe = nullptr;
    outPort.first = nullptr;
    ring.Init();
    state = MIDI_OUT_CLOSED;
}

NTSTATUS CMidiOutPipe::OnTransferComplete(PDEVICE_OBJECT, PIRP, CTransfer* transfer) {
    // An OUT transfer that moved nothing failed as well.
    return Complete(transfer, 1);
}

void CMidiOutPipe::StartNextTransfer(CSpinLockGuard* guard) {
    for (;;) {
        if (error || ring.IsEmpty()) return;
        if (pool.inFlight != 0 && ring.Held() < packetsPerTransfer) return;
        CBulkTransfer* transfer = TakeAndArm(USBD_TRANSFER_DIRECTION_OUT);
        if (!transfer) return;
        // At most 8 packets, whatever the buffer size: 4 to 32 bytes.
        ULONG packets = ring.Pop(static_cast<PULONG>(transfer->buffer.data), MIDI_PACKETS_PER_OUT_TRANSFER);
        UrbOf(transfer)->UrbBulkOrInterruptTransfer.TransferBufferLength = packets * 4;
        if (!Submit(transfer, guard) || error) return;
    }
}

void CMidiOutPipe::Kick(CSpinLockGuard* guard) {
    if (state == MIDI_OUT_RUNNING && pool.inFlight == 0) StartNextTransfer(guard);
}

void CMidiOutPipe::SubmitQueued() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (state == MIDI_OUT_CLOSED) {
        ring.Clear();
    } else if (!ring.IsEmpty()) {
        Kick(&guard);
    }
}

void CMidiOutPipe::Restart() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    state = MIDI_OUT_RUNNING;
    if (!ring.IsEmpty()) Kick(&guard);
}

void CMidiOutPipe::Hold() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (state != MIDI_OUT_RUNNING) state = MIDI_OUT_HELD;
}

void CMidiOutPipe::Close() {
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        state = MIDI_OUT_CLOSED;
    }
    ResetIfStalled();
}

void CMidiOutPipe::CloseAndFree() {
    Close();
    FreeTransfers();
}

void CMidiOutPipe::ResumeAfterReset(CSpinLockGuard*) {
    // Queued output is dropped; the pipe sends again at the next write.
    ring.Clear();
}

// ---------------------------------------------------------------------------
// MIDI in

void CMidiInPipe::Init(PipeRef* inPipe, CUsbDevice* owner, CTimerResolutionRef* resolution) {
    inPort.clients = nullptr;
    inPort.openCount = 0;
    inPort.portIndex = 0;
    inPort.pipe = this;
    inPort.first = &inPort;
    usbPipe = inPipe;
    device = owner;
    timerResolution = resolution;
    pool.InitSingle(inPipe);
    packetsPerTransfer = 0;
}

void CMidiInPipe::Clear() {
    ClearCommon();
    inPort.clients = nullptr;
    inPort.openCount = 0;
    inPort.portIndex = 0;
    inPort.pipe = nullptr;
    inPort.first = nullptr;
}

NTSTATUS CMidiInPipe::OnTransferComplete(PDEVICE_OBJECT, PIRP, CTransfer* transfer) { return Complete(transfer, 0); }

void CMidiInPipe::OnReceived(const UCHAR* buffer, ULONG length) { DispatchMidiInPackets(inPort.first, buffer, length); }

void CMidiInPipe::StartNextTransfer(CSpinLockGuard* guard) {
    while (!error && pool.inFlight == 0) {
        CBulkTransfer* transfer = TakeAndArm(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        if (!transfer) return;
        UrbOf(transfer)->UrbBulkOrInterruptTransfer.TransferBufferLength = packetsPerTransfer * 4;
        if (!Submit(transfer, guard)) return;
    }
}

void CMidiInPipe::StartReader() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    StartNextTransfer(&guard);
}

void CMidiInPipe::ResumeAfterReset(CSpinLockGuard* guard) { StartNextTransfer(guard); }

// ---------------------------------------------------------------------------
// Recovery thread

ULONG CMidiRecoveryThread::OnEvent1() { return RecoverMidiOut(owner); }
ULONG CMidiRecoveryThread::OnEvent2() { return RecoverMidiIn(owner); }

ULONG RecoverMidiOut(CMidiPart* part) {
    part->outPipe.Reset();
    return 1;
}

ULONG RecoverMidiIn(CMidiPart* part) {
    part->inPipe.Reset();
    return 1;
}
