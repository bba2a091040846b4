// Mutexes: objects of the object manager, named in the machine-wide
// namespace that events share (\BaseNamedObjects), so every process sees
// the same names. Creating an existing name opens that mutex and reports
// ERROR_ALREADY_EXISTS (its owner stays as it was); a name that an event
// holds fails with ERROR_INVALID_HANDLE; opening a missing name fails with
// ERROR_FILE_NOT_FOUND. The name goes when the last handle closes.
//
// Ownership: bInitialOwner makes the creating thread the owner (once more
// for each further ReleaseMutex it owes); ReleaseMutex by any other thread
// fails with ERROR_NOT_OWNER. The machine's mutexes are not waitable:
// nothing in the package waits on one, and WaitForSingleObject on a mutex
// fails with ERROR_INVALID_HANDLE rather than pretending to acquire it.
#include "win32_private.h"
#include "zx/object.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

constexpr size_t kNameLimit = 260;

struct Mutex {
    DWORD owner;
    LONG recursion;
};

void LastHandleClosed(void* body) { zx::ob::RemoveName(body); }

_OBJECT_TYPE g_mutexType{"Mutant", nullptr, false, &LastHandleClosed};

// Maps the generic rights to the mutex's own.
ACCESS_MASK MutexAccess(DWORD access) {
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) return MUTEX_ALL_ACCESS;
    ACCESS_MASK granted = access & (MUTEX_ALL_ACCESS);
    if (access & GENERIC_READ) granted |= READ_CONTROL | SYNCHRONIZE;
    if (access & GENERIC_WRITE) granted |= MUTEX_MODIFY_STATE;
    if (access & GENERIC_EXECUTE) granted |= SYNCHRONIZE;
    return granted;
}

NTSTATUS OpenNamed(const std::u16string& kernelName, ACCESS_MASK access, HANDLE* handle) {
    return OpenNamedObject(kernelName, &g_mutexType, access, handle);
}

HANDLE Fail(DWORD error) {
    FailWithError(error);
    return nullptr;
}

}  // namespace

EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    const std::u16string name = lpName ? std::u16string(reinterpret_cast<const char16_t*>(lpName)) : u"";
    if (name.size() > kNameLimit) return Fail(ERROR_INVALID_NAME);
    const std::u16string kernelName = KernelObjectName(name);
    return CreateOrOpenNamed(
        [&](HANDLE* handle) {
            auto* body = static_cast<Mutex*>(zx::ob::CreateObject(&g_mutexType, sizeof(Mutex)));
            if (!body) return NTSTATUS(STATUS_INSUFFICIENT_RESOURCES);
            body->owner = bInitialOwner ? GetCurrentThreadId() : 0;
            body->recursion = bInitialOwner ? 1 : 0;
            NTSTATUS status = STATUS_SUCCESS;
            if (lpName) {
                UNICODE_STRING u = Counted(kernelName);
                status = zx::ob::InsertName(body, &u);
            }
            if (NT_SUCCESS(status)) status = zx::ob::InsertHandle(body, MUTEX_ALL_ACCESS, false, handle);
            zx::ob::Dereference(body);
            return status;
        },
        // An existing mutex keeps its owner.
        [&](HANDLE* handle) { return OpenNamed(kernelName, MUTEX_ALL_ACCESS, handle); });
}

EXTERN_C HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!lpName) return Fail(ERROR_INVALID_PARAMETER);
    HANDLE handle;
    const NTSTATUS status = OpenNamed(KernelObjectName(reinterpret_cast<const char16_t*>(lpName)),
                                      MutexAccess(dwDesiredAccess), &handle);
    if (status == STATUS_OBJECT_TYPE_MISMATCH) return Fail(ERROR_INVALID_HANDLE);
    if (!NT_SUCCESS(status)) return Fail(RtlNtStatusToDosError(status));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

EXTERN_C BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    void* body;
    const NTSTATUS status = ReferenceHandle(hMutex, &g_mutexType, MUTEX_MODIFY_STATE, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    auto* mutex = static_cast<Mutex*>(body);
    BOOL result = TRUE;
    // The object manager does not guard the body; mutexes change only
    // through their owner, and ownership is checked first.
    if (mutex->owner != GetCurrentThreadId() || mutex->recursion == 0) {
        result = FailWithError(ERROR_NOT_OWNER);
    } else if (--mutex->recursion == 0) {
        mutex->owner = 0;
    }
    zx::ob::Dereference(body);
    return result;
}
