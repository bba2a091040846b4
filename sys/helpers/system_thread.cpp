#include "helpers/system_thread.h"

void SystemThreadRoutine(PVOID context) { static_cast<CSystemThread*>(context)->Run(); }

void CSystemThread::Run() { KeSetEvent(&exitedEvent, IO_NO_INCREMENT, FALSE); }

ULONG CSystemThread::Start() {
    if (running) return 0;
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, SystemThreadRoutine, this);
    if (!NT_SUCCESS(status)) return 0;
    // Nobody waits on the thread by handle; its end is seen through exitedEvent.
    ZwClose(handle);
    running = 1;
    return 1;
}

ULONG CSystemThread::Stop() {
    if (!running) return 0;
    KeWaitForSingleObject(&exitedEvent, Executive, KernelMode, FALSE, nullptr);
    running = 0;
    KeResetEvent(&exitedEvent);
    return 1;
}

void CEventThread::InitEvents() {
    KeInitializeEvent(&exitedEvent, NotificationEvent, FALSE);
    running = 0;
    for (ULONG i = 0; i < EventCount; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        eventPointers[i] = &events[i];
    }
}

ULONG CEventThread::OnEvent0() { return 0; }
ULONG CEventThread::OnEvent1() { return 0; }
ULONG CEventThread::OnEvent2() { return 0; }

void CEventThread::Run() {
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        NTSTATUS result = KeWaitForMultipleObjects(EventCount, eventPointers, WaitAny, Executive, KernelMode, FALSE,
                                                   nullptr, nullptr);
        if (result == STATUS_WAIT_0) {
            if (!OnEvent0()) {
                KeSetEvent(&exitedEvent, IO_NO_INCREMENT, FALSE);
                return;
            }
        } else if (result == STATUS_WAIT_1) {
            OnEvent1();
        } else if (result == STATUS_WAIT_2) {
            OnEvent2();
        }
    }
}
