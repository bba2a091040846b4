// What the parts of the user-mode layer share.
#pragma once

#include <wdm.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zx::win32::detail {

// "\BaseNamedObjects\<name>" for a Win32 object name: one namespace for
// the machine, which "Global\" and "Local\" also name.
std::u16string KernelObjectName(const std::u16string& name);
// A counted string over the text (which must outlive it).
UNICODE_STRING Counted(const std::u16string& text);

// Opens a handle on the object of that type and kernel name;
// STATUS_OBJECT_TYPE_MISMATCH when the name is another kind of object's.
NTSTATUS OpenNamedObject(const std::u16string& kernelName, POBJECT_TYPE type, ACCESS_MASK access, HANDLE* handle);

// Creates a named object with create or, when the name is taken, opens the
// one there with open (ERROR_ALREADY_EXISTS); a name another kind of object
// holds (open answers STATUS_OBJECT_TYPE_MISMATCH) fails with
// ERROR_INVALID_HANDLE. The object may go between a collision and the open;
// then it is created again.
HANDLE CreateOrOpenNamed(const std::function<NTSTATUS(HANDLE*)>& create, const std::function<NTSTATUS(HANDLE*)>& open);

// Records the Win32 error of a failed status and returns FALSE.
BOOL FailWithStatus(NTSTATUS status);
BOOL FailWithError(DWORD error);

// The pseudo handles of GetCurrentProcess and GetCurrentThread.
inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// Resolves a user-mode handle (the current-thread pseudo handle included) to
// its object with a platform reference, checking the type when given and
// that the handle grants `access`.
NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK access, void** body);

// Waits on dispatcher objects for a time-out in milliseconds (INFINITE
// waits for ever), following the virtual-clock rule of zx/win32.h. Returns
// the kernel wait's status (STATUS_WAIT_0 + i, STATUS_SUCCESS for wait-all,
// STATUS_TIMEOUT).
NTSTATUS WaitObjects(ULONG count, PVOID objects[], WAIT_TYPE type, DWORD milliseconds);

// Terminate: the terminated process's event that ends every wait of the
// calling thread (null for a thread CreateThread did not make), and the end
// of that thread from inside its wait.
PKEVENT TerminationEventOfCurrentThread();
[[noreturn]] void EndTerminatedThread();

// WinExec without a launcher: starts the installed program the command
// line names (zx/windows_ui.h) and answers as WinExec does.
UINT LaunchInstalledProgram(const std::string& commandLine, UINT show);

// The thread-end bookkeeping of threads made by CreateThread.
void RecordExitCode(PKTHREAD thread, DWORD code);

}  // namespace zx::win32::detail
