// IOCTL_SEND_VENDOR_REQUEST: the unit's one vendor request, with the value
// the caller gives.
#pragma once

#include <ntddk.h>

class CDeviceInstance;

NTSTATUS SendVendorRequestIoctl(CDeviceInstance* instance, PIRP irp);
