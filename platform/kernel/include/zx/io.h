// The I/O manager's interface inside the platform: driver objects, opening
// files on devices, sending requests, and the accounting the machine reports
// at driver unload. The user-mode API of later layers is built on these.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

namespace zx::io {

// A driver object named "\Driver\<name>" with its DRIVER_EXTENSION; every
// MajorFunction entry is the I/O manager's default (InvalidDeviceRequest).
PDRIVER_OBJECT CreateDriverObject(const wchar_t* name);
// Frees the driver object; its device objects must be gone.
void DeleteDriverObject(PDRIVER_OBJECT driver);

// The I/O manager's default dispatch routine: completes the request with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

// Opens a file on the device that the path names (symbolic links resolved,
// the rest of the path becomes the file object's FileName), sending
// IRP_MJ_CREATE to the top of the device's stack with the requestor mode. The
// handle goes to the current process's table. A failed create leaves no file
// object and sends no close.
NTSTATUS CreateFile(const wchar_t* path, ACCESS_MASK access, KPROCESSOR_MODE mode, HANDLE* handle);
// The same on an unnamed device object, with the file name given.
NTSTATUS CreateFileOnDevice(PDEVICE_OBJECT device, const wchar_t* fileName, ACCESS_MASK access,
                            KPROCESSOR_MODE mode, HANDLE* handle);

// Opens a file relative to an open one (a kernel-streaming pin on its
// filter): on the same device, with the related file object set and held for
// the new file's life, and the name given as it stands (it may carry binary
// data after a prefix).
NTSTATUS CreateFileRelative(HANDLE relatedFile, const std::u16string& name, ACCESS_MASK access, KPROCESSOR_MODE mode,
                            HANDLE* handle);

// Sends IRP_MJ_DEVICE_CONTROL (or the internal one) on an open file, buffered
// as the code's method says: METHOD_BUFFERED copies the input into the system
// buffer and copies Information bytes of output back only when the status is
// not an error; METHOD_IN/OUT_DIRECT lock the output buffer into an MDL for as
// long as the request is pending; METHOD_NEITHER passes the caller's pointers.
// With event null the call waits for completion and returns the final status.
// With an event it returns STATUS_PENDING when the driver left the request
// pending; the event is set and iosb filled when it completes.
// eventOwner, when given, is the object the event lives in (a user's event
// object, or the file object whose Event is used), with a platform reference
// the caller hands to the request: the request drops it only after it has set
// the event, so the event outlives a handle closed while the request pends.
NTSTATUS DeviceIoControl(HANDLE file, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, KPROCESSOR_MODE mode, IO_STATUS_BLOCK* iosb, PKEVENT event = nullptr,
                         void* eventOwner = nullptr);

// Sends a request without buffers of the given major function (read, write,
// flush, security, system control, ...) on an open file and waits for it.
NTSTATUS SendSimpleRequest(HANDLE file, UCHAR majorFunction, IO_STATUS_BLOCK* iosb);

// Sends a PnP or power request to the top of the PDO's stack and waits for
// it. The stack location's parameters are copied from `parameters` (may be
// null). PnP requests carry the preset status STATUS_NOT_SUPPORTED.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT pdo, UCHAR minorFunction, const IO_STACK_LOCATION* parameters,
                        ULONG_PTR* information = nullptr);
NTSTATUS SendPowerRequest(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state);

// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification.
void NotifyShutdown();

// Cancels (IoCancelIrp) every request the I/O manager sent on behalf of the
// thread that has not completed yet, as happens when a thread exits.
void CancelThreadIrps(PKTHREAD thread);

// The thread's requests still in a driver, and (after the wait for them
// ran out) their disassociation from the thread: they complete later without
// it.
size_t PendingThreadIrps(PKTHREAD thread);
void DisassociateThreadIrps(PKTHREAD thread);

// Cancels (IoCancelIrp) the pending requests the I/O manager sent on a file
// object: those of one thread (CancelIo) or of any (thread null), all of
// them or those with one status block (CancelIoEx with an OVERLAPPED).
// Returns how many were found pending.
size_t CancelFileIrps(PFILE_OBJECT file, PKTHREAD thread, const void* iosb);

// A file object whose last reference goes above PASSIVE_LEVEL (a request
// completed from a DPC) is closed by a platform thread at PASSIVE_LEVEL, as
// the close request must run there. Waits until such closes have run.
void FlushDeferredWork();

// Files open on the device objects of the stack above and including pdo
// (closed files whose close request has not finished count).
size_t OpenFilesOnStack(PDEVICE_OBJECT pdo);
// Called after each file object's close request has finished, with the
// device it was opened on (one observer: the machine's PnP manager, which
// sends a surprise-removed device's removal after its last close).
void SetFileClosedObserver(std::function<void(PDEVICE_OBJECT device)> observer);

// Called at the start of every IoDeleteDevice (one observer: the port-class
// runtime, which forgets the adapters it kept for a device).
void SetDeviceDeletionObserver(void (*observer)(PDEVICE_OBJECT device));

// The status of a user-mode request's status block as the issuing thread may
// see it: never between the final completion's write of the status and its
// setting of the request's event (Windows writes both in the issuing
// thread's completion APC). STATUS_PENDING while the request runs.
NTSTATUS UserStatusOf(const IO_STATUS_BLOCK* iosb);
// Tests: called in the final completion of a user request between the write
// of its status and the setting of its event (null: none).
void SetFinalCompletionHookForTest(void (*hook)());

// The byte a retired IRP's memory holds (completed to the top or freed: the
// I/O manager keeps it a while before it goes back to the heap).
constexpr unsigned char kRetiredIrpFill = 0xD9;

// Reports IRP_USED_AFTER_COMPLETION for each retired IRP whose memory was
// written since it was retired (the test program runs it at the end of every
// test; recycling a retired IRP's memory checks it too).
void CheckRetiredIrps();

// Test hook: called at the start of every IoSetCancelRoutine, before the
// exchange, with its arguments; an empty function removes it. A test runs a
// cancel there (see zx::thread::RunBeside) to put it between the steps of a
// driver's path.
void SetCancelRoutineHook(std::function<void(PIRP irp, PDRIVER_CANCEL routine)> hook);

// Accounting, for the report at driver unload.
struct IrpLeak {
    PIRP irp;
    void* allocatedBy;  // return address of the IoAllocateIrp caller
};
std::vector<IrpLeak> OutstandingAllocatedIrps();  // IoAllocateIrp without IoFreeIrp
std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT driver);
// Links made with IoCreateSymbolicLink / IoCreateUnprotectedSymbolicLink and
// not yet deleted.
std::vector<std::u16string> SymbolicLinksCreatedByDrivers();

// Whether pages of [begin, begin + size) are locked by an MDL that has not
// unlocked them (a direct-I/O request still holds them).
bool PagesLockedWithin(const void* begin, size_t size);

}  // namespace zx::io
