// IRQL per thread and spin locks: the documented behaviour and the checks
// that catch faulty callers.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/irql.h"
#include "zx/pool.h"
#include "zx/thread.h"

namespace {

TEST(Irql, IsPerThreadAndFollowsRaiseAndLower) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, RequireIrqlAtMostRefusesAboveTheLimit) {
    EXPECT_TRUE(zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PassiveRoutine"));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "DispatchRoutine"));
    EXPECT_FALSE(zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PassiveRoutine"));
    KeLowerIrql(old);
    auto violations = zx::verifier::Take();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, "IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_NE(violations[0].message.find("PassiveRoutine"), std::string::npos);
}

TEST(SpinLock, HoldsOwnerAndRaisesToDispatch) {
    KSPIN_LOCK lock = 0xDEAD;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(lock, 0u);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock, reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()) | 1);

    KSPIN_LOCK inner = 0;
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(inner, 0u);

    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, ExcludesOtherThreads) {
    KSPIN_LOCK lock = 0;
    long counter = 0;  // deliberately not atomic: the lock must protect it
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            long seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

// Each fragment breaks one rule; the platform reports it and keeps going.
struct FaultyFragment {
    const char* rule;
    const char* what;
    std::function<void()> run;
};

TEST(SpinLock, ChecksCatchFaultyCallers) {
    const FaultyFragment fragments[] = {
        {"SPIN_LOCK_ALREADY_OWNED", "acquired twice by one thread",
         [] {
             KSPIN_LOCK lock = 0;
             KIRQL first = KeAcquireSpinLockRaiseToDpc(&lock);
             KIRQL second = KeAcquireSpinLockRaiseToDpc(&lock);  // reported, returns instead of spinning
             EXPECT_EQ(second, DISPATCH_LEVEL);
             KeReleaseSpinLock(&lock, first);
             EXPECT_EQ(lock, 0u);
         }},
        {"SPIN_LOCK_NOT_OWNED", "released by a thread that does not hold it",
         [] {
             KSPIN_LOCK lock = 0;
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             const ULONG_PTR held = lock;
             std::thread([&] {
                 KIRQL o = KeRaiseIrqlToDpcLevel();
                 KeReleaseSpinLock(&lock, o);
             }).join();
             EXPECT_EQ(lock, held) << "a release by a non-holder must leave the lock held";
             KeReleaseSpinLock(&lock, old);
         }},
        {"SPIN_LOCK_NOT_OWNED", "released when free",
         [] {
             KSPIN_LOCK lock = 0;
             KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"SPIN_LOCK_HELD_AT_THREAD_EXIT", "a native thread ends holding a lock",
         [] {
             KSPIN_LOCK lock = 0;
             std::thread([&] {
                 KeAcquireSpinLockRaiseToDpc(&lock);
                 KeLowerIrql(PASSIVE_LEVEL);  // only the lock is left behind
             }).join();
             EXPECT_EQ(lock, 0u) << "the lock is taken back from the ended thread";
         }},
        {"SPIN_LOCK_NOT_INITIALIZED", "a lock in fresh pool, never initialised",
         [] {
             KSPIN_LOCK lock;
             memset(&lock, zx::pool::kAllocatedFill, sizeof(lock));
             const ULONG_PTR garbage = lock;
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);  // reported, returns instead of spinning
             EXPECT_EQ(lock, garbage) << "the lock is left as it was";
             KeLowerIrql(old);
         }},
        {"IRQL_NOT_LESS_OR_EQUAL", "spin lock acquired above DISPATCH_LEVEL",
         [] {
             KSPIN_LOCK lock = 0;
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             KIRQL returned = KeAcquireSpinLockRaiseToDpc(&lock);
             EXPECT_EQ(returned, HIGH_LEVEL);
             KeReleaseSpinLockFromDpcLevel(&lock);
             KeLowerIrql(old);
         }},
        {"IRQL_NOT_GREATER_OR_EQUAL", "at-DPC-level acquire at PASSIVE_LEVEL",
         [] {
             KSPIN_LOCK lock = 0;
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         }},
        {"IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KIRQL ignored;
             KeRaiseIrql(PASSIVE_LEVEL, &ignored);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             KeLowerIrql(old);
         }},
        {"IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher level",
         [] {
             KeLowerIrql(DISPATCH_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"IRQL_NOT_PASSIVE_AT_THREAD_EXIT", "a test ends at DISPATCH_LEVEL",
         [] {
             KeRaiseIrqlToDpcLevel();
             zx::thread::CheckCurrentThreadClean("end of fragment");
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"SPIN_LOCK_HELD_AT_THREAD_EXIT", "a test ends holding a lock",
         [] {
             KSPIN_LOCK lock = 0;
             KeAcquireSpinLockRaiseToDpc(&lock);
             KeLowerIrql(PASSIVE_LEVEL);
             zx::thread::CheckCurrentThreadClean("end of fragment");
             EXPECT_EQ(lock, 0u);
         }},
    };
    for (const auto& fragment : fragments) {
        SCOPED_TRACE(fragment.what);
        fragment.run();
        EXPECT_VIOLATION(fragment.rule);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

}  // namespace

namespace {

// Taking A then B in one place and B then A in another can deadlock two
// processors: the check reports the second order even when the two never
// ran at the same time (Driver Verifier's deadlock detection). One order
// kept everywhere, or a lock initialised afresh, is fine.
TEST(SpinLock, AnInvertedLockOrderIsReported) {
    KSPIN_LOCK a, b, c;
    for (PKSPIN_LOCK lock : {&a, &b, &c}) KeInitializeSpinLock(lock);
    auto nested = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(outer);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, old);
    };
    nested(&a, &b);
    nested(&a, &b);
    nested(&b, &c);
    EXPECT_EQ(zx::verifier::Pending(), 0u) << "one order kept";
    std::thread other([&] { nested(&b, &a); });
    other.join();
    EXPECT_VIOLATION("SPIN_LOCK_ORDER_INVERSION");
    KeInitializeSpinLock(&c);
    nested(&c, &b);
    EXPECT_EQ(zx::verifier::Pending(), 0u) << "a lock initialised again has no history";
}

}  // namespace
