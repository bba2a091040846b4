// The unit's audio engine: the isochronous stream machinery driven by a
// command thread of its own, because starting and stopping the streams
// blocks (alternate settings, allocations, drains). Everybody else asks
// through two command words, each with a done event: A (start, stop, no-op)
// from the channel bus, B (resume, suspend, suspend hard, shut down) from
// power management and removal. Senders hold attachMutex for the whole
// exchange, so one command of either word is in flight at a time.
#pragma once

#include <ntddk.h>

#include "engine/engine_thread.h"
#include "engine/iso_engine.h"

// Command word A.
enum EngineCommand : LONG {
    EngineCmdStart = 0,
    EngineCmdStop = 1,
    EngineCmdNoOperation = 2,
};

// Command word B.
enum PowerCommand : LONG {
    EngineCmdResume = 0,
    EngineCmdSuspendSoft = 1,
    EngineCmdSuspendHard = 2,
    EngineCmdEnsureSuspended = 3,  // shut down: suspend hard, then the thread ends
};

enum SuspendState : LONG {
    SuspendStateNone = 0,
    SuspendStateSoft = 1,
    SuspendStateHard = 2,
};

class CAudioEngineBase : public CIsoEngineCore {
public:
    // Slot 0, at any level up to dispatch: wakes the thread for a restart.
    void RequestRestart() override;
    // Slot 2, on the engine thread: command word A into engineResult.
    virtual LONG RunEngineCommand();
    // Slot 3, on the engine thread: command word B into powerResult; 0 ends
    // the thread.
    virtual LONG RunPowerCommand();
    // Slot 4, on the engine thread.
    virtual void RestartIfRunning();

    void Init(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe);
    void InitCore(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe);

    LONG StartCommand();
    void StopCommand();
    void ResumeCommand();
    void SuspendCommand(LONG state);

    CEngineThread thread;
    KEVENT attachMutex;  // synchronization event, signalled when free
    KEVENT engineDoneEvent;
    volatile LONG engineCommand;
    volatile LONG engineResult;
    KEVENT powerDoneEvent;
    volatile LONG powerCommand;
    volatile LONG powerResult;
    volatile LONG runningMode;   // 1 while the clients want the engine running
    volatile LONG suspendState;  // SuspendState

protected:
    ~CAudioEngineBase() = default;
};

// The engine a unit holds. A failed transfer demotes the unit's ASIO
// session, which the device object binds here (the session sits beside the
// engine in the device object).
class CAudioEngine final : public CAudioEngineBase {
public:
    // Slot 1, in the completion routines at dispatch level.
    void OnTransferError() override;

    void (*transferErrorHook)(PVOID context);
    PVOID transferErrorContext;
    // Every tick of the running unit, at dispatch level: the stream clients
    // that sit beside the engine complete what they have played.
    void (*tickHook)(PVOID context);
    PVOID tickContext;
};

// At passive level, with attachMutex held; 0 without posting anything when
// the engine thread is not running.
LONG SendEngineCommand(CAudioEngineBase* engine, LONG word);
LONG SendPowerCommand(CAudioEngineBase* engine, LONG word);

// Part of the device object's reset: pipes and pools cleared, events and the
// thread set up, attachMutex free.
void ResetAudioEngine(CAudioEngine* engine);
void InitAudioEngine(CAudioEngine* engine, CUsbPipe* renderPipe, CUsbPipe* capturePipe, CDeviceConfig* unitConfig,
                     CTimerResolutionRef* timerResolution);
// Every device tick of a running unit, at dispatch level.
void EngineTick(CAudioEngine* engine);
