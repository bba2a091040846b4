// The control device's requests: the router and the device-information and
// settings group, byte for byte, and their serialisation per unit.
#include <array>
#include <atomic>
#include <thread>

#include "driver_fixture.h"
#include "public/device_info_records.h"
#include "settings/settings_store.h"
#include "zx/instrument.h"
#include "zx/registry.h"
#include "zx/usb_bus.h"

namespace zx::test {
namespace {

class ControlRequests : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    void TearDown() override {
        for (HANDLE h : handles) machine.Close(h);
        DriverTest::TearDown();
    }
    // Starts a unit and opens its control device.
    HANDLE StartAndOpen(int n = 1) {
        PlugStartedUnit();
        HANDLE h = nullptr;
        EXPECT_EQ(OpenControl(n, &h), STATUS_SUCCESS);
        handles.push_back(h);
        return h;
    }
    NTSTATUS Request(HANDLE h, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG_PTR* information = nullptr) {
        return machine.DeviceControl(h, code, in, inLength, out, outLength, information);
    }
    std::vector<HANDLE> handles;
};

TEST_F(ControlRequests, RouterAnswersByCode) {
    HANDLE h = StartAndOpen();
    const struct {
        ULONG code;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_NOP_3, STATUS_SUCCESS},           {0x222070, STATUS_NOT_IMPLEMENTED},
        {0x222078, STATUS_NOT_IMPLEMENTED},      {0x2220D0, STATUS_NOT_IMPLEMENTED},
        {0x222100, STATUS_NOT_IMPLEMENTED},      {0x222148, STATUS_INVALID_PARAMETER},
        {0x222000, STATUS_INVALID_PARAMETER},    {0x2221F0, STATUS_INVALID_PARAMETER},
        {0x222244, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        std::array<UCHAR, 8> out;
        out.fill(0xAB);
        ULONG_PTR information = 0;
        EXPECT_EQ(Request(h, c.code, nullptr, 0, out.data(), 8, &information), c.status) << std::hex << c.code;
        EXPECT_EQ(information, 8u) << "the full output length, whatever the status; " << std::hex << c.code;
    }
}

TEST_F(ControlRequests, DeviceInformationRepliesByteForByte) {
    HANDLE h = StartAndOpen();
    std::array<UCHAR, 8> caps;
    caps.fill(0xEE);
    ULONG_PTR information = 0;
    ASSERT_EQ(Request(h, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps.data(), 8, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 8u);
    EXPECT_EQ(caps, (std::array<UCHAR, 8>{1, 0, 0, 0, 2, 2, 1, 1}));

    ULONG word = 7;
    EXPECT_EQ(Request(h, IOCTL_GET_HIGH_SPEED, nullptr, 0, &word, 4), STATUS_SUCCESS);
    EXPECT_EQ(word, 0u) << "a full-speed unit";
    word = 7;
    EXPECT_EQ(Request(h, IOCTL_GET_DEVICE_IN_USE, nullptr, 0, &word, 4), STATUS_SUCCESS);
    EXPECT_EQ(word, 0u);

    auto name = std::make_unique<HostControllerName>();
    ASSERT_EQ(Request(h, IOCTL_GET_HOST_CONTROLLER_NAME, nullptr, 0, name.get(), sizeof(*name)), STATUS_SUCCESS);
    std::u16string expected = machine.Controller(0).Name();
    EXPECT_EQ(name->byteLength, expected.size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name->name), expected.size()), expected);
    EXPECT_EQ(name->name[expected.size()], 0);

    machine.UsbPort(0).FailControllerNameQuery(true);
    ASSERT_EQ(Request(h, IOCTL_GET_HOST_CONTROLLER_NAME, nullptr, 0, name.get(), sizeof(*name)), STATUS_SUCCESS);
    EXPECT_EQ(name->byteLength, 20u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name->name)), u"NoHostName");
}

TEST_F(ControlRequests, HighSpeedUnitReportsIt) {
    int high = machine.AddHostController(u"High", zx::usb::Speed::High);
    ASSERT_EQ(machine.StartStatus(machine.PlugUnitOn(high)), STATUS_SUCCESS);
    HANDLE h = nullptr;
    ASSERT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
    handles.push_back(h);
    ULONG word = 0;
    EXPECT_EQ(Request(h, IOCTL_GET_HIGH_SPEED, nullptr, 0, &word, 4), STATUS_SUCCESS);
    EXPECT_EQ(word, 1u);
}

TEST_F(ControlRequests, InfPathFromTheUnitsDriverKey) {
    const struct {
        std::u16string value;  // empty: the driver key has no "InfPath"
        ULONG outLength;
        NTSTATUS status;
    } cases[] = {
        {u"oem5.inf", 64, STATUS_SUCCESS},
        {u"oem5.inf", 4 + 18 - 1, STATUS_INVALID_PARAMETER},         // one byte short of value and NUL
        {std::u16string(120, u'a'), 300, STATUS_SUCCESS},             // 242 bytes with the NUL
        {std::u16string(121, u'a'), 300, STATUS_INVALID_HANDLE},      // 244 bytes: over 243
        {u"", 64, STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.value.size()));
        machine.SetUnitInfPath(c.value.empty() ? u"oem5.inf" : c.value);
        int unit = PlugStartedUnit();
        if (c.value.empty()) {
            HANDLE key = nullptr;
            ASSERT_EQ(IoOpenDeviceRegistryKey(machine.PhysicalDevice(unit), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
                      STATUS_SUCCESS);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, L"InfPath");
            ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
            ZwClose(key);
        }
        HANDLE h = nullptr;
        ASSERT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
        std::vector<UCHAR> out(c.outLength, 0xEE);
        EXPECT_EQ(Request(h, IOCTL_GET_INF_PATH, nullptr, 0, out.data(), c.outLength), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(memcmp(out.data() + 4, c.value.c_str(), (c.value.size() + 1) * 2), 0);
            EXPECT_EQ(out[0], 0) << "the reserved word comes back cleared, not as stale bytes";
        }
        machine.Close(h);
        machine.RemoveUnit(unit);
    }
}

TEST_F(ControlRequests, SettingsReadAndWrite) {
    HANDLE h = StartAndOpen();
    SettingsBuffer buffer;
    memset(&buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(Request(h, IOCTL_GET_SETTINGS, nullptr, 0, &buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_EQ(buffer.status, SETTINGS_STATUS_VALID);
    EXPECT_EQ(buffer.record.bufSize2, 5u);
    EXPECT_EQ(buffer.record.rateTable[1].rate, 44100);

    // Too short: refused, nothing written.
    std::array<UCHAR, 100> small;
    small.fill(0xEE);
    EXPECT_EQ(Request(h, IOCTL_GET_SETTINGS, nullptr, 0, small.data(), 100), STATUS_INVALID_PARAMETER);
    for (UCHAR b : small) EXPECT_EQ(b, 0xEE);

    const struct {
        ULONG bufSize2, midiInLite;
        bool clientRegistered;
        ULONG status;
    } cases[] = {{7, 0, false, 0}, {7, 1, false, 2}, {3, 1, true, 3}, {3, 0, true, 0}, {2, 0, true, 1}};
    for (const auto& c : cases) {
        if (c.clientRegistered) SettingsStore()->AddUser();
        SettingsBuffer write = buffer;
        write.record.bufSize2 = c.bufSize2;
        write.record.midiInLite = c.midiInLite;
        write.status = 0xEEEEEEEE;
        SettingsBuffer reply;
        memcpy(&reply, &write, sizeof(reply));
        ULONG_PTR information = 0;
        ASSERT_EQ(Request(h, IOCTL_SET_SETTINGS, &write, sizeof(write), &reply, sizeof(reply), &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(SettingsBuffer));
        EXPECT_EQ(reply.status, c.status) << c.bufSize2 << " " << c.midiInLite << " " << c.clientRegistered;
        EXPECT_EQ(memcmp(&reply.record, &write.record, sizeof(SettingsRecord)), 0) << "the record comes back as sent";
        // Saved at once.
        zx::registry::Key key;
        ASSERT_EQ(zx::registry::OpenKey(
                      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxwm7394\\Parameters\\Common",
                      zx::registry::View::Native64, &key),
                  STATUS_SUCCESS);
        zx::registry::Value v;
        ASSERT_EQ(zx::registry::QueryValue(key, u"BufSize2", &v), STATUS_SUCCESS);
        EXPECT_EQ(v.data[0], c.bufSize2);
        if (c.clientRegistered) SettingsStore()->RemoveUser();
    }
    // The same store answers on another unit.
    HANDLE second = StartAndOpen(2);
    SettingsBuffer other;
    ASSERT_EQ(Request(second, IOCTL_GET_SETTINGS, nullptr, 0, &other, sizeof(other)), STATUS_SUCCESS);
    EXPECT_EQ(other.record.bufSize2, 2u);
}

TEST_F(ControlRequests, MissingBufferIsAnInvalidHandle) {
    HANDLE h = StartAndOpen();
    for (ULONG code : {IOCTL_GET_UNIT_CAPS, IOCTL_GET_SETTINGS, IOCTL_SET_SETTINGS, IOCTL_GET_HIGH_SPEED,
                       IOCTL_GET_INF_PATH, IOCTL_GET_HOST_CONTROLLER_NAME, IOCTL_GET_DEVICE_IN_USE})
        EXPECT_EQ(Request(h, code, nullptr, 0, nullptr, 0), STATUS_INVALID_HANDLE) << std::hex << code;
}

// Requests of one unit run one at a time under its request event; another
// unit's requests do not wait for them.
TEST_F(ControlRequests, RequestsOfOneUnitAreSerialised) {
    HANDLE first = StartAndOpen(1);
    HANDLE second = StartAndOpen(2);
    CDeviceInstance* unit1 = InstanceOf(0);
    // Hold the first unit's request event as a running request would.
    ASSERT_EQ(KeWaitForSingleObject(&unit1->requestEvent, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread blocked([&] {
        UCHAR out[8];
        EXPECT_EQ(Request(first, IOCTL_NOP_1, nullptr, 0, out, 8), STATUS_SUCCESS);
        done = true;
    });
    UCHAR out[8];
    EXPECT_EQ(Request(second, IOCTL_GET_UNIT_CAPS, nullptr, 0, out, 8), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the first unit's request waits for the running one";
    KeSetEvent(&unit1->requestEvent, IO_NO_INCREMENT, FALSE);
    blocked.join();
    EXPECT_TRUE(done);
}

TEST_F(ControlRequests, AHandleKeptAcrossTheRemovalIsStillAnswered) {
    HANDLE h = StartAndOpen();
    machine.RemoveUnit(0);
    std::array<UCHAR, 8> caps{};
    EXPECT_EQ(Request(h, IOCTL_GET_UNIT_CAPS, nullptr, 0, caps.data(), 8), STATUS_SUCCESS);
    EXPECT_EQ(caps, (std::array<UCHAR, 8>{1, 0, 0, 0, 2, 2, 1, 1}));
    auto name = std::make_unique<HostControllerName>();
    EXPECT_EQ(Request(h, IOCTL_GET_HOST_CONTROLLER_NAME, nullptr, 0, name.get(), sizeof(*name)), STATUS_SUCCESS);
    EXPECT_EQ(name->byteLength, 20u) << "no bus to ask any more";
    std::array<UCHAR, 64> inf{};
    EXPECT_EQ(Request(h, IOCTL_GET_INF_PATH, nullptr, 0, inf.data(), 64), STATUS_INVALID_HANDLE);
    SettingsBuffer settings;
    EXPECT_EQ(Request(h, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings)), STATUS_SUCCESS);
    HANDLE refused = nullptr;
    EXPECT_EQ(OpenControl(1, &refused), STATUS_DELETE_PENDING);
}

}  // namespace
}  // namespace zx::test
