// What the user-mode libraries of the package rely on, pinned to the
// documented behaviour: recursive critical sections, moveable global memory
// (no alignment promised, a size that may exceed the request), the registry
// calls in both character sets and their 32-bit view, libraries by file name and ordinal, the COM
// runtime's rules, the directories, WinExec and message boxes, a process's
// termination and the wait for every user thread to block.
#include <objbase.h>

#include <atomic>
#include <cstring>

#include "win32_test_util.h"
#include "verifier_expect.h"
#include "zx/registry.h"

namespace zx::test {
namespace {

using UserModePlatform = UserModeTest;

struct Shared {
    CRITICAL_SECTION section;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

DWORD WINAPI EnterAndCount(LPVOID parameter) {
    auto* shared = static_cast<Shared*>(parameter);
    for (int i = 0; i < 200; ++i) {
        EnterCriticalSection(&shared->section);
        if (shared->inside.fetch_add(1) != 0) shared->overlapped = true;
        shared->inside.fetch_sub(1);
        LeaveCriticalSection(&shared->section);
    }
    return 0;
}

// Documented: the owner may enter again and must leave as often; until it
// has, other threads wait.
TEST_F(UserModePlatform, CriticalSectionsAreRecursiveForTheirOwnerAndExcludeOthers) {
    Shared shared;
    InitializeCriticalSection(&shared.section);
    EnterCriticalSection(&shared.section);
    EnterCriticalSection(&shared.section);
    EXPECT_EQ(shared.section.RecursionCount, 2);
    HANDLE thread = CreateThread(nullptr, 0, EnterAndCount, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000)) << "the other thread waits in EnterCriticalSection";
    LeaveCriticalSection(&shared.section);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "still owned once";
    LeaveCriticalSection(&shared.section);
    HANDLE second = CreateThread(nullptr, 0, EnterAndCount, &shared, 0, nullptr);
    EnterAndCount(&shared);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(shared.overlapped.load());
    EXPECT_EQ(TryEnterCriticalSection(&shared.section), TRUE);
    LeaveCriticalSection(&shared.section);
    DeleteCriticalSection(&shared.section);
    CloseHandle(thread);
    CloseHandle(second);
}

// Documented: a moveable block's handle is not its address; GlobalLock
// counts; the address is 8-byte aligned at best, GlobalSize may exceed the
// request; GlobalFree frees a locked block.
TEST_F(UserModePlatform, MoveableGlobalMemory) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1000);
    ASSERT_NE(memory, nullptr);
    auto* address = static_cast<unsigned char*>(GlobalLock(memory));
    ASSERT_NE(address, nullptr);
    EXPECT_NE(static_cast<void*>(address), static_cast<void*>(memory));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % 8, 0u);
    EXPECT_NE(reinterpret_cast<uintptr_t>(address) % 64, 0u) << "code must align it itself";
    EXPECT_GE(GlobalSize(memory), 1000u);
    for (SIZE_T i = 0; i < GlobalSize(memory); ++i) ASSERT_EQ(address[i], 0) << i;
    EXPECT_EQ(GlobalLock(memory), address) << "locked twice, same address";
    EXPECT_TRUE(GlobalUnlock(memory)) << "still locked once";
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << "unlocked";
    EXPECT_FALSE(GlobalUnlock(memory));
    EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS)) << "not locked";
    GlobalLock(memory);
    EXPECT_EQ(GlobalFree(memory), nullptr) << "freed while locked";
    EXPECT_EQ(GlobalFree(memory), memory) << "a second free fails";
    EXPECT_EQ(GlobalSize(memory), 0u);

    HGLOBAL plain = GlobalAlloc(GMEM_MOVEABLE, 16);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(plain));
    EXPECT_NE(bytes[0], 0) << "only GMEM_ZEROINIT zeroes";
    GlobalUnlock(plain);
    GlobalFree(plain);
}

// A block lent to a pending direct-I/O request stays locked for the driver:
// freeing it is reported (and refused, so the driver's writes land in
// memory that is still the block's).
TEST_F(UserModePlatform, FreeingMemoryAPendingRequestHoldsLockedIsReported) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 256);
    void* buffer = GlobalLock(memory);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, kHoldDirect, nullptr, 0, buffer, 256, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(GlobalFree(memory), memory);
    EXPECT_VIOLATION("MEMORY_FREED_WHILE_LOCKED_FOR_IO");
    CompleteHeld order{STATUS_SUCCESS, 0, 0};
    ASSERT_TRUE(DeviceIoControl(h, kCompleteHeld, &order, sizeof order, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(GlobalFree(memory), nullptr) << "free once the request completed";
    CloseHandle(overlapped.hEvent);
    CloseHandle(h);
}

std::u16string KernelPathOf(zx::registry::Root root, const std::u16string& path, zx::registry::View view) {
    return zx::registry::KernelPath(root, path, view);
}

// Documented: a 32-bit process's HKLM\SOFTWARE\X and HKCR\CLSID\X are its
// Wow6432Node keys, which a 64-bit process reaches by the explicit path;
// RegDeleteKey refuses a key with subkeys; value sizes are asked with a null
// buffer; ERROR_MORE_DATA when the buffer is short.
TEST_F(UserModePlatform, RegistryCallsAndThe32BitView) {
    zx::registry::ResetForTest();
    auto write = [](HKEY root, const char* path, const char* text) {
        HKEY key;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(strlen(text) + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    {
        zx::win32::Process wow(true);
        auto inside = wow.Enter();
        write(HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo\\Entry", "32");
        write(HKEY_CLASSES_ROOT, "CLSID\\{x}", "32");
    }
    write(HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo\\Entry", "64");
    zx::registry::Key key;
    EXPECT_EQ(zx::registry::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Demo\\Entry",
                                    zx::registry::View::Native64, &key),
              STATUS_SUCCESS);
    EXPECT_EQ(zx::registry::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}",
                                    zx::registry::View::Native64, &key),
              STATUS_SUCCESS);

    HKEY entry;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Demo\\Entry", 0, KEY_READ, &entry),
              ERROR_SUCCESS);
    DWORD size = 0, type = 0;
    ASSERT_EQ(RegQueryValueExA(entry, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u) << "the ANSI size with its NUL";
    EXPECT_EQ(type, DWORD(REG_SZ));
    char text[8] = {};
    DWORD small = 2;
    EXPECT_EQ(RegQueryValueExA(entry, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &small), ERROR_MORE_DATA);
    EXPECT_EQ(small, 3u);
    size = sizeof text;
    ASSERT_EQ(RegQueryValueExA(entry, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "32");
    EXPECT_EQ(RegQueryValueExA(entry, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(entry);

    HKEY demo;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo", 0, KEY_ALL_ACCESS, &demo), ERROR_SUCCESS);
    char name[256];
    DWORD length = 256;
    ASSERT_EQ(RegEnumKeyExA(demo, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Entry");
    EXPECT_EQ(length, 5u);
    length = 256;
    EXPECT_EQ(RegEnumKeyExA(demo, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Demo"), ERROR_ACCESS_DENIED) << "it has a subkey";

    zx::win32::DenyRegistryWrites(
        KernelPathOf(zx::registry::Root::LocalMachine, u"SOFTWARE\\Demo\\Entry", zx::registry::View::Native64));
    HKEY denied;
    EXPECT_EQ(RegOpenKeyExA(demo, "Entry", 0, KEY_ALL_ACCESS, &denied), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(demo, "Entry", 0, KEY_READ, &denied), ERROR_SUCCESS) << "reading is allowed";
    RegCloseKey(denied);
    EXPECT_EQ(RegDeleteKeyA(demo, "Entry"), ERROR_ACCESS_DENIED);
    zx::win32::DenyRegistryWrites(
        KernelPathOf(zx::registry::Root::LocalMachine, u"SOFTWARE\\Demo\\Entry", zx::registry::View::Native64), false);
    EXPECT_EQ(RegDeleteKeyA(demo, "Entry"), ERROR_SUCCESS);
    RegCloseKey(demo);
}

// The wide calls store and return UTF-16 as it stands, with sizes in bytes
// and name lengths in characters; a 64-bit process's explicit Wow6432Node
// paths and a 32-bit process's plain ones are the same keys.
TEST_F(UserModePlatform, WideRegistryCallsAndTheExplicitWow6432NodePaths) {
    zx::registry::ResetForTest();
    const WCHAR text[] = L"C:\\Windows\\system32\\Kx\u00e9\u4e2d.dll";
    const DWORD textBytes = DWORD(sizeof text);  // (length + 1) * 2
    for (const WCHAR* path : {L"Wow6432Node\\CLSID\\{x}\\InprocServer32", L"SOFTWARE\\Wow6432Node\\ASIO\\Entry"}) {
        HKEY root = path[0] == L'W' ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
        HKEY key;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), textBytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{x}", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "not in the 64-bit view";

    zx::win32::Process wow(true);
    auto inside = wow.Enter();
    for (const WCHAR* path : {L"CLSID\\{x}\\InprocServer32", L"SOFTWARE\\ASIO\\Entry"}) {
        HKEY root = path[0] == L'C' ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
        ASSERT_EQ(RegOpenKeyExW(root, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        DWORD size = 0, type = 0;
        ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, textBytes);
        EXPECT_EQ(type, DWORD(REG_SZ));
        WCHAR read[64] = {};
        DWORD small = textBytes - 2;
        EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(read), &small),
                  ERROR_MORE_DATA);
        EXPECT_EQ(small, textBytes);
        size = sizeof read;
        ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(read), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::memcmp(read, text, textBytes), 0);
        char narrow[64] = {};
        size = sizeof narrow;
        ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
                  ERROR_SUCCESS);
        EXPECT_STREQ(narrow, "C:\\Windows\\system32\\Kx\xe9?.dll") << "Latin-1, '?' for the rest";
        RegCloseKey(key);
    }

    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{x}", 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key),
              ERROR_SUCCESS);
    WCHAR name[256];
    DWORD length = 256;
    ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(std::memcmp(name, L"InprocServer32", 15 * sizeof(WCHAR)), 0);
    length = 14;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA)
        << "no room for the NUL";
    length = 256;
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{x}"), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(RegDeleteKeyW(key, L"InprocServer32"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{x}"), ERROR_SUCCESS);
    zx::registry::Key gone;
    EXPECT_EQ(zx::registry::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}",
                                    zx::registry::View::Native64, &gone),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(UserModePlatform, DirectoriesProgramStartsAndMessageBoxes) {
    char directory[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryA(directory, MAX_PATH), 19u);
    EXPECT_STREQ(directory, "C:\\Windows\\system32");
    EXPECT_EQ(GetSystemDirectoryA(directory, 5), 20u) << "too short: the size needed";
    EXPECT_EQ(GetWindowsDirectoryA(directory, MAX_PATH), 10u);
    EXPECT_STREQ(directory, "C:\\Windows");

    EXPECT_EQ(WinExec("Missing.exe x", SW_SHOW), UINT(ERROR_FILE_NOT_FOUND)) << "no such program";
    zx::win32::SetProgramLauncher([](const std::string& command, UINT) { return command == "Tool.dat 1" ? 42u : 2u; });
    EXPECT_EQ(WinExec("Tool.dat 1", SW_SHOWNORMAL), 42u);
    ASSERT_EQ(zx::win32::ProgramStarts().size(), 2u);
    EXPECT_EQ(zx::win32::ProgramStarts()[1].show, UINT(SW_SHOWNORMAL));
    EXPECT_EQ(MessageBoxA(nullptr, "text", nullptr, MB_OK), IDOK);
    zx::win32::SetMessageBoxHandler([](const zx::win32::MessageBoxRecord&) { return IDCANCEL; });
    EXPECT_EQ(MessageBoxA(nullptr, "again", "caption", MB_OKCANCEL), IDCANCEL);
    ASSERT_EQ(zx::win32::MessageBoxes().size(), 2u);
    EXPECT_FALSE(zx::win32::MessageBoxes()[0].hasCaption);
    EXPECT_EQ(zx::win32::MessageBoxes()[1].caption, "caption");
    zx::win32::ClearShellRecords();
}

DWORD WINAPI WaitForever(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 5;
}

DWORD WINAPI Spin(LPVOID flag) {
    while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
    return 0;
}

// Documented: TerminateProcess ends every thread of the process wherever it
// is. A running thread keeps the wait for blocked threads from ending.
TEST_F(UserModePlatform, TerminationEndsThreadsInTheirWaits) {
    auto other = std::make_unique<zx::win32::Process>();
    HANDLE thread;
    {
        auto inside = other->Enter();
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE created = CreateThread(nullptr, 0, WaitForever, event, 0, nullptr);
        ASSERT_NE(created, nullptr);
        // A handle in the test's process on the same thread object.
        void* body;
        ASSERT_EQ(zx::ob::ReferenceByHandle(created, nullptr, UserMode, &body, nullptr), STATUS_SUCCESS);
        scope.reset();
        auto back = process->Enter();
        ASSERT_EQ(zx::ob::InsertHandle(body, THREAD_ALL_ACCESS, false, &thread), STATUS_SUCCESS);
        zx::ob::Dereference(body);
    }
    scope.emplace(process->Enter());
    EXPECT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(5000));
    std::atomic<bool> stop{false};
    HANDLE spinner = CreateThread(nullptr, 0, Spin, &stop, 0, nullptr);
    EXPECT_FALSE(zx::win32::WaitUntilUserThreadsBlocked(50)) << "a thread that runs";
    stop = true;
    EXPECT_EQ(WaitForSingleObject(spinner, 10000), WAIT_OBJECT_0);
    CloseHandle(spinner);

    other->Terminate(9);
    EXPECT_EQ(other->RunningThreads(), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "its thread object is signalled";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 9u) << "ended in its wait with the process's exit code";
    CloseHandle(thread);
    other.reset();
}

// Documented COM rules: nothing is created before CoInitialize(Ex); a second
// initialisation answers S_FALSE, one in another model RPC_E_CHANGED_MODE;
// class-id text has the registry form.
TEST_F(UserModePlatform, ComRuntimeRules) {
    IUnknown* object = nullptr;
    const CLSID someClass = {0x4D7E2B19, 0x60A5, 0x4c3e, {0x8F, 0x21, 0xB9, 0xC0, 0x6A, 0x5E, 0x7D, 0x12}};
    auto create = [&] {
        return CoCreateInstance(someClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&object));
    };
    EXPECT_EQ(create(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(reinterpret_cast<LPCOLESTR>(u"{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}"), &parsed), S_OK);
    EXPECT_TRUE(IsEqualGUID(parsed, someClass));
    EXPECT_EQ(CLSIDFromString(reinterpret_cast<LPCOLESTR>(u"4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12"), &parsed),
              CO_E_CLASSSTRING);
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(someClass, text, 39), 39);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"{4D7E2B19-60A5-4C3E-8F21-B9C06A5E7D12}");
    CoUninitialize();
    CoUninitialize();
}

}  // namespace
}  // namespace zx::test

namespace zx::test {
namespace {

// Documented: LoadLibrary finds a library by file name in the system
// directory (a 32-bit process's system32 is SysWOW64), counts references,
// and refuses a library of the other width with ERROR_BAD_EXE_FORMAT;
// GetProcAddress finds exports by name and by ordinal, nothing else.
TEST_F(UserModePlatform, LibrariesByFileNameAndOrdinalInTheirWidth) {
    zx::win32::InstallSystemLibrary("Kxas7394.dll", ZX_ASIO64_LIBRARY, ZX_ASIO64_DEF, false);
    zx::win32::InstallSystemLibrary("Kxaw7394.dll", ZX_ASIO32_LIBRARY, ZX_ASIO32_DEF, true);
    HMODULE library = LoadLibraryA("Kxas7394.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(LoadLibraryA("C:\\WINDOWS\\System32\\KXAS7394.DLL"), library) << "the same module";
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 1u);
    FARPROC byName = GetProcAddress(library, "DllGetClassObject");
    EXPECT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(5)), byName);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(6)), nullptr);
    EXPECT_EQ(GetLastError(), 127u) << "ERROR_PROC_NOT_FOUND";
    EXPECT_EQ(GetProcAddress(library, "_ZN8CUnitSet4InitEP8AsioOurs"), nullptr) << "not an export";
    EXPECT_EQ(LoadLibraryA("Kxaw7394.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 193u) << "ERROR_BAD_EXE_FORMAT";
    EXPECT_EQ(LoadLibraryA("C:\\Other\\Kxas7394.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u) << "ERROR_MOD_NOT_FOUND";
    {
        zx::win32::Process wow(true);
        auto inside = wow.Enter();
        HMODULE narrow = LoadLibraryA("C:\\Windows\\system32\\Kxaw7394.dll");
        EXPECT_NE(narrow, nullptr) << "redirected to SysWOW64";
        EXPECT_EQ(LoadLibraryA("Kxas7394.dll"), nullptr);
        EXPECT_TRUE(FreeLibrary(narrow));
    }
    EXPECT_TRUE(FreeLibrary(library));
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 1u) << "one reference left";
    EXPECT_TRUE(FreeLibrary(library));
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 0u);
    EXPECT_FALSE(FreeLibrary(library));
}

}  // namespace
}  // namespace zx::test
