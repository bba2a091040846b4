#include "midi/midi_packetizer.h"

#include "helpers/kernel_helpers.h"
#include "midi/midi_rings.h"

namespace {

const UCHAR STATUS_SYSEX = 0xF0;
const UCHAR STATUS_SYSEX_END = 0xF7;
const UCHAR FIRST_REAL_TIME = 0xF8;
const UCHAR CIN_COMMON_2 = 0x2;
const UCHAR CIN_COMMON_3 = 0x3;
const UCHAR CIN_SYSEX = 0x4;
const UCHAR CIN_SINGLE_OR_SYSEX_END_1 = 0x5;
const UCHAR CIN_SYSEX_END_2 = 0x6;
const UCHAR CIN_SYSEX_END_3 = 0x7;
const UCHAR CIN_CONTROL_CHANGE = 0xB;
const UCHAR CIN_SINGLE_BYTE = 0xF;
const UCHAR CONTROLLER_SUSTAIN = 64;
const UCHAR CONTROLLER_ALL_NOTES_OFF = 123;
const ULONG RESET_PACKETS = 32;

// The dispatch key of a status: whole for system messages, else its upper
// nibble (the message type without the channel).
UCHAR KeyOf(UCHAR status) { return status >= 0xF0 ? status : UCHAR(status & 0xF0); }

bool IsData(UCHAR b) { return b < 0x80; }

}  // namespace

CUsbMidiPacketizer::CUsbMidiPacketizer(UCHAR cable)
    : runningStatus(0), held1(0), held2(0), heldCount(0), completion(PACK_DONE), packet{0, 0, 0, 0},
      cableNibble(UCHAR(cable << 4)) {}

MidiParseToken CUsbMidiPacketizer::Token() const {
    MidiParseToken token;
    token.runningStatus = runningStatus;
    token.held1 = held1;
    token.held2 = held2;
    token.heldCount = heldCount;
    token.completion = completion;
    return token;
}

void CUsbMidiPacketizer::Load(MidiParseToken token) {
    runningStatus = token.runningStatus;
    held1 = token.held1;
    held2 = token.held2;
    heldCount = token.heldCount;
    completion = PACK_DONE;
}

ULONG CUsbMidiPacketizer::Enter(MidiParseToken token, ULONG resuming, ULONG packets, MidiParseToken* answer) {
    ULONG room = packets ? CanPutPackets(packets) : CanPut();
    if (resuming && token.completion == PACK_HALTED) {
        // The halted writer resumes its run: still no room keeps it halted.
        if (!room) {
            *answer = token;
            return 0;
        }
        return 1;
    }
    if (!room || completion == PACK_HALTED) {
        *answer = token;
        answer->completion = PACK_BUSY;
        return 0;
    }
    return 1;
}

void CUsbMidiPacketizer::Emit(UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3) {
    packet[0] = UCHAR(cableNibble | cin);
    packet[1] = b1;
    packet[2] = b2;
    packet[3] = b3;
    PutPacket();
}

void CUsbMidiPacketizer::ClearState() {
    runningStatus = 0;
    heldCount = 0;
}

void CUsbMidiPacketizer::CloseSysEx() {
    if (runningStatus != STATUS_SYSEX) return;
    switch (heldCount) {
    case 0: Emit(CIN_SINGLE_OR_SYSEX_END_1, STATUS_SYSEX_END, 0, 0); break;
    case 1: Emit(CIN_SYSEX_END_2, held1, STATUS_SYSEX_END, 0); break;
    default: Emit(CIN_SYSEX_END_3, held1, held2, STATUS_SYSEX_END); break;
    }
    ClearState();
}

// Channel messages keep their status as running status when they go out; a
// data byte with bit 7 set drops the message and the running status.
void CUsbMidiPacketizer::ChannelMessage3(UCHAR status, UCHAR data1, UCHAR data2) {
    heldCount = 0;
    if (!IsData(data1) || !IsData(data2)) {
        runningStatus = 0;
        return;
    }
    Emit(UCHAR(status >> 4), status, data1, data2);
    runningStatus = status;
}

void CUsbMidiPacketizer::ChannelMessage2(UCHAR status, UCHAR data1) {
    heldCount = 0;
    if (!IsData(data1)) {
        runningStatus = 0;
        return;
    }
    Emit(UCHAR(status >> 4), status, data1, 0);
    runningStatus = status;
}

// System common messages never set running status.
void CUsbMidiPacketizer::CommonMessage2(UCHAR status, UCHAR data1) {
    if (IsData(data1)) Emit(CIN_COMMON_2, status, data1, 0);
    ClearState();
}

void CUsbMidiPacketizer::SongPosition(UCHAR data1, UCHAR data2) {
    if (IsData(data1) && IsData(data2)) Emit(CIN_COMMON_3, 0xF2, data1, data2);
    ClearState();
}

void CUsbMidiPacketizer::PutDataByte(UCHAR b) {
    switch (KeyOf(runningStatus)) {
    case 0x00: return;  // no status: dropped
    case 0xC0:
    case 0xD0: ChannelMessage2(runningStatus, b); return;
    case 0xF1:
    case 0xF3: CommonMessage2(runningStatus, b); return;
    case 0xF2:
        if (heldCount == 0) {
            held1 = b;
            heldCount = 1;
        } else {
            SongPosition(held1, b);
        }
        return;
    case STATUS_SYSEX:
        if (heldCount == 0) {
            held1 = b;
            heldCount = 1;
        } else if (heldCount == 1) {
            held2 = b;
            heldCount = 2;
        } else {
            Emit(CIN_SYSEX, held1, held2, b);
            heldCount = 0;
        }
        return;
    default:
        if (heldCount == 0) {
            held1 = b;
            heldCount = 1;
        } else {
            ChannelMessage3(runningStatus, held1, b);
        }
        return;
    }
}

void CUsbMidiPacketizer::PutByte(UCHAR b) {
    if (b >= FIRST_REAL_TIME) {
        // Real time leaves the parse state alone: it may come anywhere.
        Emit(CIN_SINGLE_BYTE, b, 0, 0);
        return;
    }
    if (IsData(b)) {
        PutDataByte(b);
        return;
    }
    // A status byte inside SysEx ends it as 0xF7 would, then takes effect.
    CloseSysEx();
    if (b <= 0xEF || b == 0xF1 || b == 0xF2 || b == 0xF3) {
        runningStatus = b;
        heldCount = 0;
    } else if (b == STATUS_SYSEX) {
        runningStatus = STATUS_SYSEX;
        held1 = STATUS_SYSEX;  // the 0xF0 is the first SysEx byte
        heldCount = 1;
    } else if (b == 0xF6) {
        Emit(CIN_SINGLE_OR_SYSEX_END_1, 0xF6, 0, 0);
        ClearState();
    } else if (b == 0xF4 || b == 0xF5) {
        ClearState();
    }
    // 0xF7: an open SysEx was closed above; outside SysEx it changes nothing.
}

MidiParseToken CUsbMidiPacketizer::PutBytes(MidiParseToken token, const UCHAR** cursor, ULONG* remaining) {
    MidiParseToken answer;
    if (!Enter(token, 1, 0, &answer)) return answer;
    Load(token);
    const UCHAR* next = *cursor;
    while (*remaining > 0) {
        if (!CanPut()) {
            *cursor = next;
            completion = PACK_HALTED;
            break;
        }
        PutByte(*next++);
        (*remaining)--;
    }
    return Token();
}

MidiParseToken CUsbMidiPacketizer::PutShortMessage(MidiParseToken token, ULONG message) {
    MidiParseToken answer;
    if (!Enter(token, 0, 0, &answer)) return answer;
    Load(token);
    UCHAR s = UCHAR(message);
    if (s >= FIRST_REAL_TIME) {
        Emit(CIN_SINGLE_BYTE, s, 0, 0);
        return Token();
    }
    UCHAR status;
    UCHAR data1;
    UCHAR data2;
    if (!IsData(s)) {
        CloseSysEx();
        status = s;
        data1 = UCHAR(message >> 8);
        data2 = UCHAR(message >> 16);
    } else {
        status = runningStatus;
        if (status == STATUS_SYSEX) {
            // Data bytes have no running status to join once the SysEx they
            // followed is closed: opening a new SysEx of just 0xF0 here would
            // send a spurious empty SysEx with the next status byte.
            CloseSysEx();
            return Token();
        }
        data1 = s;
        data2 = UCHAR(message >> 8);
    }
    switch (KeyOf(status)) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0: ChannelMessage3(status, data1, data2); break;
    case 0xC0:
    case 0xD0: ChannelMessage2(status, data1); break;
    case 0xF1:
    case 0xF3: CommonMessage2(status, data1); break;
    case 0xF2: SongPosition(data1, data2); break;
    case 0xF6:
        Emit(CIN_SINGLE_OR_SYSEX_END_1, 0xF6, 0, 0);
        ClearState();
        break;
    case STATUS_SYSEX_END: break;
    case STATUS_SYSEX:
        runningStatus = STATUS_SYSEX;
        held1 = STATUS_SYSEX;
        heldCount = 1;
        break;
    default: ClearState(); break;
    }
    return Token();
}

MidiParseToken CUsbMidiPacketizer::Reset(MidiParseToken token) {
    MidiParseToken answer;
    if (!Enter(token, 0, RESET_PACKETS, &answer)) return answer;
    completion = PACK_DONE;
    for (UCHAR channel = 0; channel < 16; channel++) {
        Emit(CIN_CONTROL_CHANGE, UCHAR(0xB0 | channel), CONTROLLER_SUSTAIN, 0);
        Emit(CIN_CONTROL_CHANGE, UCHAR(0xB0 | channel), CONTROLLER_ALL_NOTES_OFF, 0);
    }
    ClearState();
    held1 = 0;
    held2 = 0;
    return Token();
}

void CMidiOutPacketizer::PutPacket() {
    CSpinLockGuard guard(lock);
    guard.Acquire();
    ring->Push(ULONG(packet[0]) | ULONG(packet[1]) << 8 | ULONG(packet[2]) << 16 | ULONG(packet[3]) << 24);
}

ULONG CMidiOutPacketizer::CanPut() {
    CSpinLockGuard guard(lock);
    guard.Acquire();
    return ring->HasRoom();
}

ULONG CMidiOutPacketizer::CanPutPackets(ULONG packets) {
    CSpinLockGuard guard(lock);
    guard.Acquire();
    return ring->HasRoomFor(packets);
}
