// The USB-MIDI packetizer: turns MIDI 1.0 bytes (or one packed short
// message) into 32-bit USB-MIDI event packets and hands each to a sink. It is
// the only place where MIDI output is parsed. Every writer owns a
// MidiParseToken; a packetizer is built on the caller's stack for one call,
// loaded from that token, and the call returns the new token, so writers
// never disturb each other's running status or SysEx state.
//
// A packet is byte 0 = cable << 4 | code index number (CIN), bytes 1 to 3 =
// MIDI bytes, sent as one little-endian 32-bit word. Malformed input is
// dropped (data without status, messages with a data byte >= 0x80, 0xF4 and
// 0xF5, a stray 0xF7); lack of room is reported only through PACK_BUSY and
// PACK_HALTED. Runs at passive or dispatch level and allocates nothing.
#pragma once

#include <ntddk.h>

#include "public/midi_records.h"

class CMidiPacketRing;

class CUsbMidiPacketizer {
public:
    explicit CUsbMidiPacketizer(UCHAR cable);
    CUsbMidiPacketizer(const CUsbMidiPacketizer&) = delete;
    CUsbMidiPacketizer& operator=(const CUsbMidiPacketizer&) = delete;

    // Emits `packet`; the base sink drops it.
    virtual void PutPacket() {}
    // Is there room for the (at most two) packets of one more byte.
    virtual ULONG CanPut() { return 1; }
    // Is there room for `packets` packets at once on top of that margin (the
    // reset's 32).
    virtual ULONG CanPutPackets(ULONG packets) { return 1; }

    // One byte through the state machine, without a room check.
    void PutByte(UCHAR b);
    // Takes bytes from *cursor while room lasts; on a halt *cursor is the
    // first byte not taken and the token says PACK_HALTED. After a complete
    // run *remaining is 0 and *cursor is unchanged.
    MidiParseToken PutBytes(MidiParseToken token, const UCHAR** cursor, ULONG* remaining);
    // Status in bits 0-7, then data1, then data2.
    MidiParseToken PutShortMessage(MidiParseToken token, ULONG message);
    // Sustain off and all notes off on the 16 channels; clears the parse
    // state. Needs room for all 32 packets or takes nothing.
    MidiParseToken Reset(MidiParseToken token);

    MidiParseToken Token() const;

    UCHAR runningStatus;
    UCHAR held1;
    UCHAR held2;
    UCHAR heldCount;
    ULONG completion;
    UCHAR packet[4];
    UCHAR cableNibble;  // cable << 4

protected:
    ~CUsbMidiPacketizer() = default;

private:
    // The entry rule; 0 when the call takes nothing and *answer is its token.
    ULONG Enter(MidiParseToken token, ULONG resuming, ULONG packets, MidiParseToken* answer);
    void Load(MidiParseToken token);
    void Emit(UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3);
    void PutDataByte(UCHAR b);
    void CloseSysEx();
    void ClearState();
    void ChannelMessage3(UCHAR status, UCHAR data1, UCHAR data2);
    void ChannelMessage2(UCHAR status, UCHAR data1);
    void CommonMessage2(UCHAR status, UCHAR data1);
    void SongPosition(UCHAR data1, UCHAR data2);
};

// The MIDI-out pipe's sink: each packet goes into the pipe's packet ring
// under the pipe's spin lock, taken and released for every room check and
// every packet (packets of different writers may interleave, never within a
// packet).
class CMidiOutPacketizer final : public CUsbMidiPacketizer {
public:
    CMidiOutPacketizer(CMidiPacketRing* ring, PKSPIN_LOCK lock, UCHAR cable)
        : CUsbMidiPacketizer(cable), ring(ring), lock(lock) {}

    void PutPacket() override;
    ULONG CanPut() override;
    ULONG CanPutPackets(ULONG packets) override;

    CMidiPacketRing* ring;
    PKSPIN_LOCK lock;
};
