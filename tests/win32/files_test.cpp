// CreateFile of device names, the errors of refused and missing opens, and
// the cleanup and close that CloseHandle sends.
#include <mmsystem.h>

#include "driver/driver.h"
#include "public/ioctl.h"
#include "win32_test_util.h"
#include "zx/machine.h"

namespace zx::test {
namespace {

using Files = UserModeTest;

TEST_F(Files, OpensByDosDeviceNameInBothCharacterSets) {
    HANDLE wide = OpenDevice();
    ASSERT_NE(wide, INVALID_HANDLE_VALUE);
    HANDLE narrow = CreateFileA("\\\\.\\zxwin32test", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(narrow, INVALID_HANDLE_VALUE) << GetLastError();
    // Share mode 0 does not keep the second open out.
    EXPECT_EQ(device->creates, 2);
    EXPECT_TRUE(CloseHandle(wide));
    EXPECT_TRUE(CloseHandle(narrow));
}

TEST_F(Files, FailedOpensReportTheMappedError) {
    struct Case {
        const wchar_t* path;
        bool refuse;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {L"\\\\.\\NoSuchDevice", false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {L"\\\\.\\NoSuchDirectory\\Device", false, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {L"\\\\.\\ZxWin32Test", true, OPEN_EXISTING, ERROR_ACCESS_DENIED},  // STATUS_DELETE_PENDING
        {L"ZxWin32Test", false, OPEN_EXISTING, ERROR_INVALID_NAME},
        {L"\\\\.\\ZxWin32Test", false, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        device->refuseOpens = c.refuse;
        SetLastError(0);
        HANDLE h = CreateFileW(c.path, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << "case " << (&c - cases);
    }
    // A failed create gets neither cleanup nor close.
    EXPECT_EQ(device->creates, 0);
    EXPECT_EQ(device->cleanups, 0);
    EXPECT_EQ(device->closes, 0);
}

TEST_F(Files, CloseHandleSendsCleanupAndCloseOnce) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device->cleanups, 0);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 1);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 1);
}

TEST_F(Files, EndOfProcessClosesWhatItLeftOpen) {
    auto other = std::make_unique<zx::win32::Process>(true);
    EXPECT_TRUE(other->IsWow64());
    {
        auto inOther = other->Enter();
        EXPECT_EQ(zx::win32::CurrentProcess(), other.get());
        ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(zx::win32::CurrentProcess(), process.get());
    EXPECT_EQ(device->closes, 0);
    other.reset();
    EXPECT_EQ(device->cleanups, 1);
    EXPECT_EQ(device->closes, 1);
}

TEST_F(Files, HandlesBelongToTheirProcess) {
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    zx::win32::Process other;
    {
        auto inOther = other.Enter();
        DWORD bytes;
        EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(CloseHandle(h));
}

// The package's own driver: its control device by its Win32 name.
TEST(ControlDevice, OpensAndAnswersNoOperationRequests) {
    clock::ResetForTest();
    {
        zx::machine::Machine machine;
        ASSERT_EQ(machine.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
        machine.PlugUnit();
        {
            zx::win32::Process process;
            auto scope = process.Enter();
            HANDLE missing = CreateFileA("\\\\.\\Kxwm7394002", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
            HANDLE h = CreateFileA("\\\\.\\Kxwm7394001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            // Synchronous use of an overlapped handle, as the package makes it.
            BYTE out[24] = {};
            DWORD bytes = 0;
            EXPECT_TRUE(DeviceIoControl(h, IOCTL_NOP_1, nullptr, 0, out, sizeof out, &bytes, nullptr));
            EXPECT_EQ(bytes, sizeof out);
            EXPECT_TRUE(CloseHandle(h));
        }
        machine.UnloadDriver();
    }
    clock::ResetForTest();
}

}  // namespace
}  // namespace zx::test
