// The millisecond clocks and the rule for timed waits on the virtual clock:
// a waiter that nobody else moves the clock for advances it itself, up to its
// deadline or until its objects are signalled on the way.
#include <mmsystem.h>

#include "win32_test_util.h"

namespace zx::test {
namespace {

using Time = UserModeTest;

TEST_F(Time, MillisecondClocksFollowTheMachineClock) {
    EXPECT_EQ(timeGetTime(), 0u);
    clock::Advance(12345678);  // 1234.5678 ms
    EXPECT_EQ(timeGetTime(), 1234u);
    EXPECT_EQ(GetTickCount(), 1234u);
    EXPECT_EQ(timeGetTime(), DWORD(KeQueryInterruptTime() / 10000));
}

TEST_F(Time, TimedWaitAdvancesTheClockToItsDeadline) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 100), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(clock::Now(), 100u * 10000);
    Sleep(250);
    EXPECT_EQ(timeGetTime(), 350u);
    // A wait that is satisfied at once leaves the clock alone.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(timeGetTime(), 350u);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(Time, TimedWaitEndsWhenAnEventOnTheWaySignalsIt) {
    HANDLE dev = OpenDevice();
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes;
    ASSERT_TRUE(DeviceIoControl(dev, kReferenceEvent, &e, sizeof e, nullptr, 0, &bytes, nullptr));
    PKEVENT referenced = device->ReferencedEvent();
    // A kernel timer 40 ms on sets the user's event from its DPC.
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
        referenced);
    LARGE_INTEGER due;
    due.QuadPart = -40 * 10000;
    KeSetTimer(&timer, due, &dpc);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    // The timer expires at the first clock interrupt after its due time
    // (46.875 ms at the default resolution); the waiter stops in that step.
    EXPECT_GE(clock::Now(), 468750u);
    EXPECT_LE(clock::Now(), 468750u + zx::win32::kAdvanceStep);
    ObDereferenceObject(referenced);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_TRUE(CloseHandle(dev));
}

}  // namespace
}  // namespace zx::test
