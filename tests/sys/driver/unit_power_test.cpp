// Power transitions of a unit, its timer, surprise removal.
#include "driver/adapter_services.h"
#include "driver_fixture.h"
#include "settings/settings_store.h"
#include "zx/instrument.h"
#include "zx/io.h"
#include "zx/portcls.h"
#include "zx/registry.h"

namespace zx::test {
namespace {

class UnitPower : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
        unit = PlugStartedUnit();
        instance = InstanceOf(unit);
    }
    void DevicePower(DEVICE_POWER_STATE d) {
        POWER_STATE state;
        state.DeviceState = d;
        EXPECT_EQ(zx::io::SendPowerRequest(machine.PhysicalDevice(unit), IRP_MN_QUERY_POWER, DevicePowerState, state),
                  STATUS_SUCCESS);
        zx::io::SendPowerRequest(machine.PhysicalDevice(unit), IRP_MN_SET_POWER, DevicePowerState, state);
    }
    void SystemPower(SYSTEM_POWER_STATE s) {
        POWER_STATE state;
        state.SystemState = s;
        zx::io::SendPowerRequest(machine.PhysicalDevice(unit), IRP_MN_SET_POWER, SystemPowerState, state);
    }
    LONG State() { return instance->device.deviceState; }
    bool SavedBufSize() {
        zx::registry::Key key;
        zx::registry::Value v;
        return NT_SUCCESS(zx::registry::OpenKey(
                   u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxwm7394\\Parameters\\Common",
                   zx::registry::View::Native64, &key)) &&
               NT_SUCCESS(zx::registry::QueryValue(key, u"BufSize2", &v));
    }

    int unit = 0;
    CDeviceInstance* instance = nullptr;
};

TEST_F(UnitPower, StartedUnitRunsItsTimer) {
    EXPECT_EQ(State(), DeviceStateRunning);
    EXPECT_EQ(instance->timer.armed, 1u);
    EXPECT_EQ(instance->timer.dueTime, -8000);
    EXPECT_TRUE(instance->timer.timer.Header.Inserted);
    // Re-armed from its own deferred procedure call at every tick.
    ULONGLONG due = instance->timer.timer.DueTime.QuadPart;
    zx::clock::AdvanceMs(40);
    EXPECT_TRUE(instance->timer.timer.Header.Inserted);
    EXPECT_GT(instance->timer.timer.DueTime.QuadPart, due);
}

TEST_F(UnitPower, PowerCycleWithTheUnitConnected) {
    EXPECT_FALSE(SavedBufSize());
    DevicePower(PowerDeviceD3);
    EXPECT_EQ(State(), DeviceStatePoweredDown);
    EXPECT_EQ(instance->timer.armed, 0u);
    EXPECT_FALSE(instance->timer.timer.Header.Inserted);
    EXPECT_TRUE(SavedBufSize()) << "the settings are saved on power-down";
    DevicePower(PowerDeviceD0);
    EXPECT_EQ(State(), DeviceStateRunning);
    EXPECT_EQ(instance->timer.armed, 1u);
    // A D0 request while in D0 does nothing.
    DevicePower(PowerDeviceD0);
    EXPECT_EQ(State(), DeviceStateRunning);
    EXPECT_EQ(static_cast<CAdapterServices*>(instance->adapterServices)->powerState, PowerDeviceD0);
}

// The framework asks for D3 after the system sleep request and for D0 after
// the wake; between the wake and its D0 the unit is woken and takes opens.
TEST_F(UnitPower, SleepAndWakeGoThroughTheWokenState) {
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceStatePoweredDown);
    EXPECT_EQ(instance->timer.armed, 0u);
    LONG stateBeforeD0 = -1;
    NTSTATUS openBeforeD0 = STATUS_UNSUCCESSFUL;
    machine.ObservePower([&](int, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE s) {
        if (type != DevicePowerState || minor != IRP_MN_QUERY_POWER || s.DeviceState != PowerDeviceD0) return;
        stateBeforeD0 = State();
        HANDLE h = nullptr;
        openBeforeD0 = OpenControl(1, &h);
        if (NT_SUCCESS(openBeforeD0)) machine.Close(h);
    });
    machine.Wake();
    machine.ObservePower({});
    EXPECT_EQ(stateBeforeD0, DeviceStateWoken);
    EXPECT_EQ(openBeforeD0, STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceStateRunning);
    EXPECT_EQ(instance->timer.armed, 1u);
}

TEST_F(UnitPower, PowerUpOfAUnitNoLongerConnectedDoesNothing) {
    DevicePower(PowerDeviceD3);
    machine.Instrument(unit).DropOffBus();
    DevicePower(PowerDeviceD0);
    EXPECT_EQ(State(), DeviceStatePoweredDown);
    EXPECT_EQ(instance->timer.armed, 0u);
    // D0 was recorded, so a repeated D0 does nothing either.
    EXPECT_EQ(static_cast<CAdapterServices*>(instance->adapterServices)->powerState, PowerDeviceD0);
    DevicePower(PowerDeviceD0);
    EXPECT_EQ(instance->timer.armed, 0u);
}

TEST_F(UnitPower, AdapterAnswersPowerQueriesAndCapabilities) {
    auto* adapter = static_cast<CAdapterServices*>(instance->adapterServices);
    for (int d = PowerDeviceUnspecified; d <= PowerDeviceMaximum; d++) {
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(d);
        bool valid = d >= PowerDeviceD0 && d <= PowerDeviceD3;
        EXPECT_EQ(adapter->QueryPowerChangeState(state), valid ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED) << d;
    }
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.D1Latency = 77;
    EXPECT_EQ(adapter->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.D1Latency, 77u);
    // Interfaces it answers, and a null pointer for any other.
    PVOID out = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &out), STATUS_SUCCESS);
    static_cast<PUNKNOWN>(out)->Release();
    EXPECT_EQ(adapter->NonDelegatingQueryInterface(IID_IZxSubdeviceFiles, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
}

TEST_F(UnitPower, UnplugWhileRunning) {
    HANDLE h = nullptr;
    ASSERT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
    zx::io::SendPnpRequest(machine.PhysicalDevice(unit), IRP_MN_SURPRISE_REMOVAL, nullptr);
    EXPECT_EQ(State(), DeviceStateSurpriseRemoved);
    EXPECT_EQ(instance->timer.armed, 1u) << "the timer keeps running, doing no work";
    zx::clock::AdvanceMs(20);
    machine.RemoveUnit(unit);
    EXPECT_EQ(State(), DeviceStateRemoved);
    EXPECT_EQ(instance->timer.armed, 0u);
    EXPECT_TRUE(SavedBufSize());
    EXPECT_TRUE(PathExists(ControlDeviceName(1)));
    machine.Close(h);
    EXPECT_FALSE(PathExists(ControlDeviceName(1)));
}

}  // namespace
}  // namespace zx::test
