// The control device's request router: the driver's dispatcher hands it every
// IRP_MJ_DEVICE_CONTROL of a control device. It serialises the unit's
// requests, routes each code to the group that serves it and completes what
// the group does not keep pending. Passive level.
#pragma once

#include <ntddk.h>

NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT controlDevice, PIRP irp);
// IRP_MJ_CLEANUP of a control-device handle: what the handle's requests
// still hold (MIDI opens and clients) is released, under the request event.
NTSTATUS DispatchControlCleanup(PDEVICE_OBJECT controlDevice, PIRP irp);
