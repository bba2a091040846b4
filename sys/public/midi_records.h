// Records of the control device's MIDI requests, shared with user mode, and
// the parse token that every writer of MIDI output keeps.
#pragma once

#include <ntdef.h>
#include <stddef.h>

// Results of a packing call, in the token's `completion`.
enum MidiPackResult : ULONG {
    PACK_DONE = 0,    // every byte was taken
    PACK_BUSY = 1,    // nothing was taken: repeat the call later
    PACK_HALTED = 2,  // the run stopped for lack of room: resume it with the returned token
};

// A writer's packetizer state between calls; starts all zero.
struct MidiParseToken {
    UCHAR runningStatus;  // 0 none; 0xF0 while a SysEx message is open
    UCHAR held1;          // first data byte held back (SysEx: first byte of the pending group)
    UCHAR held2;          // second data byte held back (SysEx only)
    UCHAR heldCount;      // 0 to 2
    ULONG completion;     // MidiPackResult of the last call
};
static_assert(sizeof(MidiParseToken) == 8, "MidiParseToken is 64 bits");
static_assert(offsetof(MidiParseToken, completion) == 4, "MidiParseToken layout");

const ULONG MIDI_REQUEST_HEADER_BYTES = 32;

// The MIDI-out requests' record: a 32-byte header, followed for
// IOCTL_MIDI_OUT_SEND_BYTES by the bytes to send.
struct MidiOutRequest {
    LONG result;  // IOCTL_MIDI_OUT_OPEN: 1 opened, 0 refused
    LONG port;    // MIDI-out port index; only 0 is valid
    MidiParseToken token;
    union {
        ULONG message;         // IOCTL_MIDI_OUT_SEND_MESSAGE: status, data1, data2 from bit 0
        ULONGLONG dataOffset;  // IOCTL_MIDI_OUT_SEND_BYTES: next byte, counted from the data
    };
    ULONG remaining;  // IOCTL_MIDI_OUT_SEND_BYTES: bytes still to send
    ULONG reserved;
};
static_assert(sizeof(MidiOutRequest) == MIDI_REQUEST_HEADER_BYTES, "MidiOutRequest header is 32 bytes");
static_assert(offsetof(MidiOutRequest, token) == 8, "MidiOutRequest layout");
static_assert(offsetof(MidiOutRequest, message) == 16, "MidiOutRequest layout");
static_assert(offsetof(MidiOutRequest, dataOffset) == 16, "MidiOutRequest layout");
static_assert(offsetof(MidiOutRequest, remaining) == 24, "MidiOutRequest layout");

// The MIDI-in requests' record.
struct MidiInRequest {
    LONG result;            // IOCTL_MIDI_IN_REGISTER: 1 registered, 0 refused
    LONG port;              // MIDI-in port index; only 0 is valid
    ULONGLONG clientId;     // the client's id in bits 0-31, bits 32-63 zero
    ULONGLONG eventHandle;  // IOCTL_MIDI_IN_REGISTER: an event object of the caller
    ULONGLONG reserved;
};
static_assert(sizeof(MidiInRequest) == MIDI_REQUEST_HEADER_BYTES, "MidiInRequest is 32 bytes");
static_assert(offsetof(MidiInRequest, clientId) == 8, "MidiInRequest layout");
static_assert(offsetof(MidiInRequest, eventHandle) == 16, "MidiInRequest layout");
