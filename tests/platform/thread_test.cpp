// System threads and thread objects: start at PASSIVE_LEVEL on a real thread,
// end signalling the thread object, priorities, fault injection, and the
// checks at thread exit.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <thread>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/fault_injection.h"
#include "zx/thread.h"

namespace {

// Starts system threads and native threads and observes them through their thread objects, which
// are waited on like events. A StartRecord is the context shared with RecordingStart: the thread
// fills it in, then parks on the go event so that the test can inspect it while it is running.
// StartThread returns a referenced object, which the caller waits on and then dereferences. The
// tests also wait for the system threads to be gone before they end, since a context may live on
// the test's stack. The initial field values differ from the expected ones, so a routine that
// never ran fails the checks.
struct StartRecord {
    std::atomic<bool> ran{false};
    KIRQL irql = HIGH_LEVEL;
    HANDLE id = nullptr;
    std::thread::id nativeId;
    KPRIORITY defaultPriority = -1;
    KPRIORITY previousPriority = -1;
    KEVENT go;
};

void RecordingStart(PVOID context) {
    auto* r = static_cast<StartRecord*>(context);
    r->irql = KeGetCurrentIrql();
    r->id = PsGetCurrentThreadId();
    r->nativeId = std::this_thread::get_id();
    r->defaultPriority = KeQueryPriorityThread(KeGetCurrentThread());
    // Returns the priority it replaces, so the record holds 8 while the test can read the new
    // value from outside.
    r->previousPriority = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KeWaitForSingleObject(&r->go, Executive, KernelMode, FALSE, nullptr);
    // Set only after the wait, so true means that the thread was released by go and ran on to its
    // end.
    r->ran = true;
}

// Starts a thread, takes a reference to its object through the handle and
// closes the handle at once, as drivers do.
PKTHREAD StartThread(PKSTART_ROUTINE routine, PVOID context, ULONG attributes = 0) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, attributes, nullptr, nullptr);
    HANDLE handle = nullptr;
    CLIENT_ID client{};
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &oa, nullptr, &client, routine, context),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // Ties the two results of the creation together: the handle leads to the thread that the
    // client ID names.
    EXPECT_EQ(static_cast<PKTHREAD>(object)->id, client.UniqueThread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The reference keeps the object valid after the handle is closed and even after the thread
    // has ended; the caller must drop it with ObDereferenceObject.
    return static_cast<PKTHREAD>(object);
}

TEST(SystemThread, RunsAtPassiveAndSignalsItsObjectAtTheEnd) {
    StartRecord r;
    KeInitializeEvent(&r.go, NotificationEvent, FALSE);
    PKTHREAD thread = StartThread(RecordingStart, &r);
    // A waiter on go means that RecordingStart has already changed its priority and cannot end
    // yet, so the checks up to KeSetEvent are free of races.
    ASSERT_TRUE(zx::test::WaitersReach(&r.go, 1));
    EXPECT_EQ(zx::thread::RunningSystemThreads(), 1u);
    // A zero timeout makes the wait a poll: it returns at once with the object's present state.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryPriorityThread(thread), LOW_REALTIME_PRIORITY);

    KeSetEvent(&r.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS)
        << "an ended thread stays signalled";
    ObDereferenceObject(thread);
    EXPECT_TRUE(zx::thread::WaitForSystemThreads(5000));

    // The plain fields are read only now, after the thread's end has been waited for, so they need
    // no atomics.
    EXPECT_EQ(r.irql, PASSIVE_LEVEL);
    EXPECT_NE(r.nativeId, std::this_thread::get_id());
    EXPECT_NE(r.id, PsGetCurrentThreadId());
    EXPECT_EQ(r.defaultPriority, 8);
    EXPECT_EQ(r.previousPriority, 8);
}

TEST(SystemThread, KernelHandlesAreOnlyForKernelMode) {
    for (ULONG attributes : {ULONG(0), ULONG(OBJ_KERNEL_HANDLE)}) {
        SCOPED_TRACE(attributes);
        HANDLE handle = nullptr;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, nullptr, attributes, nullptr, nullptr);
        // The empty routine may end before the next line; the open handle still keeps the thread
        // object reachable.
        ASSERT_EQ(PsCreateSystemThread(&handle, 0, &oa, nullptr, nullptr, [](PVOID) {}, nullptr), STATUS_SUCCESS);
        PVOID object = nullptr;
        const NTSTATUS userMode = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, UserMode, &object, nullptr);
        // Without attributes a user-mode caller may use the handle; with OBJ_KERNEL_HANDLE the
        // lookup is refused.
        EXPECT_EQ(NT_SUCCESS(userMode), attributes == 0);
        // Only a successful lookup took a reference, so only then is there one to drop.
        if (NT_SUCCESS(userMode)) ObDereferenceObject(object);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    EXPECT_TRUE(zx::thread::WaitForSystemThreads(5000));
}

TEST(SystemThread, TerminateEndsTheCallingThread) {
    // Static because a start routine must be a lambda without captures. It is reset below, since a
    // static keeps its value if the test is repeated in one process.
    static std::atomic<bool> pastTerminate;
    pastTerminate = false;
    PKTHREAD thread = StartThread(
        [](PVOID) {
            PsTerminateSystemThread(STATUS_SUCCESS);
            pastTerminate = true;
        },
        nullptr);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_TRUE(zx::thread::WaitForSystemThreads(5000));
    EXPECT_FALSE(pastTerminate);
    // The test's own thread was not made by PsCreateSystemThread, so the call returns an error
    // instead of ending it.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER) << "not a system thread";
}

TEST(SystemThread, CreationCanBeMadeToFail) {
    // The 1 selects the first creation from here on, the one just below.
    zx::faults::FailNth(zx::faults::Kind::ThreadCreation, 1);
    static std::atomic<bool> ran;
    ran = false;
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID) { ran = true; }, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(zx::thread::RunningSystemThreads(), 0u);
    EXPECT_FALSE(ran);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    // A separate cause of failure: creating a thread at DISPATCH_LEVEL is refused and reported as
    // a rule violation.
    EXPECT_FALSE(NT_SUCCESS(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr)));
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
}

// A start routine that returns in a state it must not end in is reported; the
// platform still ends the thread cleanly.
TEST(SystemThread, ExitChecksCatchFaultyStartRoutines) {
    static KSPIN_LOCK lock;
    struct Case {
        const char* rule;
        PKSTART_ROUTINE routine;
    };
    const Case cases[] = {
        {"IRQL_NOT_PASSIVE_AT_THREAD_EXIT", [](PVOID) { KeRaiseIrqlToDpcLevel(); }},
        {"SPIN_LOCK_HELD_AT_THREAD_EXIT",
         [](PVOID) {
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             // Lowers the IRQL without releasing the lock, so the routine returns at PASSIVE_LEVEL
             // and only the held lock is left to report.
             KeLowerIrql(old);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each case starts with a free lock, whatever the one before did to it.
        KeInitializeSpinLock(&lock);
        PKTHREAD thread = StartThread(c.routine, nullptr);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(thread);
        EXPECT_TRUE(zx::thread::WaitForSystemThreads(5000));
        // A free KSPIN_LOCK reads 0, although the second routine never released it.
        EXPECT_EQ(lock, 0u) << "the ended thread's lock is taken back";
        EXPECT_VIOLATION(c.rule);
    }
}

TEST(ThreadObject, NativeThreadsGetOneThatIsSignalledAtTheirEnd) {
    PKTHREAD mine = KeGetCurrentThread();
    EXPECT_EQ(KeGetCurrentThread(), mine);
    EXPECT_EQ(KeQueryPriorityThread(mine), 8);
    EXPECT_EQ(KeSetPriorityThread(mine, 12), 8);
    // The first call returned 8 and this one returns the 12 it set, which also restores the
    // priority for the check at the end of the test.
    EXPECT_EQ(KeSetPriorityThread(mine, 8), 12);

    PKTHREAD other = nullptr;
    KEVENT leave;
    KeInitializeEvent(&leave, NotificationEvent, FALSE);
    std::thread native([&] {
        other = KeGetCurrentThread();
        // Taken on the native thread itself while it is certainly alive. Without this reference
        // the object could go away with the thread, before the test has waited on it.
        ObReferenceObject(other);
        KeWaitForSingleObject(&leave, Executive, KernelMode, FALSE, nullptr);
    });
    ASSERT_TRUE(zx::test::WaitersReach(&leave, 1));
    // Reading other is ordered by the wait: the native thread assigned it before it became a
    // waiter on leave.
    EXPECT_NE(other, mine);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(other, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&leave, 0, FALSE);
    // Nothing in the lambda signals the object; the end of the native thread does, as for a system
    // thread.
    EXPECT_EQ(KeWaitForSingleObject(other, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    native.join();
    ObDereferenceObject(other);

    // Priorities run from 0 to 31, so 40 is refused and the old value stays in force.
    KeSetPriorityThread(mine, 40);
    EXPECT_VIOLATION("INVALID_PRIORITY");
    EXPECT_EQ(KeQueryPriorityThread(mine), 8);
}

}  // namespace
