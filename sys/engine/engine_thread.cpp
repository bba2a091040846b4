#include "engine/engine_thread.h"

#include "engine/audio_engine.h"

// A thread without an owner has nothing to serve: event 0 ends it.
ULONG CEngineThread::OnEvent0() { return owner ? ULONG(owner->RunPowerCommand()) : 0; }

ULONG CEngineThread::OnEvent1() {
    if (owner) owner->RunEngineCommand();
    return 0;
}

ULONG CEngineThread::OnEvent2() {
    if (owner) owner->RestartIfRunning();
    return 0;
}
