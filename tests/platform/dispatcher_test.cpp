// Events and waits: the two event kinds, wait-any ordering, wait-all, and
// time-outs measured on the virtual clock; the checks on faulty waits and on
// objects used without being initialised.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/pool.h"

namespace {

using zx::test::AllBytesAre;

using zx::test::EventuallyTrue;
using zx::test::Relative;
using zx::test::VirtualClockTest;
using zx::test::WaitersReach;

NTSTATUS WaitForever(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

struct EventKindCase {
    EVENT_TYPE type;
    int releasedBySet;    // of two blocked waiters
    LONG stateAfterSet;   // with the waiters gone
    NTSTATUS secondPoll;  // a poll after the first one consumed or not
};

class EventKindTest : public testing::TestWithParam<EventKindCase> {};

TEST_P(EventKindTest, SetReleasesWaitersAsTheKindSays) {
    const auto& c = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForever(&event), STATUS_SUCCESS);
            ++released;
        });
    ASSERT_TRUE(WaitersReach(&event, 2));

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    ASSERT_TRUE(EventuallyTrue([&] { return released == c.releasedBySet; }));
    EXPECT_EQ(zx::ke::WaitersOf(&event.Header), size_t(2 - c.releasedBySet));
    if (released < 2) {
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "consumed by the waiter it released";
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterSet);

    // Without waiters: set, then two polls.
    KeClearEvent(&event);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1) << "returns the previous state";
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&event), c.secondPoll);
    EXPECT_EQ(KeResetEvent(&event), c.secondPoll == STATUS_SUCCESS ? 1 : 0);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventKindTest,
                         testing::Values(EventKindCase{SynchronizationEvent, 1, 0, STATUS_TIMEOUT},
                                         EventKindCase{NotificationEvent, 2, 1, STATUS_SUCCESS}));

TEST(WaitAny, ReturnsTheLowestSignalledIndexAndConsumesOnlyIt) {
    KEVENT events[3];
    for (auto& e : events) KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER zero{};
    auto waitAny = [&] { return KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr); };

    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);  // set twice before the wake: handled once
    EXPECT_EQ(waitAny(), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1) << "only the chosen object is consumed";
    EXPECT_EQ(waitAny(), STATUS_WAIT_2);
    EXPECT_EQ(waitAny(), STATUS_TIMEOUT);

    // A blocked waiter is released with the index of the object set.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    ASSERT_TRUE(WaitersReach(&events[2], 1));
    KeSetEvent(&events[2], 0, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_2);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 0);
    EXPECT_EQ(zx::ke::WaitersOf(&events[0].Header), 0u) << "every wait block is unlinked";
}

TEST(WaitAll, WaitsForEveryObjectAndConsumesAll) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    PVOID objects[2] = {&sync, &notification};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
                  STATUS_SUCCESS);
        done = true;
    });
    ASSERT_TRUE(WaitersReach(&notification, 1));
    EXPECT_FALSE(done);
    EXPECT_EQ(KeReadStateEvent(&sync), 1) << "a wait-all takes nothing until all are signalled";
    KeSetEvent(&notification, 0, FALSE);
    waiter.join();
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
}

TEST(Wait, MoreThanThreeObjectsUseTheCallersWaitBlocks) {
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    KWAIT_BLOCK blocks[5];
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        status = KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
    });
    ASSERT_TRUE(WaitersReach(&events[4], 1));
    EXPECT_EQ(blocks[4].Object, &events[4]);
    KeSetEvent(&events[4], 0, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_0 + 4);
}

// Time-outs: zero polls; negative is relative, positive absolute system time;
// both end only when the virtual clock passes the deadline.
struct TimeoutCase {
    const char* name;
    bool absolute;
    LONGLONG amount;  // 100 ns from now
};

class TimeoutTest : public VirtualClockTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, TimedWaitEndsWhenTheClockPassesTheDeadline) {
    const auto& c = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    zx::clock::Advance(12345);  // deadlines are measured from now, not from boot
    LARGE_INTEGER timeout;
    if (c.absolute) {
        KeQuerySystemTime(&timeout);
        timeout.QuadPart += c.amount;
    } else {
        timeout = Relative(c.amount);
    }
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] { status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); });
    ASSERT_TRUE(WaitersReach(&event, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, STATUS_PENDING) << "virtual time does not pass by itself";
    zx::clock::Advance(c.amount - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status, STATUS_PENDING) << "one unit before the deadline";
    zx::clock::Advance(1);
    waiter.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(zx::ke::WaitersOf(&event.Header), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimeoutTest,
                         testing::Values(TimeoutCase{"relative", false, 100000}, TimeoutCase{"absolute", true, 250000}));

TEST_F(VirtualClockTest, SignalBeforeTheDeadlineWinsAndDelayEndsOnTheClock) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(100000);
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(WaitersReach(&event, 1));
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    zx::clock::Advance(200000);  // the cancelled time-out must find nothing to do
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    // An absolute interval, so that the test does not depend on when the
    // sleeper gets going.
    LARGE_INTEGER interval;
    KeQuerySystemTime(&interval);
    interval.QuadPart += 50000;
    std::atomic<NTSTATUS> delay{STATUS_PENDING};
    std::thread sleeper([&] { delay = KeDelayExecutionThread(KernelMode, FALSE, &interval); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(delay, STATUS_PENDING);
    zx::clock::Advance(50000);
    sleeper.join();
    EXPECT_EQ(delay, STATUS_SUCCESS);
}

struct FaultyWait {
    const char* rule;
    const char* what;
    std::function<NTSTATUS()> run;
};

TEST(Wait, ChecksCatchFaultyWaits) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PVOID four[4] = {&event, &event, &event, &event};
    PVOID many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& p : many) p = &event;
    const FaultyWait waits[] = {
        {"WAIT_AT_DISPATCH_LEVEL", "infinite wait at DISPATCH_LEVEL",
         [&] {
             KIRQL old = KeRaiseIrqlToDpcLevel();
             NTSTATUS s = WaitForever(&event);
             KeLowerIrql(old);
             return s;
         }},
        {"WAIT_AT_DISPATCH_LEVEL", "timed wait under a spin lock",
         [&] {
             KSPIN_LOCK lock = 0;
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             LARGE_INTEGER timeout = Relative(10000);
             NTSTATUS s = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
             KeReleaseSpinLock(&lock, old);
             return s;
         }},
        {"WAIT_AT_DISPATCH_LEVEL", "delay at DISPATCH_LEVEL",
         [&] {
             KIRQL old = KeRaiseIrqlToDpcLevel();
             LARGE_INTEGER interval = Relative(10000);
             NTSTATUS s = KeDelayExecutionThread(KernelMode, FALSE, &interval);
             KeLowerIrql(old);
             return s;
         }},
        {"WAIT_BLOCK_ARRAY_REQUIRED", "four objects without a wait block array",
         [&] { return KeWaitForMultipleObjects(4, four, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr); }},
        {"MAXIMUM_WAIT_OBJECTS_EXCEEDED", "65 objects",
         [&] {
             KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
             return KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, WaitAny, Executive, KernelMode, FALSE,
                                             nullptr, blocks);
         }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(w.run(), STATUS_INVALID_PARAMETER);
        EXPECT_VIOLATION(w.rule);
        EXPECT_EQ(zx::ke::WaitersOf(&event.Header), 0u) << "refused without waiting";
    }
    // A poll is allowed at DISPATCH_LEVEL.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

// Objects whose initialisation routine never ran, in zero-filled storage and
// in fresh pool (the fill pattern): each use is reported and refused, and
// nothing makes the object usable behind the driver's back.
TEST(DispatcherObjects, UninitialisedOnesAreReportedNotRepaired) {
    struct Storage {
        const char* what;
        unsigned char fill;
    };
    const Storage storages[] = {{"zero-filled", 0}, {"fresh pool", zx::pool::kAllocatedFill}};
    for (const auto& storage : storages) {
        SCOPED_TRACE(storage.what);
        KEVENT event;
        KTIMER timer;
        memset(&event, storage.fill, sizeof(event));
        memset(&timer, storage.fill, sizeof(timer));
        const FaultyWait uses[] = {
            {"EVENT_NOT_INITIALIZED", "KeSetEvent", [&] { return NTSTATUS(KeSetEvent(&event, 0, FALSE)); }},
            {"EVENT_NOT_INITIALIZED", "KeClearEvent", [&] { KeClearEvent(&event); return STATUS_SUCCESS; }},
            {"DISPATCHER_OBJECT_NOT_INITIALIZED", "a wait on the event", [&] { return Poll(&event); }},
            {"TIMER_NOT_INITIALIZED", "KeSetTimer",
             [&] {
                 LARGE_INTEGER due = Relative(10000);
                 return NTSTATUS(KeSetTimer(&timer, due, nullptr));
             }},
            {"TIMER_NOT_INITIALIZED", "KeCancelTimer", [&] { return NTSTATUS(KeCancelTimer(&timer)); }},
            {"DISPATCHER_OBJECT_NOT_INITIALIZED", "a wait on the timer", [&] { return Poll(&timer); }},
        };
        for (const auto& use : uses) {
            SCOPED_TRACE(use.what);
            use.run();
            EXPECT_VIOLATION(use.rule);
        }
        EXPECT_TRUE(AllBytesAre(&event, sizeof(event), storage.fill)) << "the event was left as it was";
        EXPECT_TRUE(AllBytesAre(&timer, sizeof(timer), storage.fill)) << "the timer was left as it was";
    }
}

// KeSetEvent with Wait TRUE promises a wait right after, which only a caller
// at or below APC_LEVEL can make; KeClearEvent runs up to DISPATCH_LEVEL.
TEST(Events, IrqlLimitsOfSetWithWaitAndOfClear) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    KeSetEvent(&event, 0, TRUE);
    KeLowerIrql(old);
    EXPECT_EQ(zx::verifier::Pending(), 0u) << "Wait TRUE at APC_LEVEL is allowed";
    KeClearEvent(&event);

    old = KeRaiseIrqlToDpcLevel();
    KeSetEvent(&event, 0, TRUE);
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(KeReadStateEvent(&event), 1) << "the event is set all the same";

    old = KeRaiseIrqlToDpcLevel();
    KeClearEvent(&event);
    KeLowerIrql(old);
    EXPECT_EQ(zx::verifier::Pending(), 0u) << "KeClearEvent at DISPATCH_LEVEL is allowed";
    KeSetEvent(&event, 0, FALSE);
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeClearEvent(&event);
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(KeReadStateEvent(&event), 1) << "refused above DISPATCH_LEVEL";
}

}  // namespace
