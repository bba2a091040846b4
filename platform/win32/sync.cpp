// Handles, events and waits of user mode. Events are the kernel's event
// objects (ExEventObjectType) in the current process's handle table, so a
// driver can reference one by its handle and KeSetEvent wakes user waiters;
// the object lives on while anyone references it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "win32_private.h"
#include "zx/clock.h"
#include "zx/object.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

// Implements Win32 handles, events and waits on top of kernel objects. An event call turns its
// handle into a referenced kernel object, acts on it and drops the reference; named events go
// through one create-or-open path that reports in the last error whether the object already
// existed. Each wait ends up in WaitObjects, which adds the process's termination event where it
// can, and then in WaitObjectsUnterminated, which follows either real time or a clock that waiters
// may have to move themselves. References taken on the handles must be held until the wait has
// returned.
constexpr size_t kNameLimit = 260;

// Opens a handle on the named event, if there is one.
NTSTATUS OpenNamedEvent(const std::u16string& kernelName, ACCESS_MASK access, HANDLE* handle) {
    // ExEventObjectType is itself a pointer to the type, hence the dereference. A name that
    // belongs to another kind of object gives STATUS_OBJECT_TYPE_MISMATCH, which callers report as
    // ERROR_INVALID_HANDLE.
    return OpenNamedObject(kernelName, *ExEventObjectType, access, handle);
}

HANDLE CreateEventCommon(BOOL manualReset, BOOL initialState, const std::u16string* name) {
    // A notification event stays signalled until it is reset; a synchronization event resets
    // itself when it releases one waiter.
    const EVENT_TYPE type = manualReset ? NotificationEvent : SynchronizationEvent;
    if (!name) {
        HANDLE handle;
        NTSTATUS status = ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, type, initialState ? TRUE : FALSE);
        if (!NT_SUCCESS(status)) {
            FailWithStatus(status);
            return nullptr;
        }
        // Success clears the last error too, because callers read ERROR_ALREADY_EXISTS after a
        // successful create to tell an opened event from a new one.
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    // The limit counts the name as passed in, including any "Global\" or "Local\" prefix: 260
    // characters are accepted, 261 are refused.
    if (name->size() > kNameLimit) {
        FailWithError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::u16string kernelName = KernelObjectName(*name);
    return CreateOrOpenNamed(
        [&](HANDLE* handle) {
            // The counted string points into kernelName, which outlives both callbacks because
            // CreateOrOpenNamed runs them before it returns.
            UNICODE_STRING u = Counted(kernelName);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            return ZwCreateEvent(handle, EVENT_ALL_ACCESS, &attributes, type, initialState ? TRUE : FALSE);
        },
        // An existing event keeps its type and state.
        [&](HANDLE* handle) { return OpenNamedEvent(kernelName, EVENT_ALL_ACCESS, handle); });
}

std::u16string Widen(LPCSTR text) {
    std::u16string wide;
    // The step through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, where a
    // plain signed char would give 0xFFE9.
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return wide;
}

// Runs op on the event behind the handle, which must grant EVENT_MODIFY_STATE.
template <typename Op>
BOOL WithEvent(HANDLE handle, Op op) {
    void* body;
    // The reference keeps the event alive while op runs, even if another thread closes the handle
    // meanwhile.
    NTSTATUS status = ReferenceHandle(handle, *ExEventObjectType, EVENT_MODIFY_STATE, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    op(static_cast<PKEVENT>(body));
    zx::ob::Dereference(body);
    return TRUE;
}

// What a handle waits on: dispatcher objects themselves, and for a file the
// event its requests without an OVERLAPPED event signal.
PVOID WaitableOf(void* body) {
    POBJECT_TYPE type = zx::ob::TypeOf(body);
    // The event is embedded in the file object, so the reference on the file also keeps the event
    // valid during the wait.
    if (type == *IoFileObjectType) return &static_cast<PFILE_OBJECT>(body)->Event;
    // Null tells the caller that the handle is of a kind that cannot be waited on.
    return type && type->waitable ? body : nullptr;
}

// STATUS_TIMEOUT is a success code to NT_SUCCESS, so it has to be excluded by name.
bool Satisfied(NTSTATUS status) { return status != STATUS_TIMEOUT && NT_SUCCESS(status); }

NTSTATUS WaitObjectsUnterminated(ULONG count, PVOID objects[], WAIT_TYPE type, DWORD milliseconds);

}  // namespace

namespace zx::win32::detail {

// "\BaseNamedObjects\<name>" for a Win32 object name; the "Global\" and
// "Local\" prefixes name the same machine-wide namespace.
std::u16string KernelObjectName(const std::u16string& name) {
    std::u16string rest = name;
    for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
        std::u16string p(prefix);
        // The comparison is case-sensitive and at most one prefix is removed: "Global\Ready"
        // becomes "\BaseNamedObjects\Ready", while "Global\Local\Ready" keeps its "Local\" part.
        if (rest.compare(0, p.size(), p) == 0) {
            rest = rest.substr(p.size());
            break;
        }
    }
    return u"\\BaseNamedObjects\\" + rest;
}

// The result borrows the text's buffer, so the string must stay alive and unchanged while it is in
// use. Both lengths are in bytes without the NUL: a name of 5 characters gives 10.
UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    u.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

NTSTATUS OpenNamedObject(const std::u16string& kernelName, POBJECT_TYPE type, ACCESS_MASK access, HANDLE* handle) {
    UNICODE_STRING u = Counted(kernelName);
    void* object;
    std::u16string rest;
    NTSTATUS status = zx::ob::LookupPath(&u, true, &object, &rest);
    if (!NT_SUCCESS(status)) return status;
    // A remainder means the lookup stopped at an object before the path was used up, so the object
    // found is not the one named.
    if (!rest.empty() || zx::ob::TypeOf(object) != type) status = STATUS_OBJECT_TYPE_MISMATCH;
    else status = zx::ob::InsertHandle(object, access, false, handle);
    // The reference from the lookup is dropped whether or not a handle was made.
    zx::ob::Dereference(object);
    return status;
}

HANDLE CreateOrOpenNamed(const std::function<NTSTATUS(HANDLE*)>& create,
                         const std::function<NTSTATUS(HANDLE*)>& open) {
    // Another thread can close the last handle between the collision and the open, so that the
    // name is gone again. Starting over with create covers this race, and the bound of 8 attempts
    // keeps the loop from running forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        HANDLE handle;
        NTSTATUS status = create(&handle);
        if (NT_SUCCESS(status)) {
            SetLastError(ERROR_SUCCESS);
            return handle;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            FailWithStatus(status);
            return nullptr;
        }
        status = open(&handle);
        if (NT_SUCCESS(status)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        // A name held by another type will not turn into an event or whatever else was asked for
        // by retrying, so this ends the loop at once.
        if (status == STATUS_OBJECT_TYPE_MISMATCH) {
            FailWithError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    FailWithError(ERROR_GEN_FAILURE);
    return nullptr;
}

// On success the caller owns one reference on the body and must drop it; on failure it owns none.
// A null type accepts any object.
NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK access, void** body) {
    // The pseudo handle is a constant and not an entry of the handle table, so it is resolved
    // here. It takes a real reference so that callers can release it like any other body, and no
    // access check applies.
    if (handle == CurrentThreadPseudoHandle()) {
        if (type && type != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
        PKTHREAD self = KeGetCurrentThread();
        zx::ob::Reference(self);
        *body = self;
        return STATUS_SUCCESS;
    }
    ACCESS_MASK granted = 0;
    NTSTATUS status = zx::ob::ReferenceByHandle(handle, type, UserMode, body, &granted);
    if (!NT_SUCCESS(status)) return status;
    // Every requested right must be granted; a handle with only SYNCHRONIZE fails a request for
    // EVENT_MODIFY_STATE.
    if ((granted & access) != access) {
        zx::ob::Dereference(*body);
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaitObjects(ULONG count, PVOID objects[], WAIT_TYPE type, DWORD milliseconds) {
    // A thread of a terminated process ends in its wait: a wait for any
    // object also waits for the process's termination.
    PKEVENT terminating = TerminationEventOfCurrentThread();
    // Checked before waiting, whatever the wait type, so that a thread of an already terminated
    // process does not start another wait.
    if (terminating && KeReadStateEvent(terminating)) EndTerminatedThread();
    // The kernel takes at most MAXIMUM_WAIT_OBJECTS objects, so the extra event needs a free slot.
    // A wait for all cannot include it, since it would then be required as well.
    if (terminating && type == WaitAny && count < MAXIMUM_WAIT_OBJECTS) {
        PVOID withEnd[MAXIMUM_WAIT_OBJECTS + 1];
        for (ULONG i = 0; i < count; ++i) withEnd[i] = objects[i];
        // Placed last, so the indexes of the caller's objects stay as they are. With 3 objects the
        // termination event has index 3, and a result of 0 to 2 still names the caller's own.
        withEnd[count] = terminating;
        const NTSTATUS status = WaitObjectsUnterminated(count + 1, withEnd, type, milliseconds);
        if (status == STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) EndTerminatedThread();
        return status;
    }
    return WaitObjectsUnterminated(count, objects, type, milliseconds);
}

}  // namespace zx::win32::detail

namespace {

NTSTATUS WaitObjectsUnterminated(ULONG count, PVOID objects[], WAIT_TYPE type, DWORD milliseconds) {
    // Waits on more than a few objects need wait blocks supplied by the caller; these live on the
    // stack until the wait returns.
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
    auto wait = [&](PLARGE_INTEGER timeout) {
        if (count == 0) {
            if (!timeout) {
                // Nothing ever ends a wait on no objects without a time-out.
                KEVENT never;
                KeInitializeEvent(&never, NotificationEvent, FALSE);
                return KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
            }
            // With no objects a wait is only a delay, and a zero time-out returns without one.
            if (timeout->QuadPart != 0) KeDelayExecutionThread(UserMode, FALSE, timeout);
            return STATUS_TIMEOUT;
        }
        return KeWaitForMultipleObjects(count, objects, type, UserRequest, UserMode, FALSE, timeout, blocks);
    };
    if (milliseconds == INFINITE) return wait(nullptr);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Polling first lets an object that is already signalled win over any time-out. A successful
    // poll may consume an auto-reset event, so its status has to be returned and the wait not
    // repeated.
    NTSTATUS status = wait(&zero);
    if (Satisfied(status) || milliseconds == 0) return status;
    // Milliseconds become units of 100 ns: 5 ms is 50,000. The cast comes first because large
    // time-outs overflow 32 bits.
    const uint64_t span = static_cast<uint64_t>(milliseconds) * 10000;
    if (zx::clock::GetMode() == zx::clock::Mode::RealTime) {
        LARGE_INTEGER relative;
        // A negative time-out is relative to now; a positive one would be an absolute time.
        relative.QuadPart = -static_cast<LONGLONG>(span);
        return wait(&relative);
    }
    const uint64_t deadline = zx::clock::Now() + span;
    // Real time first, for as long as someone else moves the clock.
    for (;;) {
        const uint64_t before = zx::clock::Now();
        const auto graceEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(zx::win32::kGraceRealMilliseconds);
        while (std::chrono::steady_clock::now() < graceEnd) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            // The poll precedes the deadline test, so an object signalled just as the clock
            // reaches the deadline still counts as satisfied.
            status = wait(&zero);
            if (Satisfied(status)) return status;
            if (zx::clock::Now() >= deadline) return STATUS_TIMEOUT;
        }
        // If the clock stood still for a whole grace period, nobody else is driving it. If it
        // moved, another period begins.
        if (zx::clock::Now() == before) break;
    }
    // Then the waiter moves the clock itself.
    while (zx::clock::Now() < deadline) {
        // Small steps, capped at the deadline, give whatever falls due on the way a chance to
        // signal an object before the time-out is reported.
        zx::clock::AdvanceTo(std::min(zx::clock::Now() + zx::win32::kAdvanceStep, deadline));
        status = wait(&zero);
        if (Satisfied(status)) return status;
    }
    return STATUS_TIMEOUT;
}

}  // namespace

// ---------------------------------------------------------------------------

EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Closing a pseudo handle has no effect.
    if (hObject == CurrentProcessPseudoHandle() || hObject == CurrentThreadPseudoHandle()) return TRUE;
    // UserMode makes the object manager treat the handle as one from a user caller.
    NTSTATUS status = zx::ob::CloseHandle(hObject, UserMode);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    return TRUE;
}

EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                    LPCWSTR lpName) {
    if (!lpName) return CreateEventCommon(bManualReset, bInitialState, nullptr);
    std::u16string name(reinterpret_cast<const char16_t*>(lpName));
    return CreateEventCommon(bManualReset, bInitialState, &name);
}

EXTERN_C HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                    LPCSTR lpName) {
    if (!lpName) return CreateEventCommon(bManualReset, bInitialState, nullptr);
    std::u16string name = Widen(lpName);
    return CreateEventCommon(bManualReset, bInitialState, &name);
}

EXTERN_C HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!lpName) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle;
    const std::u16string kernelName = KernelObjectName(reinterpret_cast<const char16_t*>(lpName));
    NTSTATUS status = OpenNamedEvent(kernelName, dwDesiredAccess, &handle);
    if (!NT_SUCCESS(status)) {
        FailWithError(status == STATUS_OBJECT_TYPE_MISMATCH ? ERROR_INVALID_HANDLE : RtlNtStatusToDosError(status));
        return nullptr;
    }
    return handle;
}

EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent) {
    return WithEvent(hEvent, [](PKEVENT e) { KeSetEvent(e, IO_NO_INCREMENT, FALSE); });
}

EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return WithEvent(hEvent, [](PKEVENT e) { KeResetEvent(e); });
}

// Setting releases the waiters the event satisfies at that moment (one for
// an auto-reset event, all for a manual-reset one); the reset that follows
// leaves it unsignalled for everyone after them.
EXTERN_C BOOL WINAPI PulseEvent(HANDLE hEvent) {
    return WithEvent(hEvent, [](PKEVENT e) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        KeResetEvent(e);
    });
}

EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    void* bodies[MAXIMUM_WAIT_OBJECTS];
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    // Drops the references of the first upTo handles. If the third handle fails to resolve, i is 2
    // and release(2) frees the two before it; once a body has been referenced, the failure paths
    // pass i + 1.
    auto release = [&](DWORD upTo) {
        for (DWORD i = 0; i < upTo; ++i) zx::ob::Dereference(bodies[i]);
    };
    for (DWORD i = 0; i < nCount; ++i) {
        // No type is required here; WaitableOf decides afterwards whether the object can be waited
        // on.
        NTSTATUS status = ReferenceHandle(lpHandles[i], nullptr, SYNCHRONIZE, &bodies[i]);
        if (!NT_SUCCESS(status)) {
            release(i);
            FailWithStatus(status);
            return WAIT_FAILED;
        }
        objects[i] = WaitableOf(bodies[i]);
        if (!objects[i]) {
            release(i + 1);
            FailWithError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of one object twice is refused, as documented.
        if (bWaitAll)
            for (DWORD j = 0; j < i; ++j)
                if (objects[j] == objects[i]) {
                    // Objects are compared rather than handles, so two different handles to one
                    // event are caught too.
                    release(i + 1);
                    FailWithError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    NTSTATUS status = WaitObjects(nCount, objects, bWaitAll ? WaitAll : WaitAny, dwMilliseconds);
    // The references are held through the whole wait, so closing a handle elsewhere cannot free an
    // object being waited on.
    release(nCount);
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    // For a wait on any object the status is the index of the one that ended it: status 2 gives
    // WAIT_OBJECT_0 + 2.
    if (status >= STATUS_WAIT_0 && status <= STATUS_WAIT_63) return WAIT_OBJECT_0 + static_cast<DWORD>(status);
    FailWithStatus(status);
    return WAIT_FAILED;
}

EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

EXTERN_C void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // With no objects this is a pure delay, yet WaitObjects can still add the termination event,
    // so a sleeping thread notices the end of its process.
    WaitObjects(0, nullptr, WaitAny, dwMilliseconds);
}
