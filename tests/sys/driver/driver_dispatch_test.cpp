// Driver entry, AddDevice, the dispatcher of both device kinds, the control
// device's open rule and the per-unit block's references.
#include <usbioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/adapter_services.h"
#include "driver_fixture.h"
#include "public/device_info_records.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/portcls.h"
#include "zx/thread.h"

namespace zx::test {
namespace {

TEST_F(DriverTest, UnitStartsWithControlDeviceAndLinkAndServesOpenAndClose) {
    int unit = PlugStartedUnit();
    EXPECT_TRUE(PathExists(ControlDeviceName(1)));
    EXPECT_TRUE(PathExists(ControlLinkName(1)));
    CDeviceInstance* instance = InstanceOf(unit);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->unitIndex, 0);
    EXPECT_EQ(instance->control.number, 1u);
    EXPECT_EQ(instance->device.deviceState, DeviceStateRunning);
    EXPECT_EQ(instance->referenceCount, 1);  // the start's

    HANDLE handle = nullptr;
    ASSERT_EQ(OpenControl(1, &handle), STATUS_SUCCESS);
    EXPECT_EQ(instance->referenceCount, 2);
    UCHAR out[8];
    memset(out, 0xAB, sizeof(out));
    ULONG_PTR information = 0;
    EXPECT_EQ(machine.DeviceControl(handle, IOCTL_NOP_3, nullptr, 0, out, sizeof(out), &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 8u);
    for (UCHAR b : out) EXPECT_EQ(b, 0) << "bytes no handler wrote come back cleared";
    EXPECT_EQ(machine.Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(instance->referenceCount, 1);
}

TEST_F(DriverTest, DriverEntryRoutesEveryMajorFunction) {
    PDRIVER_OBJECT driver = machine.Driver();
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], DispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], DispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], DispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], DispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_SHUTDOWN], DispatchShutdown);
    EXPECT_EQ(driver->DriverUnload, DriverUnload);
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        EXPECT_NE(driver->MajorFunction[major], zx::io::InvalidDeviceRequest) << "major " << major;
}

TEST_F(DriverTest, UnitNumbersRunOneToFourAndAFifthUnitFailsToStart) {
    for (int i = 0; i < 4; i++) {
        int unit = PlugStartedUnit();
        EXPECT_EQ(InstanceOf(unit)->control.number, ULONG(i + 1));
    }
    int fifth = machine.PlugUnit();
    EXPECT_EQ(machine.StartStatus(fifth), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(PathExists(ControlDeviceName(5)));
    for (int n = 1; n <= 4; n++) EXPECT_TRUE(PathExists(ControlLinkName(n))) << n;
    // The failed start leaves nothing behind: the unload in TearDown reports
    // any block, device or link it kept.
}

TEST_F(DriverTest, RemovedUnitsNumberFreesForTheNextUnit) {
    int first = PlugStartedUnit();
    PlugStartedUnit();
    machine.RemoveUnit(first);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
    int third = PlugStartedUnit();
    EXPECT_EQ(InstanceOf(third)->control.number, 1u);
}

// Opens are accepted while the unit is started and not removed.
TEST_F(DriverTest, ControlDeviceOpenRuleFollowsTheDeviceState) {
    int unit = PlugStartedUnit();
    CDeviceInstance* instance = InstanceOf(unit);
    const struct {
        LONG state;
        NTSTATUS expected;
    } cases[] = {
        {DeviceStateInitial, STATUS_DELETE_PENDING},      {DeviceStateRunning, STATUS_SUCCESS},
        {DeviceStateWoken, STATUS_SUCCESS},               {DeviceStatePoweredDown, STATUS_SUCCESS},
        {DeviceStateSurpriseRemoved, STATUS_DELETE_PENDING}, {DeviceStateRemoved, STATUS_DELETE_PENDING},
    };
    for (const auto& c : cases) {
        instance->device.deviceState = c.state;
        HANDLE handle = nullptr;
        LONG before = instance->referenceCount;
        EXPECT_EQ(OpenControl(1, &handle), c.expected) << "state " << c.state;
        EXPECT_EQ(instance->referenceCount, before + (NT_SUCCESS(c.expected) ? 1 : 0)) << "state " << c.state;
        if (NT_SUCCESS(c.expected)) machine.Close(handle);
        EXPECT_EQ(instance->referenceCount, before);
    }
    instance->device.deviceState = DeviceStateRunning;
}

TEST_F(DriverTest, BlockDeviceAndLinkOutliveRemovalUntilTheLastHandleCloses) {
    int unit = PlugStartedUnit();
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(OpenControl(1, &first), STATUS_SUCCESS);
    ASSERT_EQ(OpenControl(1, &second), STATUS_SUCCESS);
    CDeviceInstance* instance = InstanceOf(unit);
    machine.RemoveUnit(unit);

    EXPECT_EQ(instance->device.deviceState, DeviceStateRemoved);
    EXPECT_EQ(instance->referenceCount, 2);
    EXPECT_TRUE(PathExists(ControlDeviceName(1)));
    EXPECT_TRUE(PathExists(ControlLinkName(1)));
    HANDLE refused = nullptr;
    EXPECT_EQ(OpenControl(1, &refused), STATUS_DELETE_PENDING);
    // Requests on a handle opened before the removal still reach the router.
    EXPECT_EQ(machine.DeviceControl(first, IOCTL_NOP_1, nullptr, 0, nullptr, 0), STATUS_SUCCESS);

    // A unit started meanwhile takes the next free number.
    int next = PlugStartedUnit();
    EXPECT_EQ(InstanceOf(next)->control.number, 2u);

    machine.Close(first);
    EXPECT_TRUE(PathExists(ControlDeviceName(1)));
    machine.Close(second);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
    EXPECT_FALSE(PathExists(ControlLinkName(1)));
}

TEST_F(DriverTest, UnitRemovedWithNoHandleFreesItsControlDeviceAtOnce) {
    int unit = PlugStartedUnit();
    machine.RemoveUnit(unit);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
    EXPECT_FALSE(PathExists(ControlLinkName(1)));
}

// Removal stops the unit's engine thread and its MIDI recovery thread
// before the unit's block goes, and the driver unloads only after the
// threads have left their code: with every thread pausing on its way out, a
// stop that took a thread's own event for its end would let the block go,
// and DriverUnload return, while the thread still ran.
TEST_F(DriverTest, RemovalAndUnloadWaitForTheEngineThreadToEnd) {
    zx::thread::DelayThreadEndsForTest(50);
    PlugStartedUnit();
    EXPECT_EQ(zx::thread::RunningSystemThreads(), 2u) << "the engine thread and the MIDI recovery thread";
    machine.RemoveUnit(0);
    EXPECT_EQ(zx::thread::RunningSystemThreads(), 0u) << "a thread ran on after its unit went";
    PlugStartedUnit();
    EXPECT_TRUE(machine.UnloadDriver().empty());
    zx::thread::DelayThreadEndsForTest(0);
}

// A stand-in subdevice: files opened on it succeed unless their name is
// "refuse".
class TestSubdevice : public IZxSubdeviceFiles {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IZxSubdeviceFiles)) {
            *out = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        ULONG r = --refs;
        if (r == 0) delete this;
        return r;
    }
    NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp, const std::u16string& rest) override {
        NTSTATUS status = rest == u"\\refuse" ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) override {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) override {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    std::atomic<ULONG> refs{1};

protected:
    virtual ~TestSubdevice() = default;
};

TEST_F(DriverTest, AdapterDeviceOpensTakeOneReferenceEachAndFailedOpensNone) {
    int unit = PlugStartedUnit();
    auto* subdevice = new TestSubdevice;
    ASSERT_EQ(PcRegisterSubdevice(machine.AdapterDevice(unit), const_cast<PWSTR>(L"Wave"), subdevice),
              STATUS_SUCCESS);
    subdevice->Release();
    CDeviceInstance* instance = InstanceOf(unit);

    HANDLE pin = nullptr, filter = nullptr, failed = nullptr;
    EXPECT_EQ(machine.OpenOnAdapter(unit, L"\\Wave\\refuse", &failed), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.OpenOnAdapter(unit, L"\\NoSuchSubdevice", &failed), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(instance->referenceCount, 1);
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Wave", &filter), STATUS_SUCCESS);
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Wave\\pin", &pin), STATUS_SUCCESS);
    EXPECT_EQ(instance->referenceCount, 3);

    // An adapter handle keeps the block alive across the removal, too.
    machine.RemoveUnit(unit);
    EXPECT_EQ(instance->referenceCount, 2);
    EXPECT_TRUE(PathExists(ControlDeviceName(1)));
    machine.Close(filter);
    machine.Close(pin);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
}

// After a surprise removal the removal request waits for the last handle on
// the unit's stack; the clients go on with their requests and close one by
// one meanwhile. A control-device handle is not on the stack: it only keeps
// the block.
TEST_F(DriverTest, SurpriseRemovalWaitsForTheLastHandleOnTheStack) {
    int unit = PlugStartedUnit();
    auto* subdevice = new TestSubdevice;
    ASSERT_EQ(PcRegisterSubdevice(machine.AdapterDevice(unit), const_cast<PWSTR>(L"Wave"), subdevice),
              STATUS_SUCCESS);
    subdevice->Release();
    CDeviceInstance* instance = InstanceOf(unit);
    HANDLE filter = nullptr, pin = nullptr, control = nullptr;
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Wave", &filter), STATUS_SUCCESS);
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Wave\\pin", &pin), STATUS_SUCCESS);
    ASSERT_EQ(OpenControl(1, &control), STATUS_SUCCESS);
    UCHAR caps[8] = {};
    machine.UnplugUnit(unit);
    EXPECT_TRUE(machine.RemovalPending(unit));
    EXPECT_EQ(instance->device.deviceState, DeviceStateSurpriseRemoved);
    EXPECT_EQ(machine.DeviceControl(control, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps, sizeof(caps)), STATUS_SUCCESS);
    machine.Close(filter);
    EXPECT_TRUE(machine.RemovalPending(unit)) << "the pin is still open";
    EXPECT_NE(machine.AdapterDevice(unit), nullptr);
    EXPECT_EQ(machine.DeviceControl(control, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps, sizeof(caps)), STATUS_SUCCESS);
    machine.Close(pin);
    EXPECT_FALSE(machine.RemovalPending(unit));
    EXPECT_FALSE(machine.IsPlugged(unit));
    EXPECT_TRUE(PathExists(ControlDeviceName(1))) << "the control handle keeps the block";
    machine.Close(control);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
}

// A control request on its way down the unit's stack when the unit is
// removed: the removal waits for it before the stack below goes, and the
// request reaches a live physical device object. The lower filter holds the
// request until the test lets it go; the test holds the adapter object, as
// an open pin does, so the removal's own end of the unit comes later.
TEST_F(DriverTest, RemovalWaitsForAControlRequestInTheLowerStack) {
    int unit = PlugStartedUnit();
    zx::machine::LowerFilter* filter = machine.LowerFilterOf(unit);
    ASSERT_NE(filter, nullptr);
    IAdapterServices* adapter = InstanceOf(unit)->adapterServices;
    adapter->AddRef();
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, letGo = false;
    filter->SetInternalRequestHook([&](PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode !=
            IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME)
            return;
        std::unique_lock<std::mutex> guard(lock);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return letGo; });
    });
    HANDLE control = nullptr;
    ASSERT_EQ(OpenControl(1, &control), STATUS_SUCCESS);
    HostControllerName name{};
    NTSTATUS requestStatus = STATUS_PENDING;
    std::thread requester([&] {
        requestStatus =
            machine.DeviceControl(control, IOCTL_GET_HOST_CONTROLLER_NAME, &name, sizeof name, &name, sizeof name);
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return held; });
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        machine.RemoveUnit(unit);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(removed) << "the removal waits for the request in the lower stack";
    {
        std::lock_guard<std::mutex> guard(lock);
        letGo = true;
    }
    changed.notify_all();
    requester.join();
    remover.join();
    EXPECT_TRUE(removed);
    adapter->Release();
    EXPECT_EQ(requestStatus, STATUS_SUCCESS);
    const std::u16string got(reinterpret_cast<const char16_t*>(name.name), name.byteLength / sizeof(WCHAR));
    EXPECT_NE(got, u"NoHostName") << "the bus answered the request";
    EXPECT_GT(name.byteLength, 0u);
    // After the removal the request finds no stack and answers as a unit
    // without a controller name does.
    ASSERT_EQ(machine.DeviceControl(control, IOCTL_GET_HOST_CONTROLLER_NAME, &name, sizeof name, &name, sizeof name),
              STATUS_SUCCESS);
    EXPECT_EQ(name.byteLength, 20u);
    machine.Close(control);
}

TEST_F(DriverTest, ShutdownCompletesAndLeavesUnitsUntouched) {
    int unit = PlugStartedUnit();
    machine.Shutdown();
    EXPECT_EQ(InstanceOf(unit)->device.deviceState, DeviceStateRunning);
    HANDLE handle = nullptr;
    EXPECT_EQ(OpenControl(1, &handle), STATUS_SUCCESS);
    machine.Close(handle);
}

TEST_F(DriverTest, SystemWakeMovesAPoweredDownUnitToWoken) {
    int unit = PlugStartedUnit();
    CDeviceInstance* instance = InstanceOf(unit);
    const struct {
        LONG before, after;
    } cases[] = {{DeviceStatePoweredDown, DeviceStateWoken}, {DeviceStateRunning, DeviceStateRunning},
                 {DeviceStateSurpriseRemoved, DeviceStateSurpriseRemoved}};
    for (const auto& c : cases) {
        instance->device.deviceState = c.before;
        POWER_STATE working;
        working.SystemState = PowerSystemWorking;
        zx::io::SendPowerRequest(machine.PhysicalDevice(unit), IRP_MN_SET_POWER, SystemPowerState, working);
        EXPECT_EQ(instance->device.deviceState, c.after) << "from " << c.before;
    }
    instance->device.deviceState = DeviceStateRunning;
}

TEST_F(DriverTest, SurpriseRemovalMarksTheUnitAndRefusesNewOpens) {
    int unit = PlugStartedUnit();
    zx::io::SendPnpRequest(machine.PhysicalDevice(unit), IRP_MN_SURPRISE_REMOVAL, nullptr);
    EXPECT_EQ(InstanceOf(unit)->device.deviceState, DeviceStateSurpriseRemoved);
    HANDLE handle = nullptr;
    EXPECT_EQ(OpenControl(1, &handle), STATUS_DELETE_PENDING);
}

// Requests outside the five routed kinds reach the control device's own
// answer, not the framework; cleanup succeeds. On the adapter device they
// still go to the framework.
TEST_F(DriverTest, ControlDeviceAnswersOtherRequestsItself) {
    PlugStartedUnit();
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenControl(1, &handle), STATUS_SUCCESS);
    const struct {
        UCHAR major;
        NTSTATUS expected;
    } cases[] = {
        {IRP_MJ_READ, STATUS_INVALID_DEVICE_REQUEST},          {IRP_MJ_WRITE, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_FLUSH_BUFFERS, STATUS_INVALID_DEVICE_REQUEST}, {IRP_MJ_QUERY_SECURITY, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_SET_SECURITY, STATUS_INVALID_DEVICE_REQUEST},  {IRP_MJ_SYSTEM_CONTROL, STATUS_INVALID_DEVICE_REQUEST},
        {IRP_MJ_CLEANUP, STATUS_SUCCESS},                      {IRP_MJ_INTERNAL_DEVICE_CONTROL, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) EXPECT_EQ(machine.SendRequest(handle, c.major), c.expected) << int(c.major);
    machine.Close(handle);
}

TEST_F(DriverTest, ControlDeviceRefusesUnknownCodes) {
    PlugStartedUnit();
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenControl(1, &handle), STATUS_SUCCESS);
    for (ULONG code : {0x222000u, 0x222244u, 0x22222Cu})
        EXPECT_EQ(machine.DeviceControl(handle, code, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER) << code;
    for (ULONG code : {IOCTL_NOP_1, IOCTL_NOP_2, IOCTL_NOP_3, IOCTL_NOP_4, IOCTL_NOP_5})
        EXPECT_EQ(machine.DeviceControl(handle, code, nullptr, 0, nullptr, 0), STATUS_SUCCESS) << code;
    machine.Close(handle);
}

TEST_F(DriverTest, StartWithoutPoolFailsAndLeavesNothing) {
    // The block is the first allocation of the start.
    int unit = machine.PlugUnit([] { zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 1); });
    EXPECT_EQ(machine.StartStatus(unit), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
}

// AddDevice fails when it cannot register for shutdown notification, and the
// adapter device that the framework made and attached does not stay behind.
TEST_F(DriverTest, FailedShutdownRegistrationUndoesTheAdapterDevice) {
    // The adapter device is the first pool allocation of AddDevice, the
    // shutdown registration the second.
    int unit = machine.PlugUnit({}, [] { zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 2); });
    EXPECT_EQ(machine.AddDeviceStatus(unit), STATUS_INSUFFICIENT_RESOURCES);
    // The adapter device comes off what it was attached to: the unit's
    // lower filter, which stays the top of the stack.
    ASSERT_NE(machine.LowerFilterOf(unit), nullptr);
    EXPECT_EQ(machine.LowerFilterOf(unit)->device->AttachedDevice, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(machine.PhysicalDevice(unit)), machine.LowerFilterOf(unit)->device);
    EXPECT_EQ(machine.AdapterDevice(unit), nullptr);
    EXPECT_TRUE(zx::io::DevicesOf(machine.Driver()).empty());
}

}  // namespace
}  // namespace zx::test
