// The object manager's interface inside the platform: typed, reference-counted
// objects with an optional name in the namespace, and per-process handle
// tables. Driver code uses only the documented Ob/Zw routines of wdm.h.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "zx/security.h"

// The record behind a POBJECT_TYPE. Types are defined as constant-initialised
// statics (no order-of-initialisation issues):
//   static _OBJECT_TYPE g_type{"Event", &DeleteEvent};
//   static POBJECT_TYPE g_typePtr = &g_type;
//   POBJECT_TYPE* ExEventObjectType = &g_typePtr;
struct _OBJECT_TYPE {
    const char* name;
    // Runs when the last reference goes, before the memory is freed; the body
    // must undo what its creator built in it (may be null).
    void (*deleteProcedure)(void* body);
    // For dispatcher objects: the body starts with a DISPATCHER_HEADER that
    // KeWaitFor* may wait on.
    bool waitable = false;
    // Runs when the object's last handle closes, before the handle's reference
    // goes (may be null). Files send IRP_MJ_CLEANUP here.
    void (*lastHandleClosed)(void* body) = nullptr;
};

namespace zx::ob {

struct Process;  // a handle table and a 32/64-bit flag (user mode, later)

Process* SystemProcess();
Process* CurrentProcess();                 // of the calling thread; System by default
void SetCurrentProcess(Process* process);  // per thread
// A process with its own, empty handle table, running with the account's
// token. The system process runs as System.
Process* CreateProcess(bool wow64, zx::se::Account account = zx::se::Account::StandardUser);
// Closes every handle the process still has, then frees it. The process must
// not be current on any thread.
void DestroyProcess(Process* process);
bool IsWow64(Process* process);
zx::se::Account AccountOf(Process* process);

// Creates an object of the type with a zero-filled body of bodySize bytes and
// one pointer reference (the creator's). Returns the body.
void* CreateObject(POBJECT_TYPE type, size_t bodySize);

// Gives the object a name in the namespace ("\Device\X"); fails with
// STATUS_OBJECT_NAME_COLLISION when the name is taken and
// STATUS_OBJECT_PATH_NOT_FOUND when the directory does not exist.
NTSTATUS InsertName(void* body, const UNICODE_STRING* name);
void RemoveName(void* body);  // the name frees at once; the object lives on
// The object's full path in the namespace ("\Device\00000003"), or empty.
std::u16string NameOf(void* body);

// Adds a handle with the granted access to the current process's table (or to
// the kernel table when kernelHandle); the handle holds its own reference.
NTSTATUS InsertHandle(void* body, ACCESS_MASK granted, bool kernelHandle, HANDLE* handle);

// References made by the platform itself; not counted against drivers.
void Reference(void* body);
void Dereference(void* body);
// Drops a reference that is not the last one and returns true; leaves the
// last one alone and returns false (its release has to run the deletion).
bool DereferenceUnlessLast(void* body);
// A reference the platform takes on a driver's behalf and hands to it; the
// driver returns it with ObDereferenceObject, and it counts as the driver's.
void ReferenceForDriver(void* body);

// Resolves a handle as ObReferenceObjectByHandle does (kernel handles only
// with KernelMode, the type checked when given), without an access check,
// returning the object with a platform reference and the handle's granted
// access.
NTSTATUS ReferenceByHandle(HANDLE handle, POBJECT_TYPE type, KPROCESSOR_MODE mode, void** body,
                           ACCESS_MASK* granted);
// Closes a handle of the current process (or a kernel handle, KernelMode
// only). STATUS_INVALID_HANDLE when there is no such handle.
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode);

POBJECT_TYPE TypeOf(void* body);
bool IsObject(const void* body);
LONG PointerCount(void* body);
LONG HandleCount(void* body);

// Resolves a path through directories and symbolic links. On success returns
// the object with one reference and the rest of the path after it (for a
// device: the file name of the open), e.g. "\DosDevices\X\pin" -> device X,
// remainder "\pin".
NTSTATUS LookupPath(const UNICODE_STRING* path, bool caseInsensitive, void** object, std::u16string* remainder);

// Symbolic links in the namespace (IoCreateSymbolicLink works through these).
NTSTATUS CreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target);
NTSTATUS DeleteSymbolicLink(const UNICODE_STRING* link);
bool SymbolicLinkExists(const std::u16string& link);

// Counts of references that drivers took through the documented routines
// (ObReferenceObjectByHandle, ObReferenceObject, IoGetAttachedDeviceReference)
// and have not returned with ObDereferenceObject.
struct ReferenceLeak {
    void* object;
    const char* typeName;
    LONG references;
};
std::vector<ReferenceLeak> OutstandingDriverReferences();

}  // namespace zx::ob
