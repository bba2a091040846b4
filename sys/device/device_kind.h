// The two kinds of device object the driver owns, told apart by a marker
// object at the same place in both device extensions.
#pragma once

#include <portcls.h>

class CDeviceInstance;

class CDeviceKind {
public:
    virtual ULONG IsControlDevice() { return 0; }
    virtual ULONG IsAdapterDevice() { return 0; }

protected:
    ~CDeviceKind() = default;
};

class CAdapterDeviceKind final : public CDeviceKind {
public:
    ULONG IsAdapterDevice() override { return 1; }
};

class CControlDeviceKind final : public CDeviceKind {
public:
    ULONG IsControlDevice() override { return 1; }
};

// The adapter device's extension: the framework's part first.
struct AdapterDeviceExtension {
    UCHAR frameworkPart[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    CAdapterDeviceKind kind;
    CDeviceInstance* instance;  // null from AddDevice until the start
    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT physicalDeviceObject;
    // The device the adapter device is attached to (a lower filter, or the
    // physical device object): the target of the unit's USB requests, valid
    // while the adapter device stays attached.
    PDEVICE_OBJECT lowerDeviceObject;
};

// The control device's extension leaves a part of the same size untouched so
// that its marker sits where the adapter device's does.
struct ControlDeviceExtension {
    UCHAR reservedPart[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    CControlDeviceKind kind;
    CDeviceInstance* instance;  // set at creation, never changed
};

// The markers carry a table pointer, so the extensions are not standard
// layout; the compiler still places members in order, which is what the
// dispatcher relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(AdapterDeviceExtension, kind) == PORT_CLASS_DEVICE_EXTENSION_SIZE, "marker offset");
static_assert(offsetof(ControlDeviceExtension, kind) == offsetof(AdapterDeviceExtension, kind),
              "both markers sit at the same offset");
static_assert(offsetof(ControlDeviceExtension, instance) == offsetof(AdapterDeviceExtension, instance),
              "both instance pointers sit at the same offset");
#pragma GCC diagnostic pop

inline CDeviceKind* DeviceKindOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<CDeviceKind*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                          PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
inline AdapterDeviceExtension* AdapterExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<AdapterDeviceExtension*>(device->DeviceExtension);
}
inline ControlDeviceExtension* ControlExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<ControlDeviceExtension*>(device->DeviceExtension);
}
