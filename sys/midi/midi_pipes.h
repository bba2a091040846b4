// The MIDI pipes of a unit: the bulk OUT and IN endpoints of USB interface 2,
// each with exactly one reusable transfer. CMidiOutPipe drains the packet
// ring into OUT transfers of at most 8 packets; CMidiInPipe keeps one read
// outstanding and hands every received buffer to the receive path. A pipe
// whose transfer fails stops and raises `error`; the unit's device timer
// counts ticks of error (WatchdogTick) and at the 100th wakes the MIDI
// recovery thread, which resets the USB pipe when the unit is still
// connected.
//
// Every field of a pipe is read and written under its spin lock, except that
// a submission is made with the lock released. Completions run at dispatch
// level; writers at passive or dispatch level; Abort, Reset and
// ResetIfStalled block and run at passive level only (recovery thread and
// stop paths).
#pragma once

#include <ntddk.h>

#include "helpers/kernel_helpers.h"
#include "helpers/system_thread.h"
#include "midi/midi_rings.h"
#include "usb/usb_device.h"
#include "usb/usb_transfer.h"

class CMidiOutPipe;
class CMidiInPipe;
class CMidiPart;

const LONG MIDI_PORT_COUNT = 1;       // one port each way
const LONG MIDI_PORT_OPEN_LIMIT = 4;  // opens of one port, streams and request clients together
const LONG MIDI_ERROR_TICKS = 100;    // device-timer ticks of error before recovery
const ULONG MIDI_PACKETS_PER_OUT_TRANSFER = 8;

// Port index -> USB-MIDI cable (the identity).
extern const UCHAR PortToCableMap[MIDI_PORT_COUNT];

struct MidiOutPortRecord {
    LONG openCount;  // 0 to 4
    ULONG cable;
    CMidiOutPipe* pipe;
    MidiOutPortRecord* first;
};

struct MidiInPortRecord {
    CMidiInStreamRing* clients;  // the list head comes first
    LONG openCount;              // 0 to 4
    LONG portIndex;
    CMidiInPipe* pipe;
    MidiInPortRecord* first;
};

enum MidiOutState : ULONG {
    MIDI_OUT_RUNNING = 0,  // packets are sent
    MIDI_OUT_HELD = 1,     // packets are queued but not sent
    MIDI_OUT_CLOSED = 2,   // queued packets are discarded
};

// What both pipes share.
class CMidiPipe : public CTransferHandler {
public:
    // Starts what the pipe can send or read now; called with `lock` held
    // through the guard, which it releases around each submission.
    virtual void StartNextTransfer(CSpinLockGuard* guard) = 0;

    // 512-byte transfers on a high-speed bus, else 32; 1 or 0.
    ULONG AllocateTransfer();
    void FreeTransfers();
    // Stops the pipe's traffic; returns when no transfer is in flight.
    void Abort();
    // Abort, then, if the pipe is in error: reset the USB pipe when the unit
    // is connected and clear the error.
    void ResetIfStalled();
    // One tick of the device timer.
    void WatchdogTick();
    // Recovery after an error, on the recovery thread. The unit gone or the
    // USB reset refused leaves the pipe stopped.
    void Reset();

    volatile ULONG error;
    volatile ULONG aborting;
    KEVENT idleEvent;
    KSPIN_LOCK lock;
    PipeRef* usbPipe;
    CSingleTransferPool pool;
    CUsbDevice* device;
    ULONG packetsPerTransfer;
    LONG errorTicks;
    PKEVENT recoveryEvent;                 // the recovery thread's event for this pipe
    CTimerResolutionRef* timerResolution;  // the unit's, held by every open of the pipe's port

protected:
    ~CMidiPipe() = default;
    // The common part of Clear.
    void ClearCommon();
    // Under the lock: what Reset does once the USB pipe is reset.
    virtual void ResumeAfterReset(CSpinLockGuard* guard) = 0;
    // The transfer handed back to the pool (busy cleared, in-flight count
    // down, never below 0); lock held.
    void GiveBack(CTransfer* transfer);
    // Takes the pool's transfer, marks it busy and prepares its IRP and a
    // bulk request on its buffer with these flags (the caller sets the
    // length); null when none is free. Lock held.
    CBulkTransfer* TakeAndArm(ULONG transferFlags);
    // Submits with the lock released; 0 (error raised) when the submission
    // failed.
    ULONG Submit(CBulkTransfer* transfer, CSpinLockGuard* guard);
    // The body of OnTransferComplete for both pipes, at dispatch level.
    NTSTATUS Complete(CTransfer* transfer, ULONG zeroLengthFails);
    // A good buffer came in (lock held).
    virtual void OnReceived(const UCHAR* buffer, ULONG length) {}
};

class CMidiOutPipe final : public CMidiPipe {
public:
    void Init(PipeRef* outPipe, CUsbDevice* owner, CTimerResolutionRef* resolution);
    void Clear();

    NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, CTransfer* transfer) override;
    void StartNextTransfer(CSpinLockGuard* guard) override;

    // Lock held: starts a transfer when running and none is in flight.
    void Kick(CSpinLockGuard* guard);
    // The tail of every MIDI write.
    void SubmitQueued();
    // Power-up: running again; sends what queued up.
    void Restart();
    // System wake: output queues up until Restart.
    void Hold();
    // Power-down: closed (queued packets discarded), stalled pipe reset.
    void Close();
    void CloseAndFree();

    CMidiPacketRing ring;
    MidiOutPortRecord outPort;
    volatile ULONG state;

private:
    void ResumeAfterReset(CSpinLockGuard* guard) override;
};

class CMidiInPipe final : public CMidiPipe {
public:
    void Init(PipeRef* inPipe, CUsbDevice* owner, CTimerResolutionRef* resolution);
    void Clear();

    NTSTATUS OnTransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, CTransfer* transfer) override;
    void StartNextTransfer(CSpinLockGuard* guard) override;

    // Takes the lock and keeps one read outstanding.
    void StartReader();

    MidiInPortRecord inPort;

private:
    void ResumeAfterReset(CSpinLockGuard* guard) override;
    void OnReceived(const UCHAR* buffer, ULONG length) override;
};

// Event 0 quits; event 1 recovers the MIDI-out pipe, event 2 the MIDI-in
// pipe. One recovery at a time for both pipes.
class CMidiRecoveryThread final : public CEventThread {
public:
    CMidiRecoveryThread() : owner(nullptr) {}
    ULONG OnEvent1() override;
    ULONG OnEvent2() override;

    CMidiPart* owner;
};

ULONG RecoverMidiOut(CMidiPart* part);
ULONG RecoverMidiIn(CMidiPart* part);
