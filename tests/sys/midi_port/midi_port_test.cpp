// The unit's MIDI subdevice as Windows MIDI clients use it: the Windows MIDI
// client opens Midi1-1's render and capture pins through kernel streaming;
// bytes it sends come out of the instrument's MIDI OUT, bytes into the
// instrument reach every running capture pin; the miniport's description,
// its refusals and the open limit it shares with the request clients; a unit
// unplugged under an open pin.
#include "midi_fixture.h"

#include "midi_port/midi_miniport.h"
#include "midi_port/midi_subdevices.h"
#include "zx/audio_client.h"
#include "zx/midi_client.h"
#include "zx/portcls.h"

namespace zx::test {
namespace {

class MidiPort : public MidiTransport {
protected:
    std::u16string Filter() {
        auto units = zx::audio::FindUnitFilters();
        EXPECT_EQ(units.size(), 1u);
        return units.empty() ? std::u16string() : units[0].midi;
    }
    static void Idle() { zx::clock::AdvanceMs(1); }
};

TEST_F(MidiPort, BytesSentByTheWindowsMidiClientComeOutOfMidiOutUnchanged) {
    auto scope = process.Enter();
    const struct {
        const char* name;
        Bytes sent, out;
    } cases[] = {
        {"notes", {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}},
        {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {0x90, 0x3C, 0x64, 0x90, 0x3E, 0x64}},
        {"SysEx", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {"a real-time byte inside a message", {0xB0, 0x07, 0xF8, 0x50}, {0xF8, 0xB0, 0x07, 0x50}},
    };
    zx::midi::MidiPin pin;
    std::string what;
    ASSERT_EQ(pin.Open(Filter(), false, &what), DWORD(ERROR_SUCCESS)) << what;
    for (const auto& c : cases) {
        Unit().ClearRecordedMidiOut();
        ASSERT_EQ(pin.Send(c.sent, Idle), DWORD(ERROR_SUCCESS)) << c.name;
        zx::clock::AdvanceMs(10);
        EXPECT_EQ(Unit().RecordedMidiOutBytes(), c.out) << c.name;
    }
    // More than the packet ring holds at once: the port's retries send it all.
    Bytes many;
    for (int i = 0; i < 600; i++) many.insert(many.end(), {0x90, UCHAR(i % 128), 0x40});
    Unit().ClearRecordedMidiOut();
    Unit().SetMidiPace(zx::hardware::MidiPace::Cable);
    ASSERT_EQ(pin.Send(many, Idle, 20000), DWORD(ERROR_SUCCESS));
    for (int i = 0; i < 2000 && Unit().RecordedMidiOutBytes().size() < many.size(); i++) zx::clock::AdvanceMs(1);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), many);
    EXPECT_EQ(Midi().outPipe.outPort.openCount, 1);
    pin.Close();
    EXPECT_EQ(Midi().outPipe.outPort.openCount, 0);
}

TEST_F(MidiPort, BytesIntoTheInstrumentReachEveryRunningClient) {
    auto scope = process.Enter();
    zx::midi::MidiPin first, second;
    ASSERT_EQ(first.Open(Filter(), true), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(second.Open(Filter(), true), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Midi().inPipe.inPort.openCount, 2);
    ASSERT_EQ(first.Pump(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(second.Pump(), DWORD(ERROR_SUCCESS));
    const Bytes in = {0x90, 0x3C, 0x64, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF8, 0xC1, 0x05};
    Unit().SendMidiInBytes(in);
    EXPECT_EQ(first.Receive(in.size(), Idle), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(second.Receive(in.size(), Idle), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(first.Received(), in);
    EXPECT_EQ(second.Received(), in);
    // A stopped pin's client gets nothing; the running one still does.
    ASSERT_EQ(second.SetState(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    Unit().SendMidiInBytes({0x80, 0x3C, 0x00});
    EXPECT_EQ(first.Receive(in.size() + 3, Idle), DWORD(ERROR_SUCCESS));
    zx::clock::AdvanceMs(10);
    EXPECT_EQ(second.Received(), in);
    first.Close();
    second.Close();
    EXPECT_EQ(Midi().inPipe.inPort.openCount, 0);
}

// A client that polls late finds several reads complete at once; once its
// reads have been reissued a few times, their slots no longer follow the
// order they were issued in, and the bytes must still come out in order.
TEST_F(MidiPort, ReadsThatCompleteTogetherAfterTheirSlotsWrapKeepTheBytesInOrder) {
    auto scope = process.Enter();
    zx::midi::MidiPin capture;
    ASSERT_EQ(capture.Open(Filter(), true), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(capture.Pump(), DWORD(ERROR_SUCCESS));
    Bytes expected;
    auto note = [&](UCHAR key, bool pump) {
        const Bytes message = {0x90, key, 0x40};
        expected.insert(expected.end(), message.begin(), message.end());
        Unit().SendMidiInBytes(message);
        zx::clock::AdvanceMs(5);  // each message completes a read of its own
        if (pump) {
            ASSERT_EQ(capture.Pump(), DWORD(ERROR_SUCCESS));
        }
    };
    for (UCHAR key = 0; key < 7; key++) note(key, true);    // the slots wrap
    for (UCHAR key = 7; key < 10; key++) note(key, false);  // three complete before the next poll
    ASSERT_EQ(capture.Receive(expected.size(), Idle, 50), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(capture.Received(), expected);
    capture.Close();
}

// Streams and request clients share the 4 opens of a port.
TEST_F(MidiPort, AFifthOpenOfAPortIsRefused) {
    HANDLE h = OpenUnit();
    MidiOutRequest open{};
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_OPEN, &open));
    auto scope = process.Enter();
    zx::midi::MidiPin pins[4];
    for (int i = 0; i < 3; i++) ASSERT_EQ(pins[i].Open(Filter(), false), DWORD(ERROR_SUCCESS)) << i;
    EXPECT_NE(pins[3].Open(Filter(), false), DWORD(ERROR_SUCCESS));
    pins[0].Close();
    EXPECT_EQ(pins[3].Open(Filter(), false), DWORD(ERROR_SUCCESS));
    for (auto& p : pins) p.Close();
    Out(h, IOCTL_MIDI_OUT_CLOSE, &open);
}

TEST_F(MidiPort, AnUnpluggedUnitFailsItsOpenPinsAndLeaksNothing) {
    auto scope = process.Enter();
    zx::midi::MidiPin render, capture;
    ASSERT_EQ(render.Open(Filter(), false), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(capture.Open(Filter(), true), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(capture.Pump(), DWORD(ERROR_SUCCESS));
    machine.UnplugUnit(unit);
    EXPECT_NE(capture.Receive(1, Idle, 10), DWORD(ERROR_SUCCESS)) << "the queued reads fail";
    EXPECT_NE(render.Send({0x90, 0x3C, 0x64}, Idle, 10), DWORD(ERROR_SUCCESS));
    render.Close();
    capture.Close();
}

// The description the miniport gives for each pairing of ports, and the
// stream kinds a filter without the port refuses.
TEST_F(MidiPort, TheMiniportDescribesThePinsOfItsPortsAndRefusesTheOthers) {
    CMidiSubdeviceFactory factory;
    auto* miniport = new (NonPagedPool, 'rCcP') CMiniportMidi(nullptr);
    miniport->NonDelegatingAddRef();
    miniport->factory = &factory;
    PPCFILTER_DESCRIPTOR d = nullptr;
    EXPECT_EQ(miniport->GetDescription(&d), STATUS_INVALID_PARAMETER) << "no ports";
    factory.outPortRecord = &Midi().outPipe.outPort;
    ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
    EXPECT_EQ(d->PinCount, 2u);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    factory.inPortRecord = &Midi().inPipe.inPort;
    ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
    ASSERT_EQ(d->PinCount, 4u);
    EXPECT_EQ(d->ConnectionCount, 2u);
    const KSDATARANGE_MUSIC* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(d->Pins[2].KsPinDescriptor.DataRanges[0]);
    EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_MUSIC));
    EXPECT_TRUE(IsEqualGUID(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI));
    EXPECT_TRUE(IsEqualGUID(range->Technology, KSMUSIC_TECHNOLOGY_PORT));
    EXPECT_EQ(range->ChannelMask, 0xFFFFu);
    EXPECT_EQ(d->Pins[2].MaxGlobalInstanceCount, 0xFFFFFFFFu);
    EXPECT_EQ(d->Pins[3].KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
    factory.inPortRecord = nullptr;
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPool, 2, TRUE, nullptr, &group), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
    // A render stream: no group, and a Write of nothing writes nothing.
    ASSERT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPool, 0, FALSE, nullptr, &group), STATUS_SUCCESS);
    EXPECT_EQ(group, nullptr);
    ULONG written = 7;
    UCHAR none = 0;
    EXPECT_EQ(stream->Write(&none, 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    ULONG read = 7;
    EXPECT_EQ(stream->Read(&none, 1, &read), STATUS_UNSUCCESSFUL);
    stream->Release();
    EXPECT_EQ(Midi().outPipe.outPort.openCount, 0);
    miniport->NonDelegatingRelease();
}

// A render stream run again starts without running status; a capture
// stream's client stays active through PAUSE and stops taking bytes at STOP.
TEST_F(MidiPort, StreamStatesResetRunningStatusAndGateTheCaptureClient) {
    CMidiSubdeviceFactory factory;
    factory.outPortRecord = &Midi().outPipe.outPort;
    factory.inPortRecord = &Midi().inPipe.inPort;
    auto* miniport = new (NonPagedPool, 'rCcP') CMiniportMidi(nullptr);
    miniport->NonDelegatingAddRef();
    miniport->factory = &factory;
    PMINIPORTMIDISTREAM render = nullptr, capture = nullptr;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(miniport->NewStream(&render, nullptr, NonPagedPool, 0, FALSE, nullptr, &group), STATUS_SUCCESS);
    ASSERT_EQ(miniport->NewStream(&capture, nullptr, NonPagedPool, 2, TRUE, nullptr, &group), STATUS_SUCCESS);
    EXPECT_EQ(group, nullptr) << "no Init ran, so the miniport has no group to give";
    UCHAR note[3] = {0x90, 0x3C, 0x64}, data[2] = {0x3E, 0x64};
    ULONG n = 0;
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(render->Write(note, 3, &n), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(render->Write(data, 2, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 2u) << "taken, and dropped for want of a status";
    zx::clock::AdvanceMs(10);
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), Bytes(note, note + 3));

    auto* stream = static_cast<CMidiInStream*>(capture);
    EXPECT_EQ(stream->node->active, 0u) << "inactive until it runs";
    const struct {
        KSSTATE state;
        ULONG active;
    } steps[] = {{KSSTATE_RUN, 1}, {KSSTATE_PAUSE, 1}, {KSSTATE_RUN, 1}, {KSSTATE_STOP, 0}, {KSSTATE_ACQUIRE, 0}};
    for (const auto& s : steps) {
        EXPECT_EQ(capture->SetState(s.state), STATUS_SUCCESS);
        EXPECT_EQ(stream->node->active, s.active) << "state " << int(s.state);
    }
    UCHAR buffer[4];
    EXPECT_EQ(capture->Read(buffer, sizeof(buffer), &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 0u) << "nothing queued";
    EXPECT_EQ(Midi().inPipe.inPort.openCount, 1);
    capture->Release();
    render->Release();
    EXPECT_EQ(Midi().inPipe.inPort.openCount, 0);
    EXPECT_EQ(Midi().outPipe.outPort.openCount, 0);
    miniport->NonDelegatingRelease();
}

}  // namespace
}  // namespace zx::test
