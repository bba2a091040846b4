#include "usb/usb_device.h"

#include <usbbusif.h>
#include <usbioctl.h>

#include "public/device_info_records.h"
#include "public/settings_record.h"
#include "settings/settings_store.h"

namespace {

const ULONG USB_POOL_TAG = 'uwxK';  // shows as "Kxwu"
const USHORT DESCRIPTOR_REQUEST_BYTES = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);  // 136
const ULONG CONFIGURATION_HEADER_READ_BYTES = 136;
const ULONG CONTROLLER_NAME_BUFFER_BYTES = 2052;
const ULONG CONTROLLER_NAME_REPLY_BYTES = 2046;
const ULONG INTERFACE_COPY_TAIL_BYTES = 16;

PVOID AllocateZeroed(SIZE_T bytes) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, USB_POOL_TAG);
    if (p) RtlZeroMemory(p, bytes);
    return p;
}

void FreeBlock(PVOID p) {
    if (p) ExFreePoolWithTag(p, 0);
}

const ULONG REMOVE_LOCK_TAG = 'lrxK';  // shows as "Kxrl"

// Sends an internal device-control request with the two arguments of the
// next stack location to the unit's lower device and waits for it without a
// time-out, the remove lock held throughout.
NTSTATUS SendInternalRequestSync(CUsbDevice* device, ULONG code, PVOID argument1, PVOID argument2) {
    KEVENT done;
    PIO_REMOVE_LOCK removeLock = &device->usb.removeLock;
    if (!NT_SUCCESS(IoAcquireRemoveLock(removeLock, &done))) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    if (PDEVICE_OBJECT lower = device->usb.lowerDevice) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PIRP irp = IoBuildDeviceIoControlRequest(code, lower, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (irp) {
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->Parameters.Others.Argument1 = argument1;
            next->Parameters.Others.Argument2 = argument2;
            status = IoCallDriver(lower, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                status = iosb.Status;
            }
        }
    }
    IoReleaseRemoveLock(removeLock, &done);
    return status;
}

// Reads a descriptor of the device into the buffer; judges the call status.
ULONG ReadDescriptor(CUsbDevice* device, UCHAR type, PVOID buffer, ULONG bytes) {
    auto* urb = static_cast<PURB>(AllocateZeroed(DESCRIPTOR_REQUEST_BYTES));
    if (!urb) return 0;
    UsbBuildGetDescriptorRequest(urb, DESCRIPTOR_REQUEST_BYTES, type, 0, 0, buffer, nullptr, bytes, nullptr);
    NTSTATUS status = SubmitUrbSync(device, urb);
    FreeBlock(urb);
    return NT_SUCCESS(status) ? 1 : 0;
}

NTSTATUS OnSyncIrpComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Pipe `index` of an interface copy. The copy holds its pipe entries plus
// the bytes after them, so pipe 0 of a setting without endpoints reads as a
// null handle; other indexes must name an existing pipe.
bool PipeHandleOf(PUSBD_INTERFACE_INFORMATION copy, ULONG index, USBD_PIPE_HANDLE* handle) {
    if (index >= copy->NumberOfPipes) {
        if (index != 0) return false;
        *handle = nullptr;
        return true;
    }
    *handle = copy->Pipes[index].PipeHandle;
    return true;
}

ULONG LocatePipe(CUsbDevice* device, PipeRef* ref, ULONG interfaceNumber, ULONG pipeIndex) {
    if (interfaceNumber >= USB_INTERFACE_COPIES) return 0;
    // An interface not selected yet is selected at setting 0: the audio
    // interfaces stay idle, with null pipe handles, until they stream.
    if (!device->usb.interfaces[interfaceNumber] && !SelectInterface(device, interfaceNumber, 0)) return 0;
    USBD_PIPE_HANDLE handle;
    if (!PipeHandleOf(device->usb.interfaces[interfaceNumber], pipeIndex, &handle)) return 0;
    ref->handle = handle;
    ref->device = device;
    ref->interfaceNumber = LONG(interfaceNumber);
    return 1;
}

}  // namespace

void CUsbDeviceConfig::OnSettingsChanged() {
    if (owner) owner->SignalClientEvent();
}

CUsbDevice::CUsbDevice() {
    config.owner = nullptr;
    unitIndex = 0;
    for (auto& copy : usb.interfaces) copy = nullptr;
    usb.deviceDescriptor = nullptr;
    usb.configurationDescriptor = nullptr;
    usb.configurationLength = 0;
    usb.lowerDevice = nullptr;
    usb.configurationHandle = nullptr;
    IoInitializeRemoveLock(&usb.removeLock, REMOVE_LOCK_TAG, 0, 0);
    new (&usb.midiOutPipe) PipeRef();
    new (&usb.midiInPipe) PipeRef();
    new (&usb.renderPipe) CUsbPipe();
    new (&usb.capturePipe) CUsbPipe();
}

void SetDeviceDefaults(CUsbDevice* device) {
    device->config.settings = &SettingsStore()->current;
    device->config.sampleRate = 44100;
    device->config.highSpeed = 0;
    device->config.owner = device;
}


NTSTATUS SubmitUrbSync(CUsbDevice* device, PURB urb) {
    return SendInternalRequestSync(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
}

ULONG ReadDeviceDescriptor(CUsbDevice* device) {
    auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateZeroed(sizeof(USB_DEVICE_DESCRIPTOR)));
    if (!descriptor) return 0;
    if (!ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof(USB_DEVICE_DESCRIPTOR))) {
        FreeBlock(descriptor);
        return 0;
    }
    FreeBlock(device->usb.deviceDescriptor);
    device->usb.deviceDescriptor = descriptor;
    return 1;
}

ULONG ReadConfigurationDescriptor(CUsbDevice* device) {
    PVOID header = AllocateZeroed(CONFIGURATION_HEADER_READ_BYTES);
    if (!header) return 0;
    ULONG ok = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, header, CONFIGURATION_HEADER_READ_BYTES);
    ULONG total = ok ? static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header)->wTotalLength : 0;
    FreeBlock(header);
    // A length that cannot even hold the configuration descriptor itself is
    // a broken device: nothing below may parse it.
    if (!ok || total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
    auto* whole = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateZeroed(total));
    if (!whole) return 0;
    if (!ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, total)) {
        FreeBlock(whole);
        return 0;
    }
    FreeBlock(device->usb.configurationDescriptor);
    device->usb.configurationDescriptor = whole;
    device->usb.configurationLength = total;
    return 1;
}

ULONG SelectConfiguration(CUsbDevice* device) {
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(device->usb.configurationDescriptor, &size);
    if (!urb) return 0;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = size;
    NTSTATUS status = SubmitUrbSync(device, urb);
    ULONG ok = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status) ? 1 : 0;
    if (ok) device->usb.configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return ok;
}

ULONG SelectInterface(CUsbDevice* device, ULONG interfaceNumber, ULONG alternateSetting) {
    if (interfaceNumber >= USB_INTERFACE_COPIES || !device->usb.configurationDescriptor) return 0;
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptor(
        device->usb.configurationDescriptor, UCHAR(interfaceNumber), UCHAR(alternateSetting));
    if (!descriptor) return 0;
    ULONG endpoints = descriptor->bNumEndpoints;
    ULONG blockBytes = 208 + 48 * endpoints;
    auto* urb = static_cast<PURB>(AllocateZeroed(blockBytes));
    if (!urb) return 0;
    UsbBuildSelectInterfaceRequest(urb, USHORT(blockBytes), device->usb.configurationHandle, UCHAR(interfaceNumber),
                                   UCHAR(alternateSetting));
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
    info->Length = USHORT(blockBytes - offsetof(_URB_SELECT_INTERFACE, Interface));
    info->InterfaceNumber = UCHAR(interfaceNumber);
    info->AlternateSetting = UCHAR(alternateSetting);
    for (ULONG i = 0; i < endpoints; i++) {
        info->Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
        info->Pipes[i].PipeFlags = 0;
    }
    NTSTATUS status = SubmitUrbSync(device, urb);
    if (!NT_SUCCESS(status)) {
        FreeBlock(urb);
        return 0;
    }
    ULONG copyBytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes) + sizeof(USBD_PIPE_INFORMATION) * endpoints +
                      INTERFACE_COPY_TAIL_BYTES;
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroed(copyBytes));
    if (!copy) {
        FreeBlock(urb);
        return 0;
    }
    RtlCopyMemory(copy, info, copyBytes);
    // The reply may claim more pipes than the setting has endpoints; only the
    // copied entries exist.
    if (copy->NumberOfPipes > endpoints) copy->NumberOfPipes = endpoints;
    FreeBlock(device->usb.interfaces[interfaceNumber]);
    device->usb.interfaces[interfaceNumber] = copy;
    FreeBlock(urb);
    return 1;
}

void SetInterfacePlanDefaults(CUsbDevice* device) {
    device->config.hasCaptureInterface = 1;
    device->config.hasRenderInterface = 1;
    device->config.runAltSetting = 1;
    device->config.idleAltSetting = 0;
}

ULONG ConfigureUsbDevice(CUsbDevice* device) {
    if (!ReadDeviceDescriptor(device)) return 0;
    if (!ReadConfigurationDescriptor(device)) return 0;
    if (!SelectConfiguration(device)) return 0;
    device->config.sampleRate = 44100;
    SetInterfacePlanDefaults(device);
    // A stored MIDI input mode for which the unit has no setting would fail
    // every start of every unit: such a value selects setting 0 instead, and
    // the stored value stays as it is.
    ULONG midiSetting = device->config.settings->midiInLite;
    if (midiSetting > 0xFF || !USBD_ParseConfigurationDescriptor(device->usb.configurationDescriptor,
                                                                 UCHAR(MIDI_INTERFACE_NUMBER), UCHAR(midiSetting)))
        midiSetting = 0;
    return SelectInterface(device, MIDI_INTERFACE_NUMBER, midiSetting);
}

ULONG LocatePipes(CUsbDevice* device) {
    if (!LocatePipe(device, &device->usb.midiOutPipe, MIDI_INTERFACE_NUMBER, 0)) return 0;
    if (!LocatePipe(device, &device->usb.midiInPipe, MIDI_INTERFACE_NUMBER, 1)) return 0;
    if (device->config.hasRenderInterface && !LocatePipe(device, &device->usb.renderPipe, 0, 0)) return 0;
    if (device->config.hasCaptureInterface && !LocatePipe(device, &device->usb.capturePipe, 1, 0)) return 0;
    return 1;
}

void DeselectConfiguration(CUsbDevice* device) {
    if (!device->usb.configurationDescriptor) return;
    USHORT size = 0;
    PURB sizing = USBD_CreateConfigurationRequest(device->usb.configurationDescriptor, &size);
    if (!sizing) return;
    ExFreePool(sizing);
    auto* urb = static_cast<PURB>(AllocateZeroed(size));
    if (!urb) return;
    UsbBuildSelectConfigurationRequest(urb, size, nullptr);
    SubmitUrbSync(device, urb);
    FreeBlock(urb);
}

void FreeDescriptors(CUsbDevice* device) {
    // Every copy goes, whatever interface count the device reported.
    for (ULONG i = 0; i < USB_INTERFACE_COPIES; i++) {
        FreeBlock(device->usb.interfaces[i]);
        device->usb.interfaces[i] = nullptr;
    }
    FreeBlock(device->usb.deviceDescriptor);
    device->usb.deviceDescriptor = nullptr;
    FreeBlock(device->usb.configurationDescriptor);
    device->usb.configurationDescriptor = nullptr;
    device->usb.configurationLength = 0;
    device->usb.configurationHandle = nullptr;
}

void UnconfigureUsbDevice(CUsbDevice* device) {
    DeselectConfiguration(device);
    FreeDescriptors(device);
}

void EndUsbRequests(CUsbDevice* device) {
    PIO_REMOVE_LOCK removeLock = &device->usb.removeLock;
    if (NT_SUCCESS(IoAcquireRemoveLock(removeLock, device))) IoReleaseRemoveLockAndWait(removeLock, device);
    device->usb.lowerDevice = nullptr;
}

void QueryHighSpeed(CUsbDevice* device, PDEVICE_OBJECT target) {
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnSyncIrpComplete, &done, TRUE, TRUE, TRUE);
    USB_BUS_INTERFACE_USBDI_V1 bus;
    RtlZeroMemory(&bus, sizeof(bus));
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    if (NT_SUCCESS(status) && bus.IsDeviceHighSpeed) {
        device->config.highSpeed = bus.IsDeviceHighSpeed(bus.BusContext) ? 1 : 0;
        // The interface was handed out referenced: give the reference back.
        if (bus.InterfaceDereference) bus.InterfaceDereference(bus.BusContext);
    }
    IoFreeIrp(irp);
}

ULONG GetHostControllerName(CUsbDevice* device, HostControllerName* record) {
    auto* reply = static_cast<PUCHAR>(AllocateZeroed(CONTROLLER_NAME_BUFFER_BYTES));
    if (!reply) return 0xFFFFFFFF;
    NTSTATUS status = SendInternalRequestSync(device, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, reply,
                                              reinterpret_cast<PVOID>(ULONG_PTR(CONTROLLER_NAME_REPLY_BYTES)));
    if (NT_SUCCESS(status)) {
        ULONG length = *reinterpret_cast<PULONG>(reply);
        // The name and its NUL must fit the record, and no more is read than
        // the reply could hold; byteLength is what was copied.
        const ULONG limit = HOST_CONTROLLER_NAME_BYTES - sizeof(WCHAR);
        const ULONG replied = CONTROLLER_NAME_REPLY_BYTES - offsetof(USB_HUB_NAME, HubName);
        if (length > limit) length = limit;
        if (length > replied) length = replied;
        length &= ~1u;
        RtlCopyMemory(record->name, reply + 4, length);
        record->name[length / sizeof(WCHAR)] = L'\0';
        record->byteLength = length;
    } else {
        static const WCHAR noName[] = L"NoHostName";
        RtlCopyMemory(record->name, noName, sizeof(noName));
        record->byteLength = sizeof(noName) - sizeof(WCHAR);
    }
    FreeBlock(reply);
    return 0;
}

ULONG IsDeviceConnected(CUsbDevice* device) {
    ULONG portStatus = 0;
    NTSTATUS status = SendInternalRequestSync(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, nullptr);
    if (!NT_SUCCESS(status)) return 0;
    return portStatus & USBD_PORT_CONNECTED;
}

ULONG PipeRef::Reset() {
    auto* urb = static_cast<PURB>(AllocateZeroed(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) return 0;
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = handle;
    NTSTATUS status = SubmitUrbSync(device, urb);
    ULONG ok = NT_SUCCESS(status) && urb->UrbHeader.Status == USBD_STATUS_SUCCESS ? 1 : 0;
    FreeBlock(urb);
    return ok;
}

ULONG PipeRef::SubmitIrp(PIRP irp) { return NT_ERROR(IoCallDriver(device->usb.lowerDevice, irp)) ? 0 : 1; }

PIRP PipeRef::AllocateIrp() { return IoAllocateIrp(GetIrpStackSize(), FALSE); }

CCHAR PipeRef::GetIrpStackSize() { return CCHAR(device->usb.lowerDevice->StackSize + 1); }

ULONG CUsbPipe::Start() {
    pipeStarted = LONG(SelectInterface(device, ULONG(interfaceNumber), device->config.runAltSetting));
    return ULONG(pipeStarted);
}

void CUsbPipe::Stop() {
    if (!pipeStarted) return;
    SelectInterface(device, ULONG(interfaceNumber), device->config.idleAltSetting);
    pipeStarted = 0;
}

void CUsbPipe::RefreshHandle() {
    PUSBD_INTERFACE_INFORMATION copy =
        ULONG(interfaceNumber) < USB_INTERFACE_COPIES ? device->usb.interfaces[interfaceNumber] : nullptr;
    USBD_PIPE_HANDLE h = nullptr;
    if (copy) PipeHandleOf(copy, 0, &h);
    handle = h;
}
