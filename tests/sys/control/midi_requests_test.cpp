// The control device's MIDI requests from user mode: their records, length
// checks and refusals, and request clients counted per handle.
#include "midi_fixture.h"

namespace zx::test {
namespace {

class MidiRequests : public MidiTransport {
protected:
    DWORD InUse(HANDLE h) {
        DWORD word = 0xEEEE;
        EXPECT_TRUE(Control(h, IOCTL_GET_DEVICE_IN_USE, nullptr, 0, &word, sizeof(word)));
        return word;
    }
    LONG OutOpens() { return Midi().outPipe.outPort.openCount; }
    LONG InOpens() { return Midi().inPipe.inPort.openCount; }
};

TEST_F(MidiRequests, MidiOutOpensAreCountedPerHandle) {
    HANDLE a = OpenUnit();
    HANDLE b = OpenUnit();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_EQ(InUse(a), 0u);
    MidiOutRequest r{};
    for (int i = 0; i < 3; i++) {
        r.result = -1;
        ASSERT_TRUE(Out(a, IOCTL_MIDI_OUT_OPEN, &r)) << i;
        EXPECT_EQ(r.result, 1) << i;
    }
    ASSERT_TRUE(Out(b, IOCTL_MIDI_OUT_OPEN, &r));
    EXPECT_EQ(OutOpens(), 4);
    EXPECT_EQ(InUse(b), 1u);
    // The fifth open is refused, from either handle.
    EXPECT_FALSE(Out(a, IOCTL_MIDI_OUT_OPEN, &r));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(Out(b, IOCTL_MIDI_OUT_OPEN, &r));
    // A close of another port succeeds and closes nothing.
    MidiOutRequest other{};
    other.port = 1;
    EXPECT_TRUE(Out(a, IOCTL_MIDI_OUT_CLOSE, &other));
    EXPECT_EQ(OutOpens(), 4);

    // Closes from b release b's one open only.
    EXPECT_TRUE(Out(b, IOCTL_MIDI_OUT_CLOSE, &r));
    EXPECT_TRUE(Out(b, IOCTL_MIDI_OUT_CLOSE, &r));
    EXPECT_EQ(OutOpens(), 3);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution) << "held while a port is open";
    // a goes away without closing: its cleanup releases its three.
    CloseUnit(a);
    EXPECT_EQ(OutOpens(), 0);
    EXPECT_EQ(InUse(b), 0u);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
    ASSERT_TRUE(Out(b, IOCTL_MIDI_OUT_OPEN, &r));
    EXPECT_EQ(OutOpens(), 1);
    CloseUnit(b);
    EXPECT_EQ(OutOpens(), 0);
}

TEST_F(MidiRequests, ShortAndWrappingRecordsAreRefused) {
    HANDLE h = OpenUnit();
    struct Case {
        const char* what;
        DWORD code;
        DWORD inLength;
        DWORD outLength;
        ULONGLONG dataOffset;
        ULONG remaining;
        bool ok;
    } cases[] = {
        {"nop without a record", IOCTL_MIDI_OUT_NOP, 0, 0, 0, 0, true},
        {"scan without a record", IOCTL_MIDI_IN_SCAN_ENTRIES, 0, 0, 0, 0, true},
        {"open with a short input", IOCTL_MIDI_OUT_OPEN, 31, 32, 0, 0, false},
        {"open with a short output", IOCTL_MIDI_OUT_OPEN, 32, 31, 0, 0, false},
        {"register with a short input", IOCTL_MIDI_IN_REGISTER, 16, 32, 0, 0, false},
        {"start with a short output", IOCTL_MIDI_IN_START, 32, 8, 0, 0, false},
        {"bytes inside the input", IOCTL_MIDI_OUT_SEND_BYTES, 40, 40, 2, 6, true},
        {"bytes one past the input", IOCTL_MIDI_OUT_SEND_BYTES, 40, 40, 2, 7, false},
        {"offset past the input", IOCTL_MIDI_OUT_SEND_BYTES, 40, 40, 9, 0, false},
        // 32 + offset + remaining wraps to 16: still refused.
        {"offset and count that wrap", IOCTL_MIDI_OUT_SEND_BYTES, 40, 40, ~0ull - 15, 0x20, false},
        {"a count that wraps with the offset", IOCTL_MIDI_OUT_SEND_BYTES, 40, 40, 8, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        Bytes buffer(64, 0);
        auto* r = reinterpret_cast<MidiOutRequest*>(buffer.data());
        r->dataOffset = c.dataOffset;
        r->remaining = c.remaining;
        // Data bytes that would make a note on if taken.
        const UCHAR data[] = {0x90, 0x3C, 0x40, 0x90, 0x3D, 0x40, 0x90, 0x3E};
        memcpy(buffer.data() + 32, data, sizeof(data));
        Bytes before = buffer;
        BOOL ok = Control(h, c.code, c.inLength ? buffer.data() : nullptr, c.inLength,
                          c.outLength ? buffer.data() : nullptr, c.outLength);
        EXPECT_EQ(bool(ok), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
            EXPECT_EQ(buffer, before) << c.what;
        }
    }
    zx::clock::AdvanceMs(5);
    // Only the accepted run was packed: 0x40 0x90 0x3D 0x40 0x90 0x3E from
    // offset 2, whose leading data byte has no status and whose last note
    // waits for its data.
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), (Bytes{0x90, 0x3D, 0x40}));
    EXPECT_EQ(OutOpens(), 0);
    EXPECT_EQ(InOpens(), 0);
    CloseUnit(h);
}

TEST_F(MidiRequests, SendingNeedsPortZeroAndKeepsTheCallersToken) {
    HANDLE h = OpenUnit();
    MidiOutRequest r{};
    r.port = 1;
    r.message = 0x403C90;
    EXPECT_FALSE(Out(h, IOCTL_MIDI_OUT_SEND_MESSAGE, &r));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(Out(h, IOCTL_MIDI_OUT_RESET, &r));
    r.remaining = 3;
    EXPECT_FALSE(Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &r, {0x90, 0x3C, 0x40}));
    zx::clock::AdvanceMs(5);
    EXPECT_TRUE(Unit().RecordedMidiOut().empty()) << "nothing packed";

    // A note split over two requests with the returned token; the port need
    // not be open to send.
    MidiParseToken token{};
    ASSERT_TRUE(SendBytes(h, {0x90, 0x3C}, &token));
    EXPECT_EQ(token.runningStatus, 0x90);
    ASSERT_TRUE(SendBytes(h, {0x40}, &token));
    zx::clock::AdvanceMs(5);
    EXPECT_EQ(Unit().RecordedMidiOut(), (Bytes{0x09, 0x90, 0x3C, 0x40}));

    Unit().ClearRecordedMidiOut();
    MidiOutRequest m{};
    m.message = 0x2010E3;
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_SEND_MESSAGE, &m));
    EXPECT_EQ(m.token.runningStatus, 0xE3);
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_RESET, &m));
    EXPECT_EQ(m.token.runningStatus, 0);
    EXPECT_EQ(m.token.completion, ULONG(PACK_DONE));
    zx::clock::AdvanceMs(10);
    Bytes packets = Unit().RecordedMidiOut();
    ASSERT_EQ(packets.size(), 33u * 4);
    EXPECT_EQ(Bytes(packets.begin(), packets.begin() + 4), (Bytes{0x0E, 0xE3, 0x10, 0x20}));
    EXPECT_EQ(Bytes(packets.end() - 4, packets.end()), (Bytes{0x0B, 0xBF, 123, 0}));
    CloseUnit(h);
}

TEST_F(MidiRequests, AFullRingHaltsARunAndTurnsOthersAway) {
    HANDLE h = OpenUnit();
    // Output held: the ring fills without draining.
    {
        CSpinLockGuard guard(&Midi().outPipe.lock);
        guard.Acquire();
        Midi().outPipe.state = MIDI_OUT_HELD;
    }
    Bytes notes;
    for (int i = 0; i < 11000; i++) notes.insert(notes.end(), {0x90, UCHAR(i % 128), 0x40});
    MidiOutRequest r{};
    r.remaining = ULONG(notes.size());
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &r, notes));
    EXPECT_EQ(r.token.completion, ULONG(PACK_HALTED));
    EXPECT_GT(r.dataOffset, 0u);
    EXPECT_EQ(r.dataOffset + r.remaining, notes.size());
    EXPECT_EQ(Midi().outPipe.ring.Free(), 4u);

    // Resuming without room stays halted where it was; another writer gets
    // busy and keeps its run.
    MidiOutRequest again = r;
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &again, notes));
    EXPECT_EQ(again.token.completion, ULONG(PACK_HALTED));
    EXPECT_EQ(again.dataOffset, r.dataOffset);
    EXPECT_EQ(again.remaining, r.remaining);
    MidiOutRequest other{};
    other.remaining = 3;
    other.dataOffset = 0;
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &other, {0x80, 0x3C, 0x00}));
    EXPECT_EQ(other.token.completion, ULONG(PACK_BUSY));
    EXPECT_EQ(other.dataOffset, 0u);
    EXPECT_EQ(other.remaining, 3u);
    MidiOutRequest reset{};
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_RESET, &reset));
    EXPECT_EQ(reset.token.completion, ULONG(PACK_BUSY));

    // Running again, the ring drains and the halted run finishes.
    Midi().outPipe.Restart();
    ASSERT_TRUE(AdvanceUntil([&] { return Midi().outPipe.ring.IsEmpty() != 0; }, 3000));
    ASSERT_TRUE(Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &r, notes));
    EXPECT_EQ(r.token.completion, ULONG(PACK_DONE));
    EXPECT_EQ(r.remaining, 0u);
    ASSERT_TRUE(AdvanceUntil([&] { return Unit().RecordedMidiOutBytes().size() == notes.size(); }, 3000));
    EXPECT_EQ(Unit().RecordedMidiOutBytes(), notes);
    CloseUnit(h);
}

TEST_F(MidiRequests, MidiInClientsRegisterStartStopAndUnregister) {
    HANDLE a = OpenUnit();
    HANDLE b = OpenUnit();
    HANDLE event = NewEvent();
    // A handle that is no event: refused, no open held.
    MidiInRequest bad{};
    bad.eventHandle = ULONGLONG(ULONG_PTR(a));
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_REGISTER, &bad));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(InOpens(), 0);

    MidiInRequest r{};
    r.eventHandle = ULONGLONG(ULONG_PTR(event));
    r.port = 1;
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_REGISTER, &r));
    EXPECT_EQ(InOpens(), 0);
    r.port = 0;
    ASSERT_TRUE(In(a, IOCTL_MIDI_IN_REGISTER, &r));
    EXPECT_EQ(r.result, 1);
    ULONG first = ULONG(r.clientId);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(r.clientId >> 32, 0u);
    ASSERT_NE(ClientNode(first), nullptr);
    EXPECT_EQ(ClientNode(first)->active, 0u) << "inactive until started";

    // Any handle reaches the unit's clients by id.
    ASSERT_TRUE(In(b, IOCTL_MIDI_IN_START, &r));
    EXPECT_EQ(ClientNode(first)->active, 1u);
    MidiInRequest check = r;
    check.clientId |= 0x500000000ull;
    ASSERT_TRUE(In(b, IOCTL_MIDI_IN_CHECK_CLIENT, &check));
    EXPECT_EQ(check.clientId, ULONGLONG(first)) << "upper bits cleared";
    check.clientId = 0x500000000ull | first;
    EXPECT_FALSE(In(b, IOCTL_MIDI_IN_START, &check)) << "start takes the whole 64-bit id";
    ASSERT_TRUE(In(a, IOCTL_MIDI_IN_STOP, &r));
    EXPECT_EQ(ClientNode(first)->active, 0u);
    MidiInRequest wrongPort = r;
    wrongPort.port = 1;
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_START, &wrongPort));

    ULONG second = RegisterClient(b, event);
    EXPECT_NE(second, first);
    EXPECT_EQ(InOpens(), 2);
    // Only the registering handle ends a client: ids are easy to guess.
    MidiInRequest foreign{};
    foreign.clientId = second;
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_UNREGISTER, &foreign));
    EXPECT_EQ(LastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_NE(ClientNode(second), nullptr);
    EXPECT_FALSE(In(b, IOCTL_MIDI_IN_UNREGISTER, &r));
    EXPECT_EQ(LastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_NE(ClientNode(first), nullptr);

    ASSERT_TRUE(In(a, IOCTL_MIDI_IN_UNREGISTER, &r));
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_UNREGISTER, &r));
    EXPECT_EQ(LastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_CHECK_CLIENT, &r));
    MidiInRequest zero{};
    EXPECT_FALSE(In(a, IOCTL_MIDI_IN_UNREGISTER, &zero));
    EXPECT_EQ(InOpens(), 1);

    // b goes without unregistering: its cleanup releases its client and the
    // event reference (the unload report would show the reference).
    CloseUnit(b);
    EXPECT_EQ(InOpens(), 0);
    EXPECT_EQ(ClientNode(second), nullptr);
    {
        auto scope = process.Enter();
        CloseHandle(event);
    }
    CloseUnit(a);
}

}  // namespace
}  // namespace zx::test
