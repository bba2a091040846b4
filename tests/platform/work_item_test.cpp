// Work items: queued from DISPATCH_LEVEL, run at PASSIVE_LEVEL on another
// thread with the device object kept alive, freed from their own routine;
// the rules against queueing twice and freeing while queued.
#include <gtest/gtest.h>
#include <wdm.h>

#include <atomic>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/io.h"
#include "zx/object.h"

namespace zx::test {
namespace {

struct Seen {
    std::atomic<int> runs{0};
    KIRQL irql = 0xFF;
    PKTHREAD thread = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PIO_WORKITEM freeThis = nullptr;
    KEVENT gate;  // the routine waits for it, so the item stays queued-and-running
    bool waitAtGate = false;
};

VOID Routine(PDEVICE_OBJECT device, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    seen->irql = KeGetCurrentIrql();
    seen->thread = KeGetCurrentThread();
    seen->device = device;
    if (seen->waitAtGate) KeWaitForSingleObject(&seen->gate, Executive, KernelMode, FALSE, nullptr);
    if (seen->freeThis) IoFreeWorkItem(seen->freeThis);
    seen->runs++;
}

class WorkItems : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        driver_ = zx::io::CreateDriverObject(L"WorkItemTest");
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    }
    void TearDown() override {
        zx::io::FlushDeferredWork();
        if (device_) IoDeleteDevice(device_);
        zx::io::DeleteDriverObject(driver_);
        VirtualClockTest::TearDown();
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(WorkItems, RunAtPassiveLevelOnAWorkerWithTheDeviceKept) {
    Seen seen;
    seen.freeThis = IoAllocateWorkItem(device_);
    ASSERT_NE(seen.freeThis, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(seen.freeThis, &Routine, DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    // The device may be deleted meanwhile: the queued item keeps it.
    IoDeleteDevice(device_);
    PDEVICE_OBJECT device = device_;
    device_ = nullptr;
    zx::io::FlushDeferredWork();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_NE(seen.thread, KeGetCurrentThread());
    EXPECT_EQ(seen.device, device);
}

TEST_F(WorkItems, AnItemIsQueuedOnceAtATimeAndNotFreedWhileQueued) {
    Seen seen;
    KeInitializeEvent(&seen.gate, NotificationEvent, FALSE);
    seen.waitAtGate = true;
    PIO_WORKITEM item = IoAllocateWorkItem(device_);
    ASSERT_NE(item, nullptr);
    // Once its routine has started, the item may be queued again.
    Seen blocker;
    KeInitializeEvent(&blocker.gate, NotificationEvent, FALSE);
    blocker.waitAtGate = true;
    PIO_WORKITEM first = IoAllocateWorkItem(device_);
    IoQueueWorkItem(first, &Routine, DelayedWorkQueue, &blocker);  // holds the worker
    IoQueueWorkItem(item, &Routine, DelayedWorkQueue, &seen);
    IoQueueWorkItem(item, &Routine, DelayedWorkQueue, &seen);
    EXPECT_VIOLATION("WORK_ITEM_QUEUED_TWICE");
    IoFreeWorkItem(item);
    EXPECT_VIOLATION("WORK_ITEM_FREED_WHILE_QUEUED");
    KeSetEvent(&blocker.gate, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&seen.gate, IO_NO_INCREMENT, FALSE);
    zx::io::FlushDeferredWork();
    EXPECT_EQ(seen.runs, 1);
    IoFreeWorkItem(item);
    IoFreeWorkItem(first);
}

}  // namespace
}  // namespace zx::test
