// Named mutexes: one namespace for every process, names that live while a
// handle is open, the names events hold, and ownership.
#include "window_test_util.h"

namespace zx::test {
namespace {

using Mutexes = UserModeTest;

TEST_F(Mutexes, NamesAreSharedByProcessesWhileAHandleIsOpen) {
    zx::win32::Process other;
    HANDLE first = CreateMutexW(nullptr, FALSE, L"ZxSingle");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    {
        auto inOther = other.Enter();
        HANDLE second = CreateMutexW(nullptr, FALSE, L"ZxSingle");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Global\\ZxSingle");
        EXPECT_NE(opened, nullptr) << "Global\\ names the same namespace";
        EXPECT_TRUE(CloseHandle(second));
        EXPECT_TRUE(CloseHandle(opened));
    }
    EXPECT_TRUE(CloseHandle(first));
    auto inOther = other.Enter();
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"ZxSingle"), nullptr) << "the last handle took the name along";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE again = CreateMutexW(nullptr, FALSE, L"ZxSingle");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(again);
}

TEST_F(Mutexes, AnEventsNameAndOwnershipAreRefused) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"ZxTaken");
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"ZxTaken"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"ZxTaken"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(event);

    HANDLE owned = CreateMutexW(nullptr, TRUE, nullptr);
    HANDLE free = CreateMutexW(nullptr, FALSE, nullptr);
    DWORD otherThreadError = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* handles = static_cast<HANDLE*>(parameter);
            return ReleaseMutex(handles[0]) ? 0 : GetLastError();
        },
        &owned, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &otherThreadError);
    CloseHandle(thread);
    EXPECT_EQ(otherThreadError, DWORD(ERROR_NOT_OWNER)) << "another thread";
    EXPECT_TRUE(ReleaseMutex(owned));
    EXPECT_FALSE(ReleaseMutex(owned)) << "released once already";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    EXPECT_FALSE(ReleaseMutex(free));
    EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_FAILED) << "the machine's mutexes are not waited on";
    CloseHandle(owned);
    CloseHandle(free);
}

}  // namespace
}  // namespace zx::test
