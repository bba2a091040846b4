// Who may open a control device: programs of standard users and
// administrators may, for reading and writing (the settings program and ASIO
// hosts run as standard users), sandboxed low-integrity programs may not
// (the default label stops their writes), nor may a read-only open (every
// request code needs no access right), and names below the device are
// checked the same way.
#include <windows.h>

#include <ntstrsafe.h>

#include <array>

#include "driver_fixture.h"
#include "settings/settings_store.h"
#include "zx/win32.h"

namespace zx::test {
namespace {

using zx::se::Account;

class ControlDeviceSecurity : public DriverTest {
protected:
    struct Opened {
        HANDLE handle;
        DWORD error;
    };
    // CreateFile of "\\.\Kxwm7394001" followed by `below`, in a process of
    // the account.
    Opened OpenAs(zx::win32::Process& process, const wchar_t* below, DWORD access) {
        wchar_t path[64];
        RtlStringCchPrintfW(path, ARRAYSIZE(path), L"\\\\.\\Kxwm7394001%s", below);
        auto scope = process.Enter();
        HANDLE h = CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return {h, h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_SUCCESS)};
    }
};

TEST_F(ControlDeviceSecurity, StandardUsersAndAdministratorsOpenItLowIntegrityDoesNot) {
    PlugStartedUnit();
    struct Case {
        Account account;
        const wchar_t* below;
        DWORD access;
        DWORD error;
    } cases[] = {
        {Account::StandardUser, L"", GENERIC_READ | GENERIC_WRITE, ERROR_SUCCESS},
        {Account::StandardUser, L"", 0, ERROR_ACCESS_DENIED},
        {Account::StandardUser, L"", GENERIC_READ, ERROR_ACCESS_DENIED},
        {Account::StandardUser, L"", GENERIC_ALL, ERROR_ACCESS_DENIED},
        {Account::Administrator, L"", GENERIC_ALL, ERROR_SUCCESS},
        {Account::System, L"", GENERIC_ALL, ERROR_SUCCESS},
        {Account::LowIntegrity, L"", GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {Account::LowIntegrity, L"", GENERIC_READ, ERROR_ACCESS_DENIED},
        {Account::LowIntegrity, L"", 0, ERROR_ACCESS_DENIED},
        {Account::StandardUser, L"\\anything", GENERIC_READ | GENERIC_WRITE, ERROR_SUCCESS},
        {Account::StandardUser, L"\\anything", GENERIC_ALL, ERROR_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\anything", GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\anything", 0, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        zx::win32::Process process(c.account);
        Opened opened = OpenAs(process, c.below, c.access);
        EXPECT_EQ(opened.error, c.error) << "case " << (&c - cases);
        if (opened.handle == INVALID_HANDLE_VALUE) continue;
        // An accepted handle reaches the router, whatever access it has.
        auto scope = process.Enter();
        std::array<UCHAR, 8> caps{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(opened.handle, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps.data(), 8, &returned, nullptr))
            << "case " << (&c - cases);
        EXPECT_TRUE(CloseHandle(opened.handle));
    }
}

// A standard user's program changes the settings, as the settings program
// does.
TEST_F(ControlDeviceSecurity, AStandardUserReadsAndWritesTheSettings) {
    PlugStartedUnit();
    zx::win32::Process process(Account::StandardUser);
    Opened opened = OpenAs(process, L"", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(opened.handle, INVALID_HANDLE_VALUE) << opened.error;
    auto scope = process.Enter();
    SettingsBuffer settings;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(opened.handle, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings), &returned,
                                nullptr));
    settings.record.bufSize2 = 8;
    ASSERT_TRUE(DeviceIoControl(opened.handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), &settings,
                                sizeof(settings), &returned, nullptr));
    EXPECT_EQ(settings.status, 0u);
    EXPECT_EQ(SettingsStore()->current.bufSize2, 8u);
    EXPECT_TRUE(CloseHandle(opened.handle));
}

}  // namespace
}  // namespace zx::test
