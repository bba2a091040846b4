// A simulated PC: it loads the kernel driver, plugs units (each a physical
// device object on the machine's bus), runs AddDevice and the PnP start,
// sends requests to named devices as a caller would, removes units and
// unloads the driver, reporting every check that failed and every leak.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/instrument.h"
#include "zx/lower_filter.h"
#include "zx/usb_bus.h"

#include "zx/registry.h"

namespace zx::machine {

class Machine {
public:
    Machine();
    ~Machine();  // removes the units and unloads a loaded driver
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads the driver: a driver object "\Driver\<service>" and DriverEntry
    // with the service key's path
    // "\Registry\Machine\System\CurrentControlSet\Services\<service>",
    // which is created when missing.
    NTSTATUS LoadDriver(const wchar_t* serviceName, PDRIVER_INITIALIZE entry);
    PDRIVER_OBJECT Driver() const { return driver_; }
    const std::u16string& RegistryPath() const { return registryPath_; }

    // The registry as a .reg file (zx::registry::LoadFile / SaveFile).
    NTSTATUS LoadRegistry(const std::string& file) { return zx::registry::LoadFile(file); }
    NTSTATUS SaveRegistry(const std::string& file) { return zx::registry::SaveFile(file); }

    // What the next plugged units are: their USB ids (the hardware key
    // "...\Enum\USB\VID_xxxx&PID_xxxx\<serial>") and the INF file their
    // software key "...\Control\Class\{4d36e96c-...}\000N" names in
    // "InfPath" (N is the unit's index).
    void SetUnitUsbIds(USHORT vendorId, USHORT productId) {
        vendorId_ = vendorId;
        productId_ = productId;
    }
    void SetUnitInfPath(const std::u16string& infPath) { infPath_ = infPath; }
    // Which of the next plugged units (by index) get a pass-through lower
    // filter between the driver and the bus driver; none unless set.
    void SetLowerFilterPlan(std::function<bool(int unit)> plan) { filterPlan_ = std::move(plan); }
    // The unit's lower filter, or null.
    LowerFilter* LowerFilterOf(int unit) { return UnitAt(unit).filter; }

    // Plugs a unit: a new physical device object, AddDevice, then the start
    // request through the device stack. Returns the unit's index in the
    // machine; its AddDevice and start statuses are kept.
    // beforeStart runs between AddDevice and the start request, beforeAdd
    // before AddDevice (a test arms a fault there).
    int PlugUnit(const std::function<void()>& beforeStart = {}, const std::function<void()>& beforeAdd = {});
    NTSTATUS AddDeviceStatus(int unit) const { return units_[unit].addStatus; }
    NTSTATUS StartStatus(int unit) const { return units_[unit].startStatus; }
    PDEVICE_OBJECT PhysicalDevice(int unit) const { return units_[unit].pdo; }
    PDEVICE_OBJECT AdapterDevice(int unit) const;
    bool IsPlugged(int unit) const {
        std::lock_guard<std::recursive_mutex> guard(removalLock_);
        return units_[unit].pdo != nullptr;
    }
    // Orderly removal, as Windows orders it: IRP_MN_QUERY_REMOVE_DEVICE
    // through the stack first; when a driver refuses it,
    // IRP_MN_CANCEL_REMOVE_DEVICE follows, the unit stays and the refusal's
    // status is returned. Otherwise IRP_MN_REMOVE_DEVICE, then the unit
    // leaves its port and the physical device object goes.
    NTSTATUS RemoveUnit(int unit);
    // Surprise removal, as when the cable is pulled: the unit leaves its hub
    // port (the port reads not connected) and IRP_MN_SURPRISE_REMOVAL goes
    // through the stack. IRP_MN_REMOVE_DEVICE follows only once every file
    // open on the stack's device objects has closed: at once when none is,
    // else in the thread whose close was the last. Until then the files keep
    // working as the driver lets them. The physical device object goes
    // after the removal.
    void UnplugUnit(int unit);
    // Whether a surprise-removed unit still waits for its last close.
    bool RemovalPending(int unit) const {
        std::lock_guard<std::recursive_mutex> guard(removalLock_);
        return units_[unit].removalPending;
    }

    // Capabilities: IRP_MN_QUERY_CAPABILITIES through the stack, as the PnP
    // manager sends it after every successful start (the answer then is
    // kept: StartCapabilities).
    NTSTATUS QueryCapabilities(int unit, DEVICE_CAPABILITIES* capabilities);
    const DEVICE_CAPABILITIES& StartCapabilities(int unit) const { return units_[unit].capabilities; }

    // The power manager. Every power request goes to the top of a unit's
    // stack at PASSIVE_LEVEL, one at a time per unit; the requests the
    // framework makes as its device's power policy owner follow the one it
    // handles (see zx/power.h).
    // Sleep: a system query for the sleeping state to every plugged unit;
    // when one refuses, its status is returned and nothing sleeps. Otherwise
    // the system set-power to each unit, after which each framework asks
    // for D3 (query, then set).
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    // Wake from sleep: the system set-power for the working state to every
    // plugged unit, after which each framework asks for D0. Nothing happens
    // when the machine is not asleep.
    void Wake();
    SYSTEM_POWER_STATE SystemState() const { return systemState_; }
    // A device power request to a unit's stack: the query, and the set when
    // the query succeeds. Returns the status of the last request sent.
    NTSTATUS SetDevicePower(int unit, DEVICE_POWER_STATE state);
    // Called before each power request goes to a unit's stack, the
    // machine's and the framework's alike; an empty function stops it.
    using PowerObserver = std::function<void(int unit, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state)>;
    void ObservePower(PowerObserver observer);
    // Called once each power request to a unit's stack has completed.
    using PowerCompletionObserver =
        std::function<void(int unit, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state, NTSTATUS status)>;
    void ObservePowerCompletion(PowerCompletionObserver observer);

    // The USB side. Each unit is an instrument on a hub port of a host
    // controller; controller 0, full speed, is there from the start and
    // PlugUnit uses it. PlugUnitOn plugs on the first free port of another.
    int AddHostController(const std::u16string& name, zx::usb::Speed speed, int ports = 16);
    // How often a frame end's completions of different pipes run on threads
    // of their own (zx::usb::HostController::SetCompletionThreadPeriod), for
    // every controller, present and added later: by default one frame end in
    // kDefaultCompletionThreadPeriod, so that the driver meets completions on
    // several processors while most frames cost no thread handoff; tests of
    // what happens between pipes set 1 (every frame end), 0 runs them all on
    // the advancing thread.
    static constexpr uint32_t kDefaultCompletionThreadPeriod = 16;
    void SetCompletionThreadPeriod(uint32_t frames);
    zx::usb::HostController& Controller(int index) { return *controllers_.at(index); }
    int PlugUnitOn(int controller, const std::function<void()>& beforeStart = {},
                   const std::function<void()>& beforeAdd = {});
    // Options of the instruments plugged from now on (their USB ids follow
    // SetUnitUsbIds).
    void SetUnitOptions(const zx::hardware::Instrument::Options& options) { unitOptions_ = options; }
    // During a plug's beforeAdd and beforeStart hooks, the unit being plugged
    // is NextUnit(): its instrument and port can be reached already.
    int NextUnit() const { return int(units_.size()); }
    zx::hardware::Instrument& Instrument(int unit) { return *UnitAt(unit).instrument; }
    zx::usb::Port& UsbPort(int unit) { return *UnitAt(unit).port; }

    // Requests as a caller in the given mode would send them.
    NTSTATUS Open(const wchar_t* path, HANDLE* handle, KPROCESSOR_MODE mode = UserMode);
    NTSTATUS OpenOnAdapter(int unit, const wchar_t* fileName, HANDLE* handle);
    NTSTATUS Close(HANDLE handle);
    NTSTATUS DeviceControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information = nullptr);
    NTSTATUS SendRequest(HANDLE handle, UCHAR majorFunction);
    void Shutdown();  // IRP_MJ_SHUTDOWN to the registered devices

    // Removes every unit, calls the driver's unload routine, and reports what
    // the driver left behind (pool blocks, IRPs, device objects, links, object
    // references, running threads). Each problem is also recorded as a
    // verifier violation, so a test that does not expect it fails.
    std::vector<std::string> UnloadDriver();

private:
    struct Unit {
        PDEVICE_OBJECT pdo = nullptr;
        NTSTATUS addStatus = STATUS_SUCCESS;
        NTSTATUS startStatus = STATUS_SUCCESS;
        std::unique_ptr<zx::hardware::Instrument> instrument;
        zx::usb::Port* port = nullptr;
        DEVICE_CAPABILITIES capabilities{};
        LowerFilter* filter = nullptr;
        bool removalPending = false;  // surprise-removed, files still open
    };
    int UnitOf(PDEVICE_OBJECT pdo) const;
    // IRP_MN_REMOVE_DEVICE (when the driver has a device on the stack), then
    // the filter and the physical device object go.
    void FinishRemoval(Unit& u);
    void OnFileClosed();
    std::function<bool(int)> filterPlan_;
    mutable std::recursive_mutex removalLock_;

    PDRIVER_OBJECT driver_ = nullptr;
    std::u16string registryPath_;
    uint64_t poolSequenceAtLoad_ = 0;
    // The instruments outlive the controllers whose ports point at them.
    std::vector<Unit> units_;
    std::vector<std::unique_ptr<zx::usb::HostController>> controllers_;
    zx::hardware::Instrument::Options unitOptions_;
    Unit* plugging_ = nullptr;
    Unit& UnitAt(int unit) { return plugging_ && unit == NextUnit() ? *plugging_ : units_.at(unit); }
    USHORT vendorId_ = 0x2A39;
    USHORT productId_ = 0x7394;
    std::u16string infPath_ = u"oem5.inf";
    SYSTEM_POWER_STATE systemState_ = PowerSystemWorking;
    bool observingPower_ = false;
    uint32_t completionThreadPeriod_ = kDefaultCompletionThreadPeriod;
};

}  // namespace zx::machine
