// User-mode processes and threads: a process is a handle table of the object
// manager; its threads are real threads that run in it. A thread made with
// CreateThread runs in its creator's process; when it ends (its routine
// returns or it calls ExitThread) the requests it issued and that are still
// pending are cancelled, the end waits for their completion (as long as
// CancelledRequestWait allows; after that they are disassociated from the
// thread and the driver's failure is reported), and its thread object is
// signalled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "win32_private.h"
#include "window_system.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/verifier.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

// Shared by pointer between the Process and each thread it runs, so the last step of RunThread
// still finds the lock and the counter even when the Process object has already been destroyed.
struct zx::win32::Process::Threads {
    Threads() { KeInitializeEvent(&terminating, NotificationEvent, FALSE); }
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock. CreateThread raises it before the native thread exists and RunThread lowers
    // it as its last step, or CreateThread itself does when the start fails.
    size_t running = 0;
    // Set by Terminate: every wait of the process's threads ends with it.
    KEVENT terminating;
    std::atomic<bool> terminated{false};
    // Terminate writes this before it sets the event, so a thread that the event wakes finds the
    // final code in EndTerminatedThread.
    DWORD exitCode = 0;
};

namespace {

// Null on a thread that neither RunThread nor a Process::Scope has placed in a process.
thread_local zx::win32::Process* t_process = nullptr;
// True only on threads that RunThread started. A set t_process does not imply it: Enter places a
// host thread in a process too, and there nothing would catch ThreadExit.
thread_local bool t_createdThread = false;

// Raised by ExitThread and caught where the thread started, so the thread
// ends through the same path as a return.
struct ThreadExit {
    DWORD code;
};

std::atomic<unsigned> g_cancelledRequestWait{zx::win32::kCancelledRequestWaitMilliseconds};

// Polls instead of waiting on an event. The count is tested before the clock, so even a limit of 0
// ms reports nothing when all requests have completed.
void WaitForCancelledRequests(PKTHREAD self) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_cancelledRequestWait.load());
    while (zx::io::PendingThreadIrps(self) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            zx::verifier::Report("CANCELLED_IRP_NOT_COMPLETED",
                                 "%zu request(s) of an ended thread not completed after their cancellation",
                                 zx::io::PendingThreadIrps(self));
            // The thread object is about to go, so requests that are still pending must not stay
            // tied to it.
            zx::io::DisassociateThreadIrps(self);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::mutex g_exitLock;
// Keyed by the address of the thread object. An entry outlives its thread so that
// GetExitCodeThread can read the code later; RunThread clears what an earlier thread left at the
// same address.
std::unordered_map<PKTHREAD, DWORD> g_exitCodes;

// The threads made by CreateThread that run now, in every process.
std::mutex g_userThreadsLock;
// Holds raw pointers. They stay valid because each thread removes itself in RunThread before its
// object can go, and readers keep the lock while they use them.
std::vector<PKTHREAD> g_userThreads;

void AddUserThread(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(g_userThreadsLock);
    g_userThreads.push_back(thread);
}
void RemoveUserThread(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(g_userThreadsLock);
    g_userThreads.erase(std::remove(g_userThreads.begin(), g_userThreads.end(), thread), g_userThreads.end());
}

// Handshake between CreateThread and RunThread. Both hold it by shared pointer, so it does not
// matter which of them lets go first.
struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    zx::ob::Process* object;
    zx::win32::Process* process;
    std::shared_ptr<zx::win32::Process::Threads> threads;
    std::mutex lock;
    std::condition_variable ready;
    // The condition the creator waits for; it covers a notification sent before the wait began as
    // well as a spurious wake-up.
    bool started = false;
    HANDLE handle = nullptr;
    DWORD id = 0;
};

void RunThread(std::shared_ptr<StartBlock> start) {
    zx::ob::SetCurrentProcess(start->object);
    t_process = start->process;
    t_createdThread = true;
    PKTHREAD self = KeGetCurrentThread();
    {
        std::lock_guard<std::mutex> guard(g_exitLock);
        // A new thread object can reuse the address of an ended one. Without this, the new thread
        // could be reported with the old one's exit code if it ended without recording its own.
        g_exitCodes.erase(self);
    }
    HANDLE handle = nullptr;
    // The thread makes its own handle, since its object is known only here. The current process
    // was set above, so the handle lands in the creator's table, where the creator will use it.
    zx::ob::InsertHandle(self, THREAD_ALL_ACCESS, false, &handle);
    LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID parameter = start->parameter;
    std::shared_ptr<zx::win32::Process::Threads> threads = start->threads;
    // Counted before CreateThread returns, so that a wait for every user
    // thread to block never misses one that has just been made.
    AddUserThread(self);
    {
        std::lock_guard<std::mutex> guard(start->lock);
        start->handle = handle;
        start->id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(self->id));
        start->started = true;
        start->ready.notify_all();
    }
    // The routine may run for a long time; the values needed from here on were copied out, so the
    // block need not live as long as the thread.
    start.reset();
    DWORD code;
    // Only ThreadExit is caught. Any other exception that leaves the routine ends the whole host
    // process through std::terminate.
    try {
        code = routine(parameter);
    } catch (const ThreadExit& exit) {
        code = exit.code;
    }
    // From here on the thread no longer counts for WaitUntilUserThreadsBlocked, so its clean-up
    // cannot hold that wait up.
    RemoveUserThread(self);
    // The windows a thread made go with it.
    zx::win32::ui::ForgetThreadWindows(GetCurrentThreadId());
    // Cancelling comes first, or the wait would run to its limit for requests nobody asked to
    // stop. The exit code is recorded last but still before the object is signalled, so whoever
    // sees the signal finds the code.
    zx::io::CancelThreadIrps(self);
    WaitForCancelledRequests(self);
    RecordExitCode(self, code);
    // Leaves the process before the count drops: once running reaches 0, ~Process may destroy the
    // object this thread was using.
    zx::ob::SetCurrentProcess(nullptr);
    t_process = nullptr;
    // The thread object is signalled when the native thread's kernel state
    // goes, right after this returns.
    if (threads) {
        // threads is null for a thread created outside any Process. Notifying under the lock lets
        // WaitForThreads see the new count as soon as it wakes.
        std::lock_guard<std::mutex> guard(threads->lock);
        --threads->running;
        threads->changed.notify_all();
    }
}

// Normal-class base priority 8 plus the relative priority; the two
// saturating values stand for the ends of the class's range.
KPRIORITY KernelPriority(int relative) {
    // The sum below would give 23 for time critical (15) and -7 for idle (-15), hence the fixed
    // ends. The other valid values, -2 to 2, give 6 to 10.
    if (relative == THREAD_PRIORITY_TIME_CRITICAL) return 15;
    if (relative == THREAD_PRIORITY_IDLE) return 1;
    return 8 + relative;
}

// Inverse of KernelPriority for the values SetThreadPriority accepts. A kernel priority between
// those is clamped: 13 is 5 above the base and reads as highest (2), 4 reads as lowest (-2).
int RelativePriority(KPRIORITY priority) {
    if (priority >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
    if (priority <= 1) return THREAD_PRIORITY_IDLE;
    int relative = priority - 8;
    return relative < THREAD_PRIORITY_LOWEST    ? THREAD_PRIORITY_LOWEST
           : relative > THREAD_PRIORITY_HIGHEST ? THREAD_PRIORITY_HIGHEST
                                                : relative;
}

}  // namespace

namespace zx::win32 {

Process::Process(bool wow64, zx::se::Account account)
    : object_(zx::ob::CreateProcess(wow64, account)), threads_(std::make_shared<Threads>()) {}

namespace {

// The lock and the list are function statics, so AtProcessEnd also works when it is called while
// other files' global objects are still being constructed.
std::mutex& EndCallbacksLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::function<void(Process*)>>& EndCallbacks() {
    static std::vector<std::function<void(Process*)>> callbacks;
    return callbacks;
}

}  // namespace

// There is no way to unregister: the callback runs for every later process end, in order of
// registration, and whatever it captures must live that long.
void AtProcessEnd(std::function<void(Process*)> callback) {
    std::lock_guard<std::mutex> guard(EndCallbacksLock());
    EndCallbacks().push_back(std::move(callback));
}

// Blocks for up to 10 seconds until the count of running threads is 0. If it does not get there,
// neither the callbacks nor the destruction of the kernel process take place.
Process::~Process() {
    if (!WaitForThreads(10000)) {
        // Its threads still use the handle table; it cannot go.
        zx::verifier::Report("PROCESS_ENDED_WITH_RUNNING_THREADS",
                             "a user-mode process ended while %zu of its threads still run", RunningThreads());
        return;
    }
    // The callbacks run on a copy and without the lock, so one of them may call AtProcessEnd
    // without deadlocking.
    std::vector<std::function<void(Process*)>> callbacks;
    {
        std::lock_guard<std::mutex> guard(EndCallbacksLock());
        callbacks = EndCallbacks();
    }
    // Must precede DestroyProcess: the callbacks are handed a process whose handle table still
    // exists.
    for (auto& callback : callbacks) callback(this);
    zx::ob::DestroyProcess(object_);
}

bool Process::IsWow64() const { return zx::ob::IsWow64(object_); }

Process::Scope Process::Enter() { return Scope(this); }

// Saves both notions of the current process, the object manager's and this layer's, since they
// have to change together. Scopes may nest, provided they end in reverse order and on the thread
// that opened them.
Process::Scope::Scope(Process* process)
    : saved_(zx::ob::CurrentProcess()), saved_win32_(t_process), active_(true) {
    zx::ob::SetCurrentProcess(process->object_);
    t_process = process;
}

// The moved-from scope becomes inactive, so the previous process is restored once, by the last
// holder.
Process::Scope::Scope(Scope&& other) noexcept
    : saved_(other.saved_), saved_win32_(other.saved_win32_), active_(other.active_) {
    other.active_ = false;
}

Process::Scope::~Scope() {
    if (!active_) return;
    // Null is what stands for "no user process" when setting, while CurrentProcess reports the
    // system process; CreateThread translates in the same way.
    zx::ob::SetCurrentProcess(saved_ == zx::ob::SystemProcess() ? nullptr : saved_);
    t_process = saved_win32_;
}

size_t Process::RunningThreads() const {
    std::lock_guard<std::mutex> guard(threads_->lock);
    return threads_->running;
}

bool Process::WaitForThreads(unsigned realMilliseconds) const {
    std::unique_lock<std::mutex> guard(threads_->lock);
    return threads_->changed.wait_for(guard, std::chrono::milliseconds(realMilliseconds),
                                      [this] { return threads_->running == 0; });
}

// Ends threads cooperatively: each one leaves when a wait sees the event. A thread that never
// waits is reported after 10 seconds and keeps running. Call this from outside the process's own
// threads, because a counted caller would wait for itself.
void Process::Terminate(DWORD exitCode) {
    threads_->exitCode = exitCode;
    threads_->terminated = true;
    KeSetEvent(&threads_->terminating, IO_NO_INCREMENT, FALSE);
    if (!WaitForThreads(10000))
        zx::verifier::Report("TERMINATED_THREADS_STILL_RUN",
                             "%zu thread(s) of a terminated process did not reach a wait", RunningThreads());
}

Process* CurrentProcess() { return t_process; }

// The answer is a snapshot: a thread may be woken right after the lock is released. The clock is
// read after the test, so a limit of 0 still tests once.
bool WaitUntilUserThreadsBlocked(unsigned realMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_userThreadsLock);
            if (zx::ke::AllWaiting(g_userThreads)) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
}

// Returns the previous limit, so a caller can restore it.
unsigned SetCancelledRequestWait(unsigned realMilliseconds) { return g_cancelledRequestWait.exchange(realMilliseconds); }

}  // namespace zx::win32

namespace zx::win32::detail {

// Null tells the caller that this thread is not to be ended by Terminate. That includes a host
// thread inside a Scope, which has no handler for ThreadExit.
PKEVENT TerminationEventOfCurrentThread() {
    if (!t_createdThread || !t_process) return nullptr;
    return &t_process->SharedThreads()->terminating;
}

void EndTerminatedThread() { throw ThreadExit{t_process ? t_process->SharedThreads()->exitCode : 0}; }

void RecordExitCode(PKTHREAD thread, DWORD code) {
    std::lock_guard<std::mutex> guard(g_exitLock);
    g_exitCodes[thread] = code;
}

}  // namespace zx::win32::detail

// ---------------------------------------------------------------------------

EXTERN_C HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                    LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A suspended start needs ResumeThread, which this layer does not have.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        FailWithError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (zx::faults::ShouldFail(zx::faults::Kind::ThreadCreation)) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto start = std::make_shared<StartBlock>();
    start->routine = lpStartAddress;
    start->parameter = lpParameter;
    zx::ob::Process* current = zx::ob::CurrentProcess();
    // RunThread passes this to SetCurrentProcess, which takes null for a thread without a user
    // process.
    start->object = current == zx::ob::SystemProcess() ? nullptr : current;
    start->process = t_process;
    if (t_process) {
        start->threads = t_process->SharedThreads();
        std::lock_guard<std::mutex> guard(start->threads->lock);
        // Counted here rather than on the new thread, so that Terminate or ~Process cannot see 0
        // while the thread is still starting.
        ++start->threads->running;
    }
    try {
        std::thread(RunThread, start).detach();
    } catch (const std::system_error&) {
        // Takes back the count made above and wakes a waiter, for which this may have been the
        // last thread.
        if (start->threads) {
            std::lock_guard<std::mutex> guard(start->threads->lock);
            --start->threads->running;
            start->threads->changed.notify_all();
        }
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The handle and the id are produced on the new thread, so the call cannot return before
    // RunThread has published them.
    std::unique_lock<std::mutex> guard(start->lock);
    start->ready.wait(guard, [&] { return start->started; });
    if (lpThreadId) *lpThreadId = start->id;
    return start->handle;
}

EXTERN_C void WINAPI ExitThread(DWORD dwExitCode) {
    if (!t_createdThread) {
        // Only threads this layer started can end here; any other thread
        // belongs to the program that made it.
        zx::verifier::Report("EXIT_THREAD_OUTSIDE_USER_THREAD",
                             "ExitThread(%u) on a thread that CreateThread did not make", dwExitCode);
        std::abort();
    }
    // Unwinds the routine's frames, running their destructors, up to the handler in RunThread. A
    // catch-all in the routine that does not rethrow would stop the exit.
    throw ThreadExit{dwExitCode};
}

EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (!lpExitCode) return FailWithError(ERROR_INVALID_PARAMETER);
    void* body;
    NTSTATUS status = ReferenceHandle(hThread, *PsThreadType, THREAD_QUERY_INFORMATION, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    auto* thread = static_cast<PKTHREAD>(body);
    DWORD code = STILL_ACTIVE;
    // A zero timeout makes the wait a poll: success means the thread has ended, anything else
    // leaves STILL_ACTIVE as the answer.
    LARGE_INTEGER poll{};
    if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS) {
        std::lock_guard<std::mutex> guard(g_exitLock);
        auto it = g_exitCodes.find(thread);
        // An ended thread without a recorded code reports 0.
        code = it == g_exitCodes.end() ? 0 : it->second;
    }
    zx::ob::Dereference(body);
    *lpExitCode = code;
    return TRUE;
}

EXTERN_C HANDLE WINAPI GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }
EXTERN_C HANDLE WINAPI GetCurrentProcess(void) { return CurrentProcessPseudoHandle(); }

EXTERN_C DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()));
}

EXTERN_C BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    // Accepts -15, 15 and -2 to 2. A value such as 5 is refused here, because KernelPriority would
    // simply add it to the base.
    const bool valid = nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                       (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
    if (!valid) return FailWithError(ERROR_INVALID_PARAMETER);
    void* body;
    NTSTATUS status = ReferenceHandle(hThread, *PsThreadType, THREAD_SET_INFORMATION, &body);
    if (!NT_SUCCESS(status)) return FailWithStatus(status);
    KeSetPriorityThread(static_cast<PKTHREAD>(body), KernelPriority(nPriority));
    zx::ob::Dereference(body);
    return TRUE;
}

EXTERN_C int WINAPI GetThreadPriority(HANDLE hThread) {
    void* body;
    NTSTATUS status = ReferenceHandle(hThread, *PsThreadType, THREAD_QUERY_INFORMATION, &body);
    if (!NT_SUCCESS(status)) {
        FailWithStatus(status);
        // Failure needs a value of its own, since 0 is the normal priority.
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    const int relative = RelativePriority(KeQueryPriorityThread(static_cast<PKTHREAD>(body)));
    zx::ob::Dereference(body);
    return relative;
}
