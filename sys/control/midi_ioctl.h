// The control device's two MIDI request groups: six MIDI-out requests that
// open and close the MIDI-out port and send MIDI through the packetizer, and
// six MIDI-in requests that register clients of the MIDI-in port. Both take
// a MidiOutRequest or MidiInRequest (32 bytes, in and out, METHOD_BUFFERED).
// Request clients are counted per handle: each handle's opens and
// registrations are its own, only the registering handle may unregister a
// MIDI-in client, and the handle's cleanup releases what it still holds. Passive level, under the unit's request event.
#pragma once

#include <ntddk.h>

class CDeviceInstance;
class CMidiPart;

NTSTATUS MidiOutIoctl(CMidiPart* midi, PIRP irp);
NTSTATUS MidiInIoctl(CMidiPart* midi, PIRP irp);
// What the handle still holds: its MIDI-out opens closed, its MIDI-in
// clients unregistered.
void ReleaseMidiRequestClients(CMidiPart* midi, PFILE_OBJECT file);
// The cleanup of a control-device handle: ReleaseMidiRequestClients under
// the unit's request event, so no request of another handle runs meanwhile.
void MidiCleanup(CDeviceInstance* instance, PFILE_OBJECT file);
