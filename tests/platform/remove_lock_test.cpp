// Remove locks: the removal waits for the acquisitions in flight and refuses
// new ones; the rules a checked build and Driver Verifier hold a driver to.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel_test_util.h"
#include "verifier_expect.h"

namespace zx::test {
namespace {

using RemoveLocks = VirtualClockTest;

// Drives a remove lock through acquire, release and release-and-wait, checking the returned
// statuses, the lock's IoCount and the rule reports. The first two tests follow the legal protocol
// and end with an empty report list, so a stray report fails them. The last one runs each misuse
// on its own lock and expects the matching rule by name.
constexpr ULONG kTag = 'tlRZ';

TEST_F(RemoveLocks, TheRemovalWaitsForAcquisitionsInFlightAndRefusesNewOnes) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, kTag, 0, 0);
    int request = 0, removal = 0, late = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &request), STATUS_SUCCESS);
    // The same tag may hold several acquisitions; each is released once.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock, nullptr);
    IoReleaseRemoveLock(&lock, nullptr);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        ASSERT_EQ(IoAcquireRemoveLock(&lock, &removal), STATUS_SUCCESS);
        // Gives up both the removal's own acquisition and the count set at initialisation. With
        // the request in flight IoCount is 3 here, so 1 remains and the call blocks until the
        // request is released.
        IoReleaseRemoveLockAndWait(&lock, &removal);
        removed = true;
    });
    // Seeing the waiter on RemoveEvent proves that the remover is already blocked, so the checks
    // below do not race with its start.
    ASSERT_TRUE(WaitersReach(&lock.Common.RemoveEvent, 1)) << "the removal waits for the request";
    EXPECT_FALSE(removed);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING) << "no new acquisition once removal began";
    EXPECT_FALSE(removed);
    // Only the request is released: the refused acquisition under the late tag took no count and
    // must not be paired with a release.
    IoReleaseRemoveLock(&lock, &request);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(lock.Common.IoCount, 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &late), STATUS_DELETE_PENDING);
    EXPECT_EQ(TakeAllRules(), "");
}

TEST_F(RemoveLocks, ARemovalWithNothingInFlightReturnsAtOnce) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, kTag, 0, 0);
    // The tag is only an identity, so the lock's own address serves. IoCount goes from 1 to 2, and
    // the release-and-wait drops both at once, leaving nothing to wait for.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, &lock);
    EXPECT_EQ(lock.Common.IoCount, 0);
    EXPECT_EQ(TakeAllRules(), "");
}

TEST_F(RemoveLocks, BrokenRemoveLockRulesAreReported) {
    static IO_REMOVE_LOCK neverInitialised;  // an address no other lock ever had
    int tag = 0, other = 0;
    struct Fragment {
        const char* rule;
        std::function<void(PIO_REMOVE_LOCK)> run;
    };
    const Fragment fragments[] = {
        {"REMOVE_LOCK_NOT_INITIALIZED",
         [&](PIO_REMOVE_LOCK) { EXPECT_EQ(IoAcquireRemoveLock(&neverInitialised, &tag), STATUS_DELETE_PENDING); }},
        {"REMOVE_LOCK_RELEASED_WITHOUT_ACQUIRE",
         [&](PIO_REMOVE_LOCK lock) {
             ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);
             IoReleaseRemoveLock(lock, &other);  // not the tag that acquired it
             // Initialisation counts 1 and the acquisition makes it 2; a release that went through
             // would have left 1.
             EXPECT_EQ(lock->Common.IoCount, 2) << "the refused release drops nothing";
             IoReleaseRemoveLock(lock, &tag);
         }},
        {"REMOVE_LOCK_RELEASED_WITHOUT_ACQUIRE",  // a removal that never acquired the lock
         [&](PIO_REMOVE_LOCK lock) {
             IoReleaseRemoveLockAndWait(lock, &tag);
             EXPECT_EQ(IoAcquireRemoveLock(lock, &other), STATUS_SUCCESS) << "nothing was removed";
             IoReleaseRemoveLock(lock, &other);
         }},
        {"REMOVE_LOCK_WAITED_TWICE",
         [&](PIO_REMOVE_LOCK lock) {
             ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);
             IoReleaseRemoveLockAndWait(lock, &tag);
             IoReleaseRemoveLockAndWait(lock, &tag);
         }},
        {"IRQL_NOT_LESS_OR_EQUAL",  // the wait belongs at PASSIVE_LEVEL
         [&](PIO_REMOVE_LOCK lock) {
             ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             IoReleaseRemoveLockAndWait(lock, &tag);
             KeLowerIrql(old);
             // The wait attempted at DISPATCH_LEVEL does not use up the acquisition, so the tag is
             // still released here, after the IRQL is restored.
             IoReleaseRemoveLock(lock, &tag);
         }},
    };
    for (const auto& f : fragments) {
        SCOPED_TRACE(f.rule);
        // A new lock for each fragment keeps a finished removal or a leftover count from affecting
        // the next one.
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, kTag, 0, 0);
        f.run(&lock);
        EXPECT_VIOLATION(f.rule);
    }
}

}  // namespace
}  // namespace zx::test
