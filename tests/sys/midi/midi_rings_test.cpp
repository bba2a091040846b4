// The MIDI rings and the receive side: packets decoded into the byte rings
// of a port's active clients.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "midi/midi_pipes.h"
#include "midi/midi_rings.h"

namespace {

ULONG Word(std::vector<UCHAR> p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

class RecordingSink final : public CByteSink {
public:
    void PutByte(UCHAR b) override { bytes.push_back(b); }
    std::vector<UCHAR> bytes;
};

struct DecodeCase {
    std::vector<UCHAR> packet;
    std::vector<UCHAR> bytes;
};

TEST(MidiInDecoding, EachCodeIndexYieldsItsBytesOrNothing) {
    const DecodeCase cases[] = {
        {{0x09, 0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x40}},
        {{0x09, 0x80, 0x3C, 0x40}, {}},  // the CIN does not match the status
        {{0x08, 0x80, 0x3C, 0x80}, {}},  // a data byte with bit 7
        {{0x0B, 0xB1, 0x07, 0x64}, {0xB1, 0x07, 0x64}},
        {{0x0E, 0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}},
        {{0x0C, 0xC0, 0x05, 0x00}, {0xC0, 0x05}},
        {{0x0D, 0xC0, 0x05, 0x00}, {}},
        {{0x02, 0xF1, 0x11, 0x00}, {0xF1, 0x11}},
        {{0x02, 0xF2, 0x11, 0x00}, {}},
        {{0x03, 0xF2, 0x10, 0x20}, {0xF2, 0x10, 0x20}},
        {{0x04, 0xF0, 0x01, 0x02}, {0xF0, 0x01, 0x02}},
        {{0x05, 0xF7, 0x00, 0x00}, {0xF7}},
        {{0x06, 0x03, 0xF7, 0x00}, {0x03, 0xF7}},
        {{0x07, 0xF0, 0x01, 0xF7}, {0xF0, 0x01, 0xF7}},
        {{0x0F, 0xF8, 0x00, 0x00}, {0xF8}},
        {{0x0F, 0xF6, 0x00, 0x00}, {0xF6}},
        {{0x0F, 0xF1, 0x00, 0x00}, {}},
        {{0x00, 0x90, 0x3C, 0x40}, {}},
        {{0x01, 0x90, 0x3C, 0x40}, {}},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        DecodeUsbMidiPacket(&sink, Word(c.packet));
        EXPECT_EQ(sink.bytes, c.bytes) << std::hex << Word(c.packet);
        EXPECT_EQ(DecodedByteCount(Word(c.packet)), c.bytes.size()) << std::hex << Word(c.packet);
    }
}

// A MIDI-in port with two clients.
class MidiInPort : public ::testing::Test {
protected:
    void SetUp() override {
        port = {};
        port.first = &port;
        for (auto*& node : nodes) {
            node = AllocateMidiInStreamRing();
            ASSERT_NE(node, nullptr);
            node->Init();
            AppendMidiInClientNode(&port, node);
        }
    }
    void TearDown() override {
        for (auto* node : nodes) {
            UnlinkMidiInClientNode(&port, node);
            FreeMidiInStreamRing(node);
        }
    }
    static std::vector<UCHAR> Read(CMidiInStreamRing* node) {
        std::vector<UCHAR> out;
        while (!node->IsEmpty()) out.push_back(node->PopByte());
        return out;
    }
    ULONG Dispatch(std::vector<UCHAR> buffer) { return DispatchMidiInPackets(&port, buffer.data(), ULONG(buffer.size())); }

    MidiInPortRecord port;
    CMidiInStreamRing* nodes[2] = {};
};

TEST_F(MidiInPort, WholePacketsReachEveryActiveClient) {
    nodes[0]->active = 1;
    nodes[1]->active = 1;
    // Ten bytes: two packets, the last two bytes ignored.
    EXPECT_EQ(Dispatch({0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00, 0x09, 0x90}), 2u);
    for (auto* node : nodes) EXPECT_EQ(Read(node), (std::vector<UCHAR>{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}));
}

TEST_F(MidiInPort, OnlyCableZeroAndOnlyActiveClientsGetData) {
    nodes[1]->active = 1;
    EXPECT_EQ(Dispatch({0x19, 0x90, 0x3C, 0x40, 0x0F, 0xF8, 0, 0}), 2u);
    EXPECT_TRUE(Read(nodes[0]).empty()) << "inactive";
    EXPECT_EQ(Read(nodes[1]), (std::vector<UCHAR>{0xF8})) << "cable 1 reaches no client";
}

TEST_F(MidiInPort, AClientRingKeepsItsLastByteFree) {
    CMidiInStreamRing* node = nodes[0];
    node->active = 1;
    // Leave 3 bytes free.
    for (ULONG i = 0; i < MIDI_BYTE_RING_BYTES - 3; i++) node->sink.PutByte(0x7F);
    ASSERT_EQ(node->Free(), 3u);
    node->Deliver(Word({0x09, 0x90, 0x3C, 0x40}));
    EXPECT_EQ(node->Free(), 3u) << "a three-byte packet is dropped";
    node->Deliver(Word({0x0C, 0xC0, 0x05, 0x00}));
    EXPECT_EQ(node->Free(), 1u) << "a two-byte packet fits";
    node->Deliver(Word({0x0F, 0xF8, 0, 0}));
    EXPECT_EQ(node->Free(), 1u) << "the last byte stays free";
    // The reader drains and the ring wraps.
    for (ULONG i = 0; i < MIDI_BYTE_RING_BYTES - 3; i++) node->PopByte();
    EXPECT_EQ(Read(node), (std::vector<UCHAR>{0xC0, 0x05}));
    node->Deliver(Word({0x09, 0x90, 0x3C, 0x40}));
    EXPECT_EQ(Read(node), (std::vector<UCHAR>{0x90, 0x3C, 0x40}));
}

TEST_F(MidiInPort, RequestClientsAreFoundAndUnlinkedByTheirId) {
    nodes[0]->clientId = 7;
    nodes[1]->clientId = 9;
    EXPECT_EQ(FindMidiInClientNode(&port, 9), nodes[1]);
    EXPECT_EQ(FindMidiInClientNode(&port, 9 | (1ull << 32)), nullptr) << "the whole 64-bit key counts";
    EXPECT_EQ(FindMidiInClientNode(&port, 0), nullptr);
    EXPECT_EQ(UnlinkMidiInClientNode(&port, ULONGLONG(7)), nodes[0]);
    EXPECT_EQ(UnlinkMidiInClientNode(&port, ULONGLONG(7)), nullptr);
    EXPECT_EQ(port.clients, nodes[1]);
    AppendMidiInClientNode(&port, nodes[0]);
    EXPECT_EQ(nodes[1]->next, nodes[0]);
}

TEST(MidiPacketRing, HoldsOneFewerThanItsSlotsAndWraps) {
    auto ring = std::make_unique<CMidiPacketRing>();
    ring->Init();
    EXPECT_TRUE(ring->IsEmpty());
    ULONG pushed = 0;
    while (ring->HasRoom()) ring->Push(pushed++);
    EXPECT_EQ(ring->Free(), 4u);
    ULONG out[8];
    EXPECT_EQ(ring->Pop(out, 8), 8u);
    EXPECT_EQ(out[7], 7u);
    for (ULONG i = 0; i < 8; i++) ring->Push(pushed++);  // across the end
    EXPECT_EQ(ring->Held(), MIDI_PACKET_RING_SLOTS - 4);
    ULONG last = 0;
    std::vector<ULONG> all(MIDI_PACKET_RING_SLOTS);
    ULONG n = ring->Pop(all.data(), ULONG(all.size()));
    EXPECT_EQ(n, MIDI_PACKET_RING_SLOTS - 4);
    for (ULONG i = 0; i < n; i++, last++) ASSERT_EQ(all[i], last + 8) << i;
    EXPECT_TRUE(ring->IsEmpty());
    ring->Push(1);
    ring->Clear();
    EXPECT_TRUE(ring->IsEmpty());
}

}  // namespace
