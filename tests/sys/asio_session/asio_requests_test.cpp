// The ASIO request group through the control device from user mode: every
// record byte for byte, the length checks, the held SET_BUFFER with its
// refusals and release, the event registrations and the unit information.
#include <array>

#include "asio_session/asio_fixture.h"
#include "settings/rate_tables.h"

namespace zx::test {
namespace {

using AsioRequests = AsioUserMode;

constexpr ULONG kReserved = 0xA5A5A5A5;

TEST_F(AsioRequests, RecordsByteForByte) {
    int unit = PlugStartedUnit();  // as the driver brings it up
    AsioClient& c = Client(1);
    CUsbAudioDevice& device = Device(unit);

    // The reserved word goes back as sent; the value follows it.
    std::array<ULONG, 2> value{kReserved, 0};
    DWORD returned = 0;
    ASSERT_TRUE(c.Send(0, IOCTL_GET_SAMPLE_RATE, value.data(), 8, &returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(value, (std::array<ULONG, 2>{kReserved, 44100}));
    for (ULONG wide : {1u, 0u}) {
        SettingsStore()->current.wideSamples = wide;
        EXPECT_EQ(c.Value(0, IOCTL_ASIO_GET_SAMPLE_BYTES), wide ? 4u : 2u);
    }
    SettingsStore()->current.wideSamples = 1;

    std::array<LONG, 3> latencies{LONG(kReserved), 0, 0};
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_GET_LATENCIES, latencies.data(), 12));
    EXPECT_EQ(latencies, (std::array<LONG, 3>{LONG(kReserved), GetInputLatency(&device.config),
                                              GetOutputLatency(&device.config)}));

    // Current and pending buffer sizes, from their own records.
    SettingsStore()->pending = SettingsStore()->current;
    SettingsStore()->pending.bufSize2 = 9;
    for (ULONG code : {IOCTL_ASIO_GET_BUFFER_SIZES, IOCTL_ASIO_GET_PENDING_BUFFER_SIZES}) {
        BufferSizeRecord expected, got{};
        ComputeBufferSizes(code == IOCTL_ASIO_GET_BUFFER_SIZES ? &SettingsStore()->current : &SettingsStore()->pending,
                           &expected, 44100);
        ASSERT_TRUE(c.Send(0, code, &got, sizeof got));
        EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0) << std::hex << code;
    }

    // Switch time: the published half and time in the caller's clock.
    Sync().publishedHalf = 1;
    Sync().publishedMs = AsioNowMs() - 3;
    SwitchTimeRecord time = c.SwitchTime(0, 5000);
    EXPECT_EQ(time.reserved, 0u);
    EXPECT_EQ(time.callerNowMs, 5000u);
    EXPECT_EQ(time.switchTimeMs, 4997u);
    EXPECT_EQ(time.currentHalf, 1u);

    // The frame offset: the unit's USB frame number minus the ms clock.
    EXPECT_EQ(c.Value(0, IOCTL_ASIO_SET_FRAME_OFFSET, 1), 1u);
    EXPECT_EQ(ULONG(Session(unit).frameOffset), machine.Controller(0).CurrentFrame() - AsioNowMs());
    EXPECT_EQ(c.Value(0, IOCTL_ASIO_SET_FRAME_OFFSET, 0), 0u);
    EXPECT_EQ(Session(unit).frameOffset, 0);
}

// Each request's record length, in and out, and the codes without a
// handler; the release carries no record at all.
TEST_F(AsioRequests, LengthChecksAndCodesWithoutAHandler) {
    PlugUnit({});
    AsioClient& c = Client(1);
    struct Case {
        ULONG code;
        DWORD size;
    } cases[] = {
        {IOCTL_GET_SAMPLE_RATE, 8},        {IOCTL_ASIO_START, 24},          {IOCTL_ASIO_STOP, 12},
        {IOCTL_ASIO_GET_LATENCIES, 12},    {IOCTL_ASIO_GET_BUFFER_SIZES, 16}, {IOCTL_ASIO_GET_SAMPLE_BYTES, 8},
        {IOCTL_ASIO_GET_SWITCH_TIME, 16},  {IOCTL_ASIO_GET_PENDING_BUFFER_SIZES, 16},
        {IOCTL_ASIO_REGISTER_EVENTS, 40},  {IOCTL_ASIO_UNREGISTER_EVENTS, 40}, {IOCTL_ASIO_SET_FRAME_OFFSET, 8},
        {IOCTL_ASIO_SET_UNIT_INFO, 32},    {IOCTL_ASIO_GET_UNIT_INFO, 32},
    };
    HANDLE h = c.units[0].device;
    for (const auto& k : cases) {
        std::vector<UCHAR> in(k.size, 0), out(k.size, 0xEE);
        DWORD bytes = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, k.code, in.data(), k.size - 1, out.data(), k.size, &bytes, nullptr))
            << std::hex << k.code << " short input";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << std::hex << k.code;
        EXPECT_FALSE(DeviceIoControl(h, k.code, in.data(), k.size, out.data(), k.size - 1, &bytes, nullptr))
            << std::hex << k.code << " short output";
        EXPECT_FALSE(DeviceIoControl(h, k.code, nullptr, 0, nullptr, 0, &bytes, nullptr))
            << std::hex << k.code << " no buffers";
        for (UCHAR b : out) ASSERT_EQ(b, 0xEE) << std::hex << k.code << ": nothing written";
    }
    EXPECT_EQ(Sync().unitCount, 0u) << "a refused request has no effect";
    std::array<UCHAR, 8> small{};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ASIO_SET_BUFFER, small.data(), 7, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(c.Send(0, 0x222148, small.data(), 8));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_ASIO_RELEASE_BUFFER, nullptr, 0, nullptr, 0, &bytes, nullptr))
        << "the release comes without buffers";
}

// The held SET_BUFFER: laid out and zeroed within 8 x N x S bytes, a second
// one refused while it is held, refusals for N = 0, a short buffer and an N
// whose size does not fit 32 bits, and the release completing it.
TEST_F(AsioRequests, HeldBufferItsRefusalsAndRelease) {
    int unit = PlugUnit({});
    AsioClient& c = Client(1);
    CAsioSession& session = Session(unit);
    ASSERT_TRUE(c.Lend(0, 64, 4096));
    UCHAR* block = c.units[0].Block();
    EXPECT_EQ(c.HeldStatus(0), STATUS_PENDING);
    EXPECT_EQ(session.nodes[0].ringStart, block);
    EXPECT_EQ(session.nodes[1].ringStart, block + 512);
    EXPECT_EQ(session.nodes[2].ringStart + 256, block + 1280);
    EXPECT_EQ(session.nodes[3].ringEnd, block + 2048);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(block[i], i < 2048 ? 0 : 0xEE) << "byte " << i;
    UnitInfoRecord info{};
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_GET_UNIT_INFO, &info, sizeof info));
    EXPECT_EQ(info.bufferFrames, 64u);
    BufferSizeRecord sizes;
    ComputeBufferSizes(&SettingsStore()->current, &sizes, Device(unit).config.sampleRate);
    EXPECT_EQ(memcmp(&info.bufferSizes, &sizes, sizeof sizes), 0);

    // A second buffer while one is held.
    std::vector<UCHAR> other(4096);
    ValueRecord second{0, 64};
    OVERLAPPED secondOverlapped{};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(c.units[0].device, IOCTL_ASIO_SET_BUFFER, &second, 8, other.data(), 4096, &bytes,
                                 &secondOverlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(c.HeldStatus(0), STATUS_PENDING) << "the first stays held";
    ASSERT_TRUE(DeviceIoControl(c.units[0].device, IOCTL_ASIO_RELEASE_BUFFER, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(WaitForSingleObject(c.units[0].held.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(c.HeldStatus(0), STATUS_SUCCESS);
    EXPECT_EQ(c.units[0].held.InternalHigh, 0u);
    EXPECT_EQ(session.nodes[0].ringStart, nullptr);
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_GET_UNIT_INFO, &info, sizeof info));
    EXPECT_EQ(info.bufferFrames, 0u) << "the release clears the buffer information";

    struct Refusal {
        const char* what;
        ULONG frames;
        DWORD bytes;
    } alone[] = {
        {"N of 0", 0, 4096},
        {"shorter than 8 x N x S", 64, 2047},
        {"8 x N x S wraps in 32 bits", 0x20000000, 4096},
        {"N above a signed 32-bit count", 0x80000000u, 4096},
    };
    for (const auto& r : alone) {
        ValueRecord record{0, r.frames};
        OVERLAPPED overlapped{};
        EXPECT_FALSE(DeviceIoControl(c.units[0].device, IOCTL_ASIO_SET_BUFFER, &record, 8, other.data(), r.bytes,
                                     &bytes, &overlapped))
            << r.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << r.what;
        EXPECT_EQ(session.heldRequest, nullptr) << r.what;
    }
    // Two-byte samples: half the size.
    SettingsStore()->current.wideSamples = 0;
    ASSERT_TRUE(c.Lend(0, 64, 1024));
    EXPECT_EQ(session.nodes[3].ringEnd, c.units[0].Block() + 1024);
    EXPECT_TRUE(c.ReleaseAll());
    SettingsStore()->current.wideSamples = 1;
}

TEST_F(AsioRequests, StartNeedsAHeldBufferAndOneRegistrationOnTheBus) {
    int unit = PlugUnit({});
    AsioClient& c = Client(1);
    StreamStartRecord start{};
    EXPECT_FALSE(c.Send(0, IOCTL_ASIO_START, &start, sizeof start));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Session(unit).registration.registered, 0u) << "not attached";
    ASSERT_TRUE(c.Lend(0, 256, AsioBlockBytes(256, 4)));
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_START, &start, sizeof start));
    EXPECT_EQ(Session(unit).registration.registered, 1u);
    EXPECT_FALSE(c.Send(0, IOCTL_ASIO_START, &start, sizeof start)) << "already on the bus";
    EXPECT_EQ(SyncStateOf(unit), AsioSyncStarted);
    StreamStartRecord master{};
    master.isMaster = 1;
    // Not an event the caller may set: the file handle.
    master.periodEventHandle = AsioClient::HandleField(c.units[0].device);
    EXPECT_FALSE(c.Send(0, IOCTL_ASIO_START, &master, sizeof master));
    EXPECT_EQ(Sync().started, 0u);
    EXPECT_TRUE(c.StopAll());
    EXPECT_EQ(Session(unit).registration.registered, 0u);
    EXPECT_EQ(SyncStateOf(unit), AsioSyncIdle);
    EXPECT_TRUE(c.ReleaseAll());
}

// Registrations: tokens that are no addresses, one reset-request event for
// the whole driver, one unit event per unit; a failed registration leaves
// nothing registered; only the master registration that holds the
// reset-request event clears the shared information when it leaves.
TEST_F(AsioRequests, EventRegistrationsAndUnitInformation) {
    PlugUnit({});
    PlugUnit({});
    AsioClient& c = Client(2);
    ASSERT_TRUE(c.RegisterAll());
    const EventRegistration& master = c.units[0].registration;
    EXPECT_NE(master.driverOutA, 0u);
    EXPECT_NE(master.driverOutB, 0u);
    EXPECT_NE(master.driverOutA, master.driverOutB);
    EXPECT_EQ(c.units[1].registration.driverOutA, 0u);
    for (ULONGLONG token : {master.driverOutA, master.driverOutB, c.units[1].registration.driverOutB}) {
        EXPECT_NE(token, ULONGLONG(ULONG_PTR(Sync().resetRequestEvent)));
        EXPECT_GE(token >> 48, 0x8000u >> 1) << "outside either processor width's canonical addresses";
    }

    // The unit information, set on one unit and read on any.
    UnitInfoRecord set{kReserved, 2, 48000, 0, {}};
    ASSERT_TRUE(c.Send(1, IOCTL_ASIO_SET_UNIT_INFO, &set, sizeof set));
    ASSERT_TRUE(c.Lend(0, 256, AsioBlockBytes(256, 4)));
    UnitInfoRecord got{kReserved, 0, 0, 0, {}};
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_GET_UNIT_INFO, &got, sizeof got));
    BufferSizeRecord sizes;
    ComputeBufferSizes(&SettingsStore()->current, &sizes, Device(0).config.sampleRate);
    EXPECT_EQ(got.reserved, kReserved);
    EXPECT_EQ(got.unitCount, 2u);
    EXPECT_EQ(got.sampleRate, 48000u);
    EXPECT_EQ(got.bufferFrames, 256u);
    EXPECT_EQ(memcmp(&got.bufferSizes, &sizes, sizeof sizes), 0);

    // A second driver object: its master registration is refused, and so
    // is a second unit event on a unit; the first registrations stay.
    AsioClient second(2);
    EventRegistration refused{};
    refused.isMaster = 1;
    refused.handleA = AsioClient::HandleField(second.resetEvent);
    refused.handleB = AsioClient::HandleField(second.units[1].unitEvent);
    EXPECT_FALSE(second.Send(1, IOCTL_ASIO_REGISTER_EVENTS, &refused, sizeof refused));
    EventRegistration unitOnly{};
    unitOnly.handleB = AsioClient::HandleField(second.units[1].unitEvent);
    EXPECT_FALSE(second.Send(1, IOCTL_ASIO_REGISTER_EVENTS, &unitOnly, sizeof unitOnly));
    // Its unregistration, with the tokens it never got, changes nothing.
    EXPECT_TRUE(second.Send(1, IOCTL_ASIO_UNREGISTER_EVENTS, &refused, sizeof refused));
    EXPECT_EQ(refused.driverOutA, 0u);
    // Nor may its handles end the first object's registrations with their
    // tokens, which are easy to guess.
    for (int u : {0, 1}) {
        EventRegistration stolen = c.units[size_t(u)].registration;
        EXPECT_FALSE(second.Send(u, IOCTL_ASIO_UNREGISTER_EVENTS, &stolen, sizeof stolen)) << "unit " << u;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << "unit " << u;
    }
    EXPECT_NE(Sync().resetRequestEvent, nullptr);
    EXPECT_NE(Session(0).unitEvent, nullptr);
    EXPECT_NE(Session(1).unitEvent, nullptr);
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_GET_UNIT_INFO, &got, sizeof got));
    EXPECT_EQ(got.unitCount, 2u) << "the first driver object's information stays";
    EXPECT_EQ(got.bufferFrames, 256u);

    // One reset-request event for the driver: a committed settings record on
    // either unit sets it.
    for (int u : {0, 1}) {
        SettingsBuffer settings{};
        ASSERT_TRUE(c.Send(u, IOCTL_GET_SETTINGS, &settings, sizeof settings));
        EXPECT_TRUE(c.Send(u, IOCTL_SET_SETTINGS, &settings, sizeof settings));
        EXPECT_TRUE(Signalled(c.resetEvent)) << "unit " << u;
        EXPECT_FALSE(Signalled(c.resetEvent)) << "once";
    }

    EXPECT_TRUE(c.ReleaseAll());
    EXPECT_TRUE(c.UnregisterAll());
    EXPECT_EQ(Sync().resetRequestEvent, nullptr);
    EXPECT_EQ(Session(0).unitEvent, nullptr);
    EXPECT_EQ(Session(1).unitEvent, nullptr);
    ASSERT_TRUE(c.Send(1, IOCTL_ASIO_GET_UNIT_INFO, &got, sizeof got));
    EXPECT_EQ(got.unitCount, 0u);
    EXPECT_EQ(got.sampleRate, 0u);

    // A master registration whose unit event is refused registers nothing,
    // so the next one succeeds.
    EventRegistration broken{};
    broken.isMaster = 1;
    broken.handleA = AsioClient::HandleField(c.resetEvent);
    broken.handleB = AsioClient::HandleField(c.units[0].device);
    EXPECT_FALSE(c.Send(0, IOCTL_ASIO_REGISTER_EVENTS, &broken, sizeof broken));
    EXPECT_EQ(Sync().resetRequestEvent, nullptr);
    ASSERT_TRUE(c.RegisterAll());
    // Left registered: the driver releases the references when the units
    // go and at unload (a leak would fail the test).
}

// A host that ends without unregistering (it crashed or was killed): the
// end of its process closes its handles, and their cleanup undoes its
// registrations and ends the buffer it lent, so the next host registers.
TEST_F(AsioRequests, AHostProcessEndingWithRegistrationsHeldLeavesRoomForTheNext) {
    PlugUnit({});
    PlugUnit({});
    std::unique_ptr<AsioClient> crashed;  // outlives its process: the driver completes into it
    {
        zx::win32::Process host;
        {
            auto inHost = host.Enter();
            crashed = std::make_unique<AsioClient>(2);
            ASSERT_TRUE(crashed->Opened());
            ASSERT_TRUE(crashed->RegisterAll());
            UnitInfoRecord set{kReserved, 2, 44100, 0, {}};
            ASSERT_TRUE(crashed->Send(0, IOCTL_ASIO_SET_UNIT_INFO, &set, sizeof set));
            ASSERT_TRUE(crashed->Lend(1, 64, AsioBlockBytes(64, 4)));
            crashed->Abandon();
        }
        EXPECT_NE(Sync().resetRequestEvent, nullptr);
    }
    EXPECT_EQ(Sync().resetRequestEvent, nullptr);
    EXPECT_EQ(Session(0).unitEvent, nullptr);
    EXPECT_EQ(Session(1).unitEvent, nullptr);
    EXPECT_EQ(crashed->HeldStatus(1), STATUS_CANCELLED);
    crashed.reset();

    AsioClient& next = Client(2);
    ASSERT_TRUE(next.RegisterAll()) << "the next host opens the ASIO driver";
    EXPECT_NE(next.units[0].registration.driverOutA, 0u);
    UnitInfoRecord got{kReserved, 9, 9, 9, {}};
    ASSERT_TRUE(next.Send(1, IOCTL_ASIO_GET_UNIT_INFO, &got, sizeof got));
    EXPECT_EQ(got.unitCount, 0u) << "the ended host's information went with its registration";
    EXPECT_EQ(got.bufferFrames, 0u);
    EXPECT_TRUE(next.UnregisterAll());
}

}  // namespace
}  // namespace zx::test
