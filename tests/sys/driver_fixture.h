// A machine with the kernel driver loaded, and helpers to look into a unit.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "public/ioctl.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/object.h"
#include "zx/verifier.h"

namespace zx::test {

// "\Device\Kxwm7394001"-style names of control device n.
inline std::u16string ControlDeviceName(int n) {
    std::u16string s = u"\\Device\\Kxwm7394";
    s += char16_t(u'0' + n / 100);
    s += char16_t(u'0' + (n / 10) % 10);
    s += char16_t(u'0' + n % 10);
    return s;
}
inline std::u16string ControlLinkName(int n) {
    std::u16string s = ControlDeviceName(n);
    return u"\\DosDevices" + s.substr(7);
}
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// The object a path names in the object namespace (links followed), without
// a reference of the caller's; null when it names none.
inline void* ObjectAtPath(const std::u16string& path) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(W(path));
    u.Length = USHORT(path.size() * 2);
    u.MaximumLength = u.Length;
    void* object = nullptr;
    std::u16string rest;
    if (!NT_SUCCESS(zx::ob::LookupPath(&u, true, &object, &rest))) return nullptr;
    zx::ob::Dereference(object);
    return rest.empty() ? object : nullptr;
}

// Whether a path resolves in the object namespace (links followed).
inline bool PathExists(const std::u16string& path) { return ObjectAtPath(path) != nullptr; }

class DriverTest : public ::testing::Test {
protected:
    // Every test starts at machine time 0, so that what it sees does not
    // depend on the tests that ran before it. The first, third, ... unit
    // plugged gets a pass-through lower filter between the driver and the
    // bus driver, so every test runs the driver's requests through a stack
    // that is more than the bus driver.
    void SetUp() override {
        zx::clock::ResetForTest();
        machine.SetLowerFilterPlan([](int unit) { return unit % 2 == 0; });
        ASSERT_EQ(machine.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
    }

    // What the driver leaves behind at unload is recorded as verifier
    // violations, which fail the test.
    void TearDown() override { machine.UnloadDriver(); }

    int PlugStartedUnit() {
        int unit = machine.PlugUnit();
        EXPECT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        return unit;
    }

    CDeviceInstance* InstanceOf(int unit) {
        PDEVICE_OBJECT adapter = machine.AdapterDevice(unit);
        return adapter ? AdapterExtensionOf(adapter)->instance : nullptr;
    }

    NTSTATUS OpenControl(int n, HANDLE* handle) { return machine.Open(W(ControlLinkName(n)), handle); }

    zx::machine::Machine machine;
};

}  // namespace zx::test
