// MIDI through the simulated machine: bytes out to the instrument and in to
// every active client, the held output of a wake, failed and stalled pipes
// and their recovery, and the glue the port-class MIDI streams use.
#include "midi_fixture.h"
#include "zx/fault_injection.h"

#include <atomic>
#include <thread>

namespace zx::test {
namespace {

using zx::hardware::Instrument;

const Bytes Sequence = {
    0x90, 0x3C, 0x64, 0x3E, 0x64,              // notes with running status
    0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7,        // a SysEx
    0xB0, 0x07, 0x50, 0xF8, 0xC1, 0x05,        // control change, clock, program change
    0xE0, 0x00, 0x40, 0x80, 0x3C, 0x00, 0x3E, 0x00,
};
// The same with running status written out, as USB-MIDI packets carry it.
const Bytes Expanded = {
    0x90, 0x3C, 0x64, 0x90, 0x3E, 0x64, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xB0, 0x07, 0x50, 0xF8,
    0xC1, 0x05, 0xE0, 0x00, 0x40, 0x80, 0x3C, 0x00, 0x80, 0x3E, 0x00,
};

TEST_F(MidiTransport, BytesSentComeOutOfTheInstrumentUnchanged) {
    HANDLE h = OpenUnit();
    MidiParseToken token{};
    ASSERT_TRUE(SendBytes(h, Sequence, &token));
    zx::clock::AdvanceMs(10);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), Expanded);
    // Every OUT transfer carries whole packets, at most 8.
    for (const Bytes& t : OutTransfers()) {
        EXPECT_EQ(t.size() % 4, 0u);
        EXPECT_LE(t.size(), 32u);
    }
    CloseUnit(h);
}

TEST_F(MidiTransport, BytesIntoTheInstrumentReachEveryActiveClient) {
    HANDLE a = OpenUnit();
    HANDLE b = OpenUnit();
    HANDLE event = NewEvent();
    ULONG first = RegisterClient(a, event);
    ULONG second = RegisterClient(b, event);
    ULONG idle = RegisterClient(b, event, false);
    Unit().SetMidiPace(zx::hardware::MidiPace::Cable);
    Unit().SendMidiInBytes(Sequence);
    // 25 bytes at 320 us each on the cable.
    zx::clock::AdvanceMs(20);
    EXPECT_EQ(TakeClientBytes(ClientNode(first)), Expanded);
    EXPECT_EQ(TakeClientBytes(ClientNode(second)), Expanded);
    EXPECT_TRUE(TakeClientBytes(ClientNode(idle)).empty());
    // Packets of another cable reach no one.
    Unit().SendMidiIn({0x19, 0x90, 0x3C, 0x40, 0x0F, 0xFE, 0, 0});
    zx::clock::AdvanceMs(2);
    EXPECT_EQ(TakeClientBytes(ClientNode(first)), (Bytes{0xFE}));
    CloseUnit(a);
    CloseUnit(b);
    auto scope = process.Enter();
    CloseHandle(event);
}

// Output written between the system wake and the unit's power-up queues up
// and goes out once MIDI restarts: 20 packets as transfers of 8, 8 and 4.
TEST_F(MidiTransport, OutputQueuedWhileHeldGoesOutAfterTheWake) {
    HANDLE h = OpenUnit();
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    // While the unit sleeps, output is discarded.
    MidiParseToken token{};
    ASSERT_TRUE(SendBytes(h, {0x90, 0x10, 0x10}, &token));
    EXPECT_TRUE(Midi().outPipe.ring.IsEmpty());

    Bytes notes;
    for (UCHAR i = 0; i < 20; i++) notes.insert(notes.end(), {0x90, UCHAR(0x20 + i), 0x40});
    ULONG queued = 0;
    ULONG stateBeforeD0 = 0;
    machine.ObservePower([&](int, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE s) {
        if (type != DevicePowerState || minor != IRP_MN_QUERY_POWER || s.DeviceState != PowerDeviceD0) return;
        stateBeforeD0 = Midi().outPipe.state;
        MidiParseToken t{};
        EXPECT_TRUE(SendBytes(h, notes, &t));
        queued = Midi().outPipe.ring.Held();
    });
    machine.UsbPort(unit).ClearWire();
    machine.Wake();
    machine.ObservePower({});
    EXPECT_EQ(stateBeforeD0, ULONG(MIDI_OUT_HELD));
    EXPECT_EQ(queued, 20u);
    zx::clock::AdvanceMs(10);
    std::vector<Bytes> transfers = OutTransfers();
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0].size(), 32u);
    EXPECT_EQ(transfers[1].size(), 32u);
    EXPECT_EQ(transfers[2].size(), 16u);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), notes);
    // The reader and the recovery thread are back too.
    EXPECT_EQ(StateOf(Midi().inPipe).inFlight, 1);
    EXPECT_EQ(Midi().recoveryThread.running, 1u);
    CloseUnit(h);
}

TEST_F(MidiTransport, AFailedOutCompletionStopsOutputUntilTheRecovery) {
    HANDLE h = OpenUnit();
    MidiOutRequest open{};
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_OPEN, &open));  // 1 ms ticks
    Unit().FailPackets(Instrument::kMidiOutEndpoint, 1);
    MidiParseToken token{};
    ASSERT_TRUE(SendBytes(h, {0x90, 0x3C, 0x40}, &token));
    zx::clock::AdvanceMs(2);
    EXPECT_EQ(StateOf(Midi().outPipe).error, 1u);
    // Output stops: what is written queues up.
    ASSERT_TRUE(SendBytes(h, {0x3E, 0x40}, &token));
    zx::clock::AdvanceMs(5);
    EXPECT_TRUE(Unit().RecordedMidiOut().empty());
    EXPECT_EQ(Midi().outPipe.ring.Held(), 1u);
    // The 100th tick of error wakes the recovery thread; the pipe is reset
    // and the queued output dropped.
    ASSERT_TRUE(AdvanceUntil([&] { return StateOf(Midi().outPipe).errorTicks == MIDI_ERROR_TICKS; }));
    ASSERT_TRUE(AdvanceUntil([&] { return StateOf(Midi().outPipe).error == 0; }));
    EXPECT_TRUE(Midi().outPipe.ring.IsEmpty());
    EXPECT_EQ(StateOf(Midi().outPipe).errorTicks, 0);
    // The next write sends again.
    ASSERT_TRUE(SendBytes(h, {0x80, 0x3C, 0x00}, &token));
    zx::clock::AdvanceMs(3);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), (Bytes{0x80, 0x3C, 0x00}));
    CloseUnit(h);
}

TEST_F(MidiTransport, RecoveryOnAnUnpluggedUnitLeavesThePipeStopped) {
    HANDLE h = OpenUnit();
    MidiOutRequest open{};
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_OPEN, &open));  // 1 ms ticks
    // The unit leaves the bus before the system notices: the reader fails.
    Unit().DropOffBus();
    zx::clock::AdvanceMs(2);
    EXPECT_EQ(StateOf(Midi().inPipe).error, 1u);
    ASSERT_TRUE(AdvanceUntil([&] { return StateOf(Midi().inPipe).errorTicks == MIDI_ERROR_TICKS; }));
    // The thread takes the request and finds the unit gone.
    ASSERT_TRUE(EventuallyTrue([&] { return KeReadStateEvent(&Midi().recoveryThread.events[2]) == 0; }));
    zx::clock::AdvanceMs(200);
    EXPECT_EQ(StateOf(Midi().inPipe).error, 1u);
    EXPECT_EQ(StateOf(Midi().inPipe).errorTicks, MIDI_ERROR_TICKS) << "one episode wakes the thread once";
    EXPECT_EQ(StateOf(Midi().inPipe).inFlight, 0);
    CloseUnit(h);
}

TEST_F(MidiTransport, AStalledInPipeIsResetAndReadsAgain) {
    HANDLE h = OpenUnit();
    HANDLE event = NewEvent();
    ULONG id = RegisterClient(h, event);  // an open of the port: 1 ms ticks
    Unit().StallEndpoint(Instrument::kMidiInEndpoint);
    Unit().SendMidiInBytes({0x90, 0x3C, 0x40});
    // The stall fails the pending read; the recovery thread, on its own
    // schedule, resets the pipe, which clears the halt on the unit. The
    // error flag is back at 0 as soon as it has, so the halt's clearing on
    // the wire is what shows the recovery ran.
    auto haltsCleared = [&] {
        size_t n = 0;
        for (const auto& r : machine.UsbPort(unit).Wire())
            if (r.kind == zx::usb::WireRecord::Kind::Setup && r.setup.requestType == 0x02 && r.setup.request == 1 &&
                (r.setup.index & 0xFF) == Instrument::kMidiInEndpoint)
                n++;
        return n;
    };
    // The new read counts as in flight before the thread has handed it to
    // the bus: it is there once the port holds it.
    ASSERT_TRUE(AdvanceUntil([&] {
        return haltsCleared() == 1 && StateOf(Midi().inPipe).error == 0 && StateOf(Midi().inPipe).inFlight == 1 &&
               machine.UsbPort(unit).PendingTransfers() == 1;
    }));
    Unit().SendMidiInBytes({0x80, 0x3C, 0x00});
    zx::clock::AdvanceMs(3);
    EXPECT_EQ(TakeClientBytes(ClientNode(id)), (Bytes{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}))
        << "the bytes that met the stall wait in the unit";
    CloseUnit(h);
    auto scope = process.Enter();
    CloseHandle(event);
}

// Two writers at once, a stream on its own thread and a request client,
// while the bus drains the ring: packets of the two may interleave, never
// within a packet, and each writer's messages keep their order.
TEST_F(MidiTransport, ConcurrentWritersNeverMixWithinAPacket) {
    HANDLE h = OpenUnit();
    const int notes = 300;
    CMidiOutPipe* pipe = nullptr;
    ULONG cable = 0;
    ASSERT_EQ(OpenMidiOutStream(&Midi().outPipe.outPort, &pipe, &cable), 1u);
    std::atomic<bool> streamDone{false};
    std::thread stream([&] {
        MidiParseToken token{};
        for (int i = 0; i < notes; i++) {
            const UCHAR note[] = {0x90, UCHAR(i % 128), 0x40};
            ULONG remaining = sizeof(note);
            // A short write leaves the rest for later, as the port retries.
            while (remaining > 0) {
                WriteMidiOutStream(pipe, cable, &token, note + (sizeof(note) - remaining), &remaining);
                if (remaining) std::this_thread::yield();
            }
        }
        streamDone = true;
    });
    MidiParseToken token{};
    for (int i = 0; i < notes; i++) {
        Bytes note = {0x91, UCHAR(i % 128), 0x41};
        while (!SendBytes(h, note, &token)) zx::clock::AdvanceMs(1);
        if (i % 10 == 0) zx::clock::AdvanceMs(1);
    }
    stream.join();
    ASSERT_TRUE(streamDone);
    ASSERT_TRUE(AdvanceUntil([&] { return Unit().RecordedMidiOut().size() == 2u * notes * 4; }, 5000));
    Bytes packets = Unit().RecordedMidiOut();
    int next[2] = {0, 0};
    for (size_t p = 0; p < packets.size(); p += 4) {
        int writer = packets[p + 1] & 0x0F;
        ASSERT_LE(writer, 1) << p;
        EXPECT_EQ(Bytes(packets.begin() + p, packets.begin() + p + 4),
                  (Bytes{0x09, UCHAR(0x90 | writer), UCHAR(next[writer] % 128), UCHAR(0x40 + writer)}))
            << "packet " << p / 4;
        next[writer]++;
    }
    EXPECT_EQ(next[0], notes);
    EXPECT_EQ(next[1], notes);
    CloseMidiOutStream(&Midi().outPipe.outPort);
    CloseUnit(h);
}

// The glue of the port-class streams: their opens count with the request
// clients' against the limit of 4 and outlive a request client's close.
class CaptureOwner final : public CMidiInStreamOwner {
public:
    void NotifyCaptureData() override { notified++; }
    int notified = 0;
};

TEST_F(MidiTransport, StreamsShareThePortsWithRequestClients) {
    HANDLE h = OpenUnit();
    MidiOutPortRecord* outPort = &Midi().outPipe.outPort;
    CMidiOutPipe* pipe = nullptr;
    ULONG cable = 99;
    ASSERT_EQ(OpenMidiOutStream(outPort, &pipe, &cable), 1u);
    EXPECT_EQ(pipe, &Midi().outPipe);
    EXPECT_EQ(cable, 0u);
    MidiOutRequest r{};
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_OPEN, &r));
    EXPECT_FALSE(Out(h, IOCTL_MIDI_OUT_OPEN, &r));
    CMidiOutPipe* refused = pipe;
    EXPECT_EQ(OpenMidiOutStream(outPort, &refused, &cable), 0u);
    EXPECT_EQ(refused, nullptr);
    for (int i = 0; i < 5; i++) Out(h, IOCTL_MIDI_OUT_CLOSE, &r);
    EXPECT_EQ(outPort->openCount, 1) << "the stream keeps its open";

    // A write of nothing succeeds; a write packs with the stream's token.
    MidiParseToken token{};
    ULONG remaining = 0;
    EXPECT_EQ(WriteMidiOutStream(pipe, cable, &token, nullptr, &remaining), 1u);
    const UCHAR note[] = {0x90, 0x3C, 0x40, 0x3E, 0x40};
    remaining = sizeof(note);
    EXPECT_EQ(WriteMidiOutStream(pipe, cable, &token, note, &remaining), 1u);
    EXPECT_EQ(remaining, 0u);
    zx::clock::AdvanceMs(3);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), (Bytes{0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40}));
    CloseMidiOutStream(outPort);
    EXPECT_EQ(outPort->openCount, 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
    // A close without an open leaves the count at 0 and releases nothing.
    CloseMidiOutStream(outPort);
    EXPECT_EQ(outPort->openCount, 0);
    EXPECT_EQ(instance->device.timerResolution.users, 0);

    // A capture node is told when bytes wait and reads them.
    CaptureOwner owner;
    CMidiInStreamRing* node = nullptr;
    ASSERT_EQ(AttachMidiInStream(&Midi().inPipe.inPort, &owner, &node), 1u);
    UCHAR buffer[16];
    EXPECT_EQ(ReadMidiInStream(&Midi().inPipe.inPort, node, buffer, sizeof(buffer)), 0u);
    Unit().SendMidiInBytes({0xC0, 0x05});
    zx::clock::AdvanceMs(2);
    EXPECT_EQ(owner.notified, 0) << "inactive until the stream runs";
    node->active = 1;
    Unit().SendMidiInBytes({0xC0, 0x06, 0xF8});
    zx::clock::AdvanceMs(2);
    EXPECT_EQ(owner.notified, 2);
    EXPECT_EQ(ReadMidiInStream(&Midi().inPipe.inPort, node, buffer, 2), 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xC0, 0x06}));
    EXPECT_EQ(ReadMidiInStream(&Midi().inPipe.inPort, node, buffer, sizeof(buffer)), 1u);
    EXPECT_EQ(buffer[0], 0xF8);
    // A stream's node is no request client.
    MidiInRequest check{};
    EXPECT_FALSE(In(h, IOCTL_MIDI_IN_CHECK_CLIENT, &check));
    DetachMidiInStream(&Midi().inPipe.inPort, node);
    EXPECT_EQ(Midi().inPipe.inPort.openCount, 0);
    CloseUnit(h);
}

}  // namespace
}  // namespace zx::test

namespace zx::test {
namespace {

class MidiStart : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    void TearDown() override {
        zx::faults::Reset();
        DriverTest::TearDown();
    }
};

// A unit whose MIDI transfers cannot be made fails its start (the only IRPs
// its functions' installation allocates), and the removal of the failed
// unit frees what the start made; every other IRP failure of the start ends
// it before or is survived. The unload report shows any leak.
TEST_F(MidiStart, EveryIrpFailureOfTheStartIsUndone) {
    int functionFailures = 0;
    for (uint32_t n = 1; n < 40; n++) {
        int unit = machine.PlugUnit([&] { zx::faults::FailNth(zx::faults::Kind::IrpAllocation, n); });
        bool fired = !zx::faults::Armed(zx::faults::Kind::IrpAllocation);
        zx::faults::Reset();
        if (machine.StartStatus(unit) == STATUS_UNSUCCESSFUL) functionFailures++;
        machine.RemoveUnit(unit);
        if (!fired) break;
    }
    EXPECT_EQ(functionFailures, 2) << "the MIDI-out and the MIDI-in transfer";
}

TEST_F(MidiStart, WithoutItsRecoveryThreadTheUnitStillStarts) {
    int unit = machine.PlugUnit([&] { zx::faults::FailNth(zx::faults::Kind::ThreadCreation, 1); });
    ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
    CMidiPart& midi = InstanceOf(unit)->device.midi;
    EXPECT_EQ(midi.recoveryThread.running, 0u);
    EXPECT_EQ(midi.inPipe.pool.inFlight, 1) << "the reader runs";
    // The next power-up starts it.
    ASSERT_EQ(machine.SetDevicePower(unit, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(midi.inPipe.pool.inFlight, 0) << "the reader is stopped in D3";
    EXPECT_EQ(midi.outPipe.state, ULONG(MIDI_OUT_CLOSED));
    ASSERT_EQ(machine.SetDevicePower(unit, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(midi.recoveryThread.running, 1u);
    EXPECT_EQ(midi.outPipe.state, ULONG(MIDI_OUT_RUNNING));
    EXPECT_EQ(midi.inPipe.pool.inFlight, 1);
    // The power-down posted no quit to the thread that was not there, so the
    // new one lives and recovers a stalled pipe.
    ASSERT_EQ(OpenMidiOutPort(&midi.outPipe.outPort), 1u);  // 1 ms ticks
    machine.Instrument(unit).StallEndpoint(zx::hardware::Instrument::kMidiInEndpoint);
    machine.Instrument(unit).SendMidiInBytes({0xF8});
    zx::clock::AdvanceMs(2);
    ASSERT_EQ(StateOf(midi.inPipe).error, 1u);
    bool recovered = false;
    for (int ms = 0; ms < 3000 && !recovered; ms++) {
        zx::clock::AdvanceMs(1);
        recovered = StateOf(midi.inPipe).error == 0;
    }
    EXPECT_TRUE(recovered || EventuallyTrue([&] { return StateOf(midi.inPipe).error == 0; }));
    CloseMidiOutPort(&midi.outPipe.outPort);
}

// The MIDI input load mode picks the MIDI interface's alternate setting at
// the start; MIDI runs on the pipes it yields.
TEST_F(MidiStart, TheMidiInputLoadModeSelectsTheMidiInterfacesSetting) {
    zx::registry::Key key;
    ASSERT_EQ(zx::registry::CreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxwm7394"
                                      u"\\Parameters\\Common",
                                      zx::registry::View::Native64, &key),
              STATUS_SUCCESS);
    ASSERT_EQ(zx::registry::SetDword(key, u"MidiInLite", 1), STATUS_SUCCESS);
    int unit = machine.PlugUnit();
    ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
    EXPECT_EQ(machine.UsbPort(unit).SelectedAlternateSetting(2), 1);
    CMidiPart& midi = InstanceOf(unit)->device.midi;
    MidiParseToken token{};
    const UCHAR note[] = {0x90, 0x3C, 0x40};
    ULONG remaining = sizeof(note);
    WriteMidiOutStream(&midi.outPipe, 0, &token, note, &remaining);
    machine.Instrument(unit).SendMidiInBytes({0xF8});
    zx::clock::AdvanceMs(3);
    EXPECT_EQ(machine.Instrument(unit).RecordedMidiOutBytes(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(midi.inPipe.error, 0u);
    EXPECT_EQ(midi.inPipe.pool.inFlight, 1) << "the reader took the byte and reads again";
}

}  // namespace
}  // namespace zx::test
