// The machine's PnP and power manager beyond plug and orderly removal:
// surprise removal, capabilities, system sleep and wake, device power
// requests, and the power requests the tests watch.
#include "zx/io.h"
#include "zx/machine.h"
#include "zx/portcls.h"
#include "zx/power.h"

namespace zx::machine {

int Machine::UnitOf(PDEVICE_OBJECT pdo) const {
    for (size_t i = 0; i < units_.size(); i++)
        if (units_[i].pdo == pdo) return int(i);
    return -1;
}

void Machine::UnplugUnit(int unit) {
    std::lock_guard<std::recursive_mutex> guard(removalLock_);
    Unit& u = units_.at(unit);
    if (!u.pdo || u.removalPending) return;
    u.port->Unplug();
    if (!zx::portcls::AdapterDeviceOf(u.pdo)) {
        FinishRemoval(u);
        return;
    }
    zx::io::SendPnpRequest(u.pdo, IRP_MN_SURPRISE_REMOVAL, nullptr);
    if (zx::io::OpenFilesOnStack(u.pdo) == 0)
        FinishRemoval(u);
    else
        u.removalPending = true;  // the last close sends the removal
}

NTSTATUS Machine::QueryCapabilities(int unit, DEVICE_CAPABILITIES* capabilities) {
    const Unit& u = units_.at(unit);
    if (!u.pdo) return STATUS_NO_SUCH_DEVICE;
    // The PnP manager's initial values: a version-1 record with no latency
    // and no device state known for any system state.
    *capabilities = DEVICE_CAPABILITIES{};
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = ULONG(-1);
    capabilities->UINumber = ULONG(-1);
    IO_STACK_LOCATION parameters{};
    parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
    return zx::io::SendPnpRequest(u.pdo, IRP_MN_QUERY_CAPABILITIES, &parameters);
}

NTSTATUS Machine::Sleep(SYSTEM_POWER_STATE state) {
    if (state <= PowerSystemWorking || state >= PowerSystemMaximum) return STATUS_INVALID_PARAMETER;
    POWER_STATE s;
    s.SystemState = state;
    for (const Unit& u : units_) {
        if (!u.pdo) continue;
        NTSTATUS status = zx::po::SendRequest(u.pdo, IRP_MN_QUERY_POWER, SystemPowerState, s);
        if (!NT_SUCCESS(status)) return status;
    }
    systemState_ = state;
    for (const Unit& u : units_)
        if (u.pdo) zx::po::SendRequest(u.pdo, IRP_MN_SET_POWER, SystemPowerState, s);
    return STATUS_SUCCESS;
}

void Machine::Wake() {
    if (systemState_ == PowerSystemWorking) return;
    POWER_STATE s;
    s.SystemState = PowerSystemWorking;
    systemState_ = PowerSystemWorking;
    for (const Unit& u : units_)
        if (u.pdo) zx::po::SendRequest(u.pdo, IRP_MN_SET_POWER, SystemPowerState, s);
}

NTSTATUS Machine::SetDevicePower(int unit, DEVICE_POWER_STATE state) {
    const Unit& u = units_.at(unit);
    if (!u.pdo) return STATUS_NO_SUCH_DEVICE;
    POWER_STATE d;
    d.DeviceState = state;
    NTSTATUS status = zx::po::SendRequest(u.pdo, IRP_MN_QUERY_POWER, DevicePowerState, d);
    if (!NT_SUCCESS(status)) return status;
    return zx::po::SendRequest(u.pdo, IRP_MN_SET_POWER, DevicePowerState, d);
}

void Machine::ObservePower(PowerObserver observer) {
    observingPower_ = bool(observer);
    if (!observer) {
        zx::po::SetRequestObserver({});
        return;
    }
    zx::po::SetRequestObserver(
        [this, observer = std::move(observer)](PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type,
                                               POWER_STATE state) {
            int unit = UnitOf(pdo);
            if (unit >= 0) observer(unit, minor, type, state);
        });
}

}  // namespace zx::machine

namespace zx::machine {

void Machine::ObservePowerCompletion(PowerCompletionObserver observer) {
    observingPower_ = observingPower_ || bool(observer);
    if (!observer) {
        zx::po::SetCompletionObserver({});
        return;
    }
    zx::po::SetCompletionObserver([this, observer = std::move(observer)](PDEVICE_OBJECT pdo, UCHAR minor,
                                                                         POWER_STATE_TYPE type, POWER_STATE state,
                                                                         NTSTATUS status) {
        int unit = UnitOf(pdo);
        if (unit >= 0) observer(unit, minor, type, state, status);
    });
}

}  // namespace zx::machine
