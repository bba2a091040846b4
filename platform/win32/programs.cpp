// Programs of the machine and the calls that describe the running one
// (GetCommandLineW, GetModuleFileNameW, GetModuleHandleW); the rules are in
// zx/windows_ui.h.
//
// Each start copies the program's shared object to a file of its own and
// loads that copy on the program's thread, inside its process, so the
// image's static objects are constructed there and belong to that start
// alone; they are destroyed on the same thread when wWinMain has returned,
// as a program's run-time library does at its exit. The program's process
// ends with wWinMain: threads it made that still run are ended as
// TerminateProcess ends them, then its handles close and its windows go.
// The exit code is the one its main thread ended with.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "win32_private.h"
#include "window_system.h"
#include "zx/verifier.h"
#include "zx/windows_ui.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

// Describes one of two kinds: a shared object to load from hostPath, or a function in builtin.
// ProgramThread chooses builtin whenever it is set.
struct Installed {
    std::string windowsPath;
    std::string hostPath;
    std::string resourceFile;
    std::function<DWORD(const std::string&)> builtin;
};

// Guards the maps and the list below. FindInstalled and ResourcesOf expect the caller to hold it
// already and do not take it themselves.
std::mutex g_lock;
std::map<std::u16string, Installed> g_installed;  // by upper-case path
// One module per resource file, shared by all starts that name it, so two runs of the same program
// get the same instance handle.
std::map<std::string, HMODULE> g_resourceModules;
// Owns the programs started through WinExec until WaitForLaunchedPrograms has seen them end.
std::vector<std::shared_ptr<zx::win32::Program>> g_launched;
// Raw pointers on both sides. Watch removes the entry before it frees the process, so a later
// process at the same address cannot be mistaken for this one.
std::map<zx::win32::Process*, zx::win32::Program::State*> g_running;
std::atomic<unsigned> g_copies{0};

// Changes only a to z; other letters are compared as they are.
std::u16string Upper(std::u16string text) {
    for (auto& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return text;
}

// The program's name and the arguments after it.
void SplitCommandLine(const std::u16string& line, std::u16string* name, std::u16string* arguments) {
    // For "C:\My App\a.exe" /x 1 with the path in quotes, the name is C:\My App\a.exe and the
    // arguments are /x 1. Without the quotes the name would end at the first space, as C:\My.
    size_t at = 0;
    while (at < line.size() && line[at] == u' ') ++at;
    size_t end;
    if (at < line.size() && line[at] == u'"') {
        end = line.find(u'"', at + 1);
        *name = line.substr(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at - 1);
        // An unclosed quote makes the rest of the line the name and leaves the arguments empty.
        end = end == std::u16string::npos ? line.size() : end + 1;
    } else {
        end = line.find(u' ', at);
        if (end == std::u16string::npos) end = line.size();
        *name = line.substr(at, end - at);
    }
    while (end < line.size() && line[end] == u' ') ++end;
    *arguments = line.substr(end);
}

// A name with a backslash must match an installed path in full; a bare name is tried in the system
// directory, then in the Windows directory. No extension is added. The result points into the map,
// so copy it before releasing g_lock.
const Installed* FindInstalled(const std::u16string& name) {
    if (name.find(u'\\') != std::u16string::npos) {
        auto it = g_installed.find(Upper(name));
        return it == g_installed.end() ? nullptr : &it->second;
    }
    for (const char* folder : {zx::win32::kSystemDirectory, zx::win32::kWindowsDirectory}) {
        auto it = g_installed.find(Upper(FromUtf8(folder) + u"\\" + name));
        if (it != g_installed.end()) return &it->second;
    }
    return nullptr;
}

HMODULE ResourcesOf(const std::string& resourceFile) {
    if (resourceFile.empty()) return nullptr;
    auto& slot = g_resourceModules[resourceFile];
    // A load that gave null is not remembered: the next start tries again.
    if (!slot) slot = zx::win32::LoadResourceModule(resourceFile);
    return slot;
}

// Finds the program by the calling thread's process, and gives null on a thread outside one. The
// pointer is used after the lock is released, which relies on the caller being a thread of that
// program: Watch drops the entry only after the main thread has ended.
zx::win32::Program::State* RunningState() {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_running.find(zx::win32::CurrentProcess());
    return it == g_running.end() ? nullptr : it->second;
}

using WinMainEntry = int(WINAPI*)(HINSTANCE, HINSTANCE, LPWSTR, int);

}  // namespace

// Kept alive by the Program and by the watcher thread. The main thread gets only a bare pointer,
// which holds because Watch keeps its reference until that thread has ended.
struct zx::win32::Program::State {
    std::string commandLine;
    std::u16string wideCommandLine;
    std::u16string arguments;
    std::u16string modulePath;
    Installed program;
    HMODULE instance = nullptr;
    int show = SW_SHOWNORMAL;
    std::unique_ptr<zx::win32::Process> process;
    // Valid only in the handle table of process, so code outside the program must Enter the
    // process before using it.
    HANDLE mainThread = nullptr;
    // Each path through ProgramThread that reaches its outcome sets this once, because Start
    // blocks on it.
    std::promise<DWORD> loaded;  // ERROR_SUCCESS once wWinMain runs
    std::thread watcher;
    // Guards exited and exitCode, which the watcher writes and any holder of the Program may read.
    mutable std::mutex lock;
    // Held while the process is used from outside the program (Terminate)
    // and while the watcher lets the process go, so neither sees it freed.
    std::mutex processUse;
    std::condition_variable changed;
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
};

namespace {

DWORD WINAPI ProgramThread(LPVOID parameter) {
    auto* state = static_cast<zx::win32::Program::State*>(parameter);
    if (state->program.builtin) {
        // Set before the function runs, so Start returns while the program is still working. A
        // built-in receives the whole command line, its name included.
        state->loaded.set_value(ERROR_SUCCESS);
        return state->program.builtin(state->commandLine);
    }
    // A copy of the image of its own for this start.
    namespace fs = std::filesystem;
    // The process id separates host processes and the counter separates starts: the first start in
    // process 1234 uses zx-program-1234-0.so.
    const fs::path copy = fs::temp_directory_path() / ("zx-program-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(g_copies.fetch_add(1)) + ".so");
    std::error_code error;
    fs::copy_file(state->program.hostPath, copy, fs::copy_options::overwrite_existing, error);
    // dlopen returns the image already loaded when it is given the same file again, with its
    // static objects shared; a separate copy is what gives each start its own. RTLD_LOCAL keeps
    // its symbols from resolving those of other images.
    void* image = error ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        zx::verifier::Report("PROGRAM_LOAD_FAILED", "%s: %s", state->commandLine.c_str(),
                             error ? error.message().c_str() : dlerror());
        fs::remove(copy, error);
        state->loaded.set_value(ERROR_BAD_EXE_FORMAT);
        return ERROR_BAD_EXE_FORMAT;
    }
    // The mapped image stays usable after its file is unlinked, so nothing remains in the
    // temporary directory however the program ends.
    fs::remove(copy, error);
    auto entry = reinterpret_cast<WinMainEntry>(dlsym(image, "wWinMain"));
    if (!entry) {
        zx::verifier::Report("PROGRAM_LOAD_FAILED", "%s: no wWinMain", state->commandLine.c_str());
        dlclose(image);
        state->loaded.set_value(ERROR_BAD_EXE_FORMAT);
        return ERROR_BAD_EXE_FORMAT;
    }
    // By now dlopen has run the static constructors and the entry point is known, so a successful
    // Start means the program is really about to run.
    state->loaded.set_value(ERROR_SUCCESS);
    // The image goes however the thread ends (a return, ExitThread, the end
    // of the process), running its static destructors here.
    struct Unload {
        void* image;
        ~Unload() { dlclose(image); }
    } unload{image};
    // wWinMain gets the arguments without the program's name, unlike GetCommandLineW. The buffer
    // belongs to the state, so the program may write to it and keep the pointer while it runs.
    return DWORD(entry(state->instance, nullptr, reinterpret_cast<LPWSTR>(state->arguments.data()), state->show));
}

// Waits for the program's main thread, ends the rest of its process, and
// records the end.
void Watch(std::shared_ptr<zx::win32::Program::State> state) {
    DWORD code = STILL_ACTIVE;
    {
        auto scope = state->process->Enter();
        WaitForSingleObject(state->mainThread, INFINITE);
        GetExitCodeThread(state->mainThread, &code);
    }
    // The main thread left the count before its object was signalled, so anything still counted is
    // another thread. These end with the main thread's code.
    if (state->process->RunningThreads() > 0) state->process->Terminate(code);
    {
        auto scope = state->process->Enter();
        CloseHandle(state->mainThread);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_running.erase(state->process.get());
    }
    {
        // Destroying the process runs the end callbacks and closes its handles. It happens before
        // exited is set, so a caller for whom WaitForExit succeeds finds that work done.
        std::lock_guard<std::mutex> use(state->processUse);
        state->process.reset();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->exitCode = code;
    state->exited = true;
    state->changed.notify_all();
}

// A start through WinExec is recorded as launched before the program runs,
// so that the programs it starts in turn are recorded after it.
std::shared_ptr<zx::win32::Program> Start(const std::string& commandLine, bool wow64, int show, bool launched) {
    auto state = std::make_shared<zx::win32::Program::State>();
    state->commandLine = commandLine;
    state->wideCommandLine = FromUtf8(commandLine);
    std::u16string name;
    SplitCommandLine(state->wideCommandLine, &name, &state->arguments);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The entry is copied into the state under the lock, so a later UninstallPrograms or
        // reinstallation does not affect this start.
        const Installed* program = FindInstalled(name);
        if (!program) {
            FailWithError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        state->program = *program;
        state->modulePath = FromUtf8(program->windowsPath);
        state->instance = ResourcesOf(program->resourceFile);
    }
    state->show = show;
    state->process = std::make_unique<zx::win32::Process>(wow64);
    {
        // Registered before the thread exists, because the image's static constructors may already
        // ask for the command line or the module.
        std::lock_guard<std::mutex> guard(g_lock);
        g_running[state->process.get()] = state.get();
    }
    auto program = std::make_shared<zx::win32::Program>(state);
    // Removes just this start: the comparison is by Program object, so another start with the same
    // command line stays.
    auto forget = [&program] {
        std::lock_guard<std::mutex> guard(g_lock);
        g_launched.erase(std::remove(g_launched.begin(), g_launched.end(), program), g_launched.end());
    };
    if (launched) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_launched.push_back(program);
    }
    std::future<DWORD> loaded = state->loaded.get_future();
    {
        // Entering makes CreateThread count the thread in the new process and put the handle into
        // its table.
        auto scope = state->process->Enter();
        state->mainThread = CreateThread(nullptr, 0, ProgramThread, state.get(), 0, nullptr);
    }
    if (!state->mainThread) {
        // Saved first, since the clean-up below could change the last error.
        const DWORD error = GetLastError();
        forget();
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_running.erase(state->process.get());
        }
        FailWithError(error);
        return nullptr;
    }
    state->watcher = std::thread(Watch, state);
    // Blocks until ProgramThread has loaded the image or failed to.
    const DWORD status = loaded.get();
    if (status != ERROR_SUCCESS) {
        forget();
        program->WaitForExit(60000);
        FailWithError(status);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return program;
}

}  // namespace

namespace zx::win32 {

Program::Program(std::shared_ptr<State> state) : state_(std::move(state)) {}

Program::~Program() {
    // Waits without a limit for the program to end, so dropping the last reference to a running
    // Program blocks. The watcher is not joinable if the main thread could not be created.
    if (state_->watcher.joinable()) state_->watcher.join();
}

bool Program::WaitForExit(unsigned realMilliseconds) {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::milliseconds(realMilliseconds),
                                    [this] { return state_->exited; });
}

bool Program::HasExited() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->exited;
}

DWORD Program::ExitCode() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->exitCode;
}

const std::string& Program::CommandLine() const { return state_->commandLine; }

// False means the process has already gone. The lock is held through the whole wait for the
// threads, which keeps the watcher from freeing the process meanwhile.
bool Program::Terminate(DWORD exitCode) {
    std::lock_guard<std::mutex> use(state_->processUse);
    if (!state_->process) return false;
    state_->process->Terminate(exitCode);
    return true;
}

void InstallProgram(const std::string& windowsPath, const std::string& hostSharedObject,
                    const std::string& resourceFile) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Installing the same path again, in any ASCII letter case, replaces the earlier entry.
    g_installed[Upper(FromUtf8(windowsPath))] = Installed{windowsPath, hostSharedObject, resourceFile, {}};
}

void InstallBuiltinProgram(const std::string& windowsPath, std::function<DWORD(const std::string&)> main) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_installed[Upper(FromUtf8(windowsPath))] = Installed{windowsPath, {}, {}, std::move(main)};
}

void UninstallPrograms() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_installed.clear();
}

std::shared_ptr<Program> StartProgram(const std::string& commandLine, bool wow64) {
    return Start(commandLine, wow64, SW_SHOWNORMAL, false);
}

std::vector<std::shared_ptr<Program>> LaunchedPrograms() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_launched;
}

// Works in rounds, because a program can start others while it is waited for. If A starts B, the
// first round takes A, the second finds B, and the third finds an empty list and returns true.
bool WaitForLaunchedPrograms(unsigned realMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
    for (;;) {
        std::vector<std::shared_ptr<Program>> programs;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            programs.swap(g_launched);
        }
        if (programs.empty()) return true;
        for (auto& program : programs) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // All rounds share one deadline. The clamp matters: a negative remainder converted to
            // unsigned would become a wait of weeks.
            if (!program->WaitForExit(unsigned(std::max<int64_t>(0, left.count())))) {
                std::lock_guard<std::mutex> guard(g_lock);
                // The whole round goes back, including programs that have ended; the next call
                // passes over those at once.
                g_launched.insert(g_launched.end(), programs.begin(), programs.end());
                return false;
            }
        }
    }
}

}  // namespace zx::win32

namespace zx::win32::detail {

// Follows WinExec, where a result above 31 means success. Every failure other than a bad image is
// reported as file not found. The returned pointer can be dropped without blocking here because
// g_launched still holds the program.
UINT LaunchInstalledProgram(const std::string& commandLine, UINT show) {
    if (!Start(commandLine, false, int(show), true))
        return GetLastError() == ERROR_BAD_EXE_FORMAT ? UINT(ERROR_BAD_FORMAT) : UINT(ERROR_FILE_NOT_FOUND);
    return 33;
}

}  // namespace zx::win32::detail

// ---------------------------------------------------------------------------

EXTERN_C LPWSTR WINAPI GetCommandLineW(void) {
    static WCHAR none[1] = {0};
    zx::win32::Program::State* state = RunningState();
    return state ? reinterpret_cast<LPWSTR>(state->wideCommandLine.data()) : none;
}

EXTERN_C HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    zx::win32::Program::State* state = RunningState();
    if (!state) {
        FailWithError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (lpModuleName) {
        const std::u16string name = Upper(Text(lpModuleName));
        const std::u16string path = Upper(state->modulePath);
        // Accepts the full path or just the file name, in any ASCII letter case: for C:\Apps\a.exe
        // both the path and A.EXE match, but a without its extension does not.
        const bool matches = name == path || name == path.substr(path.rfind(u'\\') + 1);
        if (!matches) {
            FailWithError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    return state->instance;
}

EXTERN_C DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!lpFilename || nSize == 0) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Outside a started program there is no program module.
    zx::win32::Program::State* state = RunningState();
    if (!state || (hModule && hModule != state->instance)) {
        FailWithError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::u16string& path = state->modulePath;
    // Equality counts as too small because the terminator needs a place: a path of 10 characters
    // with nSize 10 yields 9 characters and the terminator, and returns 10. With nSize 11 it fits,
    // and 10 is returned with ERROR_SUCCESS, so only the last error tells the two apart.
    if (path.size() >= nSize) {
        // Truncated and terminated, as documented.
        std::copy_n(path.begin(), nSize - 1, reinterpret_cast<char16_t*>(lpFilename));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), reinterpret_cast<char16_t*>(lpFilename));
    lpFilename[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return DWORD(path.size());
}
