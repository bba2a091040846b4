// Files and device I/O of user mode over the I/O manager: CreateFile opens a
// file object on the device a Win32 path names, DeviceIoControl sends
// IRP_MJ_DEVICE_CONTROL as a user-mode request, synchronously or overlapped.
//
// A handle opened without FILE_FLAG_OVERLAPPED is a synchronous one: its file
// object carries FO_SYNCHRONOUS_IO (set once the create has succeeded) and
// every request on it waits for completion. On an overlapped handle a request
// with an OVERLAPPED returns at once; the OVERLAPPED is its I/O status block
// (Internal the status, STATUS_PENDING while it runs; InternalHigh the
// Information) and its event (or, without one, the file object's) is reset at
// issue and set at completion. A request without an OVERLAPPED on an
// overlapped handle waits for completion too, so it works whether or not the
// driver pends it. Share modes are not checked: devices do not enforce them.
// CancelIo cancels the calling thread's pending requests on a handle,
// CancelIoEx those of every thread (or the one with a given OVERLAPPED); both
// only ask for the cancellation and do not wait for the completions.
#include <cstring>
#include <map>
#include <mutex>

#include "win32_private.h"
#include "zx/io.h"
#include "zx/object.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

static_assert(offsetof(OVERLAPPED, Internal) == offsetof(IO_STATUS_BLOCK, Status), "OVERLAPPED.Internal is the status");
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(IO_STATUS_BLOCK, Information),
              "OVERLAPPED.InternalHigh is the information");
static_assert(sizeof(OVERLAPPED::Internal) == sizeof(IO_STATUS_BLOCK::Pointer), "the status block spans Internal");

namespace {

// The NT path of a Win32 path: "\\.\X" and "\\?\X" name "\??\X", a drive path
// "C:\x" names "\??\C:\x", "\\server\share" names "\??\UNC\server\share".
// Relative paths have no NT path here (there is no current directory).
bool NtPathOf(const std::u16string& path, std::u16string* nt) {
    if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        *nt = u"\\??\\" + path.substr(4);
        return path.size() > 4;
    }
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') {
        *nt = u"\\??\\" + path;
        return true;
    }
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
        *nt = u"\\??\\UNC\\" + path.substr(2);
        return true;
    }
    return false;
}

HANDLE OpenPath(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string nt;
    if (!NtPathOf(path, &nt)) {
        FailWithError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // CreateFile always asks for SYNCHRONIZE and FILE_READ_ATTRIBUTES as
    // well, so that even an open with no access queries the device's
    // attributes; the open is checked for them too.
    HANDLE handle;
    NTSTATUS status = zx::io::CreateFile(reinterpret_cast<const wchar_t*>(nt.c_str()),
                                         access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, UserMode, &handle);
    if (!NT_SUCCESS(status)) {
        FailWithStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    if (!(flags & FILE_FLAG_OVERLAPPED)) {
        void* file;
        if (NT_SUCCESS(zx::ob::ReferenceByHandle(handle, *IoFileObjectType, UserMode, &file, nullptr))) {
            static_cast<PFILE_OBJECT>(file)->Flags |= FO_SYNCHRONOUS_IO;
            zx::ob::Dereference(file);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// The result of a request that did not pend: success fills the byte count; a
// warning (STATUS_BUFFER_OVERFLOW: part of the data) fails with the count
// filled; an error fails.
BOOL Finish(NTSTATUS status, ULONG_PTR information, LPDWORD bytes) {
    if (NT_SUCCESS(status)) {
        if (bytes) *bytes = static_cast<DWORD>(information);
        return TRUE;
    }
    if (!NT_ERROR(status) && bytes) *bytes = static_cast<DWORD>(information);
    return FailWithStatus(status);
}

NTSTATUS StatusOf(const OVERLAPPED* overlapped) {
    return zx::io::UserStatusOf(reinterpret_cast<const IO_STATUS_BLOCK*>(overlapped));
}

}  // namespace

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!lpFileName) {
        FailWithError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return OpenPath(reinterpret_cast<const char16_t*>(lpFileName), dwDesiredAccess, dwCreationDisposition,
                    dwFlagsAndAttributes);
}

EXTERN_C HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!lpFileName) {
        FailWithError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The ANSI code page is taken as Latin-1, as everywhere in the platform.
    std::u16string path;
    for (const char* p = lpFileName; *p; ++p) path.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return OpenPath(path, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

namespace {

std::mutex g_answersLock;
std::map<std::pair<PDEVICE_OBJECT, ULONG>, zx::win32::DeviceControlAnswer> g_answers;

bool AnsweredInFront(PDEVICE_OBJECT device, ULONG code, LPVOID buffer, DWORD inLength, DWORD outLength,
                     NTSTATUS* status, ULONG_PTR* information) {
    zx::win32::DeviceControlAnswer answer;
    {
        std::lock_guard<std::mutex> guard(g_answersLock);
        auto it = g_answers.find({device, code});
        if (it == g_answers.end()) return false;
        answer = it->second;
    }
    *information = 0;
    *status = answer(buffer, inLength, outLength, information);
    return true;
}

}  // namespace

namespace zx::win32 {

void AnswerDeviceControl(PDEVICE_OBJECT device, ULONG code, DeviceControlAnswer answer) {
    std::lock_guard<std::mutex> guard(g_answersLock);
    if (answer) g_answers[{device, code}] = std::move(answer);
    else g_answers.erase({device, code});
}

void ClearDeviceControlAnswers() {
    std::lock_guard<std::mutex> guard(g_answersLock);
    g_answers.clear();
}

}  // namespace zx::win32

EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                     LPOVERLAPPED lpOverlapped) {
    if (!lpOverlapped && !lpBytesReturned) return FailWithError(ERROR_INVALID_PARAMETER);
    void* body;
    NTSTATUS status = ReferenceHandle(hDevice, *IoFileObjectType, 0, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    auto* file = static_cast<PFILE_OBJECT>(body);
    const bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;

    if (!lpOverlapped || synchronous) {
        PDEVICE_OBJECT device = file->DeviceObject;
        zx::ob::Dereference(body);
        IO_STATUS_BLOCK iosb{};
        ULONG_PTR answered = 0;
        if (lpInBuffer == lpOutBuffer &&
            AnsweredInFront(device, dwIoControlCode, lpOutBuffer, nInBufferSize, nOutBufferSize, &status, &answered))
            return Finish(status, answered, lpBytesReturned);
        status = zx::io::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                         nOutBufferSize, UserMode, &iosb);
        if (lpOverlapped) {
            // A synchronous handle completes the request before returning and
            // still reports it through the OVERLAPPED.
            lpOverlapped->Internal = static_cast<ULONG>(status);
            lpOverlapped->InternalHigh = iosb.Information;
            if (lpOverlapped->hEvent) SetEvent(lpOverlapped->hEvent);
        }
        return Finish(status, iosb.Information, lpBytesReturned);
    }

    // The event's owner goes with the request, which releases it after
    // setting the event; for the file's own event that is this reference.
    void* owner = body;
    PKEVENT event = &file->Event;
    if (lpOverlapped->hEvent) {
        status = ReferenceHandle(lpOverlapped->hEvent, *ExEventObjectType, EVENT_MODIFY_STATE, &owner);
        zx::ob::Dereference(body);
        if (!NT_SUCCESS(status)) return FailWithStatus(status);
        event = static_cast<PKEVENT>(owner);
    }
    lpOverlapped->Internal = static_cast<ULONG>(STATUS_PENDING);
    lpOverlapped->InternalHigh = 0;
    auto* iosb = reinterpret_cast<IO_STATUS_BLOCK*>(lpOverlapped);
    status = zx::io::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                     nOutBufferSize, UserMode, iosb, event, owner);
    if (status == STATUS_PENDING) return FailWithError(ERROR_IO_PENDING);
    // Refused before it was sent: the OVERLAPPED says so too.
    if (StatusOf(lpOverlapped) == STATUS_PENDING) lpOverlapped->Internal = static_cast<ULONG>(status);
    return Finish(status, lpOverlapped->InternalHigh, lpBytesReturned);
}

EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                         BOOL bWait) {
    if (!lpOverlapped || !lpNumberOfBytesTransferred) return FailWithError(ERROR_INVALID_PARAMETER);
    if (StatusOf(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) return FailWithError(ERROR_IO_INCOMPLETE);
        HANDLE waitOn = lpOverlapped->hEvent ? lpOverlapped->hEvent : hFile;
        if (WaitForSingleObject(waitOn, INFINITE) != WAIT_OBJECT_0) return FALSE;
    }
    const NTSTATUS status = StatusOf(lpOverlapped);
    *lpNumberOfBytesTransferred =
        static_cast<DWORD>(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED));
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    return TRUE;
}

namespace {
BOOL CancelRequests(HANDLE hFile, PKTHREAD thread, const OVERLAPPED* overlapped, bool mustFind) {
    void* body;
    NTSTATUS status = ReferenceHandle(hFile, *IoFileObjectType, 0, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    size_t found = zx::io::CancelFileIrps(static_cast<PFILE_OBJECT>(body), thread, overlapped);
    zx::ob::Dereference(body);
    if (mustFind && found == 0) return FailWithError(ERROR_NOT_FOUND);
    return TRUE;
}
}  // namespace

EXTERN_C BOOL WINAPI CancelIo(HANDLE hFile) { return CancelRequests(hFile, KeGetCurrentThread(), nullptr, false); }

EXTERN_C BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    return CancelRequests(hFile, nullptr, lpOverlapped, true);
}
