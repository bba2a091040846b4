// The driver's USB device layer: the unit's descriptors, configuration,
// interface plan and pipes, and the three questions about its attachment
// (controller name, port connected, high speed). Every request goes to the
// unit's lower device object as a URB or an internal device-control request.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>

#include "settings/device_config.h"

struct HostControllerName;

const ULONG USB_INTERFACE_COPIES = 8;
const ULONG MIDI_INTERFACE_NUMBER = 2;

// One located pipe. The operations below serve the MIDI pipes on their
// references as well as the audio pipes.
class PipeRef {
public:
    PipeRef() : handle(nullptr), device(nullptr), interfaceNumber(0) {}

    // Synchronous reset-pipe-and-clear-stall; 1 only when the bus answered
    // with a non-error call status and a URB status of exactly 0.
    ULONG Reset();
    // Sends a prepared transfer IRP; 1 when the call status is not an error.
    ULONG SubmitIrp(PIRP irp);
    PIRP AllocateIrp();
    CCHAR GetIrpStackSize();

    USBD_PIPE_HANDLE handle;  // null while the interface's setting has no endpoints
    CUsbDevice* device;
    LONG interfaceNumber;
};

// An audio pipe: its interface runs at the streaming alternate setting
// between Start and Stop.
class CUsbPipe : public PipeRef {
public:
    CUsbPipe() : pipeStarted(0) {}

    ULONG Start();
    void Stop();
    ULONG IsStarted() const { return ULONG(pipeStarted); }
    // The handle of pipe 0 of the interface's current setting (null at idle).
    void RefreshHandle();

    LONG pipeStarted;
};

// The USB fields of the device object, in their order there.
struct UsbDeviceFields {
    PUSBD_INTERFACE_INFORMATION interfaces[USB_INTERFACE_COPIES];
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor;
    ULONG configurationLength;
    PDEVICE_OBJECT lowerDevice;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    PipeRef midiOutPipe;
    PipeRef midiInPipe;
    CUsbPipe renderPipe;
    CUsbPipe capturePipe;
    // Held around every synchronous request on its way down the stack (those
    // of control requests among them), so that the removal can wait for
    // them before the lower device goes.
    IO_REMOVE_LOCK removeLock;
};

// The configuration sub-object of the USB level: a settings change reaches the
// device object that owns it.
class CUsbDeviceConfig final : public CDeviceConfig {
public:
    void OnSettingsChanged() override;
};

// The first level of the per-unit device object (device/device_object.h
// builds on it): the configuration view, the unit's index and its USB fields.
class CUsbDevice {
public:
    CUsbDevice();
    virtual void SignalClientEvent() {}

    CUsbDeviceConfig config;
    LONG unitIndex;
    UsbDeviceFields usb;

protected:
    ~CUsbDevice() = default;
};

// The configuration's starting values: the settings in force, 44,100 Hz,
// full speed, the device object as owner.
void SetDeviceDefaults(CUsbDevice* device);

NTSTATUS SubmitUrbSync(CUsbDevice* device, PURB urb);
ULONG ReadDeviceDescriptor(CUsbDevice* device);
ULONG ReadConfigurationDescriptor(CUsbDevice* device);
ULONG SelectConfiguration(CUsbDevice* device);
ULONG SelectInterface(CUsbDevice* device, ULONG interfaceNumber, ULONG alternateSetting);
void SetInterfacePlanDefaults(CUsbDevice* device);
ULONG ConfigureUsbDevice(CUsbDevice* device);
ULONG LocatePipes(CUsbDevice* device);
void DeselectConfiguration(CUsbDevice* device);
void FreeDescriptors(CUsbDevice* device);
void UnconfigureUsbDevice(CUsbDevice* device);
// IRP_MN_REMOVE_DEVICE: waits for the requests on their way down, then
// clears the lower device; later requests fail with STATUS_NO_SUCH_DEVICE
// without reaching the stack. Passive level, once per unit.
void EndUsbRequests(CUsbDevice* device);
void QueryHighSpeed(CUsbDevice* device, PDEVICE_OBJECT target);
ULONG GetHostControllerName(CUsbDevice* device, HostControllerName* record);
ULONG IsDeviceConnected(CUsbDevice* device);
