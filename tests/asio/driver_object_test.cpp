// The driver object through IASIO on one to four units: channel counts and
// names, the buffer sizes scaled to the unit count, latencies, the rate and
// clock answers, future selectors, createBuffers' refusals, the admission
// rule and a second driver object while the first holds the units.
#include "asio_test_fixture.h"

#include "settings/rate_tables.h"

namespace zx::test {
namespace {

using DriverObject = AsioBothBuilds;

// The request carries just the channel number and the direction; the driver fills in the rest. An
// answer other than ASE_OK becomes "<refused>", so one table of expected strings can hold both
// names and refusals.
std::string ChannelName(IASIO* driver, long channel, bool input) {
    ASIOChannelInfo info{};
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    if (driver->getChannelInfo(&info) != ASE_OK) return "<refused>";
    return info.name;
}

// No unit is plugged here, so init fails, yet the object stays usable: the calls that need a unit
// answer ASE_NotPresent, while the driver name and the control panel are still served.
TEST_P(DriverObject, WithoutUnitsEverythingButTheNamesAnswersNotPresent) {
    IASIO* d = OpenHost().Driver();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->init(nullptr), ASIOFalse);
    // Both start at 7, so the zeros checked below prove that getChannels writes its results even
    // when it refuses.
    ASIOLong in = 7, out = 7;
    EXPECT_EQ(d->getChannels(&in, &out), ASE_NotPresent);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    char name[32];
    d->getDriverName(name);
    EXPECT_STREQ(name, "Zentora XL");
    ASIOLong a, b, c, g;
    EXPECT_EQ(d->getBufferSize(&a, &b, &c, &g), ASE_NotPresent);
    EXPECT_EQ(d->getLatencies(&a, &b), ASE_NotPresent);
    EXPECT_EQ(d->start(), ASE_NotPresent);
    EXPECT_EQ(d->canSampleRate(44100), ASE_NotPresent);
    EXPECT_EQ(d->controlPanel(), ASE_OK);
}

TEST_P(DriverObject, ChannelsAndNamesFollowTheSlotsOfThePresentUnits) {
    PlugUnits(2);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.Inputs(), 4);
    EXPECT_EQ(h.Outputs(), 4);
    IASIO* d = h.Driver();
    // Each unit brings two inputs and two outputs, so input 3 is the second channel of the second
    // unit: "IN(R)" with the slot number after it. The first slot carries no number. Channel 4 is
    // the first one past the four inputs, and -1 lies below the range.
    const struct {
        long channel;
        bool input;
        const char* name;
    } cases[] = {{0, true, "IN"},          {1, true, "IN(R)"},     {2, true, "IN (2)"},
                 {3, true, "IN(R) (2)"},   {0, false, "OUT"},      {1, false, "OUT(R)"},
                 {3, false, "OUT(R) (2)"}, {4, true, "<refused>"}, {-1, false, "<refused>"}};
    for (const auto& c : cases) EXPECT_EQ(ChannelName(d, c.channel, c.input), c.name) << c.channel << c.input;
    // No buffers have been created yet, so the channel must report itself inactive. Its sample
    // type follows the settings in force, not a constant: 32 bits with wideSamples, else 16.
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(d->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_EQ(info.type, SettingsStore()->current.wideSamples ? ASIOSTInt32LSB : ASIOSTInt16LSB);
}

TEST_P(DriverObject, ASingleUnitInTheSecondSlotNumbersItsChannelsFromZero) {
    PlugUnits(2);
    // The second unit keeps its slot when the first one goes. The name keeps the slot's "(2)"
    // while the channel index starts again at 0, so index and name must not be derived from each
    // other.
    ASSERT_EQ(machine.RemoveUnit(0), STATUS_SUCCESS);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    EXPECT_EQ(h.Inputs(), 2);
    EXPECT_EQ(ChannelName(h.Driver(), 0, true), "IN (2)");
    EXPECT_EQ(ChannelName(h.Driver(), 1, true), "IN(R) (2)");
    // Input 2 existed while both units were plugged; with one unit left, 0 and 1 are the whole
    // range.
    EXPECT_EQ(ChannelName(h.Driver(), 2, true), "<refused>");
}

// The parameter is the number of units, whereas that of DriverObject selects the build; hence a
// fixture of its own.
class DriverUnits : public AsioMachine, public testing::WithParamInterface<int> {};

// A kernel granularity of 144 frames: 144, 224 (216 rounded up), 288 and 368
// (360 rounded up) for one to four units; the latencies add the buffer to
// the kernel driver's.
TEST_P(DriverUnits, BufferSizesAndLatenciesScaleWithTheUnitCount) {
    const int count = GetParam();
    PlugUnits(count);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    // Indexed by the unit count; the 0 in front fills the index no case uses. Two units give 1.5 *
    // 144 = 216 and four give 2.5 * 144 = 360, which go up to the next multiple of 16, 224 and
    // 368; 144 and 288 are such multiples already.
    const ASIOLong expected[] = {0, 144, 224, 288, 368};
    const ASIOLong e = expected[count];
    ASIOLong minSize, maxSize, preferred, granularity;
    ASSERT_EQ(h.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, e);
    EXPECT_EQ(preferred, e);
    EXPECT_EQ(granularity, e);
    EXPECT_EQ(maxSize, 64 * e) << "the kernel's maximum of 64 granules, in scaled granules";

    // The expected kernel share is computed from the first unit's own configuration, so this test
    // follows the rate table instead of repeating its numbers.
    const LONG kernelIn = GetInputLatency(&Device(0).config);
    const LONG kernelOut = GetOutputLatency(&Device(0).config);
    ASIOLong in, out;
    ASSERT_EQ(h.Driver()->getLatencies(&in, &out), ASE_OK);
    // Without buffers the latency counts the preferred size, since there is no size in use yet.
    EXPECT_EQ(in, e + kernelIn);
    EXPECT_EQ(out, e + kernelOut);
    // Twice the preferred size tells the buffer in use from the preferred one: with one unit the
    // buffer's share must move from 144 to 288 frames.
    ASSERT_EQ(h.CreateBuffers(2 * e), ASE_OK);
    ASSERT_EQ(h.Driver()->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2 * e + kernelIn) << "the buffer in use";
    EXPECT_EQ(out, 2 * e + kernelOut);
    ASIOLong inputs, outputs;
    ASSERT_EQ(h.Driver()->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2 * count);
    EXPECT_EQ(outputs, 2 * count);
}

INSTANTIATE_TEST_SUITE_P(Units, DriverUnits, testing::Values(1, 2, 3, 4));

TEST_P(DriverObject, RateClockAndFutureAnswers) {
    PlugUnits(1);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    IASIO* d = h.Driver();
    // A deviation of 0.05 Hz either way still counts as 44,100 Hz, one of 0.1 Hz is refused.
    // canSampleRate and setSampleRate must agree on every row, so that a host which asks first is
    // not refused afterwards.
    const struct {
        double rate;
        ASIOError answer;
    } rates[] = {{44100.0, ASE_OK},      {44100.05, ASE_OK},     {44099.95, ASE_OK},
                 {44100.1, ASE_NoClock}, {44099.9, ASE_NoClock}, {48000.0, ASE_NoClock}};
    for (const auto& r : rates) {
        EXPECT_EQ(d->canSampleRate(r.rate), r.answer) << r.rate;
        EXPECT_EQ(d->setSampleRate(r.rate), r.answer) << r.rate;
    }
    // Starts at 0, so the 44,100 can only come from the driver, after a loop that also tried to
    // set 48,000.
    ASIOSampleRate rate = 0;
    ASSERT_EQ(d->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0) << "setSampleRate changes nothing";

    // Room for two sources is offered and count goes in as 2; the driver must lower it to the
    // single source it fills in. That leaves 0 as the one index setClockSource accepts.
    ASIOClockSource clocks[2]{};
    ASIOLong count = 2;
    ASSERT_EQ(d->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(d->setClockSource(0), ASE_OK);
    EXPECT_EQ(d->setClockSource(1), ASE_InvalidParameter);

    // Runs past both ends of the range 1 to 16, so -1, 0, 17 and 18 must be invalid parameters.
    // The monitor selectors lie inside the range and are therefore tested first. ASIO's future
    // answers success with ASE_SUCCESS, a value different from ASE_OK. The null argument shows
    // that neither monitor selector needs one.
    for (ASIOLong selector = -1; selector <= 18; ++selector) {
        const bool monitor = selector == kAsioSetInputMonitor || selector == kAsioCanInputMonitor;
        const ASIOError expected = monitor                           ? ASE_SUCCESS
                                   : selector >= 1 && selector <= 16 ? ASE_NotPresent
                                                                     : ASE_InvalidParameter;
        EXPECT_EQ(d->future(selector, nullptr), expected) << selector;
    }
    EXPECT_EQ(d->outputReady(), ASE_OK);
}

TEST_P(DriverObject, CreateBuffersRefusesWhatItCannotServe) {
    PlugUnits(1);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    IASIO* d = h.Driver();
    // The callbacks can stay null because start is called only while there are no buffers, so no
    // switch ever runs.
    ASIOCallbacks callbacks{};
    // Init succeeded, so the refusal is about the order of calls and not about a missing unit:
    // ASE_InvalidMode, where the test without units gets ASE_NotPresent.
    EXPECT_EQ(d->start(), ASE_InvalidMode) << "no buffers";
    EXPECT_EQ(d->stop(), ASE_InvalidMode);
    EXPECT_EQ(d->disposeBuffers(), ASE_InvalidMode);

    // Each channel number is valid by itself, so the refusal must come from the request as a
    // whole: three inputs against the two that one unit has.
    ASIOBufferInfo three[3] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOTrue, 0, {}}};
    EXPECT_EQ(d->createBuffers(three, 3, 144, &callbacks), ASE_InvalidParameter) << "more inputs than there are";
    // One unit has the outputs 0 and 1, which makes 2 the first number out of range.
    ASIOBufferInfo outOfRange[] = {{ASIOFalse, 2, {}}};
    EXPECT_EQ(d->createBuffers(outOfRange, 1, 144, &callbacks), ASE_InvalidParameter);
    ASIOBufferInfo negative[] = {{ASIOTrue, -1, {}}};
    EXPECT_EQ(d->createBuffers(negative, 1, 144, &callbacks), ASE_InvalidParameter);
    // A valid request but for its size, so the refusals in the loop below can only be about the
    // frames.
    ASIOBufferInfo one[] = {{ASIOFalse, 1, {}}};
    // A size must be a multiple of the 144 granule, from 144 to 64 * 144 = 9,216. 143 and 145 miss
    // one granule on either side, and 64 * 144 + 144 = 9,360 is a proper multiple that lies one
    // granule too high.
    for (ASIOLong frames : {0, 100, 143, 145, 200, 64 * 144 + 144})
        EXPECT_EQ(d->createBuffers(one, 1, frames, &callbacks), ASE_NoMemory) << frames;
    EXPECT_EQ(SharedSyncState()->bufferFrames, 0u) << "nothing lent";

    ASSERT_EQ(d->createBuffers(one, 1, 288, &callbacks), ASE_OK);
    EXPECT_NE(one[0].buffers[0], nullptr);
    // The second half follows directly on the first: 288 frames are 1,152 bytes at 4 bytes a
    // sample and 576 at 2.
    EXPECT_EQ(static_cast<char*>(one[0].buffers[1]) - static_cast<char*>(one[0].buffers[0]),
              288 * (SettingsStore()->current.wideSamples ? 4 : 2));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one[0].buffers[0]) % 64, 0u) << "the output's halves in the aligned block";
    EXPECT_EQ(SharedSyncState()->bufferFrames, 288u);
    // Output 1 is the channel the buffers were created for, so it now reports itself active,
    // unlike a channel asked about before createBuffers.
    ASIOChannelInfo info{};
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(d->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
    // The blocks lent stay the kernel driver's: a second createBuffers
    // cannot replace them.
    EXPECT_EQ(d->createBuffers(one, 1, 144, &callbacks), ASE_InvalidMode);
    // The refused call must leave the size of the first one in force, not the 144 it asked for.
    EXPECT_EQ(SharedSyncState()->bufferFrames, 288u);
    EXPECT_EQ(d->disposeBuffers(), ASE_OK);
    EXPECT_EQ(SharedSyncState()->bufferFrames, 0u);

    // An empty request is valid, and a null array goes with it. The shared state still takes the
    // 144 frames, so disposeBuffers is needed here as after any other successful call.
    EXPECT_EQ(d->createBuffers(nullptr, 0, 144, &callbacks), ASE_OK) << "no channel, the blocks lent all the same";
    EXPECT_EQ(SharedSyncState()->bufferFrames, 144u);
    EXPECT_EQ(d->disposeBuffers(), ASE_OK);
}

TEST_P(DriverObject, ControlPanelStartsTheSettingsProgramOrShowsItsCommandLine) {
    PlugUnits(1);
    IASIO* d = OpenHost().Driver();
    // The 32-bit build puts one more program name in front; the rest of the command line is the
    // same for both.
    const std::string command = wow64 ? "Kxah7394.dat Kxdp7394.dat DrvConfig 0" : "Kxdp7394.dat DrvConfig 0";
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    // With no launcher set the start fails, and the driver shows the command line in a message box
    // without caption or owner. The host gets ASE_OK either way.
    ASSERT_EQ(zx::win32::MessageBoxes().size(), 1u) << "no program of that name";
    EXPECT_EQ(zx::win32::MessageBoxes()[0].text, command);
    EXPECT_FALSE(zx::win32::MessageBoxes()[0].hasCaption);
    EXPECT_FALSE(zx::win32::MessageBoxes()[0].hasOwner);
    // As with WinExec, an answer above 31 means that the program started, so 33 is a success.
    zx::win32::SetProgramLauncher([](const std::string&, UINT) { return 33u; });
    EXPECT_EQ(d->controlPanel(), ASE_OK);
    // The failed attempt was recorded as a start too, so the successful one is entry 1. The
    // message box count below stays at 1.
    ASSERT_EQ(zx::win32::ProgramStarts().size(), 2u);
    EXPECT_EQ(zx::win32::ProgramStarts()[1].commandLine, command);
    EXPECT_EQ(zx::win32::ProgramStarts()[1].show, UINT(SW_SHOW));
    EXPECT_EQ(zx::win32::MessageBoxes().size(), 1u);
}

// Who joins the master: a unit on its controller (names equal but for the
// case of letters) at high speed, a unit on another controller at full
// speed, and only at the master's rate.
TEST_P(DriverObject, TheAdmissionRule) {
    // The count in joined includes the master, which is there in every case: 2 gives four inputs
    // and 1 gives the master's two.
    struct Case {
        const char* what;
        const char16_t* secondController;  // null: the master's
        zx::usb::Speed speed;
        ULONG rate;
        int joined;
    };
    const Case cases[] = {
        {"same controller, high speed", nullptr, zx::usb::Speed::High, 44100, 2},
        {"same name in other case, high speed", u"HIGH", zx::usb::Speed::High, 44100, 2},
        {"another controller, full speed", u"Second", zx::usb::Speed::Full, 44100, 2},
        {"another controller, high speed", u"Second", zx::usb::Speed::High, 44100, 1},
        {"same controller, other rate", nullptr, zx::usb::Speed::High, 48000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int master = machine.AddHostController(u"High", zx::usb::Speed::High);
        int other = c.secondController ? machine.AddHostController(c.secondController, c.speed) : master;
        const int first = machine.PlugUnitOn(master);
        const int second = machine.PlugUnitOn(other);
        // Set after plugging and before the host opens, because the admission is decided while the
        // driver opens the units.
        Device(second).config.sampleRate = c.rate;
        zx::machine::AsioHost& h = OpenHost();
        ASSERT_TRUE(h.Init());
        EXPECT_EQ(h.Inputs(), 2 * c.joined);
        // The host goes before the units are removed, so that none is still held open. Both are
        // then taken out, and the next case finds only the units it plugs itself.
        host.reset();
        ASSERT_EQ(machine.RemoveUnit(second), STATUS_SUCCESS);
        ASSERT_EQ(machine.RemoveUnit(first), STATUS_SUCCESS);
    }
}

TEST_P(DriverObject, ASecondDriverObjectGetsNoUnitWhileTheFirstHoldsThem) {
    PlugUnits(2);
    zx::machine::AsioHost& first = OpenHost();
    ASSERT_TRUE(first.Init());
    zx::machine::AsioHost second;
    ASSERT_EQ(second.Open(zx::machine::ReadAsioDriverList().at(0)), S_OK);
    EXPECT_FALSE(second.Init());
    char message[124];
    second.Driver()->getErrorMessage(message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    EXPECT_EQ(second.Close(), 0u);
    EXPECT_EQ(first.Close(), 0u);
    // Opened only after the first two are closed. Had the failed Init of the second left a unit
    // open, this one would not get all four inputs.
    zx::machine::AsioHost third;
    ASSERT_EQ(third.Open(zx::machine::ReadAsioDriverList().at(0)), S_OK);
    EXPECT_TRUE(third.Init()) << "the second kept nothing open";
    EXPECT_EQ(third.Inputs(), 4);
}

// A further unit whose unit event the kernel driver refuses (another client
// registered one on it) makes the whole open fail: no unit stays open.
TEST_P(DriverObject, ARefusedRegistrationFailsTheOpen) {
    PlugUnits(2);
    // This client opens the second unit itself and registers an event on it ahead of the driver,
    // so the driver's own registration there is the one refused.
    HANDLE other = CreateFileA("\\\\.\\Kxwm7394002", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EventRegistration r{};
    // The handle goes through ULONG_PTR into a 64-bit field, so the record has the same layout
    // whatever the pointer size.
    r.handleB = ULONGLONG(reinterpret_cast<ULONG_PTR>(event));
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_ASIO_REGISTER_EVENTS, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    zx::machine::AsioHost& h = OpenHost();
    EXPECT_FALSE(h.Init());
    EXPECT_EQ(h.Close(), 0u);
    // The master's registration was undone: its events can be registered
    // again by the next object once the other client is gone.
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_ASIO_UNREGISTER_EVENTS, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    CloseHandle(other);
    CloseHandle(event);
    zx::machine::AsioHost again;
    ASSERT_EQ(again.Open(zx::machine::ReadAsioDriverList().at(0)), S_OK);
    EXPECT_TRUE(again.Init());
    EXPECT_EQ(again.Inputs(), 4);
}

// The control device object of unit n (1 to 4).
PDEVICE_OBJECT ControlDevice(int n) { return static_cast<PDEVICE_OBJECT>(ObjectAtPath(ControlDeviceName(n))); }

// Requests that are not answered fall back: the master's rate to 44,100 Hz,
// its sample width to 2 bytes, its channels to none; a further unit whose
// rate is not answered joins only a master at 44,100 Hz.
TEST_P(DriverObject, FallbacksForRequestsThatAreNotAnswered) {
    // Stands for a request the kernel driver does not know; it writes neither the buffer nor the
    // byte count.
    const auto fail = [](void*, ULONG, ULONG, ULONG_PTR*) { return NTSTATUS(STATUS_INVALID_DEVICE_REQUEST); };
    // A full answer needs both the value in the buffer and the number of bytes written.
    const auto rate48000 = [](void* buffer, ULONG, ULONG, ULONG_PTR* information) {
        static_cast<ValueRecord*>(buffer)->value = 48000;
        *information = sizeof(ValueRecord);
        return NTSTATUS(STATUS_SUCCESS);
    };
    struct Case {
        const char* what;
        zx::win32::DeviceControlAnswer masterRate;
        int joined;
        double rate;
    };
    const Case cases[] = {
        {"master at 44,100 Hz", nullptr, 2, 44100.0},
        {"master at 48,000 Hz", rate48000, 1, 48000.0},
        {"master's rate not answered", fail, 2, 44100.0},
    };
    PlugUnits(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null answer leaves the request to the kernel driver. The further unit's rate fails in
        // all three cases and so counts as 44,100 Hz: it matches the master in the first and third
        // case, but not at 48,000, where only the master's two inputs remain.
        zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_SAMPLE_RATE, c.masterRate);
        zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_SAMPLE_RATE, fail);
        zx::machine::AsioHost& h = OpenHost();
        ASSERT_TRUE(h.Init());
        EXPECT_EQ(h.Inputs(), 2 * c.joined);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(h.Driver()->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, c.rate);
        host.reset();
    }
    // The rate requests are answered normally again, so what follows depends on the two new
    // failures alone.
    zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_SAMPLE_RATE, nullptr);
    zx::win32::AnswerDeviceControl(ControlDevice(2), IOCTL_GET_SAMPLE_RATE, nullptr);

    zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_ASIO_GET_SAMPLE_BYTES, fail);
    zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_GET_UNIT_CAPS, fail);
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    // The second unit is still plugged and its capabilities request is untouched, yet the total is
    // 0. The object opens all the same: the missing answer costs the channels, not the Init.
    EXPECT_EQ(h.Inputs(), 0) << "no channels without the capabilities";
    EXPECT_EQ(h.Outputs(), 0);
}

// Runs each DriverObject test once per build; BuildName supplies the suffix that tells the two
// runs apart.
INSTANTIATE_TEST_SUITE_P(Builds, DriverObject, testing::Bool(), BuildName);

}  // namespace
}  // namespace zx::test
