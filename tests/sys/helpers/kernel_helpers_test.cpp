// The driver's small kernel helpers and its system thread classes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "device/device_instance.h"
#include "helpers/kernel_helpers.h"
#include "helpers/system_thread.h"
#include "zx/clock.h"
#include "zx/fault_injection.h"
#include "zx/pool.h"
#include "zx/thread.h"

namespace {

TEST(KernelHelpers, SpinLockGuardAcquiresAndReleasesAtMostOnce) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        guard.Acquire();  // no second acquire: the platform would flag it
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_NE(lock, 0u);
        guard.Release();
        guard.Release();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(lock, 0u);
        guard.Acquire();
    }  // the end of the scope releases what is still held
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KernelHelpers, EventMutexGuardFreesTheMutexOnce) {
    KEVENT mutex;
    KeInitializeEvent(&mutex, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    {
        CEventMutexGuard guard(&mutex);
        guard.Wait();
        EXPECT_EQ(guard.armed, 1u);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        guard.Release();
        guard.Release();
    }
    // Freed exactly once: one waiter gets it, the next finds it taken.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(KernelHelpers, LockedFlagWritesUnderTheSharedLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    CLockedFlag flag;
    flag.Init(&lock);
    flag.Set();
    EXPECT_EQ(flag.Get(), 1u);
    flag.SetValue(7);
    EXPECT_EQ(flag.Get(), 7u);
    flag.Clear();
    EXPECT_EQ(flag.Get(), 0u);
    EXPECT_EQ(lock, 0u);
}

TEST(KernelHelpers, PoolBufferIsZeroFilledAndFreesOnce) {
    uint64_t since = zx::pool::NextSequence();
    {
        CPoolBuffer buffer;
        ASSERT_EQ(buffer.Allocate(300), 1u);
        const UCHAR* bytes = static_cast<const UCHAR*>(buffer.data);
        for (int i = 0; i < 300; i++) ASSERT_EQ(bytes[i], 0) << i;
        buffer.Free();
        EXPECT_EQ(buffer.data, nullptr);
        buffer.Free();

        zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 1);
        EXPECT_EQ(buffer.Allocate(16), 0u);
        EXPECT_EQ(buffer.data, nullptr);
        ASSERT_EQ(buffer.Allocate(16), 1u);
    }  // the holder frees its block
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

TEST(KernelHelpers, TimerResolutionFollowsTheFirstAcquireAndTheLastRelease) {
    InitDriverTimerResolution();
    CTimerResolutionRef ref;
    ref.InitLock();
    ref.users = 0;
    ASSERT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
    ref.Acquire();
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    ref.Acquire();
    ref.Release();
    EXPECT_EQ(ref.users, 1);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    ref.Release();
    EXPECT_EQ(ref.users, 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
}

// ExSetTimerResolution counts per driver: a unit whose last user leaves must
// not take the resolution from another unit still holding it, and a release
// without an acquire takes nothing.
TEST(KernelHelpers, TimerResolutionIsCountedOncePerDriver) {
    InitDriverTimerResolution();
    CTimerResolutionRef first, second;
    for (CTimerResolutionRef* ref : {&first, &second}) {
        ref->InitLock();
        ref->users = 0;
    }
    first.Acquire();
    second.Acquire();
    first.Release();
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution) << "the second unit still holds it";
    first.Release();
    EXPECT_EQ(first.users, 0);
    EXPECT_EQ(DriverTimerResolutionUsers(), 1);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution) << "an extra release takes nothing";
    second.Release();
    EXPECT_EQ(DriverTimerResolutionUsers(), 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
}

// An event thread that records the events it handles. Event 0 is a command:
// it ends the thread only when `quit` is set; while `gate` is closed the
// command handler blocks, so that events posted meanwhile pile up.
class RecordingThread : public CEventThread {
public:
    ULONG OnEvent0() override {
        Record(0);
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        return quit ? 0 : 1;
    }
    ULONG OnEvent1() override {
        Record(1);
        return 0;
    }
    ULONG OnEvent2() override {
        Record(2);
        return 0;
    }
    void Record(int event) {
        std::lock_guard<std::mutex> guard(lock);
        handled.push_back(event);
        priority = KeQueryPriorityThread(KeGetCurrentThread());
        KeSetEvent(&progress, IO_NO_INCREMENT, FALSE);
    }
    void WaitUntilHandled(size_t count) {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (handled.size() >= count) return;
            }
            KeWaitForSingleObject(&progress, Executive, KernelMode, FALSE, nullptr);
        }
    }

    std::mutex lock;
    std::vector<int> handled;
    KPRIORITY priority = 0;
    volatile bool quit = false;
    KEVENT gate;
    KEVENT progress;
};

class EventThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread.InitEvents();
        KeInitializeEvent(&thread.gate, NotificationEvent, FALSE);
        KeInitializeEvent(&thread.progress, SynchronizationEvent, FALSE);
    }
    void End() {
        thread.quit = true;
        KeSetEvent(&thread.gate, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&thread.events[0], IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(thread.Stop(), 1u);
    }
    RecordingThread thread;
};

TEST_F(EventThreadTest, StartAndStopAreIdempotent) {
    EXPECT_EQ(thread.Stop(), 0u) << "stopping a stopped thread does not wait";
    ASSERT_EQ(thread.Start(), 1u);
    EXPECT_EQ(thread.Start(), 0u) << "a started thread is not started twice";
    End();
    EXPECT_EQ(thread.running, 0u);
    // The ended thread can be started afresh.
    thread.quit = false;
    KeResetEvent(&thread.gate);
    ASSERT_EQ(thread.Start(), 1u);
    End();
}

TEST_F(EventThreadTest, EventsPostedTogetherAreHandledOnceInIndexOrder) {
    ASSERT_EQ(thread.Start(), 1u);
    KeSetEvent(&thread.events[0], IO_NO_INCREMENT, FALSE);
    thread.WaitUntilHandled(1);  // the command handler now blocks on the gate
    KeSetEvent(&thread.events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&thread.events[1], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&thread.events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&thread.gate, IO_NO_INCREMENT, FALSE);
    thread.WaitUntilHandled(3);
    {
        std::lock_guard<std::mutex> guard(thread.lock);
        EXPECT_EQ(thread.handled, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(thread.priority, LOW_REALTIME_PRIORITY);
    }
    End();
}

// The body sets its event before it has left the driver's code; a thread
// preempted right there is still running when a stop that took the event
// for the thread's end returns. Stop waits for the thread object instead.
TEST_F(EventThreadTest, StopReturnsOnlyOnceTheThreadHasEnded) {
    zx::thread::DelayThreadEndsForTest(50);
    ASSERT_EQ(thread.Start(), 1u);
    End();
    EXPECT_EQ(zx::thread::RunningSystemThreads(), 0u) << "the thread still ran after Stop returned";
    EXPECT_EQ(thread.threadObject, nullptr) << "the thread's object is given back";
    zx::thread::DelayThreadEndsForTest(0);
    zx::thread::WaitForSystemThreads(5000);
}

TEST_F(EventThreadTest, FailedThreadCreationLeavesTheObjectStopped) {
    zx::faults::FailNth(zx::faults::Kind::ThreadCreation, 1);
    EXPECT_EQ(thread.Start(), 0u);
    EXPECT_EQ(thread.running, 0u);
    EXPECT_EQ(thread.Stop(), 0u);
}

TEST(DeviceInstance, ResetGivesTheStartingValues) {
    uint64_t since = zx::pool::NextSequence();
    CDeviceInstance* instance = AllocateDeviceInstance();
    ASSERT_NE(instance, nullptr);
    InitDeviceInstance(instance);
    EXPECT_EQ(instance->device.deviceState, DeviceStateInitial);
    EXPECT_EQ(instance->device.timerResolution.users, 0);
    EXPECT_EQ(instance->device.config.owner, nullptr);
    EXPECT_EQ(instance->adapterServices, nullptr);
    EXPECT_EQ(instance->referenceCount, 0);
    EXPECT_EQ(instance->control.device, nullptr);
    EXPECT_EQ(KeReadStateEvent(&instance->requestEvent), 1) << "the request event starts free";
    // A block without a control device is freed by its last release alone.
    AddReference(instance);
    ReleaseDeviceInstance(instance);
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

}  // namespace
