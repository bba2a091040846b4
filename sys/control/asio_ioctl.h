// The ASIO request group of the control device (with the sample-rate and
// vendor requests): the unit's ASIO session, its configuration and the
// driver-wide sync state answer them. Passive level, one request of a unit
// at a time.
#pragma once

#include <ntddk.h>

class CDeviceInstance;

// Returns the request's status; sets *pending only when the request is kept
// pending (the held IOCTL_ASIO_SET_BUFFER), which the router then leaves
// alone.
NTSTATUS AsioIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending);

// The last handle of a file on the control device closed.
void AsioCleanup(CDeviceInstance* instance, PFILE_OBJECT file);
