// The control device's request router: hands each request code to the group
// that serves it and completes what the group does not keep pending.
#include "driver.h"
#include "ioctl.h"

namespace {

bool IsNoOperation(ULONG code) {
    switch (code) {
    case IOCTL_NOP_1:
    case IOCTL_NOP_2:
    case IOCTL_NOP_3:
    case IOCTL_NOP_4:
    case IOCTL_NOP_5:
        return true;
    default:
        return false;
    }
}

}  // namespace

NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Information below is the caller's whole output length, so bytes of the
    // system buffer that no handler writes must not carry stale pool contents
    // back to the caller.
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED && irp->AssociatedIrp.SystemBuffer && outputLength > inputLength)
        RtlZeroMemory(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + inputLength, outputLength - inputLength);
    NTSTATUS status = IsNoOperation(code) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = outputLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
