#include "engine/audio_engine.h"

#include "settings/device_config.h"

void CAudioEngine::OnTransferError() {
    if (transferErrorHook) transferErrorHook(transferErrorContext);
}

void CAudioEngineBase::RequestRestart() { KeSetEvent(&thread.events[2], IO_NO_INCREMENT, FALSE); }

void CAudioEngineBase::InitCore(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe) {
    CIsoEngineCore::Init(unitConfig, renderPipe, capturePipe);
    bus.Init(this, unitConfig);
}

void CAudioEngineBase::Init(CDeviceConfig* unitConfig, CUsbPipe* renderPipe, CUsbPipe* capturePipe) {
    InitCore(unitConfig, renderPipe, capturePipe);
}

LONG CAudioEngineBase::StartCommand() {
    // A hard-suspended engine refuses, and the bus undoes its registration.
    if (suspendState == SuspendStateHard) return 0;
    stallCounter.Reset();
    LONG result = 1;
    // While suspended the start is left to the resume. Streams that already
    // run are not started twice.
    if (suspendState == SuspendStateNone && !ReadFlag(streamsStarted)) result = LONG(StartEngine());
    runningMode = result ? 1 : 0;
    return result;
}

void CAudioEngineBase::StopCommand() {
    runningMode = 0;
    if (suspendState == SuspendStateNone) StopEngine();
}

void CAudioEngineBase::ResumeCommand() {
    suspendState = SuspendStateNone;
    stallCounter.Reset();
    if (runningMode == 1 && !ReadFlag(streamsStarted)) StartEngine();
}

void CAudioEngineBase::SuspendCommand(LONG state) {
    suspendState = state;
    if (runningMode != 0) StopEngine();
    stallCounter.Reset();
}

LONG CAudioEngineBase::RunEngineCommand() {
    LONG result;
    switch (engineCommand) {
    case EngineCmdStart:
        result = StartCommand();
        break;
    case EngineCmdStop:
        StopCommand();
        result = 1;
        break;
    case EngineCmdNoOperation:
        result = 1;
        break;
    default:
        result = 0;
        break;
    }
    engineResult = result;
    KeSetEvent(&engineDoneEvent, IO_NO_INCREMENT, FALSE);
    return result;
}

LONG CAudioEngineBase::RunPowerCommand() {
    LONG result;
    switch (powerCommand) {
    case EngineCmdResume:
        ResumeCommand();
        result = 1;
        break;
    case EngineCmdSuspendSoft:
    case EngineCmdSuspendHard:
        SuspendCommand(powerCommand == EngineCmdSuspendSoft ? SuspendStateSoft : SuspendStateHard);
        result = 1;
        break;
    case EngineCmdEnsureSuspended:
        if (suspendState != SuspendStateHard) SuspendCommand(SuspendStateHard);
        result = 0;
        break;
    default:
        result = 0;
        break;
    }
    powerResult = result;
    KeSetEvent(&powerDoneEvent, IO_NO_INCREMENT, FALSE);
    return result;
}

void CAudioEngineBase::RestartIfRunning() {
    // A stop that was pending with the restart ran first and left
    // runningMode 0: nothing to restart then.
    if (suspendState != SuspendStateNone || runningMode == 0) return;
    StopEngine();
    stallCounter.Reset();
    StartEngine();
}

namespace {

LONG Exchange(CAudioEngineBase* engine, volatile LONG* command, LONG word, ULONG threadEvent, PKEVENT done,
              volatile LONG* result) {
    if (!engine->thread.running) return 0;
    *command = word;
    KeSetEvent(&engine->thread.events[threadEvent], IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    KeResetEvent(done);
    return *result;
}

}  // namespace

LONG SendEngineCommand(CAudioEngineBase* engine, LONG word) {
    return Exchange(engine, &engine->engineCommand, word, 1, &engine->engineDoneEvent, &engine->engineResult);
}

LONG SendPowerCommand(CAudioEngineBase* engine, LONG word) {
    return Exchange(engine, &engine->powerCommand, word, 0, &engine->powerDoneEvent, &engine->powerResult);
}

void ResetAudioEngine(CAudioEngine* engine) {
    engine->outPipe.Clear();
    engine->inPipe.Clear();
    KeInitializeEvent(&engine->engineDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&engine->powerDoneEvent, NotificationEvent, FALSE);
    engine->thread.InitEvents();
    engine->thread.owner = nullptr;
    engine->runningMode = 0;
    engine->suspendState = SuspendStateNone;
    WriteFlag(engine->streamsStarted, 0);
    engine->transferErrorHook = nullptr;
    engine->transferErrorContext = nullptr;
    engine->tickHook = nullptr;
    engine->tickContext = nullptr;
    KeInitializeEvent(&engine->attachMutex, SynchronizationEvent, TRUE);
}

void InitAudioEngine(CAudioEngine* engine, CUsbPipe* renderPipe, CUsbPipe* capturePipe, CDeviceConfig* unitConfig,
                     CTimerResolutionRef* timerResolution) {
    engine->Init(unitConfig, renderPipe, capturePipe);
    KeInitializeEvent(&engine->engineDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&engine->powerDoneEvent, NotificationEvent, FALSE);
    engine->thread.InitEvents();
    engine->thread.owner = nullptr;
    engine->runningMode = 0;
    engine->suspendState = SuspendStateNone;
    engine->timerResolution = timerResolution;
    engine->bus.timerResolution = timerResolution;
}

void EngineTick(CAudioEngine* engine) {
    if (engine->tickHook) engine->tickHook(engine->tickContext);
    engine->StallWatchdog(engine->runningMode != 0);
}
