// What the I/O manager's parts share: requests the I/O manager builds on a
// caller's behalf ("thread IRPs"), which get their final completion (buffer
// copy-back, MDLs released, status block, event, file reference) when they
// complete to the top.
#pragma once

#include <wdm.h>

#include <functional>

namespace zx::io::detail {

// An IRP of stackSize locations linked to the calling thread. With mayFail the
// IrpAllocation fault applies. RequestorMode is KernelMode until the caller
// sets it.
PIRP AllocateThreadIrp(CCHAR stackSize, bool mayFail);

// METHOD_BUFFERED output: at final completion Information bytes (never more
// than outputLength) of the system buffer go to userBuffer unless the status
// is an error.
void SetBufferedOutput(PIRP irp, void* userBuffer, ULONG outputLength);

// The object holding the IRP's UserEvent, with a reference that final
// completion drops after setting the event (file objects through
// ReleaseFileReference).
void SetEventOwner(PIRP irp, void* owner);

// Releases a thread IRP that was never sent (its buffers and MDLs too).
void DiscardThreadIrp(PIRP irp);

// Sends a thread IRP and waits for its final completion. Returns the
// dispatch routine's status, or the final status when it returned
// STATUS_PENDING; the final status block goes to *iosb when given.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, IO_STATUS_BLOCK* iosb);

// IoCallDriver for the I/O manager's own requests on a file's device
// (create, device control, cleanup, close): they still reach a device that
// its driver deleted while files were open on it, as on Windows. A driver's
// IoCallDriver to a deleted device is a violation instead.
NTSTATUS SendFromIoManager(PDEVICE_OBJECT device, PIRP irp);

// Whether IoDeleteDevice deleted the device object at this address (the
// memory may be gone; it is not read). Not again once a new device object
// is made at the address.
bool IsDeletedDevice(PDEVICE_OBJECT device);

// Drops a platform reference on a file object; above PASSIVE_LEVEL the
// dereference (and the close it may send) runs on the passive-level worker.
void ReleaseFileReference(PFILE_OBJECT file);

// Runs work on the I/O manager's passive-level worker thread
// (FlushDeferredWork waits for it).
void PostPassiveWork(std::function<void()> work);

}  // namespace zx::io::detail
