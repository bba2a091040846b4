// The platform's own side of the user-mode layer: user-mode processes, the
// status-to-error mapping, and the rule for timed waits on the virtual clock.
//
// User-mode code runs in a process: a handle table of the object manager and
// a 64-bit or 32-bit flag. A thread enters a process with Process::Enter and
// from then on its Win32 calls use that process's handles; threads made with
// CreateThread run in the creating thread's process. Every Win32 call is a
// user-mode request: handles are looked up as UserMode (kernel handles are
// refused), the requests it sends carry RequestorMode UserMode, and the
// objects it makes (events, files) are kernel objects that a driver may
// reference with ObReferenceObjectByHandle(..., UserMode, ...).
//
// Timed waits on the virtual clock. WaitForSingleObject and
// WaitForMultipleObjects with a finite, non-zero time-out, and Sleep, count
// their time-out on the machine clock. In real-time mode the pacing thread
// moves the clock and the caller simply waits. In virtual mode nothing moves
// the clock unless someone advances it, so the waiter does:
//   1. it waits kGraceRealMilliseconds of real time for its objects;
//   2. if the clock moved meanwhile, someone else is advancing it, and the
//      waiter keeps waiting in real time (step 1 again);
//   3. once a grace period passes with the clock standing still, the waiter
//      advances the clock itself towards its deadline, kAdvanceStep at a time,
//      running every event that falls due on the way (timers and their DPCs,
//      USB frames), and checks its objects after each step;
//   4. the wait ends as soon as its objects satisfy it (the clock then stands
//      at the end of the step in which they did) or when the clock reaches the
//      deadline (WAIT_TIMEOUT; Sleep returns).
// Whoever moves the clock past the deadline ends the wait, the waiter or not.
//
// Message waits are the exception: a thread waiting in GetMessageW,
// WaitMessage or a modal loop (zx/windows_ui.h) never moves the clock. It is
// in a kernel wait on its queue that ends when a message comes or when its
// next window timer is due on the machine clock, so it counts as blocked for
// WaitUntilUserThreadsBlocked until someone advances the clock to that time.
#pragma once

#include <windows.h>

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zx/security.h"

namespace zx::ob {
struct Process;
}

// The documented conversion of an NTSTATUS to the Win32 error code that
// GetLastError reports: ERROR_MR_MID_NOT_FOUND for a status without one.
EXTERN_C ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);

namespace zx::win32 {

constexpr unsigned kGraceRealMilliseconds = 10;
constexpr uint64_t kAdvanceStep = 10000;  // 1 ms of machine time

class Process {
public:
    // A process with its own, empty handle table; wow64 makes it a 32-bit
    // process. It runs with the account's token (zx/security.h): a standard
    // user's unless told otherwise, as a program a user starts.
    explicit Process(bool wow64 = false, zx::se::Account account = zx::se::Account::StandardUser);
    explicit Process(zx::se::Account account) : Process(false, account) {}
    // Waits for the threads made in the process to end, then closes every
    // handle the process still has (files get their cleanup and close).
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    zx::ob::Process* Object() const { return object_; }
    bool IsWow64() const;

    // While a Scope lives, the calling thread runs as a thread of this
    // process; the thread's previous process comes back at its end.
    class Scope {
    public:
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Scope(Scope&& other) noexcept;

    private:
        friend class Process;
        Scope(Process* process);
        zx::ob::Process* saved_ = nullptr;
        Process* saved_win32_ = nullptr;
        bool active_ = false;
    };
    [[nodiscard]] Scope Enter();

    // Ends the process as TerminateProcess does: each of its threads ends
    // (with exitCode) at the wait it is blocked in or its next one, without
    // returning from it, and Terminate waits for that. The handles close when
    // the Process goes, as after any end of a process. Memory that the
    // process's code allocated stays where it is.
    void Terminate(DWORD exitCode = 1);

    // Threads made with CreateThread in this process that have not ended.
    size_t RunningThreads() const;
    // Waits up to realMilliseconds of wall-clock time for them to end.
    bool WaitForThreads(unsigned realMilliseconds) const;

    // The count of running threads, shared with the threads themselves.
    struct Threads;
    std::shared_ptr<Threads> SharedThreads() const { return threads_; }

private:
    zx::ob::Process* object_;
    std::shared_ptr<Threads> threads_;
};

// The process the calling thread runs in, or null outside any Process.
Process* CurrentProcess();

// Called when a process ends (its threads have ended, its handles are about
// to close): the parts of the platform that keep state per process, the
// library loader and the COM runtime, forget it, as the system does with a
// process's modules.
void AtProcessEnd(std::function<void(Process*)> callback);

// Waits up to realMilliseconds of wall-clock time until every thread made
// with CreateThread, in every process, is blocked in a wait that nothing has
// satisfied: a test that moves the virtual clock a step at a time lets those
// threads finish what the step woke them for. False on time-out.
bool WaitUntilUserThreadsBlocked(unsigned realMilliseconds);

// How long the end of a thread waits for the completion of its requests
// that it cancelled: five minutes, as the I/O manager documents; tests of a
// driver that never completes them set a shorter wait. Returns the previous.
constexpr unsigned kCancelledRequestWaitMilliseconds = 5 * 60 * 1000;
unsigned SetCancelledRequestWait(unsigned realMilliseconds);

// ---------------------------------------------------------------------------
// Directories, libraries, programs and message boxes.

constexpr const char* kWindowsDirectory = "C:\\Windows";
constexpr const char* kSystemDirectory = "C:\\Windows\\system32";
constexpr const char* kWow64SystemDirectory = "C:\\Windows\\SysWOW64";

// Puts a library of the package into the system directory: System32 for a
// 64-bit library, SysWOW64 for a 32-bit one (wow64). hostPath is the shared
// object with its code; defPath its module-definition file, whose EXPORTS
// lines ("name @ordinal") say what GetProcAddress finds, by name and by
// ordinal.
void InstallSystemLibrary(const std::string& fileName, const std::string& hostPath, const std::string& defPath,
                          bool wow64);
// Modules loaded now (each counted once, however often it was loaded).
size_t LoadedLibraryCount();

// WinExec's program starts: the launcher returns what WinExec returns
// (above 31 for a started program). Without one, WinExec starts the
// installed program the command line names (zx/windows_ui.h) and fails with
// ERROR_FILE_NOT_FOUND when there is none.
struct ProgramStart {
    std::string commandLine;
    UINT show;
    bool wow64;  // started by a 32-bit process
};
using ProgramLauncher = std::function<UINT(const std::string& commandLine, UINT show)>;
void SetProgramLauncher(ProgramLauncher launcher);
std::vector<ProgramStart> ProgramStarts();

// Message boxes: the handler answers as the user would (IDOK without one).
struct MessageBoxRecord {
    bool hasOwner;
    std::string text;
    bool hasCaption;
    std::string caption;
    UINT type;
};
using MessageBoxHandler = std::function<int(const MessageBoxRecord&)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
std::vector<MessageBoxRecord> MessageBoxes();
// Forgets the starts, boxes and shell requests recorded (zx/windows_ui.h),
// the launcher and the handlers.
void ClearShellRecords();

// A stand-in for a filter in front of a device: user-mode DeviceIoControl
// requests with `code` on a file of `device`, sent without an OVERLAPPED
// with one buffer for input and output, are answered by `answer` instead of
// the device's driver. The answer gets that buffer, its lengths, and
// sets the information; it returns the request's status. An empty answer
// removes it.
using DeviceControlAnswer =
    std::function<NTSTATUS(void* buffer, ULONG inputLength, ULONG outputLength, ULONG_PTR* information)>;
void AnswerDeviceControl(PDEVICE_OBJECT device, ULONG code, DeviceControlAnswer answer);
// Removes every answer (before the devices they name go).
void ClearDeviceControlAnswers();

// Makes the registry key at a kernel path refuse writes to user mode, as a
// key whose security allows reading only: opens and creates that ask for a
// right to change it, subkeys created under it, its deletion and value
// writes fail with ERROR_ACCESS_DENIED. deny false lifts it.
void DenyRegistryWrites(const std::u16string& kernelPath, bool deny = true);

}  // namespace zx::win32
