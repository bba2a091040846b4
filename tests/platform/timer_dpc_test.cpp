// DPCs, kernel timers and the machine clock: when DPCs run, when timers
// expire (at the first clock interrupt at or after their due time, the
// interrupt following the resolution in force), and the per-driver counting
// of ExSetTimerResolution.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/clock.h"

namespace {

using zx::test::Relative;
using zx::test::VirtualClockTest;

struct DpcLog {
    std::vector<KIRQL> irqls;
    std::vector<ULONGLONG> times;
    std::vector<std::thread::id> threads;
};

void LoggingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* log = static_cast<DpcLog*>(context);
    log->irqls.push_back(KeGetCurrentIrql());
    log->times.push_back(KeQueryInterruptTime());
    log->threads.push_back(std::this_thread::get_id());
}

TEST(Dpc, RunsAtOnceBelowDispatchAndOnLoweringOtherwise) {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LoggingDpc, &log);

    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    ASSERT_EQ(log.irqls.size(), 1u) << "queued at PASSIVE_LEVEL: runs before KeInsertQueueDpc returns";
    EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "already queued";
    EXPECT_EQ(log.irqls.size(), 1u);
    KeLowerIrql(old);
    ASSERT_EQ(log.irqls.size(), 2u) << "lowering below DISPATCH_LEVEL runs the queued DPC once";
    EXPECT_EQ(log.threads[1], std::this_thread::get_id());

    old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    EXPECT_EQ(log.irqls.size(), 2u) << "a removed DPC does not run";
}

TEST(Dpc, RoutineReturningBelowDispatchIsReported) {
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_VIOLATION("IRQL_NOT_DISPATCH_LEVEL_AFTER_DPC");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// KeFlushQueuedDpcs returns only after every DPC queued before it ran: one
// running right now on another thread, and one still queued on a thread that
// has not lowered its IRQL yet.
TEST(Dpc, FlushWaitsForRunningAndQueuedDpcsOnOtherThreads) {
    struct Shared {
        std::atomic<bool> started{false}, release{false}, finished{false};
        std::atomic<int> ran{0};
    } s;
    KDPC blocking, queued;
    KeInitializeDpc(
        &blocking,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* s = static_cast<Shared*>(c);
            s->started = true;
            while (!s->release) std::this_thread::yield();
            s->finished = true;
        },
        &s);
    KeInitializeDpc(&queued, [](PKDPC, PVOID c, PVOID, PVOID) { ++static_cast<Shared*>(c)->ran; }, &s);

    std::atomic<bool> queuedIsIn{false}, lowerNow{false};
    std::thread runner([&] { KeInsertQueueDpc(&blocking, nullptr, nullptr); });
    std::thread holder([&] {
        KIRQL old = KeRaiseIrqlToDpcLevel();
        KeInsertQueueDpc(&queued, nullptr, nullptr);
        queuedIsIn = true;
        while (!lowerNow) std::this_thread::yield();
        KeLowerIrql(old);
    });
    ASSERT_TRUE(zx::test::EventuallyTrue([&] { return s.started && queuedIsIn; }));

    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        EXPECT_TRUE(s.finished) << "returned while a DPC was still running";
        EXPECT_EQ(s.ran, 1) << "returned while a DPC was still queued";
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(flushed);
    s.release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(flushed) << "the queued DPC has not run yet";
    lowerNow = true;
    flusher.join();
    runner.join();
    holder.join();
    EXPECT_TRUE(flushed);
}

TEST(Dpc, FlushIsPassiveOnly) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeFlushQueuedDpcs();
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
}

class ClockTest : public VirtualClockTest {
protected:
    void TearDown() override {
        zx::clock::SetMode(zx::clock::Mode::Virtual);
        VirtualClockTest::TearDown();
    }
};

TEST_F(ClockTest, RealTimeModePacesTheClockWithTheWallClock) {
    zx::clock::SetMode(zx::clock::Mode::RealTime);
    EXPECT_EQ(zx::clock::GetMode(), zx::clock::Mode::RealTime);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(20 * 10000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    zx::clock::SetMode(zx::clock::Mode::Virtual);
    const uint64_t stopped = zx::clock::Now();
    EXPECT_GE(stopped, 200000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zx::clock::Now(), stopped);
}

// A pacer kept from running (here by a callback that takes 100 ms of wall
// time) does not run the missed milliseconds in a burst afterwards: an event
// due 50 ms later comes about 50 ms of wall time later.
TEST_F(ClockTest, RealTimeModeSlipsAfterAStallInsteadOfRacing) {
    zx::clock::SetMode(zx::clock::Mode::RealTime);
    using Wall = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    Wall::time_point stalledUntil, ranAt;
    const uint64_t start = zx::clock::Now();
    zx::clock::Schedule(start + 10000, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stalledUntil = Wall::now();
        zx::clock::Schedule(zx::clock::Now() + 500000, [&] {
            ranAt = Wall::now();
            done = true;
        });
    });
    const auto deadline = Wall::now() + std::chrono::seconds(5);
    while (!done && Wall::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    ASSERT_TRUE(done);
    EXPECT_GE(ranAt - stalledUntil, std::chrono::milliseconds(35)) << "the missed 100 ms ran in a burst";
}

TEST_F(ClockTest, CallbacksRunInDueOrderAtDispatchLevel) {
    std::vector<int> order;
    std::vector<KIRQL> irqls;
    auto at = [&](uint64_t due, int tag) {
        return zx::clock::Schedule(due, [&, tag] {
            order.push_back(tag);
            irqls.push_back(KeGetCurrentIrql());
        });
    };
    at(300, 3);
    at(100, 1);
    at(200, 2);
    at(200, 22);  // same due time: after the one scheduled first
    uint64_t cancelled = at(150, 99);
    EXPECT_TRUE(zx::clock::Cancel(cancelled));
    EXPECT_FALSE(zx::clock::Cancel(cancelled));
    zx::clock::Advance(250);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22}));
    EXPECT_EQ(zx::clock::Now(), 250u);
    zx::clock::Advance(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
    for (KIRQL irql : irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, static_cast<LONGLONG>(zx::clock::kBootSystemTime + 350));
    EXPECT_EQ(KeQueryInterruptTime(), 350u);
}

// The device timer's pattern: an 800 us one-shot timer re-armed from its own
// DPC. It expires at the first clock interrupt after each due time, so its
// period is the clock interrupt period.
struct RearmCase {
    bool raiseResolution;
    ULONGLONG expectedPeriod;
};

class TimerRearmTest : public VirtualClockTest, public testing::WithParamInterface<RearmCase> {};

struct Rearm {
    KTIMER timer;
    KDPC dpc;
    std::vector<ULONGLONG> ticks;
    bool armed = true;
};

void RearmDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rearm*>(context);
    r->ticks.push_back(KeQueryInterruptTime());
    if (r->armed) KeSetTimer(&r->timer, Relative(8000), &r->dpc);
}

TEST_P(TimerRearmTest, TicksAtTheClockInterruptPeriod) {
    if (GetParam().raiseResolution) {
        EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    }
    Rearm r;
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(&r.dpc, RearmDpc, &r);
    EXPECT_FALSE(KeSetTimer(&r.timer, Relative(8000), &r.dpc));
    zx::clock::Advance(GetParam().expectedPeriod * 10 + 1);
    ASSERT_EQ(r.ticks.size(), 10u);
    for (size_t i = 0; i < r.ticks.size(); ++i) EXPECT_EQ(r.ticks[i], GetParam().expectedPeriod * (i + 1)) << i;

    // Stop as the driver does: disarm, cancel, and flush.
    r.armed = false;
    EXPECT_TRUE(KeCancelTimer(&r.timer));
    KeFlushQueuedDpcs();
    zx::clock::Advance(GetParam().expectedPeriod * 3);
    EXPECT_EQ(r.ticks.size(), 10u);
    if (GetParam().raiseResolution) {
        EXPECT_EQ(ExSetTimerResolution(0, FALSE), zx::clock::kDefaultResolution);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, TimerRearmTest,
                         testing::Values(RearmCase{true, 10000}, RearmCase{false, zx::clock::kDefaultResolution}));

TEST_F(ClockTest, TimerObjectStateSetAndCancel) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LoggingDpc, &log);

    // Expiry signals the timer (and it stays signalled: notification timer).
    EXPECT_FALSE(KeSetTimer(&timer, Relative(1000), &dpc));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(1000), &dpc)) << "was already set";
    zx::clock::Advance(zx::clock::kDefaultResolution);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_EQ(log.irqls.size(), 1u);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired one-shot timer is not set";

    // KeSetTimer resets the state; a cancelled timer neither signals nor queues.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(1000), &dpc));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
    zx::clock::Advance(zx::clock::kDefaultResolution * 2);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(log.irqls.size(), 1u);

    // Absolute due time (system time), and a periodic timer.
    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += zx::clock::kDefaultResolution * 2;
    const ULONGLONG setAt = KeQueryInterruptTime();
    KeSetTimer(&timer, absolute, &dpc);
    zx::clock::Advance(zx::clock::kDefaultResolution * 2);
    ASSERT_EQ(log.times.size(), 2u);
    EXPECT_EQ(log.times[1], setAt + zx::clock::kDefaultResolution * 2);

    // Every 50 ms from 5 interrupts in: at the first interrupt after each due time.
    const ULONGLONG res = zx::clock::kDefaultResolution;
    ASSERT_EQ(KeQueryInterruptTime(), 5 * res);
    KeSetTimerEx(&timer, Relative(1), 50, &dpc);
    zx::clock::Advance(res * 8);
    EXPECT_EQ(log.times, (std::vector<ULONGLONG>{res, 5 * res, 6 * res, 9 * res, 12 * res}));
    EXPECT_TRUE(KeCancelTimer(&timer)) << "a periodic timer stays set";
}

// A waiter on the timer object is released at expiry, possibly before the
// timer's DPC has run or while it runs on the advancing thread: only
// KeFlushQueuedDpcs tells that the DPC is over.
TEST_F(ClockTest, ExpiredTimerDoesNotMeanItsDpcHasFinished) {
    struct Shared {
        KTIMER timer;
        KDPC dpc;
        std::atomic<bool> inDpc{false}, release{false}, done{false};
    } s;
    KeInitializeTimer(&s.timer);
    KeInitializeDpc(
        &s.dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* s = static_cast<Shared*>(c);
            s->inDpc = true;
            while (!s->release) std::this_thread::yield();
            s->done = true;
        },
        &s);
    KeSetTimer(&s.timer, Relative(8000), &s.dpc);
    std::thread advancer([] { zx::clock::Advance(zx::clock::kDefaultResolution); });
    EXPECT_EQ(KeWaitForSingleObject(&s.timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(KeCancelTimer(&s.timer)) << "it has expired";
    ASSERT_TRUE(zx::test::EventuallyTrue([&] { return s.inDpc.load(); }));
    EXPECT_FALSE(s.done);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.release = true;
    });
    KeFlushQueuedDpcs();
    EXPECT_TRUE(s.done);
    releaser.join();
    advancer.join();
}

TEST_F(ClockTest, SynchronizationTimerIsConsumedByAWait) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, Relative(1), nullptr);
    zx::clock::Advance(zx::clock::kDefaultResolution);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

// ExSetTimerResolution counts requests per driver image.
TEST_F(ClockTest, ResolutionRequestsAreCountedPerDriver) {
    int driverA, driverB;  // stand-ins for two images
    struct Step {
        const void* image;
        uint64_t desired;
        bool set;
        uint64_t inForce;
    };
    const Step steps[] = {
        {&driverA, 20000, true, 20000},
        {&driverB, 5000, true, 10000},    // never finer than 1 ms
        {&driverB, 30000, true, 20000},   // a second TRUE replaces B's request
        {&driverA, 0, false, 30000},
        {&driverA, 0, false, 30000},      // A holds no request any more
        {&driverB, 0, false, zx::clock::kDefaultResolution},
        {&driverA, 999999999, true, zx::clock::kDefaultResolution},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(zx::clock::SetTimerResolutionFor(step.image, step.desired, step.set), step.inForce);
        EXPECT_EQ(zx::clock::CurrentResolution(), step.inForce);
        // The time increment is the one of boot, whatever period the clock
        // interrupt has now.
        EXPECT_EQ(KeQueryTimeIncrement(), zx::clock::kDefaultResolution);
    }
    const auto changes = zx::clock::ResolutionChanges();
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[1].resolution, 10000u);
    EXPECT_EQ(changes[4].resolution, zx::clock::kDefaultResolution);
}

TEST_F(ClockTest, ExSetTimerResolutionKnowsTheCallingImage) {
    // Two TRUE calls from this image count once: one FALSE restores the default.
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), zx::clock::kDefaultResolution);
    EXPECT_EQ(zx::clock::ResolutionChanges().size(), 2u);

    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), zx::clock::kDefaultResolution);
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
