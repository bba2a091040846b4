#include "control/vendor_request_ioctl.h"

#include "device/device_instance.h"
#include "public/shared_records.h"

NTSTATUS SendVendorRequestIoctl(CDeviceInstance* instance, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* record = static_cast<const ValueRecord*>(irp->AssociatedIrp.SystemBuffer);
    if (!record || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ValueRecord))
        return STATUS_INVALID_PARAMETER;
    // The request needs the unit on the wire: while it is not running (in
    // D1 to D3, woken but not yet in D0, or removed) it is refused with
    // STATUS_INVALID_DEVICE_STATE, as Windows drivers refuse requests their
    // device cannot serve in its present state, and nothing is sent.
    if (ReadFlag(instance->device.deviceState) != DeviceStateRunning) return STATUS_INVALID_DEVICE_STATE;
    // What the unit answers is not the caller's business: the request
    // succeeds once it was sent.
    instance->device.engine.bus.SendVendorRequest(USHORT(record->value & 0xFFFF));
    return STATUS_SUCCESS;
}
