// The USB-MIDI packetizer: byte runs and short messages to event packets,
// the reset, and the room rules of the MIDI-out sink.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "midi/midi_packetizer.h"
#include "midi/midi_rings.h"

namespace {

using Packet = std::vector<UCHAR>;
using Packets = std::vector<Packet>;

// A sink that records every packet.
class RecordingPacketizer final : public CUsbMidiPacketizer {
public:
    explicit RecordingPacketizer(UCHAR cable = 0) : CUsbMidiPacketizer(cable) {}
    void PutPacket() override { packets.push_back(Packet(packet, packet + 4)); }
    Packets packets;
};

Packets Pack(const std::vector<UCHAR>& bytes, MidiParseToken* token = nullptr) {
    RecordingPacketizer p;
    MidiParseToken t{};
    if (token) t = *token;
    const UCHAR* cursor = bytes.data();
    ULONG remaining = ULONG(bytes.size());
    t = p.PutBytes(t, &cursor, &remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(t.completion, ULONG(PACK_DONE));
    if (token) *token = t;
    return p.packets;
}

struct ByteCase {
    const char* what;
    std::vector<UCHAR> bytes;
    Packets packets;
};

TEST(MidiPacketizer, ByteRunsGiveTheirEventPackets) {
    const ByteCase cases[] = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x40}}},
        {"note off, poly pressure, control change, pitch bend",
         {0x81, 1, 2, 0xA2, 3, 4, 0xB3, 5, 6, 0xE4, 7, 8},
         {{0x08, 0x81, 1, 2}, {0x0A, 0xA2, 3, 4}, {0x0B, 0xB3, 5, 6}, {0x0E, 0xE4, 7, 8}}},
        {"program change and channel pressure with running status",
         {0xC5, 10, 11, 0xD6, 12},
         {{0x0C, 0xC5, 10, 0}, {0x0C, 0xC5, 11, 0}, {0x0D, 0xD6, 12, 0}}},
        {"sysex ending with one pending byte",
         {0xF0, 0x01, 0x02, 0x03, 0xF7},
         {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
        {"sysex ending with two pending bytes", {0xF0, 0x01, 0xF7}, {{0x07, 0xF0, 0x01, 0xF7}}},
        {"sysex ending with no pending byte",
         {0xF0, 0x01, 0x02, 0xF7},
         {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}}},
        {"long sysex in groups of three",
         {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7},
         {{0x04, 0xF0, 1, 2}, {0x04, 3, 4, 5}, {0x07, 6, 7, 0xF7}}},
        {"real time between a status and its data",
         {0x90, 0xF8, 0x3C, 0x40},
         {{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x3C, 0x40}}},
        {"real time inside sysex", {0xF0, 0x01, 0xFE, 0xF7}, {{0x0F, 0xFE, 0, 0}, {0x07, 0xF0, 0x01, 0xF7}}},
        {"a status inside sysex ends it",
         {0xF0, 0x01, 0x90, 0x3C, 0x40},
         {{0x07, 0xF0, 0x01, 0xF7}, {0x09, 0x90, 0x3C, 0x40}}},
        {"system common", {0xF1, 0x11, 0xF3, 0x05, 0xF2, 0x10, 0x20, 0xF6},
         {{0x02, 0xF1, 0x11, 0}, {0x02, 0xF3, 0x05, 0}, {0x03, 0xF2, 0x10, 0x20}, {0x05, 0xF6, 0, 0}}},
        {"system common sets no running status", {0xF1, 0x11, 0x12}, {{0x02, 0xF1, 0x11, 0}}},
        {"data without status is dropped", {0x3C, 0x40}, {}},
        {"a lone 0xF7 changes nothing", {0x90, 0x3C, 0xF7, 0x40}, {{0x09, 0x90, 0x3C, 0x40}}},
        {"0xF4 clears running status", {0x90, 0x3C, 0x40, 0xF4, 0x3C, 0x40}, {{0x09, 0x90, 0x3C, 0x40}}},
        {"0xF5 produces nothing", {0xF5}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Pack(c.bytes), c.packets) << c.what;
}

TEST(MidiPacketizer, TheTokenCarriesStateAcrossCalls) {
    MidiParseToken token{};
    EXPECT_TRUE(Pack({0x90, 0x3C}, &token).empty());
    EXPECT_EQ(token.runningStatus, 0x90);
    EXPECT_EQ(token.heldCount, 1);
    EXPECT_EQ(Pack({0x40, 0x3E, 0x41}, &token), (Packets{{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x41}}));
    EXPECT_TRUE(Pack({0xF0, 0x7E}, &token).empty());
    EXPECT_EQ(Pack({0x7F, 0xF7}, &token), (Packets{{0x04, 0xF0, 0x7E, 0x7F}, {0x05, 0xF7, 0, 0}}));
    EXPECT_EQ(token.runningStatus, 0);
}

TEST(MidiPacketizer, TheCableGoesIntoEveryPacketHeader) {
    RecordingPacketizer p(3);
    p.PutByte(0x90);
    p.PutByte(0x3C);
    p.PutByte(0x40);
    p.PutByte(0xF8);
    EXPECT_EQ(p.packets, (Packets{{0x39, 0x90, 0x3C, 0x40}, {0x3F, 0xF8, 0, 0}}));
}

struct MessageCase {
    const char* what;
    MidiParseToken token;
    std::vector<ULONG> messages;
    Packets packets;
    UCHAR runningStatus;
};

TEST(MidiPacketizer, ShortMessages) {
    const MessageCase cases[] = {
        {"note on", {}, {0x403C90}, {{0x09, 0x90, 0x3C, 0x40}}, 0x90},
        {"running status from the token", {0x90, 0, 0, 0, 0}, {0x403E}, {{0x09, 0x90, 0x3E, 0x40}}, 0x90},
        {"program change", {}, {0x05C2}, {{0x0C, 0xC2, 0x05, 0}}, 0xC2},
        {"a data byte with bit 7 drops the message and the running status", {}, {0x803C90, 0x40}, {}, 0},
        {"real time leaves the running status", {0x90, 0, 0, 0, 0}, {0xF8}, {{0x0F, 0xF8, 0, 0}}, 0x90},
        {"song position", {}, {0x2010F2}, {{0x03, 0xF2, 0x10, 0x20}}, 0},
        {"song select", {}, {0x05F3}, {{0x02, 0xF3, 0x05, 0}}, 0},
        {"tune request", {}, {0xF6}, {{0x05, 0xF6, 0, 0}}, 0},
        {"0xF0 opens a sysex of just 0xF0, closed by the next status",
         {}, {0xF0, 0x403C90}, {{0x06, 0xF0, 0xF7, 0}, {0x09, 0x90, 0x3C, 0x40}}, 0x90},
        {"a status message closes an open sysex",
         {0xF0, 0x01, 0, 1, 0}, {0x403C90}, {{0x06, 0x01, 0xF7, 0}, {0x09, 0x90, 0x3C, 0x40}}, 0x90},
        // A data-only message after a sysex has no channel status to run on:
        // it closes the sysex and is dropped, and the next status byte sends
        // no empty sysex.
        {"data only while a sysex is open",
         {0xF0, 0x01, 0x02, 2, 0}, {0x3C, 0x403C90}, {{0x07, 0x01, 0x02, 0xF7}, {0x09, 0x90, 0x3C, 0x40}}, 0x90},
        {"data only without running status", {}, {0x403C}, {}, 0},
        {"0xF4 clears running status", {0x90, 0, 0, 0, 0}, {0xF4, 0x403C}, {}, 0},
    };
    for (const auto& c : cases) {
        RecordingPacketizer p;
        MidiParseToken token = c.token;
        for (ULONG m : c.messages) {
            token = p.PutShortMessage(token, m);
            EXPECT_EQ(token.completion, ULONG(PACK_DONE)) << c.what;
        }
        EXPECT_EQ(p.packets, c.packets) << c.what;
        EXPECT_EQ(token.runningStatus, c.runningStatus) << c.what;
    }
}

TEST(MidiPacketizer, ResetSendsSustainOffAndAllNotesOffChannelByChannel) {
    RecordingPacketizer p;
    MidiParseToken token{0xF0, 0x11, 0x22, 2, PACK_HALTED};
    token = p.Reset(token);
    ASSERT_EQ(p.packets.size(), 32u);
    for (UCHAR n = 0; n < 16; n++) {
        EXPECT_EQ(p.packets[2 * n], (Packet{0x0B, UCHAR(0xB0 | n), 64, 0})) << int(n);
        EXPECT_EQ(p.packets[2 * n + 1], (Packet{0x0B, UCHAR(0xB0 | n), 123, 0})) << int(n);
    }
    EXPECT_EQ(token.runningStatus, 0);
    EXPECT_EQ(token.heldCount, 0);
    EXPECT_EQ(token.completion, ULONG(PACK_DONE));
}

// The MIDI-out sink on a real ring, with the ring filled to a given number
// of free entries.
class MidiOutSink : public ::testing::Test {
protected:
    void SetUp() override {
        ring = std::make_unique<CMidiPacketRing>();
        ring->Init();
        KeInitializeSpinLock(&lock);
    }
    void LeaveFree(ULONG free) {
        while (ring->Free() > free) ring->Push(0xDEAD0000);
    }
    std::vector<ULONG> Drain() {
        std::vector<ULONG> out(MIDI_PACKET_RING_SLOTS);
        out.resize(ring->Pop(out.data(), ULONG(out.size())));
        return out;
    }
    std::unique_ptr<CMidiPacketRing> ring;
    KSPIN_LOCK lock;
};

TEST_F(MidiOutSink, PacketsGoIntoTheRingAsLittleEndianWords) {
    CMidiOutPacketizer p(ring.get(), &lock, 0);
    const UCHAR bytes[] = {0x90, 0x3C, 0x40};
    const UCHAR* cursor = bytes;
    ULONG remaining = 3;
    p.PutBytes(MidiParseToken{}, &cursor, &remaining);
    EXPECT_EQ(Drain(), (std::vector<ULONG>{0x403C9009}));
}

TEST_F(MidiOutSink, ResetNeedsRoomForAllItsPackets) {
    for (ULONG free : {36u, 37u}) {
        SetUp();
        LeaveFree(free);
        CMidiOutPacketizer p(ring.get(), &lock, 0);
        MidiParseToken token = p.Reset(MidiParseToken{0x90, 0, 0, 0, 0});
        if (free == 36) {
            EXPECT_EQ(token.completion, ULONG(PACK_BUSY));
            EXPECT_EQ(token.runningStatus, 0x90) << "nothing taken";
            EXPECT_EQ(ring->Free(), 36u);
        } else {
            EXPECT_EQ(token.completion, ULONG(PACK_DONE));
            EXPECT_EQ(ring->Free(), 5u);
        }
    }
}

TEST_F(MidiOutSink, AFullRingHaltsTheRunAndTurnsOtherWritersAway) {
    // Room for the two notes (the check asks for more than 4 free entries
    // before every byte), not for the note off.
    LeaveFree(6);
    const UCHAR bytes[] = {0x90, 0x3C, 0x40, 0x3E, 0x40, 0x80, 0x3C, 0x00};
    const UCHAR* cursor = bytes;
    ULONG remaining = sizeof(bytes);
    MidiParseToken first{};
    {
        CMidiOutPacketizer p(ring.get(), &lock, 0);
        first = p.PutBytes(first, &cursor, &remaining);
    }
    EXPECT_EQ(first.completion, ULONG(PACK_HALTED));
    EXPECT_EQ(cursor, bytes + 5) << "at the first byte not taken";
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(ring->Free(), 4u);

    // Another writer meanwhile takes nothing.
    const UCHAR other[] = {0xF8};
    const UCHAR* otherCursor = other;
    ULONG otherRemaining = 1;
    MidiParseToken second{};
    {
        CMidiOutPacketizer p(ring.get(), &lock, 0);
        second = p.PutBytes(second, &otherCursor, &otherRemaining);
        EXPECT_EQ(p.PutShortMessage(MidiParseToken{}, 0xF8).completion, ULONG(PACK_BUSY));
    }
    EXPECT_EQ(second.completion, ULONG(PACK_BUSY));
    EXPECT_EQ(otherRemaining, 1u);
    EXPECT_EQ(otherCursor, other);

    // The halted writer resuming without room stays halted.
    {
        CMidiOutPacketizer p(ring.get(), &lock, 0);
        MidiParseToken again = p.PutBytes(first, &cursor, &remaining);
        EXPECT_EQ(again.completion, ULONG(PACK_HALTED));
        EXPECT_EQ(remaining, 3u);
    }

    // Once drained, it finishes its run.
    std::vector<ULONG> queued = Drain();
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(std::vector<ULONG>(queued.end() - 2, queued.end()), (std::vector<ULONG>{0x403C9009, 0x403E9009}));
    {
        CMidiOutPacketizer p(ring.get(), &lock, 0);
        first = p.PutBytes(first, &cursor, &remaining);
    }
    EXPECT_EQ(first.completion, ULONG(PACK_DONE));
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(Drain(), (std::vector<ULONG>{0x003C8008}));
}

}  // namespace
