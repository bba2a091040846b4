// The driver's entry points given to Windows and the framework.
#pragma once

#include <portcls.h>

EXTERN_C DRIVER_INITIALIZE DriverEntry;
DRIVER_ADD_DEVICE AddDevice;
DRIVER_DISPATCH DispatchIrp;
DRIVER_DISPATCH DispatchShutdown;
DRIVER_UNLOAD DriverUnload;
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
