#include "helpers/system_thread.h"

void SystemThreadRoutine(PVOID context) { static_cast<CSystemThread*>(context)->Run(); }

void CSystemThread::Run() { KeSetEvent(&exitedEvent, IO_NO_INCREMENT, FALSE); }

ULONG CSystemThread::Start() {
    if (running) return 0;
    // A kernel handle: the start may run in a user's process, whose own code
    // must not reach the thread through its handle table.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, 0, &attributes, nullptr, nullptr, SystemThreadRoutine, this);
    if (!NT_SUCCESS(status)) return 0;
    // The object is taken before the handle goes, so that Stop can wait for
    // the thread itself.
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(handle);
    threadObject = NT_SUCCESS(status) ? object : nullptr;
    running = 1;
    return 1;
}

ULONG CSystemThread::Stop() {
    if (!running) return 0;
    if (threadObject) {
        KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(threadObject);
        threadObject = nullptr;
    } else {
        // Without the object (its reference failed) the body's event is all
        // there is to wait for.
        KeWaitForSingleObject(&exitedEvent, Executive, KernelMode, FALSE, nullptr);
    }
    running = 0;
    KeResetEvent(&exitedEvent);
    return 1;
}

void CEventThread::InitEvents() {
    KeInitializeEvent(&exitedEvent, NotificationEvent, FALSE);
    running = 0;
    threadObject = nullptr;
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
