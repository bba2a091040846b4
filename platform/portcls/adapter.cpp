// The port-class framework's adapter glue: driver initialisation, the adapter
// device (the functional device object on the unit's physical device), the
// framework's dispatcher for creates, closes, PnP and power, subdevice,
// physical-connection and power-management registration.
//
// Power: the framework is its device's power policy owner. A system query
// for a sleeping state first asks the device query for D3 with
// PoRequestPowerIrp, so the adapter's QueryPowerChangeState can veto the
// sleep (the system query then fails with its status); otherwise the query
// goes down the stack. A system set-power request for a sleeping state goes
// down the stack, then the framework asks for D3 and completes the system
// request only once that device request has completed. The wake (the
// working state) is completed at once, and then the framework asks for D0, a
// query first and, when it succeeds, the set. Device requests reach the adapter's
// IAdapterPowerManagement: a query its QueryPowerChangeState (a failure fails
// the query), a set its PowerChangeState, after the lower drivers for D0
// (the bus powers the device up first) and before them for lower states.
#include <portcls.h>

#include <map>
#include <memory>
#include <mutex>

#include "zx/io.h"
#include "zx/irql.h"
#include "zx/object.h"
#include "zx/portcls.h"
#include "zx/verifier.h"

namespace {

struct Subdevice {
    std::u16string name;
    PUNKNOWN unknown;
    PUNKNOWN identity;  // its IUnknown, to recognise other interface pointers of the object
};

// What the framework keeps per adapter device. The record's address is also
// stored in the first word of the framework's reserved extension part.
struct Adapter {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT physicalDevice = nullptr;
    PDEVICE_OBJECT lowerDevice = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    bool started = false;
    bool surpriseRemoved = false;
    std::vector<Subdevice> subdevices;
    std::vector<zx::portcls::PhysicalConnection> connections;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    DEVICE_POWER_STATE devicePower = PowerDeviceUnspecified;
    ULONG number = 0;               // names its audio interface
    std::u16string interfaceLink;   // while subdevices are registered
};

std::mutex g_lock;
std::map<PDEVICE_OBJECT, std::unique_ptr<Adapter>> g_adapters;
ULONG g_adapterNumbers = 0;

// The audio interface of an adapter device: one symbolic link to the device
// in the audio category, under which each subdevice's name is the reference
// string (the rest of the path), as an interface registration of the
// subdevice gives a client.
const char16_t kAudioInterfaceGuid[] = u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

std::u16string InterfaceName(ULONG number) {
    char16_t digits[5];
    for (int i = 3; i >= 0; i--, number /= 10) digits[i] = char16_t(u'0' + number % 10);
    digits[4] = 0;
    return u"ZxAudio#" + std::u16string(digits) + u"#" + kAudioInterfaceGuid;
}

UNICODE_STRING Counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(s.data()));
    u.Length = USHORT(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// With g_lock held.
void CreateInterfaceLinkLocked(Adapter* adapter) {
    if (!adapter->interfaceLink.empty()) return;
    std::u16string target = zx::ob::NameOf(adapter->device);
    if (target.empty()) return;
    std::u16string link = u"\\DosDevices\\" + InterfaceName(adapter->number);
    UNICODE_STRING l = Counted(link), t = Counted(target);
    if (NT_SUCCESS(zx::ob::CreateSymbolicLink(&l, &t))) adapter->interfaceLink = link;
}

void DeleteInterfaceLink(std::u16string* link) {
    if (link->empty()) return;
    UNICODE_STRING l = Counted(*link);
    zx::ob::DeleteSymbolicLink(&l);
    link->clear();
}

Adapter* FindAdapter(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_adapters.find(device);
    return it == g_adapters.end() ? nullptr : it->second.get();
}

std::u16string ToU16(const UNICODE_STRING& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / sizeof(WCHAR));
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OnForwardedComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the lower driver to finish it; the
// request comes back to this driver, which completes it itself.
NTSTATUS ForwardAndWait(Adapter* adapter, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwardedComplete, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS ForwardAndForget(Adapter* adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->lowerDevice, irp);
}

// The object's own IUnknown pointer, which every interface of it answers.
PUNKNOWN IdentityOf(PUNKNOWN unknown) {
    PUNKNOWN identity = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity))) || !identity)
        return unknown;
    identity->Release();
    return identity;
}

IZxSubdeviceFiles* FilesOf(PUNKNOWN unknown) {
    IZxSubdeviceFiles* files = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IZxSubdeviceFiles, reinterpret_cast<PVOID*>(&files)))) return nullptr;
    return files;
}

// The subdevices' ports let go of their miniports (at once, or when their
// last file closes), then the framework drops its port references and its
// reference on the adapter's power management.
void ReleaseAdapterObjects(Adapter* adapter) {
    std::vector<Subdevice> subdevices;
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        DeleteInterfaceLink(&adapter->interfaceLink);
        subdevices.swap(adapter->subdevices);
        adapter->connections.clear();
        power = adapter->power;
        adapter->power = nullptr;
    }
    for (auto& s : subdevices) {
        if (IZxSubdeviceFiles* files = FilesOf(s.unknown)) {
            files->ReleaseChildren();
            files->Release();
        }
        s.unknown->Release();
    }
    if (power) power->Release();
}

// The hardware is gone while files may stay open on the subdevices.
void TellSubdevicesTheDeviceIsGone(Adapter* adapter) {
    std::vector<PUNKNOWN> subdevices;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& s : adapter->subdevices) {
            s.unknown->AddRef();
            subdevices.push_back(s.unknown);
        }
    }
    for (PUNKNOWN unknown : subdevices) {
        if (IZxSubdeviceFiles* files = FilesOf(unknown)) {
            files->DeviceGone();
            files->Release();
        }
        unknown->Release();
    }
}

// The adapter's power management with a reference for the caller, or null.
PADAPTERPOWERMANAGEMENT PowerOf(Adapter* adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (adapter->power) adapter->power->AddRef();
    return adapter->power;
}

void RecordDevicePower(Adapter* adapter, DEVICE_POWER_STATE d) {
    std::lock_guard<std::mutex> guard(g_lock);
    adapter->devicePower = d;
}

NTSTATUS DispatchPnp(Adapter* adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status)) {
            status = adapter->startDevice(adapter->device, irp, nullptr);
            if (NT_SUCCESS(status)) {
                adapter->started = true;
                // A started device is working: the bus powered it up.
                RecordDevicePower(adapter, PowerDeviceD0);
            }
        }
        return CompleteWith(irp, status, 0);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(adapter, irp);
        PADAPTERPOWERMANAGEMENT power = PowerOf(adapter);
        if (power) {
            if (NT_SUCCESS(status))
                status = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
            power->Release();
        }
        return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        adapter->surpriseRemoved = true;
        TellSubdevicesTheDeviceIsGone(adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(adapter, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The framework lets go of the subdevices and of the adapter's
        // power-management interface, then removes its device.
        ReleaseAdapterObjects(adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT device = adapter->device;
        PDEVICE_OBJECT lower = adapter->lowerDevice;
        NTSTATUS status = ForwardAndForget(adapter, irp);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_adapters.erase(device);
        }
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return ForwardAndForget(adapter, irp);
    }
}

void OnDevicePowerQueried(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK ioStatus);

// Asks for the device power state as the power policy owner does.
void RequestDevicePower(Adapter* adapter, DEVICE_POWER_STATE d) {
    POWER_STATE state;
    state.DeviceState = d;
    PoRequestPowerIrp(adapter->physicalDevice, IRP_MN_QUERY_POWER, state, OnDevicePowerQueried, adapter->device,
                      nullptr);
}

// A device power state that the stack agreed to is then set; a refused one
// leaves the device as it is.
void OnDevicePowerQueried(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    if (!NT_SUCCESS(ioStatus->Status)) return;
    Adapter* adapter = FindAdapter(static_cast<PDEVICE_OBJECT>(context));
    if (!adapter) return;
    PoRequestPowerIrp(adapter->physicalDevice, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
}

// The device query a sleep query asked for: a refusal fails the system
// query, agreement sends it down the stack.
void OnSleepQueried(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto irp = static_cast<PIRP>(context);
    if (!NT_SUCCESS(ioStatus->Status)) {
        CompleteWith(irp, ioStatus->Status);
        return;
    }
    Adapter* adapter = FindAdapter(IoGetCurrentIrpStackLocation(irp)->DeviceObject);
    if (!adapter) {
        CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
        return;
    }
    NTSTATUS status = ForwardAndWait(adapter, irp);
    CompleteWith(irp, status, irp->IoStatus.Information);
}

// The D3 a sleep asked for has completed: so does the sleep.
void OnSleepDeviceSet(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto irp = static_cast<PIRP>(context);
    CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS DispatchSystemPower(Adapter* adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    if (minor == IRP_MN_QUERY_POWER && s != PowerSystemWorking) {
        IoMarkIrpPending(irp);
        NTSTATUS status = PoRequestPowerIrp(adapter->physicalDevice, IRP_MN_QUERY_POWER, d3, OnSleepQueried, irp,
                                            nullptr);
        if (!NT_SUCCESS(status)) CompleteWith(irp, status);
        return STATUS_PENDING;
    }
    NTSTATUS status = ForwardAndWait(adapter, irp);
    if (minor == IRP_MN_SET_POWER && s != PowerSystemWorking && NT_SUCCESS(status)) {
        IoMarkIrpPending(irp);
        NTSTATUS requested =
            PoRequestPowerIrp(adapter->physicalDevice, IRP_MN_SET_POWER, d3, OnSleepDeviceSet, irp, nullptr);
        if (!NT_SUCCESS(requested)) CompleteWith(irp, status, irp->IoStatus.Information);
        return STATUS_PENDING;
    }
    CompleteWith(irp, status, irp->IoStatus.Information);
    if (minor == IRP_MN_SET_POWER && NT_SUCCESS(status) && s == PowerSystemWorking)
        RequestDevicePower(adapter, PowerDeviceD0);
    return status;
}

NTSTATUS DispatchDevicePower(Adapter* adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    POWER_STATE state = stack->Parameters.Power.State;
    PADAPTERPOWERMANAGEMENT power = PowerOf(adapter);
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_POWER:
        if (power) status = power->QueryPowerChangeState(state);
        if (power) power->Release();
        if (!NT_SUCCESS(status)) return CompleteWith(irp, status);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(adapter, irp);
    case IRP_MN_SET_POWER:
        if (state.DeviceState == PowerDeviceD0) {
            status = ForwardAndWait(adapter, irp);
            if (NT_SUCCESS(status)) {
                RecordDevicePower(adapter, PowerDeviceD0);
                if (power) power->PowerChangeState(state);
            }
            if (power) power->Release();
            return CompleteWith(irp, status, irp->IoStatus.Information);
        }
        if (power) {
            power->PowerChangeState(state);
            power->Release();
        }
        RecordDevicePower(adapter, state.DeviceState);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(adapter, irp);
    default:
        if (power) power->Release();
        return ForwardAndForget(adapter, irp);
    }
}

NTSTATUS DispatchPower(Adapter* adapter, PIRP irp) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "the framework's power dispatch"))
        return CompleteWith(irp, STATUS_UNSUCCESSFUL);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type == SystemPowerState)
        return DispatchSystemPower(adapter, irp);
    return DispatchDevicePower(adapter, irp);
}

// A file opened relative to a subdevice's file (a pin on its filter) goes to
// the same subdevice, with its whole name.
NTSTATUS CreateOnSubdevice(Adapter* adapter, PIRP irp, PFILE_OBJECT file, IZxSubdeviceFiles* files,
                           const std::u16string& rest);

NTSTATUS DispatchRelativeCreate(Adapter* adapter, PIRP irp, PFILE_OBJECT file) {
    auto* files = static_cast<IZxSubdeviceFiles*>(file->RelatedFileObject->FsContext2);
    if (!files) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    files->AddRef();
    return CreateOnSubdevice(adapter, irp, file, files, ToU16(file->FileName));
}

// The file keeps its subdevice's interface (the caller's reference) until
// it closes; a failed create gives it back.
NTSTATUS CreateOnSubdevice(Adapter* adapter, PIRP irp, PFILE_OBJECT file, IZxSubdeviceFiles* files,
                           const std::u16string& rest) {
    file->FsContext2 = files;
    NTSTATUS status = files->DispatchCreate(adapter->device, irp, rest);
    if (!NT_SUCCESS(status)) {
        file->FsContext2 = nullptr;
        files->Release();
    }
    return status;
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* files = file ? static_cast<IZxSubdeviceFiles*>(file->FsContext2) : nullptr;
    if (!files) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    return files->DispatchDeviceControl(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
}

NTSTATUS DispatchCreate(Adapter* adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (file && file->RelatedFileObject) return DispatchRelativeCreate(adapter, irp, file);
    std::u16string name = file ? ToU16(file->FileName) : std::u16string();
    if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
    std::u16string rest;
    size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos) {
        rest = name.substr(slash);
        name.resize(slash);
    }
    PUNKNOWN unknown = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& s : adapter->subdevices)
            if (EqualNoCase(s.name, name)) unknown = s.unknown;
        if (unknown) unknown->AddRef();
    }
    if (!unknown) return CompleteWith(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    IZxSubdeviceFiles* files = nullptr;
    NTSTATUS status = unknown->QueryInterface(IID_IZxSubdeviceFiles, reinterpret_cast<PVOID*>(&files));
    unknown->Release();
    if (!NT_SUCCESS(status) || !files) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    return CreateOnSubdevice(adapter, irp, file, files, rest);
}

NTSTATUS DispatchClose(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* files = file ? static_cast<IZxSubdeviceFiles*>(file->FsContext2) : nullptr;
    if (!files) return CompleteWith(irp, STATUS_SUCCESS);
    file->FsContext2 = nullptr;
    NTSTATUS status = files->DispatchClose(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    files->Release();
    return status;
}

VOID PcUnload(PDRIVER_OBJECT) {}

// An adapter device deleted by its driver (an AddDevice that fails after
// PcAddAdapterDevice) takes the framework's record with it.
void ForgetDeletedAdapter(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_adapters.find(device);
    if (it == g_adapters.end()) return;
    DeleteInterfaceLink(&it->second->interfaceLink);
    g_adapters.erase(it);
}

}  // namespace

PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING,
                                                      PDRIVER_ADD_DEVICE AddDevice) {
    zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PcUnload;
    const UCHAR majors[] = {IRP_MJ_CLOSE,          IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS,
                            IRP_MJ_PNP,            IRP_MJ_POWER,  IRP_MJ_QUERY_SECURITY, IRP_MJ_READ,
                            IRP_MJ_SET_SECURITY,   IRP_MJ_SYSTEM_CONTROL, IRP_MJ_WRITE};
    for (UCHAR major : majors) DriverObject->MajorFunction[major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize) {
    zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice) return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize != 0 && DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    ULONG size = DeviceExtensionSize ? DeviceExtensionSize : ULONG(PORT_CLASS_DEVICE_EXTENSION_SIZE);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, size, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (!lower) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    zx::io::SetDeviceDeletionObserver(ForgetDeletedAdapter);
    auto adapter = std::make_unique<Adapter>();
    adapter->device = device;
    adapter->physicalDevice = PhysicalDeviceObject;
    adapter->lowerDevice = lower;
    adapter->startDevice = StartDevice;
    adapter->maxObjects = MaxObjects;
    *static_cast<Adapter**>(device->DeviceExtension) = adapter.get();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        adapter->number = ++g_adapterNumbers;
        g_adapters[device] = std::move(adapter);
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Files opened before the removal close after the adapter is gone.
    if (stack->MajorFunction == IRP_MJ_CLOSE) return DispatchClose(Irp);
    // Requests on files opened before the removal still reach their files.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && stack->FileObject && stack->FileObject->FsContext2)
        return DispatchDeviceControl(Irp);
    Adapter* adapter = FindAdapter(DeviceObject);
    // A device that the framework did not create (a driver's own control
    // device, say) gets the answer of a device that serves no such request.
    if (!adapter) return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return DispatchCreate(adapter, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(Irp);
    case IRP_MJ_PNP:
        return DispatchPnp(adapter, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(adapter, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return ForwardAndForget(adapter, Irp);
    default:
        return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
    if (!Name || !Unknown) return STATUS_INVALID_PARAMETER;
    Adapter* adapter = FindAdapter(DeviceObject);
    if (!adapter) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    std::u16string n = ToU16(name);
    PUNKNOWN identity = IdentityOf(Unknown);
    std::lock_guard<std::mutex> guard(g_lock);
    if (adapter->subdevices.size() >= adapter->maxObjects) return STATUS_INSUFFICIENT_RESOURCES;
    for (auto& s : adapter->subdevices)
        if (EqualNoCase(s.name, n)) return STATUS_OBJECT_NAME_COLLISION;
    Unknown->AddRef();
    adapter->subdevices.push_back({n, Unknown, identity});
    CreateInterfaceLinkLocked(adapter);
    return STATUS_SUCCESS;
}

// Both ends must be ports registered as subdevices of this adapter device;
// the connection is kept by their subdevice names.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                         ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) {
    zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterPhysicalConnection");
    Adapter* adapter = FindAdapter(DeviceObject);
    if (!adapter || !FromUnknown || !ToUnknown) return STATUS_INVALID_PARAMETER;
    PUNKNOWN from = IdentityOf(FromUnknown);
    PUNKNOWN to = IdentityOf(ToUnknown);
    std::lock_guard<std::mutex> guard(g_lock);
    const Subdevice* fromSubdevice = nullptr;
    const Subdevice* toSubdevice = nullptr;
    for (auto& s : adapter->subdevices) {
        if (s.identity == from) fromSubdevice = &s;
        if (s.identity == to) toSubdevice = &s;
    }
    if (!fromSubdevice || !toSubdevice) return STATUS_INVALID_PARAMETER;
    adapter->connections.push_back({fromSubdevice->name, FromPin, toSubdevice->name, ToPin});
    return STATUS_SUCCESS;
}

PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    Adapter* adapter = FindAdapter(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!adapter || !Unknown) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status) || !power) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    PADAPTERPOWERMANAGEMENT old;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        old = adapter->power;
        adapter->power = power;
    }
    if (old) old->Release();
    return STATUS_SUCCESS;
}

namespace zx::portcls {

PDEVICE_OBJECT AdapterDeviceOf(PDEVICE_OBJECT physicalDevice) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [device, adapter] : g_adapters)
        if (adapter->physicalDevice == physicalDevice) return device;
    return nullptr;
}

bool FindPhysicalConnection(PDEVICE_OBJECT adapterDevice, PUNKNOWN subdevice, ULONG pin, PhysicalConnectionEnd* other) {
    PUNKNOWN identity = IdentityOf(subdevice);
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_adapters.find(adapterDevice);
    if (it == g_adapters.end()) return false;
    const Adapter& a = *it->second;
    const Subdevice* self = nullptr;
    for (auto& s : a.subdevices)
        if (s.identity == identity) self = &s;
    if (!self) return false;
    for (const PhysicalConnection& c : a.connections) {
        const std::u16string* name = nullptr;
        if (c.fromSubdevice == self->name && c.fromPin == pin) {
            name = &c.toSubdevice;
            other->pin = c.toPin;
        } else if (c.toSubdevice == self->name && c.toPin == pin) {
            name = &c.fromSubdevice;
            other->pin = c.fromPin;
        }
        if (!name) continue;
        other->symbolicLink = u"\\??\\" + InterfaceName(a.number) + u"\\" + *name;
        return true;
    }
    return false;
}

bool GetAdapterInfo(PDEVICE_OBJECT adapterDevice, AdapterInfo* info) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_adapters.find(adapterDevice);
    if (it == g_adapters.end()) return false;
    const Adapter& a = *it->second;
    info->physicalDevice = a.physicalDevice;
    info->lowerDevice = a.lowerDevice;
    info->maxObjects = a.maxObjects;
    info->started = a.started;
    info->surpriseRemoved = a.surpriseRemoved;
    info->powerManagementRegistered = a.power != nullptr;
    info->devicePowerState = a.devicePower;
    info->subdevices.clear();
    for (auto& s : a.subdevices) info->subdevices.push_back(s.name);
    info->connections = a.connections;
    return true;
}

std::vector<AudioInterface> AudioInterfaces() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<AudioInterface> interfaces;
    for (auto& [device, adapter] : g_adapters) {
        if (adapter->interfaceLink.empty()) continue;
        for (auto& s : adapter->subdevices)
            interfaces.push_back({u"\\\\?\\" + InterfaceName(adapter->number) + u"\\" + s.name, s.name,
                                  adapter->physicalDevice});
    }
    return interfaces;
}

const PCFILTER_DESCRIPTOR* SubdeviceDescription(PDEVICE_OBJECT adapterDevice, const std::u16string& name) {
    PUNKNOWN unknown = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_adapters.find(adapterDevice);
        if (it == g_adapters.end()) return nullptr;
        for (auto& s : it->second->subdevices)
            if (EqualNoCase(s.name, name)) unknown = s.unknown;
        if (!unknown) return nullptr;
        unknown->AddRef();
    }
    const PCFILTER_DESCRIPTOR* description = nullptr;
    if (IZxSubdeviceFiles* files = FilesOf(unknown)) {
        description = files->Description();
        files->Release();
    }
    unknown->Release();
    return description;
}

}  // namespace zx::portcls
