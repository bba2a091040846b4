// The port-class runtime's interface inside the platform: how a subdevice's
// port serves the files opened on it, and what the machine and the tests read
// of an adapter device.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

// Ports implement this next to their documented interfaces; the framework's
// dispatcher hands them the creates and closes of files opened on their
// subdevice name (for a filter, the rest of the name is empty).
// {4E3F6A52-8C1D-4B07-9A3E-2D5C7B10F9A1}
DEFINE_GUID(IID_IZxSubdeviceFiles, 0x4E3F6A52, 0x8C1D, 0x4B07, 0x9A, 0x3E, 0x2D, 0x5C, 0x7B, 0x10, 0xF9, 0xA1);

DECLARE_INTERFACE_(IZxSubdeviceFiles, IUnknown) {
    // Serves IRP_MJ_CREATE of a file on the subdevice and completes it. A
    // file opened relative to one of the subdevice's files (a pin on its
    // filter) has its RelatedFileObject set and its whole name in `rest`.
    virtual NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp, const std::u16string& rest) = 0;
    // Serves IRP_MJ_CLOSE of a file it created and completes it.
    virtual NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) = 0;
    // Serves IRP_MJ_DEVICE_CONTROL on a file it created: completes it, or
    // leaves it pending and returns STATUS_PENDING.
    virtual NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) = 0;
    // The framework has unregistered the subdevice (its adapter device is
    // being removed). A port lets go of its miniport then, or at the close
    // of the last file still open on it, which ends the reference cycle of a
    // miniport that holds its port.
    virtual void ReleaseChildren() {}
    // The device was surprise-removed: the subdevice's open pins fail what
    // they hold and refuse more, until they close and the removal follows.
    virtual void DeviceGone() {}
    // The filter description the port got from its miniport, or null.
    virtual const PCFILTER_DESCRIPTOR* Description() { return nullptr; }

protected:
    ~IZxSubdeviceFiles() = default;
};

namespace zx::portcls {

// A physical connection as registered, its ends named by the subdevice
// names the ports were registered under.
struct PhysicalConnection {
    std::u16string fromSubdevice;
    ULONG fromPin = 0;
    std::u16string toSubdevice;
    ULONG toPin = 0;
    bool operator==(const PhysicalConnection&) const = default;
};

struct AdapterInfo {
    PDEVICE_OBJECT physicalDevice = nullptr;
    PDEVICE_OBJECT lowerDevice = nullptr;
    ULONG maxObjects = 0;
    bool started = false;
    bool surpriseRemoved = false;
    bool powerManagementRegistered = false;
    // The device power state last set through the stack (D0 once started).
    DEVICE_POWER_STATE devicePowerState = PowerDeviceUnspecified;
    std::vector<std::u16string> subdevices;
    std::vector<PhysicalConnection> connections;
};

// The other end of a pin's physical connection: the connected filter's
// symbolic link as the framework gives it to kernel clients
// ("\??\ZxAudio#0001#{6994...}\Topology") and its pin.
struct PhysicalConnectionEnd {
    std::u16string symbolicLink;
    ULONG pin = 0;
};
// The connection registered for the pin of a subdevice (given by any of its
// port's interfaces), whichever end of it the pin is; false when it has none.
bool FindPhysicalConnection(PDEVICE_OBJECT adapterDevice, PUNKNOWN subdevice, ULONG pin, PhysicalConnectionEnd* other);

// The adapter device of a physical device object, or null.
PDEVICE_OBJECT AdapterDeviceOf(PDEVICE_OBJECT physicalDevice);
bool GetAdapterInfo(PDEVICE_OBJECT adapterDevice, AdapterInfo* info);
// The filter description of a registered subdevice's port (found by name,
// case-insensitively), or null.
const PCFILTER_DESCRIPTOR* SubdeviceDescription(PDEVICE_OBJECT adapterDevice, const std::u16string& name);

// The device interfaces of the registered subdevices in the audio category,
// as the device installation's interface enumeration would give them: the
// Win32 path a client opens with CreateFile ("\\?\ZxAudio#0001#{6994...}\WaveOut1-1"),
// the subdevice's name, and the physical device object of its unit.
struct AudioInterface {
    std::u16string path;
    std::u16string subdevice;
    PDEVICE_OBJECT physicalDevice = nullptr;
};
std::vector<AudioInterface> AudioInterfaces();

}  // namespace zx::portcls
