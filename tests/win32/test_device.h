// A small device for the user-mode tests, reached as "\\.\ZxWin32Test": it
// counts its creates, cleanups and closes, can refuse opens, and answers a
// few request codes that echo, fail with a given status, hold requests
// pending (cancellable) until told to complete them, and reference and set a
// caller's event from kernel mode.
#pragma once

#include <wdm.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace zx::test {

#define ZX_TEST_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output = input; more input than output space: STATUS_BUFFER_OVERFLOW with
// the part that fits.
constexpr ULONG kEcho = ZX_TEST_CODE(0);
// Input: an NTSTATUS; completes with it, the output filled with 0xAB and
// Information the output length.
constexpr ULONG kFailWith = ZX_TEST_CODE(1);
// Held pending until kCompleteHeld (or cancelled, unless deferCancel).
constexpr ULONG kHold = ZX_TEST_CODE(2);
// Input: CompleteHeld; completes the oldest held request with it, its
// output filled with `fill`.
constexpr ULONG kCompleteHeld = ZX_TEST_CODE(3);
// Input: a HANDLE of the caller's process; references it as an event with
// EVENT_MODIFY_STATE in the requestor's mode.
constexpr ULONG kReferenceEvent = ZX_TEST_CODE(4);
// Sets the referenced event at DISPATCH_LEVEL and drops the reference.
constexpr ULONG kSignalEvent = ZX_TEST_CODE(5);
// kHold for a direct-I/O output buffer, locked in an MDL while held.
constexpr ULONG kHoldDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// A code that needs write access to the file.
constexpr ULONG kNeedsWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_WRITE_ACCESS);
#undef ZX_TEST_CODE

struct CompleteHeld {
    NTSTATUS status;
    ULONG information;
    UCHAR fill;
};

class TestDevice {
public:
    TestDevice();   // creates the driver, the device and the \DosDevices link
    ~TestDevice();  // deletes them; no request may still be held

    std::atomic<int> creates{0}, cleanups{0}, closes{0}, cancels{0};
    std::atomic<bool> refuseOpens{false};
    // The cancel routine leaves the request held (for kCompleteHeld) instead
    // of completing it, as a driver that completes cancelled requests later.
    std::atomic<bool> deferCancel{false};
    std::atomic<KPROCESSOR_MODE> lastRequestorMode{KernelMode};
    size_t Held();
    // The event the last kReferenceEvent referenced (null once signalled).
    PKEVENT ReferencedEvent() { return event_; }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static void Cancel(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Control(PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::mutex lock_;
    std::deque<PIRP> held_;
    PKEVENT event_ = nullptr;
};

}  // namespace zx::test
