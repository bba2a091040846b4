// System threads of the driver. CEventThread's body waits on three
// synchronization events and calls one handler per event; the audio engine's
// command thread and the MIDI recovery thread derive from it.
#pragma once

#include <ntddk.h>

// A started thread is referenced through its object until Stop has seen it
// end: Stop waits on the thread object, which is signalled only once the
// thread has left the driver's code, so the owner may be freed and the
// driver unloaded as soon as Stop returns. The body's exitedEvent alone
// would not say that: the thread still runs the rest of its body after
// setting it.
class CSystemThread {
public:
    CSystemThread() : running(0), threadObject(nullptr) {}
    // Embedded by value in the device object and never deleted through a base.
    ~CSystemThread() = default;

    // The thread body; the base version only reports its end.
    virtual void Run();

    // 1 when a new thread was created, 0 when one runs already or creation
    // failed.
    ULONG Start();
    // Waits for the thread to end (the owner asked it to first); 1 when it
    // waited, 0 when the thread was not started. At PASSIVE_LEVEL.
    ULONG Stop();

    volatile ULONG running;
    KEVENT exitedEvent;   // notification event, set when the body ends
    PVOID threadObject;   // the started thread, referenced; null when stopped
};

class CEventThread : public CSystemThread {
public:
    static const ULONG EventCount = 3;

    void Run() override;
    // Returning 0 ends the thread.
    virtual ULONG OnEvent0();
    virtual ULONG OnEvent1();
    virtual ULONG OnEvent2();

    // Must run once before the first Start.
    void InitEvents();

    KEVENT events[EventCount];
    PVOID eventPointers[EventCount];
};

KSTART_ROUTINE SystemThreadRoutine;
