// The audio engine's command thread: an event thread whose event 0 carries
// command word B (power and removal), event 1 command word A (the channel
// bus's start and stop) and event 2 the watchdog's restart request.
#pragma once

#include "helpers/system_thread.h"

class CAudioEngineBase;

class CEngineThread final : public CEventThread {
public:
    CEngineThread() : owner(nullptr) {}

    // Command word B; its result 0 ends the thread.
    ULONG OnEvent0() override;
    // Command word A.
    ULONG OnEvent1() override;
    // A restart of running streams.
    ULONG OnEvent2() override;

    CAudioEngineBase* owner;
};
