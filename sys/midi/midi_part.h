// The MIDI half of a unit's device object: the MIDI-out and MIDI-in pipes
// with one port each way, and the recovery thread. A port is open while at
// least one user holds it (a port-class MIDI stream or a control-request
// client); at most 4 opens per port, and every open holds the unit's 1 ms
// timer-resolution reference. The unit's MIDI interface is selected at
// configuration with the alternate setting `midiInLite`; the part uses the
// pipes that setting yields, so a change takes effect at the next start.
//
// Below the part: the glue the port-class MIDI streams use (open, close,
// attach, detach, write, read).
#pragma once

#include <ntddk.h>

#include "midi/midi_packetizer.h"
#include "midi/midi_pipes.h"

// The MIDI-out opens one control-device handle holds (request clients are
// counted per handle, so one handle's close or cleanup releases only its
// own opens).
struct MidiOutRequestOpens {
    PFILE_OBJECT file;  // null: the entry is free
    LONG opens;
};

class CMidiPart {
public:
    CMidiPart() : device(nullptr), nextClientId(0) {}

    // At unit start, before the MIDI subdevice: pipes, port records, the
    // recovery thread's events, the owning device.
    void Init(PipeRef* outUsbPipe, PipeRef* inUsbPipe, CUsbDevice* owner, CTimerResolutionRef* resolution);
    // The device-object reset: both pipes cleared (MIDI out closed).
    void Clear();

    CMidiOutPipe outPipe;
    CMidiInPipe inPipe;
    CUsbDevice* device;
    CMidiRecoveryThread recoveryThread;
    // Request clients' state, used only under the unit's request event.
    MidiOutRequestOpens requestOpens[MIDI_PORT_OPEN_LIMIT];
    ULONG nextClientId;
};

// 1 when an open was taken (fewer than 4 held), else 0.
ULONG OpenMidiOutPort(MidiOutPortRecord* port);
ULONG OpenMidiInPort(MidiInPortRecord* port);
// A close without a matching open leaves the count at 0 and releases nothing.
void CloseMidiOutPort(MidiOutPortRecord* port);
void CloseMidiInPort(MidiInPortRecord* port);
// Read without the lock (the unit's in-use query).
ULONG IsAnyMidiOutPortOpen(MidiOutPortRecord* first);
ULONG IsAnyMidiInPortOpen(MidiInPortRecord* first);

// Both transfers or neither: STATUS_SUCCESS or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS AllocateMidiTransfers(CMidiPart* part);
void StartMidiInReader(CMidiPart* part);

// Power-up: MIDI out running again, the reader, the recovery thread.
void StartMidi(CMidiPart* part);
// Power-down: the recovery thread ended, MIDI out closed, stalled pipes reset.
void StopMidi(CMidiPart* part);
// Removal: as StopMidi, and both transfers freed.
void StopMidiAndFree(CMidiPart* part);
// The device timer's MIDI work (the unit running).
void MidiWatchdogTick(CMidiPart* part);

// Request clients of the MIDI-in port, registered through control-device
// handles: each holds an open of the port, an inactive node in its client
// list, its event's reference and the handle that registered it. Passive
// level; the list changes under the MIDI-in pipe's lock.
// The registration takes over the event reference (released when it fails):
// STATUS_SUCCESS with a fresh non-zero id that no live client of the unit
// holds, or STATUS_INVALID_HANDLE at the open limit or without pool.
NTSTATUS RegisterMidiInClient(CMidiPart* part, PKEVENT event, PFILE_OBJECT file, ULONG* clientId);
// Ends the client with this id: STATUS_INVALID_HANDLE when none holds it,
// STATUS_ACCESS_DENIED when another handle registered it (one program may
// not end another's client), else its node, event reference and open go.
NTSTATUS UnregisterMidiInClient(CMidiPart* part, ULONGLONG clientId, PFILE_OBJECT file);
// The cleanup of a handle: every client it registered ends.
void UnregisterMidiInClients(CMidiPart* part, PFILE_OBJECT file);
// Found by the whole 64-bit id: its active flag set; STATUS_INVALID_HANDLE
// when no client holds the id.
NTSTATUS SetMidiInClientActive(CMidiPart* part, ULONGLONG clientId, ULONG active);
// 1 when a request client holds the id.
ULONG IsMidiInClient(CMidiPart* part, ULONGLONG clientId);

// Port-class streams.
// A capture stream's node: an open of the MIDI-in port and a client node in
// its list, inactive until the stream runs; 1 or 0.
ULONG AttachMidiInStream(MidiInPortRecord* port, CMidiInStreamOwner* stream, CMidiInStreamRing** node);
void DetachMidiInStream(MidiInPortRecord* port, CMidiInStreamRing* node);
// Bytes of the node's ring into the buffer, under the MIDI-in lock; returns
// the count (0 when nothing waits).
ULONG ReadMidiInStream(MidiInPortRecord* port, CMidiInStreamRing* node, PUCHAR buffer, ULONG length);
// A render stream's open of the MIDI-out port; 1 or 0.
ULONG OpenMidiOutStream(MidiOutPortRecord* port, CMidiOutPipe** pipe, ULONG* cable);
void CloseMidiOutStream(MidiOutPortRecord* port);
// Packs bytes while the ring has room, then sends what queued; *remaining
// says what was not taken.
ULONG WriteMidiOutStream(CMidiOutPipe* pipe, ULONG cable, MidiParseToken* token, const UCHAR* buffer,
                         ULONG* remaining);
