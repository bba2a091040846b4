// The program's control-device client against units of the machine; the
// kernel driver answers, or a stand-in in front of a unit where a test needs
// replies the units would not give.
#include "settings_machine.h"

#include "../../settings/control_client.h"

namespace zx::test {
namespace {

using Client = SettingsMachine;

TEST_F(Client, PathsNameTheFourControlDevices) {
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(units.entries[k].index, k);
        std::u16string expected = u"\\\\.\\Kxwm739400";
        expected += char16_t(u'1' + k);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(units.entries[k].path)), expected);
    }
}

TEST_F(Client, SettingsComeFromTheFirstUnitThatAnswers) {
    PlugUnits(2);
    SettingsStore()->pending.bufSize2 = 7;
    EXPECT_EQ(CountReachableUnits(units), 2);
    SettingsBuffer buffer = {};
    ASSERT_TRUE(GetSettingsFirstUnit(units, buffer));
    EXPECT_EQ(buffer.status, SETTINGS_STATUS_VALID);
    EXPECT_EQ(buffer.record.bufSize2, 7u) << "the driver's settings";

    // Unit 1 does not answer: unit 2's reply is taken.
    zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_SETTINGS, FailRequest);
    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_SETTINGS,
                                   AnswerWord(offsetof(SettingsBuffer, record.bufSize2), 8));
    buffer = {};
    ASSERT_TRUE(GetSettingsFirstUnit(units, buffer));
    EXPECT_EQ(buffer.record.bufSize2, 8u);

    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_SETTINGS, FailRequest);
    EXPECT_FALSE(GetSettingsFirstUnit(units, buffer));
    zx::win32::ClearDeviceControlAnswers();
}

TEST_F(Client, WritesGoToEveryUnitWithTheirStatusesMerged) {
    PlugUnits(2);
    // The kernel driver itself: nothing streams, so nothing waits.
    SettingsBuffer buffer = {};
    ASSERT_TRUE(GetSettingsFirstUnit(units, buffer));
    buffer.record.bufSize2 = 6;
    buffer.status = 77;
    ASSERT_TRUE(SetSettingsAllUnits(units, buffer));
    EXPECT_EQ(buffer.status, 0u);
    EXPECT_EQ(SettingsStore()->current.bufSize2, 6u);

    const zx::win32::DeviceControlAnswer fail = FailRequest;
    struct Case {
        int first, second;  // the unit's status, or -1: it does not answer
        bool answered;
        ULONG merged;
    };
    const Case cases[] = {{1, 3, true, 2},  {1, 0, true, 1},  {0, 0, true, 0},   {3, 1, true, 2},
                          {-1, 1, true, 1}, {2, -1, true, 2}, {-1, -1, false, 0}};
    const size_t status = offsetof(SettingsBuffer, status);
    for (const Case& c : cases) {
        zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_SET_SETTINGS,
                                       c.first < 0 ? fail : AnswerWord(status, c.first));
        zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_SET_SETTINGS,
                                       c.second < 0 ? fail : AnswerWord(status, c.second));
        buffer.status = 9;
        EXPECT_EQ(SetSettingsAllUnits(units, buffer), c.answered) << c.first << " and " << c.second;
        if (c.answered) {
            EXPECT_EQ(buffer.status, c.merged) << c.first << " and " << c.second;
        }
    }
    zx::win32::ClearDeviceControlAnswers();
}

TEST_F(Client, UnitCountComesFromTheAsioDriverWhileAHostHoldsTheUnits) {
    PlugUnits(2);
    LONG count = 0, rate = 0;
    ASSERT_TRUE(QueryStreamUnits(units, count, rate));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rate, 44100);

    // The admission rule would take unit 2 now for a full-speed unit on the
    // master's controller, and leave it out.
    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_HIGH_SPEED, AnswerWord(0, 0));
    ASSERT_TRUE(QueryStreamUnits(units, count, rate));
    EXPECT_EQ(count, 1);
    // An ASIO host holds both units (it opened them before the change).
    zx::win32::ClearDeviceControlAnswers();
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_HIGH_SPEED, AnswerWord(0, 0));
    ASSERT_TRUE(QueryStreamUnits(units, count, rate));
    EXPECT_EQ(count, 2) << "the ASIO driver's stored count";
    host.reset();
    ASSERT_TRUE(QueryStreamUnits(units, count, rate));
    EXPECT_EQ(count, 1) << "the admission rule once the host is gone";
    zx::win32::ClearDeviceControlAnswers();
}

zx::win32::DeviceControlAnswer AnswerControllerName(std::u16string name) {
    return [name](void* buffer, ULONG, ULONG outputLength, ULONG_PTR* information) {
        auto* reply = static_cast<HostControllerName*>(buffer);
        reply->byteLength = ULONG(name.size() * 2);
        memcpy(reply->name, name.data(), name.size() * 2);
        *information = outputLength;
        return NTSTATUS(STATUS_SUCCESS);
    };
}

TEST_F(Client, LinkedUnitsFollowTheAdmissionRule) {
    struct Case {
        const char* what;
        const char16_t* secondController;  // null: the master's name
        int secondHighSpeed;               // -1: not answered
        int secondRate;                    // -1: not answered
        bool masterRateAnswered;
        LONG count, rate;
    };
    const Case cases[] = {
        {"same controller, high speed", nullptr, 1, 44100, true, 2, 44100},
        {"same controller, full speed", nullptr, 0, 44100, true, 1, 44100},
        {"other controller, full speed", u"Other", 0, 44100, true, 2, 44100},
        {"other controller, high speed", u"Other", 1, 44100, true, 1, 44100},
        {"other controller, speed not answered", u"Other", -1, 44100, true, 2, 44100},
        {"names differing in case only", u"HIGH", 1, 44100, true, 2, 44100},
        {"another rate", nullptr, 1, 48000, true, 1, 44100},
        {"rate not answered", nullptr, 1, -1, true, 1, 44100},
        {"master's rate not answered: unit 2 is the master", nullptr, 1, 48000, false, 1, 48000},
    };
    PlugUnits(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_HOST_CONTROLLER_NAME, AnswerControllerName(u"High"));
        zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_HOST_CONTROLLER_NAME,
                                       AnswerControllerName(c.secondController ? c.secondController : u"High"));
        zx::win32::AnswerDeviceControl(
            ControlDevice(1), IOCTL_GET_SAMPLE_RATE,
            c.masterRateAnswered ? AnswerWord(4, 44100) : zx::win32::DeviceControlAnswer(FailRequest));
        zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_HIGH_SPEED,
                                       c.secondHighSpeed < 0 ? zx::win32::DeviceControlAnswer(FailRequest)
                                                             : AnswerWord(0, ULONG(c.secondHighSpeed)));
        zx::win32::AnswerDeviceControl(
            ControlDevice(2), IOCTL_GET_SAMPLE_RATE,
            c.secondRate < 0 ? zx::win32::DeviceControlAnswer(FailRequest) : AnswerWord(4, ULONG(c.secondRate)));
        LONG count = -1, rate = -1;
        ASSERT_TRUE(CountLinkedUnits(units, count, rate));
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(rate, c.rate);
    }
    // No unit answers both requests: no master.
    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_SAMPLE_RATE, FailRequest);
    LONG count = -1, rate = -1;
    EXPECT_FALSE(CountLinkedUnits(units, count, rate));
    EXPECT_FALSE(QueryStreamUnits(units, count, rate));
    zx::win32::ClearDeviceControlAnswers();
}

TEST_F(Client, AUnitBehindTheFourthPathIsFound) {
    PlugUnits(4);
    for (int unit = 0; unit < 3; ++unit) ASSERT_EQ(machine.RemoveUnit(unit), STATUS_SUCCESS);
    ASSERT_NE(ControlDevice(4), nullptr);
    EXPECT_EQ(CountReachableUnits(units), 1);
    SettingsBuffer buffer = {};
    EXPECT_TRUE(GetSettingsFirstUnit(units, buffer));
    LONG count = 0, rate = 0;
    ASSERT_TRUE(QueryStreamUnits(units, count, rate));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(rate, 44100);
}

TEST_F(Client, NoUnitGivesNothing) {
    SettingsBuffer buffer = {};
    LONG count = 0, rate = 0;
    EXPECT_EQ(CountReachableUnits(units), 0);
    EXPECT_FALSE(GetSettingsFirstUnit(units, buffer));
    EXPECT_FALSE(SetSettingsAllUnits(units, buffer));
    EXPECT_FALSE(QueryStreamUnits(units, count, rate));
}

}  // namespace
}  // namespace zx::test
