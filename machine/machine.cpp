#include "zx/machine.h"

#include <ntstrsafe.h>

#include <cstdint>
#include <cstdio>

#include "zx/io.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/pool.h"
#include "zx/portcls.h"
#include "zx/registry.h"
#include "zx/thread.h"
#include "zx/verifier.h"

namespace zx::machine {
namespace {

std::u16string U16(const WCHAR* s) { return reinterpret_cast<const char16_t*>(s); }

// The keys the PnP manager keeps for an installed unit: the hardware key
// under Enum and the software key under the media class, which names the
// INF file the device was installed from.
void CreateUnitKeys(PDEVICE_OBJECT pdo, int index, USHORT vendorId, USHORT productId, const std::u16string& service,
                    const std::u16string& infPath) {
    WCHAR instance[8], deviceKey[160], driverKey[160];
    RtlStringCchPrintfW(instance, ARRAYSIZE(instance), L"%04d", index);
    RtlStringCchPrintfW(deviceKey, ARRAYSIZE(deviceKey),
                        L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_%04X&PID_%04X\\ZX%08d",
                        vendorId, productId, index + 1);
    RtlStringCchPrintfW(driverKey, ARRAYSIZE(driverKey), L"%s\\%s",
                        L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                        L"{4d36e96c-e325-11ce-bfc1-08002be10318}",
                        instance);
    zx::registry::AssignDeviceKeys(pdo, U16(deviceKey), U16(driverKey));
    zx::registry::Key key;
    if (NT_SUCCESS(zx::registry::PrepareKey(U16(driverKey), &key))) zx::registry::SetString(key, u"InfPath", infPath);
    if (NT_SUCCESS(zx::registry::PrepareKey(U16(deviceKey), &key))) {
        zx::registry::SetString(key, u"Driver", u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\" + U16(instance));
        if (!service.empty()) zx::registry::SetString(key, u"Service", service);
    }
}

std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace

Machine::Machine() {
    AddHostController(u"Zentora Simulated USB Host Controller", zx::usb::Speed::Full);
    zx::io::SetFileClosedObserver([this](PDEVICE_OBJECT) { OnFileClosed(); });
}

Machine::~Machine() {
    zx::io::SetFileClosedObserver({});
    if (observingPower_) {
        ObservePower({});
        ObservePowerCompletion({});
    }
    if (driver_) UnloadDriver();
    controllers_.clear();
}

int Machine::AddHostController(const std::u16string& name, zx::usb::Speed speed, int ports) {
    controllers_.push_back(std::make_unique<zx::usb::HostController>(name, speed, ports));
    controllers_.back()->SetCompletionThreadPeriod(completionThreadPeriod_);
    return int(controllers_.size()) - 1;
}

void Machine::SetCompletionThreadPeriod(uint32_t frames) {
    completionThreadPeriod_ = frames;
    for (auto& controller : controllers_) controller->SetCompletionThreadPeriod(frames);
}

NTSTATUS Machine::LoadDriver(const wchar_t* serviceName, PDRIVER_INITIALIZE entry) {
    poolSequenceAtLoad_ = zx::pool::NextSequence();
    driver_ = zx::io::CreateDriverObject(serviceName);
    registryPath_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    registryPath_ += reinterpret_cast<const char16_t*>(serviceName);
    UNICODE_STRING path;
    path.Buffer = reinterpret_cast<PWSTR>(registryPath_.data());
    path.Length = USHORT(registryPath_.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    zx::registry::Key serviceKey;
    zx::registry::PrepareKey(registryPath_, &serviceKey);
    driver_->DriverInit = entry;
    NTSTATUS status = entry(driver_, &path);
    if (!NT_SUCCESS(status)) {
        zx::io::DeleteDriverObject(driver_);
        driver_ = nullptr;
    }
    return status;
}

int Machine::PlugUnit(const std::function<void()>& beforeStart, const std::function<void()>& beforeAdd) {
    return PlugUnitOn(0, beforeStart, beforeAdd);
}

int Machine::PlugUnitOn(int controller, const std::function<void()>& beforeStart,
                        const std::function<void()>& beforeAdd) {
    Unit unit;
    zx::usb::HostController& host = Controller(controller);
    for (size_t i = 0; i < host.PortCount() && !unit.port; i++)
        if (!host.GetPort(i).Pdo()) unit.port = &host.GetPort(i);
    if (!unit.port) return -1;
    zx::hardware::Instrument::Options options = unitOptions_;
    options.vendorId = vendorId_;
    options.productId = productId_;
    unit.instrument = std::make_unique<zx::hardware::Instrument>(options);
    unit.pdo = unit.port->Plug(*unit.instrument);
    CreateUnitKeys(unit.pdo, int(units_.size()), vendorId_, productId_,
                   registryPath_.substr(registryPath_.rfind(u'\\') + 1), infPath_);
    if (filterPlan_ && filterPlan_(int(units_.size()))) unit.filter = AttachLowerFilter(unit.pdo);
    plugging_ = &unit;
    if (beforeAdd) beforeAdd();
    unit.addStatus = driver_->DriverExtension->AddDevice(driver_, unit.pdo);
    if (beforeStart) beforeStart();
    unit.startStatus = NT_SUCCESS(unit.addStatus) ? zx::io::SendPnpRequest(unit.pdo, IRP_MN_START_DEVICE, nullptr)
                                                  : unit.addStatus;
    plugging_ = nullptr;
    int index;
    {
        std::lock_guard<std::recursive_mutex> guard(removalLock_);
        units_.push_back(std::move(unit));
        index = int(units_.size()) - 1;
    }
    const Unit& plugged = units_[index];
    // A unit whose start failed is removed as Windows removes a device that
    // cannot start.
    if (NT_SUCCESS(plugged.addStatus) && !NT_SUCCESS(plugged.startStatus))
        zx::io::SendPnpRequest(plugged.pdo, IRP_MN_REMOVE_DEVICE, nullptr);
    else if (NT_SUCCESS(plugged.startStatus))
        QueryCapabilities(index, &units_[index].capabilities);
    return index;
}

PDEVICE_OBJECT Machine::AdapterDevice(int unit) const {
    return units_[unit].pdo ? zx::portcls::AdapterDeviceOf(units_[unit].pdo) : nullptr;
}

NTSTATUS Machine::RemoveUnit(int unit) {
    std::lock_guard<std::recursive_mutex> guard(removalLock_);
    Unit& u = units_[unit];
    if (!u.pdo) return STATUS_NO_SUCH_DEVICE;
    if (zx::portcls::AdapterDeviceOf(u.pdo) && !u.removalPending) {
        NTSTATUS status = zx::io::SendPnpRequest(u.pdo, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
        if (!NT_SUCCESS(status)) {
            zx::io::SendPnpRequest(u.pdo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
            return status;
        }
    }
    FinishRemoval(u);
    return STATUS_SUCCESS;
}

void Machine::FinishRemoval(Unit& u) {
    u.removalPending = false;
    if (zx::portcls::AdapterDeviceOf(u.pdo)) zx::io::SendPnpRequest(u.pdo, IRP_MN_REMOVE_DEVICE, nullptr);
    zx::registry::ForgetDeviceKeys(u.pdo);
    DeleteLowerFilter(u.filter);
    u.filter = nullptr;
    u.port->DeletePdo();
    u.pdo = nullptr;
}

void Machine::OnFileClosed() {
    std::lock_guard<std::recursive_mutex> guard(removalLock_);
    for (Unit& u : units_)
        if (u.removalPending && zx::io::OpenFilesOnStack(u.pdo) == 0) FinishRemoval(u);
}

NTSTATUS Machine::Open(const wchar_t* path, HANDLE* handle, KPROCESSOR_MODE mode) {
    return zx::io::CreateFile(path, GENERIC_READ | GENERIC_WRITE, mode, handle);
}

NTSTATUS Machine::OpenOnAdapter(int unit, const wchar_t* fileName, HANDLE* handle) {
    PDEVICE_OBJECT adapter = AdapterDevice(unit);
    if (!adapter) return STATUS_NO_SUCH_DEVICE;
    return zx::io::CreateFileOnDevice(adapter, fileName, GENERIC_READ | GENERIC_WRITE, UserMode, handle);
}

NTSTATUS Machine::Close(HANDLE handle) { return ZwClose(handle); }

NTSTATUS Machine::DeviceControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                ULONG outputLength, ULONG_PTR* information) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status =
        zx::io::DeviceIoControl(handle, code, input, inputLength, output, outputLength, UserMode, &iosb, nullptr);
    if (information) *information = iosb.Information;
    return status;
}

NTSTATUS Machine::SendRequest(HANDLE handle, UCHAR majorFunction) {
    IO_STATUS_BLOCK iosb{};
    return zx::io::SendSimpleRequest(handle, majorFunction, &iosb);
}

void Machine::Shutdown() { zx::io::NotifyShutdown(); }

std::vector<std::string> Machine::UnloadDriver() {
    std::vector<std::string> problems;
    if (!driver_) return problems;
    // Files whose last reference went at DISPATCH_LEVEL close on a platform
    // thread; their closes belong to the driver's life.
    zx::io::FlushDeferredWork();
    // What is still plugged goes now, vetoes and open files notwithstanding.
    {
        std::lock_guard<std::recursive_mutex> guard(removalLock_);
        for (Unit& u : units_)
            if (u.pdo) FinishRemoval(u);
    }
    if (driver_->DriverUnload) driver_->DriverUnload(driver_);

    char line[512];
    auto report = [&](const char* rule, const std::string& what) {
        problems.push_back(std::string(rule) + ": " + what);
        zx::verifier::Report(rule, "%s", what.c_str());
    };
    // Windows frees the image as soon as DriverUnload returns: the driver's
    // threads must have ended and its timers and DPCs be gone by then.
    if (size_t running = zx::thread::RunningSystemThreads()) {
        report("SYSTEM_THREAD_RUNNING_AT_UNLOAD",
               std::to_string(running) + " system thread(s) still running when DriverUnload returned");
        zx::thread::WaitForSystemThreads(5000);  // so that they do not run on into the next test
    }
    for (PKTIMER timer : zx::ke::TakeSetTimersWithin(nullptr, SIZE_MAX)) {
        snprintf(line, sizeof(line), "timer %p is still set", static_cast<void*>(timer));
        report("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", line);
    }
    for (PKDPC dpc : zx::ke::TakeQueuedDpcsWithin(nullptr, SIZE_MAX)) {
        snprintf(line, sizeof(line), "DPC %p (routine %p) is still queued", static_cast<void*>(dpc),
                 reinterpret_cast<void*>(dpc->DeferredRoutine));
        report("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", line);
    }
    for (PDEVICE_OBJECT device : zx::io::DevicesOf(driver_)) {
        snprintf(line, sizeof(line), "device object %p of the driver was not deleted", static_cast<void*>(device));
        report("DEVICE_OBJECT_LEAK", line);
    }
    for (const auto& link : zx::io::SymbolicLinksCreatedByDrivers())
        report("SYMBOLIC_LINK_LEAK", "symbolic link " + Utf8(link) + " was not deleted");
    for (const auto& leak : zx::io::OutstandingAllocatedIrps()) {
        snprintf(line, sizeof(line), "IRP %p allocated by %p was not freed", static_cast<void*>(leak.irp),
                 leak.allocatedBy);
        report("IRP_LEAK", line);
    }
    for (const auto& leak : zx::ob::OutstandingDriverReferences()) {
        snprintf(line, sizeof(line), "%d reference(s) on %s object %p not returned", int(leak.references),
                 leak.typeName, leak.object);
        report("OBJECT_REFERENCE_LEAK", line);
    }
    for (const auto& block : zx::pool::Outstanding(poolSequenceAtLoad_))
        report("POOL_LEAK", zx::pool::Describe(block));

    // Devices that stayed are not deleted here: deleting them would hide the
    // leak from the objects that still point at them.
    if (zx::io::DevicesOf(driver_).empty()) zx::io::DeleteDriverObject(driver_);
    driver_ = nullptr;
    return problems;
}

}  // namespace zx::machine
