// The control devices as a user-mode program reaches them: "\\.\Kxwm7394NNN"
// through CreateFile, the requests through DeviceIoControl, failures as
// Win32 errors.
#include <windows.h>

#include <ntstrsafe.h>

#include <array>

#include "driver_fixture.h"
#include "settings/settings_store.h"
#include "zx/registry.h"
#include "zx/win32.h"

namespace zx::test {
namespace {

class UserModeControl : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    HANDLE OpenUnit(int n) {
        wchar_t path[32];
        RtlStringCchPrintfW(path, ARRAYSIZE(path), L"\\\\.\\Kxwm7394%03d", n);
        auto scope = process.Enter();
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    BOOL Control(HANDLE h, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
        auto scope = process.Enter();
        return DeviceIoControl(h, code, in, inLength, out, outLength, returned, nullptr);
    }
    DWORD LastError() {
        auto scope = process.Enter();
        return GetLastError();
    }
    void CloseUnit(HANDLE h) {
        auto scope = process.Enter();
        CloseHandle(h);
    }
    zx::win32::Process process;
};

TEST_F(UserModeControl, FourUnitsTakeNumbersOneToFour) {
    for (int i = 0; i < 5; i++) machine.PlugUnit();
    EXPECT_EQ(machine.StartStatus(4), STATUS_INSUFFICIENT_RESOURCES);
    for (int n = 1; n <= 4; n++) {
        HANDLE h = OpenUnit(n);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << n;
        std::array<UCHAR, 8> caps{};
        DWORD returned = 0;
        ASSERT_TRUE(Control(h, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps.data(), 8, &returned));
        EXPECT_EQ(returned, 8u);
        EXPECT_EQ(caps, (std::array<UCHAR, 8>{1, 0, 0, 0, 2, 2, 1, 1}));
        CloseUnit(h);
    }
    EXPECT_EQ(OpenUnit(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(UserModeControl, RequestsAndTheirErrors) {
    PlugStartedUnit();
    HANDLE h = OpenUnit(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SettingsBuffer settings;
    DWORD returned = 0;
    ASSERT_TRUE(Control(h, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings), &returned));
    EXPECT_EQ(returned, sizeof(settings));
    EXPECT_EQ(settings.status, SETTINGS_STATUS_VALID);

    std::array<UCHAR, 100> small;
    small.fill(0xEE);
    EXPECT_FALSE(Control(h, IOCTL_GET_SETTINGS, nullptr, 0, small.data(), 100, &returned));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_PARAMETER));
    for (UCHAR b : small) EXPECT_EQ(b, 0xEE) << "nothing written";

    EXPECT_FALSE(Control(h, 0x222070, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_FUNCTION));

    settings.record.bufSize2 = 8;
    ASSERT_TRUE(Control(h, IOCTL_SET_SETTINGS, &settings, sizeof(settings), &settings, sizeof(settings), &returned));
    EXPECT_EQ(settings.status, 0u);
    EXPECT_EQ(SettingsStore()->current.bufSize2, 8u);
    CloseUnit(h);
}

// An open handle kept across unplugging: requests are still answered, a new
// open is refused as access denied, and the device goes when the handle
// closes.
TEST_F(UserModeControl, HandleKeptAcrossUnplugging) {
    int unit = PlugStartedUnit();
    HANDLE h = OpenUnit(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    machine.UnplugUnit(unit);
    std::array<UCHAR, 8> caps{};
    DWORD returned = 0;
    EXPECT_TRUE(Control(h, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps.data(), 8, &returned));
    EXPECT_EQ(OpenUnit(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseUnit(h);
    EXPECT_EQ(OpenUnit(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace zx::test
