// The instrument's MIDI side: event packets decoded to MIDI bytes at its
// MIDI OUT endpoint, bytes at its MIDI IN jack encoded to event packets for
// the IN endpoint, at the pace of a MIDI cable or of the bus.
#include "usb_test_util.h"

#include "zx/midi_jack.h"

namespace zx::test {
namespace {

using hardware::Instrument;
using hardware::MidiPace;
using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& bytes) {
    hardware::MidiPacketEncoder encoder;
    std::deque<uint8_t> packets;
    for (uint8_t b : bytes) encoder.Put(b, packets);
    return Bytes(packets.begin(), packets.end());
}

struct CodecCase {
    const char* what;
    Bytes bytes;    // at the MIDI IN jack
    Bytes packets;  // what the IN endpoint hands out
};

TEST(MidiCodec, JackBytesBecomeEventPacketsOnCableZero) {
    const CodecCase cases[] = {
        {"note on with running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {0x09, 0x90, 0x3C, 0x40, 0x09, 0x90, 0x3E, 0x40}},
        {"program change", {0xC1, 0x05}, {0x0C, 0xC1, 0x05, 0x00}},
        {"sysex of five bytes", {0xF0, 1, 2, 3, 0xF7}, {0x04, 0xF0, 1, 2, 0x06, 3, 0xF7, 0}},
        {"sysex of three bytes", {0xF0, 1, 0xF7}, {0x07, 0xF0, 1, 0xF7}},
        {"real time inside a message", {0x90, 0x3C, 0xF8, 0x40}, {0x0F, 0xF8, 0, 0, 0x09, 0x90, 0x3C, 0x40}},
        {"system common", {0xF2, 1, 2, 0xF3, 4, 0xF6}, {0x03, 0xF2, 1, 2, 0x02, 0xF3, 4, 0, 0x05, 0xF6, 0, 0}},
        {"an incomplete message waits", {0x90, 0x3C}, {}},
        {"data without status", {0x3C, 0x40}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.packets) << c.what;
}

TEST(MidiCodec, PacketsCarryTheBytesTheirCodeIndexSays) {
    const Bytes packets = {0x09, 0x90, 0x3C, 0x40, 0x0C, 0xC1, 0x05, 0x00, 0x05, 0xF7, 0, 0,
                           0x00, 0x11, 0x22, 0x33, 0x0F, 0xFE, 0, 0, 0x06};
    EXPECT_EQ(hardware::MidiBytesOfPackets(packets.data(), packets.size()),
              (Bytes{0x90, 0x3C, 0x40, 0xC1, 0x05, 0xF7, 0xFE}));
}

class InstrumentMidi : public UsbBusTest {
protected:
    void SetUp() override {
        UsbBusTest::SetUp();
        Plug();
        Configure();
        midi = SelectInterface(2, 0);
    }
    // Reads until `count` packets have come or the time is up; returns the
    // packets and the time of the last completion.
    Bytes ReadPackets(size_t count, uint64_t limitMs, uint64_t* lastAt = nullptr) {
        Bytes got;
        AsyncTransfer& read = BulkTransfer(midi[1], true, Bytes(32));
        for (uint64_t ms = 0; ms < limitMs && got.size() < count * 4; ms++) {
            if (!read.irp || read.Done()) {
                if (read.Done()) {
                    got.insert(got.end(), read.data.begin(), read.data.begin() + read.Bulk().TransferBufferLength);
                    if (lastAt) *lastAt = read.completedAt;
                    read.completions = 0;
                    read.Bulk().TransferBufferLength = 32;
                }
                if (got.size() < count * 4) Send(read);
            }
            clock::AdvanceMs(1);
        }
        if (read.Done()) got.insert(got.end(), read.data.begin(), read.data.begin() + read.Bulk().TransferBufferLength);
        return got;
    }
    std::vector<USBD_PIPE_HANDLE> midi;
};

TEST_F(InstrumentMidi, TheRecorderKeepsPacketsAndTheirBytes) {
    const Bytes packets = {0x09, 0x90, 0x40, 0x7F, 0x04, 0xF0, 0x7E, 0x7F, 0x05, 0xF7, 0, 0};
    AsyncTransfer& write = BulkTransfer(midi[0], false, packets);
    Send(write);
    clock::AdvanceMs(1);
    ASSERT_TRUE(write.Done());
    EXPECT_EQ(instrument_->RecordedMidiOut(), packets);
    EXPECT_EQ(instrument_->RecordedMidiOutBytes(), (Bytes{0x90, 0x40, 0x7F, 0xF0, 0x7E, 0x7F, 0xF7}));
    instrument_->ClearRecordedMidiOut();
    EXPECT_TRUE(instrument_->RecordedMidiOutBytes().empty());
}

TEST_F(InstrumentMidi, BytesOnACableArriveAtItsPace) {
    // Twelve bytes, four notes: on a cable the last arrives 12 x 320 us after
    // they were sent; through the bus at once.
    const Bytes notes = {0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40, 0x80, 0x3C, 0x00, 0x80, 0x3E, 0x00};
    const Bytes packets = {0x09, 0x90, 0x3C, 0x40, 0x09, 0x90, 0x3E, 0x40,
                           0x08, 0x80, 0x3C, 0x00, 0x08, 0x80, 0x3E, 0x00};
    for (MidiPace pace : {MidiPace::Bus, MidiPace::Cable}) {
        instrument_->SetMidiPace(pace);
        const uint64_t sent = clock::Now();
        instrument_->SendMidiInBytes(notes);
        uint64_t lastAt = 0;
        EXPECT_EQ(ReadPackets(4, 50, &lastAt), packets);
        if (pace == MidiPace::Cable) {
            EXPECT_GE(lastAt - sent, 12 * hardware::MidiInJack::kCableByteTime);
            EXPECT_LE(lastAt - sent, 12 * hardware::MidiInJack::kCableByteTime + 10000) << "within a frame after";
        } else {
            EXPECT_LE(lastAt - sent, 10000u);
        }
    }
}

TEST_F(InstrumentMidi, TheLoopDecodesAndEncodesAgain) {
    instrument_->SetMidiOut(Instrument::MidiOutWiring::LoopToMidiIn);
    instrument_->SetMidiPace(MidiPace::Cable);
    // A SysEx split over two transfers and a real-time byte between them.
    AsyncTransfer& first = BulkTransfer(midi[0], false, {0x04, 0xF0, 0x01, 0x02, 0x0F, 0xF8, 0, 0});
    AsyncTransfer& second = BulkTransfer(midi[0], false, {0x06, 0x03, 0xF7, 0});
    Send(first);
    clock::AdvanceMs(1);
    Send(second);
    // The group is whole before the real-time byte comes down the cable.
    EXPECT_EQ(ReadPackets(3, 20), (Bytes{0x04, 0xF0, 0x01, 0x02, 0x0F, 0xF8, 0, 0, 0x06, 0x03, 0xF7, 0}));
    EXPECT_TRUE(instrument_->RecordedMidiOut().empty());
}

}  // namespace
}  // namespace zx::test
