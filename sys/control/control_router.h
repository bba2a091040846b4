// The control device's request router: the driver's dispatcher hands it every
// IRP_MJ_DEVICE_CONTROL of a control device. It serialises the unit's
// requests, routes each code to the group that serves it and completes what
// the group does not keep pending. Passive level.
#pragma once

#include <ntddk.h>

NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT controlDevice, PIRP irp);
