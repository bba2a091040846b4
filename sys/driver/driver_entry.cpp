// Driver entry, AddDevice and the one dispatcher that sees every request of
// the adapter devices and the control devices.

#include "asio_session/shared_sync_state.h"
#include "control/asio_ioctl.h"
#include "control/control_router.h"
#include "control/midi_ioctl.h"
#include "control/stream_ioctl.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/adapter_services.h"
#include "driver/driver.h"
#include "driver/unit_lifecycle.h"
#include "engine/sample_converters.h"
#include "settings/rate_tables.h"
#include "settings/registry_parameters.h"
#include "settings/settings_store.h"

namespace {

// The framework's entries as PcInitializeAdapterDriver left them; requests
// that the adapter device does not handle itself keep going there.
PDRIVER_DISPATCH g_frameworkDispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

NTSTATUS CompleteHere(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchAdapterIrp(PDEVICE_OBJECT device, PIRP irp) {
    AdapterDeviceExtension* extension = AdapterExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
        NTSTATUS status = PcDispatchIrp(device, irp);
        if (NT_SUCCESS(status) && extension->instance) AddReference(extension->instance);
        return status;
    }
    case IRP_MJ_CLOSE:
        if (extension->instance) ReleaseDeviceInstance(extension->instance);
        break;
    case IRP_MJ_PNP:
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && extension->instance)
            LeaveBus(&extension->instance->device);
        if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL && extension->instance) {
            volatile LONG& state = extension->instance->device.deviceState;
            if (state != DeviceStateInitial && state != DeviceStateSurpriseRemoved && state != DeviceStateRemoved)
                state = DeviceStateSurpriseRemoved;
        }
        break;
    case IRP_MJ_POWER:
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState &&
            stack->Parameters.Power.State.SystemState == PowerSystemWorking && extension->instance)
            OnSystemWake(&extension->instance->device);
        break;
    default:
        break;
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS DispatchControlIrp(PDEVICE_OBJECT device, PIRP irp) {
    ControlDeviceExtension* extension = ControlExtensionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
        CDeviceInstance* instance = extension->instance;
        KeWaitForSingleObject(&instance->requestEvent, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = DispatchControlIoctl(device, irp);
        KeSetEvent(&instance->requestEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    case IRP_MJ_CREATE:
        if (!ControlOpenMayWrite(irp)) return CompleteHere(irp, STATUS_ACCESS_DENIED);
        return CompleteHere(irp, ReferenceForControlOpen(device) ? STATUS_SUCCESS : STATUS_DELETE_PENDING);
    case IRP_MJ_CLOSE:
        ReleaseDeviceInstance(extension->instance);
        return CompleteHere(irp, STATUS_SUCCESS);
    default:
        return CompleteHere(irp, STATUS_NOT_IMPLEMENTED);
    }
}

// Every other major function. The control device is not a port-class device,
// so it answers these itself instead of handing them to the framework;
// closing the last handle of a file on it (cleanup) ends the shared block
// that file lent and releases the MIDI clients its requests hold, and
// succeeds.
NTSTATUS DispatchOtherIrp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (DeviceKindOf(device)->IsAdapterDevice()) return g_frameworkDispatch[major](device, irp);
    if (major != IRP_MJ_CLEANUP) return CompleteHere(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (CDeviceInstance* instance = ControlExtensionOf(device)->instance) {
        AsioCleanup(instance, stack->FileObject);
        StreamCleanup(instance, stack->FileObject);
        MidiCleanup(instance, stack->FileObject);
    }
    return CompleteHere(irp, STATUS_SUCCESS);
}

}  // namespace

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        g_frameworkDispatch[major] = DriverObject->MajorFunction[major];
        DriverObject->MajorFunction[major] = DispatchOtherIrp;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchIrp;
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    DriverObject->DriverUnload = DriverUnload;
    InitInstanceLock();
    InitDriverTimerResolution();
    SaveRegistryPath(RegistryPath);
    CreateSettingsStore();
    CreateSharedSyncState();
    ResetRateTable();
    InitSampleConverters();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 6, sizeof(AdapterDeviceExtension));
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT device = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    // What the framework's IoAttachDeviceToDeviceStack returned: a lower
    // filter, or the physical device object. A pointer into the own stack
    // needs no reference of its own while the adapter device is attached.
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
    if (lower) ObDereferenceObject(lower);
    status = IoRegisterShutdownNotification(device);
    if (NT_SUCCESS(status)) {
        AdapterDeviceExtension* extension = AdapterExtensionOf(device);
        new (&extension->kind) CAdapterDeviceKind();
        extension->instance = nullptr;
        extension->driverObject = DriverObject;
        extension->physicalDeviceObject = PhysicalDeviceObject;
        extension->lowerDeviceObject = lower;
    } else {
        // Without the registration the unit is not added: take the adapter
        // device off the stack again.
        if (lower) IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    ObDereferenceObject(device);
    return status;
}

NTSTATUS DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DeviceKindOf(DeviceObject)->IsAdapterDevice()) return DispatchAdapterIrp(DeviceObject, Irp);
    return DispatchControlIrp(DeviceObject, Irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT, PIRP Irp) { return CompleteHere(Irp, STATUS_SUCCESS); }

VOID DriverUnload(PDRIVER_OBJECT) {
    FreeRegistryPath();
    ClearSettingsStore();
    ClearSharedSyncState();
}
