// The checks when DriverUnload returns: Windows frees the driver's image
// then, so its system threads must have ended and its timers and DPCs be
// gone (bug check DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS);
// the machine does not wait for them.
#include <gtest/gtest.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/machine.h"
#include "zx/thread.h"

namespace {

// What the fragment's DriverUnload leaves behind.
struct Leftovers {
    KTIMER timer;
    KDPC dpc;
    std::atomic<bool> release{false};
    std::thread busyProcessor;
    std::function<void()> unload;
};
Leftovers* g_left = nullptr;

NTSTATUS FragmentEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) { g_left->unload(); };
    return STATUS_SUCCESS;
}

void NeverRuns(PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "a DPC of the unloaded driver ran"; }

std::vector<std::string> RulesOf(const std::vector<std::string>& problems) {
    std::vector<std::string> rules;
    for (const auto& p : problems) rules.push_back(p.substr(0, p.find(':')));
    return rules;
}

TEST(DriverUnload, ThreadsTimersAndDpcsLeftRunningAreReported) {
    struct Case {
        const char* what;
        const char* rule;  // null: a clean unload
        std::function<void(Leftovers&)> unload;
    };
    const Case cases[] = {
        {"everything stopped", nullptr,
         [](Leftovers& l) {
             LARGE_INTEGER due = zx::test::Relative(10000);
             KeSetTimer(&l.timer, due, &l.dpc);
             KeCancelTimer(&l.timer);
         }},
        {"a timer left set", "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
         [](Leftovers& l) {
             LARGE_INTEGER due = zx::test::Relative(10000);
             KeSetTimer(&l.timer, due, &l.dpc);
         }},
        // A DPC queued on a processor that is busy at DISPATCH_LEVEL.
        {"a DPC left queued", "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
         [](Leftovers& l) {
             std::atomic<bool> queued{false};
             l.busyProcessor = std::thread([&l, &queued] {
                 KIRQL old = KeRaiseIrqlToDpcLevel();
                 KeInsertQueueDpc(&l.dpc, nullptr, nullptr);
                 queued = true;
                 while (!l.release) std::this_thread::yield();
                 KeLowerIrql(old);
             });
             while (!queued) std::this_thread::yield();
         }},
        {"a system thread still on its way out", "SYSTEM_THREAD_RUNNING_AT_UNLOAD",
         [](Leftovers&) {
             HANDLE handle;
             OBJECT_ATTRIBUTES oa;
             InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
             ASSERT_EQ(PsCreateSystemThread(&handle, 0, &oa, nullptr, nullptr,
                                            [](PVOID) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
                                            nullptr),
                       STATUS_SUCCESS);
             ZwClose(handle);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Leftovers left;
        KeInitializeTimer(&left.timer);
        KeInitializeDpc(&left.dpc, NeverRuns, nullptr);
        left.unload = [&] { c.unload(left); };
        g_left = &left;
        {
            zx::machine::Machine machine;
            ASSERT_EQ(machine.LoadDriver(L"zxunloadtest", FragmentEntry), STATUS_SUCCESS);
            const auto rules = RulesOf(machine.UnloadDriver());
            EXPECT_EQ(rules, c.rule ? std::vector<std::string>{c.rule} : std::vector<std::string>{});
        }
        if (c.rule) {
            EXPECT_VIOLATION(c.rule);
        } else {
            EXPECT_EQ(zx::test::TakeAllRules(), "");
        }
        left.release = true;
        if (left.busyProcessor.joinable()) left.busyProcessor.join();
        g_left = nullptr;
        EXPECT_EQ(zx::thread::RunningSystemThreads(), 0u);
    }
}

}  // namespace
