// Pool: tracking, tags, fill patterns, fault injection and the checks on
// faulty frees and overruns.
#include <gtest/gtest.h>
#include <wdm.h>

#include <cstring>
#include <functional>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/fault_injection.h"
#include "zx/ke.h"
#include "zx/pool.h"

// An allocator with external linkage, so that the pool's report can name it.
// The report names the function the allocation returns to: the barrier after
// the call keeps an optimizing compiler from making it a tail call, which
// would return straight to this function's caller.
namespace pool_test {
__attribute__((noinline)) void* AllocateForReport(POOL_TYPE type, SIZE_T size, ULONG tag) {
    void* block = ExAllocatePoolWithTag(type, size, tag);
    __asm__ volatile("" : : "r"(block) : "memory");
    return block;
}
}  // namespace pool_test

namespace {

using zx::test::AllBytesAre;

TEST(Pool, BlocksAreTrackedUntilFreed) {
    const uint64_t since = zx::pool::NextSequence();
    void* untagged = ExAllocatePool(NonPagedPool, 40);
    void* tagged = pool_test::AllocateForReport(PagedPool, 24, 'rCcP');
    ASSERT_NE(untagged, nullptr);
    ASSERT_NE(tagged, nullptr);
    EXPECT_TRUE(AllBytesAre(tagged, 24, zx::pool::kAllocatedFill)) << "pool is not handed out zeroed";

    auto blocks = zx::pool::Outstanding(since);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, untagged);
    EXPECT_EQ(blocks[0].size, 40u);
    EXPECT_EQ(blocks[0].type, NonPagedPool);
    EXPECT_EQ(blocks[1].address, tagged);
    EXPECT_EQ(blocks[1].tag, ULONG('rCcP'));
    EXPECT_EQ(blocks[1].type, PagedPool);
    EXPECT_LT(blocks[0].sequence, blocks[1].sequence);

    const std::string description = zx::pool::Describe(blocks[1]);
    EXPECT_NE(description.find("'PcCr'"), std::string::npos) << description;
    EXPECT_NE(description.find("pool_test::AllocateForReport"), std::string::npos)
        << "names the allocating function: " << description;
    EXPECT_NE(zx::pool::Describe(blocks[0]).find("'None'"), std::string::npos);

    ExFreePoolWithTag(tagged, 0);  // tag 0 frees a block of any tag
    EXPECT_EQ(zx::pool::Outstanding(since).size(), 1u);
    ExFreePool(untagged);
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

TEST(Pool, FaultInjectionFailsTheNthAllocation) {
    zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 2);
    const uint64_t since = zx::pool::NextSequence();
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(zx::pool::Outstanding(since).size(), 2u) << "a failed allocation leaves nothing behind";
    ExFreePoolWithTag(first, 'tseT');
    ExFreePoolWithTag(third, 'tseT');

    zx::faults::FailAll(zx::faults::Kind::PoolAllocation);
    EXPECT_EQ(ExAllocatePool(PagedPool, 8), nullptr);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 8), nullptr);
}

TEST(Pool, IrqlLimitsDependOnThePoolType) {
    struct Case {
        POOL_TYPE type;
        KIRQL irql;
        bool allowed;
    };
    const Case cases[] = {
        {PagedPool, PASSIVE_LEVEL, true},      {PagedPool, APC_LEVEL, true},
        {PagedPool, DISPATCH_LEVEL, false},    {NonPagedPool, DISPATCH_LEVEL, true},
        {NonPagedPoolNx, DISPATCH_LEVEL, true}, {NonPagedPool, HIGH_LEVEL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " at IRQL " << int(c.irql));
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        void* p = ExAllocatePoolWithTag(c.type, 16, 'lqrI');
        KeLowerIrql(old);
        EXPECT_EQ(p != nullptr, c.allowed);
        if (c.allowed)
            ExFreePool(p);
        else
            EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    }
}

// Each fragment misuses pool once; the rule is reported and nothing else.
struct FaultyPoolUse {
    const char* rule;
    const char* what;
    std::function<void()> run;
};

TEST(Pool, ChecksCatchFaultyUse) {
    const FaultyPoolUse uses[] = {
        {"POOL_CORRUPTION_GUARD", "a write one byte past the end, found at free",
         [] {
             auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 10, 'nuro'));
             p[10] = 0;
             ExFreePool(p);
         }},
        {"POOL_CORRUPTION_GUARD", "an overrun found by the accounting, reported once",
         [] {
             const uint64_t since = zx::pool::NextSequence();
             auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 4, 'nuro'));
             memset(p, 0, 6);
             EXPECT_EQ(zx::pool::Outstanding(since).size(), 1u);
             EXPECT_EQ(zx::verifier::Pending(), 1u);
             zx::pool::Outstanding(since);
             ExFreePool(p);
             EXPECT_EQ(zx::verifier::Pending(), 1u) << "the same overrun is not reported again";
         }},
        {"POOL_CORRUPTION_GUARD", "a write one byte before the start, found at free",
         [] {
             auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 10, 'dnru'));
             p[-1] = 0;
             ExFreePool(p);
         }},
        {"POOL_TAG_ZERO", "an allocation with tag 0",
         [] { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0)); }},
        // Bug check TIMER_OR_DPC_INVALID on Windows: the timer list or the
        // DPC queue would run on through freed memory.
        {"TIMER_OR_DPC_INVALID", "a block freed while a timer in it is set",
         [] {
             auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'rmiT'));
             KeInitializeTimer(timer);
             LARGE_INTEGER due;
             due.QuadPart = -10000;
             KeSetTimer(timer, due, nullptr);
             ExFreePool(timer);
             EXPECT_TRUE(zx::ke::TakeSetTimersWithin(nullptr, SIZE_MAX).empty()) << "taken off the timer list";
         }},
        {"TIMER_OR_DPC_INVALID", "a block freed while a DPC in it is queued",
         [] {
             auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), 'cpdQ'));
             KeInitializeDpc(dpc, [](PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a freed DPC ran"; }, nullptr);
             KIRQL old = KeRaiseIrqlToDpcLevel();  // queued, not run yet
             KeInsertQueueDpc(dpc, nullptr, nullptr);
             ExFreePool(dpc);
             KeLowerIrql(old);
         }},
        {"POOL_FREE_WRONG_TAG", "freed with another tag",
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, 'AAAA'), 'BBBB'); }},
        {"POOL_FREE_UNKNOWN", "a stack address",
         [] {
             unsigned char local[16];
             memset(local, 0x11, sizeof(local));
             ExFreePool(local);
             EXPECT_TRUE(AllBytesAre(local, sizeof(local), 0x11)) << "unknown memory is not touched";
         }},
        {"POOL_FREE_UNKNOWN", "a double free",
         [] {
             void* p = ExAllocatePool(NonPagedPool, 8);
             ExFreePool(p);
             ExFreePool(p);
         }},
        {"POOL_FREE_UNKNOWN", "a pointer into the middle of a block",
         [] {
             auto* p = static_cast<char*>(ExAllocatePool(NonPagedPool, 32));
             ExFreePool(p + 8);
             ExFreePool(p);
         }},
    };
    const uint64_t since = zx::pool::NextSequence();
    for (const auto& use : uses) {
        SCOPED_TRACE(use.what);
        use.run();
        EXPECT_VIOLATION(use.rule);
    }
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

TEST(Pool, LeakedBlockShowsInTheAccounting) {
    const uint64_t since = zx::pool::NextSequence();
    void* leaked = ExAllocatePoolWithTag(NonPagedPool, 100, 'kaeL');
    auto blocks = zx::pool::Outstanding(since);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, leaked);
    EXPECT_EQ(zx::pool::TagText(blocks[0].tag), "Leak");
    ExFreePool(leaked);
}

}  // namespace
