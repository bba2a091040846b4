// The one place where a request group looks at the size of a request's
// record before it reads a field of it.
#pragma once

#include <ntddk.h>

// The request's record in the system buffer when both lengths hold it;
// null (the request is refused, with no effect) otherwise.
template <class Record>
Record* RecordOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!irp->AssociatedIrp.SystemBuffer || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(Record) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(Record))
        return nullptr;
    return static_cast<Record*>(irp->AssociatedIrp.SystemBuffer);
}

// The input record of a direct-I/O request, whose output buffer carries
// data of its own.
template <class Record>
Record* InputRecordOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!irp->AssociatedIrp.SystemBuffer || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(Record))
        return nullptr;
    return static_cast<Record*>(irp->AssociatedIrp.SystemBuffer);
}
