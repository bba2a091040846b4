// Thread objects and system threads. Every native thread that uses the kernel
// gets a thread object on first use (released when the thread ends); system
// threads are real threads started by PsCreateSystemThread at PASSIVE_LEVEL.
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zx/fault_injection.h"
#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/thread.h"
#include "zx/verifier.h"

namespace {

void DeleteThread(void* body) { static_cast<PKTHREAD>(body)->~_KTHREAD(); }

_OBJECT_TYPE g_threadType{"Thread", &DeleteThread, true};
POBJECT_TYPE g_threadTypePtr = &g_threadType;

// Thread ids are multiples of 4, as handles and ids are on Windows.
std::atomic<uintptr_t> g_nextThreadId{0x100};

std::mutex g_runningLock;
std::condition_variable g_runningChanged;
size_t g_running = 0;
// System threads whose host thread has not yet run its last platform step:
// a thread is counted out of g_running when its object is signalled, but it
// still drops its own reference after that.
size_t g_unfinished = 0;

// The calling thread's object. A native thread's object is made lazily and
// released when the thread ends; a system thread's is set by its start.
struct CurrentThreadSlot {
    PKTHREAD thread = nullptr;
    bool lazy = false;
    ~CurrentThreadSlot() {
        if (thread == nullptr || !lazy) return;
        zx::ke::EndCurrentThread("native thread exit");
        PKTHREAD ended = thread;
        thread = nullptr;
        zx::ob::Dereference(ended);
    }
};
thread_local CurrentThreadSlot t_slot;

PKTHREAD NewThreadObject(bool systemThread) {
    void* body = zx::ob::CreateObject(*PsThreadType, sizeof(_KTHREAD));
    if (body == nullptr) return nullptr;
    PKTHREAD thread = new (body) _KTHREAD();
    thread->systemThread = systemThread;
    return thread;
}

// Raised by PsTerminateSystemThread and caught where the system thread
// started, so the thread ends through the same path as a return.
struct SystemThreadTermination {
    NTSTATUS status;
};

std::atomic<unsigned> g_endDelayMs{0};

void RunSystemThread(PKTHREAD thread, PKSTART_ROUTINE routine, PVOID context) {
    t_slot.thread = thread;
    t_slot.lazy = false;
    try {
        routine(context);
    } catch (const SystemThreadTermination&) {
    }
    if (const unsigned delay = g_endDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    zx::ke::EndCurrentThread("system thread exit");
    t_slot.thread = nullptr;
    zx::ob::Dereference(thread);  // the reference the thread held on itself
    std::lock_guard<std::mutex> guard(g_runningLock);
    --g_unfinished;
    g_runningChanged.notify_all();
}

// A system thread counts as running until its object is signalled, so that
// whoever waited on the object finds it counted out.
void SystemThreadEnded() {
    std::lock_guard<std::mutex> guard(g_runningLock);
    --g_running;
    g_runningChanged.notify_all();
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePtr;  // declared extern "C" in wdm.h

_KTHREAD::_KTHREAD() {
    Header.Type = ZX_DISPATCHER_THREAD;
    Header.Size = 0;
    Header.SignalState = 0;
    InitializeListHead(&Header.WaitListHead);
    InitializeListHead(&dpcQueue);
    id = reinterpret_cast<HANDLE>(g_nextThreadId.fetch_add(4));
}

namespace zx::ke {

PKTHREAD CurrentThreadIfAny() { return t_slot.thread; }

void EndCurrentThread(const char* where) {
    thread::CheckCurrentThreadClean(where);
    if (PKTHREAD self = t_slot.thread) {
        if (self->systemThread) SystemThreadEnded();
        SignalObject(&self->Header);
    }
}

}  // namespace zx::ke

namespace zx::thread {

size_t RunningSystemThreads() {
    std::lock_guard<std::mutex> guard(g_runningLock);
    return g_running;
}

void DelayThreadEndsForTest(unsigned realMilliseconds) { g_endDelayMs = realMilliseconds; }

bool WaitForSystemThreads(unsigned realMilliseconds) {
    std::unique_lock<std::mutex> lock(g_runningLock);
    return g_runningChanged.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                                     [] { return g_running == 0; });
}

bool WaitForThreadsToFinish(unsigned realMilliseconds) {
    std::unique_lock<std::mutex> lock(g_runningLock);
    return g_runningChanged.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                                     [] { return g_unfinished == 0; });
}

std::thread RunBeside(std::function<void()> work) {
    PKTHREAD self = KeGetCurrentThread();
    struct Progress {
        std::atomic<PKTHREAD> thread{nullptr};
        std::atomic<bool> done{false};
    };
    auto progress = std::make_shared<Progress>();
    // The new thread's object is referenced for the watch: the thread may
    // end (and drop its own reference) before the watch does.
    std::thread beside([progress, work = std::move(work)] {
        PKTHREAD thread = KeGetCurrentThread();
        zx::ob::Reference(thread);
        progress->thread = thread;
        work();
        progress->done = true;
    });
    PKTHREAD other = nullptr;
    while (!progress->done) {
        if (!other) other = progress->thread.load();
        if (other && zx::ke::SpinsForLockOf(other, self)) break;
        std::this_thread::yield();
    }
    if (!other) other = progress->thread.load();
    zx::ob::Dereference(other);
    return beside;
}

}  // namespace zx::thread

EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(void) {
    if (t_slot.thread == nullptr) {
        t_slot.thread = NewThreadObject(false);
        t_slot.lazy = true;
    }
    return t_slot.thread;
}

EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread")) return Thread->priority.load();
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY) {
        zx::verifier::Report("INVALID_PRIORITY", "KeSetPriorityThread to %d (0 to %d allowed)", Priority, HIGH_PRIORITY);
        return Thread->priority.load();
    }
    return Thread->priority.exchange(Priority);
}

EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority.load(); }

EXTERN_C HANDLE NTAPI PsGetCurrentThreadId(void) { return KeGetCurrentThread()->id; }

EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                             PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                             PVOID StartContext) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread")) return STATUS_UNSUCCESSFUL;
    if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    if (zx::faults::ShouldFail(zx::faults::Kind::ThreadCreation)) return STATUS_INSUFFICIENT_RESOURCES;

    PKTHREAD thread = NewThreadObject(true);
    if (thread == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Kernel-mode callers get the access they ask for; 0 (as drivers often
    // pass) means all access.
    const ACCESS_MASK access = DesiredAccess != 0 ? DesiredAccess : THREAD_ALL_ACCESS;
    const bool kernelHandle = ObjectAttributes != nullptr && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
    HANDLE handle = nullptr;
    NTSTATUS status = zx::ob::InsertHandle(thread, access, kernelHandle, &handle);
    if (!NT_SUCCESS(status)) {
        zx::ob::Dereference(thread);
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(g_runningLock);
        ++g_running;
        ++g_unfinished;
    }
    try {
        // The creator's reference becomes the thread's own, dropped when it ends.
        std::thread(RunSystemThread, thread, StartRoutine, StartContext).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> guard(g_runningLock);
            --g_running;
            --g_unfinished;
        }
        ZwClose(handle);
        zx::ob::Dereference(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);  // the System process
        ClientId->UniqueThread = thread->id;
    }
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PKTHREAD self = zx::ke::CurrentThreadIfAny();
    if (self == nullptr || !self->systemThread) return STATUS_INVALID_PARAMETER;
    throw SystemThreadTermination{ExitStatus};
}
