// The unit's MIDI subdevice: the MIDI subdevice factories, the name tables
// and the installation of the one subdevice (Midi1-1 on every unit) that
// pairs the MIDI-out port with the MIDI-in port.
#pragma once

#include <portcls.h>

#include "midi/midi_part.h"
#include "wave/subdevice_factory.h"

// A MIDI subdevice: a CMiniportMidi over the port records it serves.
class CMidiSubdeviceFactory final : public CSubdeviceFactory {
public:
    CMidiSubdeviceFactory() : outPortRecord(nullptr), inPortRecord(nullptr) {}
    NTSTATUS CreateMiniport(PUNKNOWN* outMiniport, REFCLSID miniportClassId, PUNKNOWN outer,
                            POOL_TYPE poolType) override;
    ULONG BindMiniport() override;

    MidiOutPortRecord* outPortRecord;  // null: no render pin
    MidiInPortRecord* inPortRecord;    // null: no capture pin
};

const ULONG MIDI_NAMES_PER_KIND = 16;
const ULONG MIDI_NAME_CHARS = 20;
enum MidiNameKind { MidiNameOut = 0, MidiNameIn = 1, MidiNameCombined = 2 };

// The MIDI half of the unit's subdevices; only the first factory is used.
class CMidiFunctionSet {
public:
    CMidiSubdeviceFactory factories[2];
    WCHAR names[3][MIDI_NAMES_PER_KIND][MIDI_NAME_CHARS];
};

// "MidiOut%d-%d", "MidiIn%d-%d" and "Midi%d-%d" with base + 1 and n = 1 to 16.
void BuildMidiSubdeviceNames(WCHAR (*names)[MIDI_NAMES_PER_KIND][MIDI_NAME_CHARS], LONG base);

// Installs one subdevice per pair of ports (one: Midi1-1 whatever the unit's
// index); 1 when all are installed.
ULONG CreateMidiSubdevices(CMidiFunctionSet* set, CMidiPart* part, PDEVICE_OBJECT deviceObject, PIRP irp,
                           PUNKNOWN adapter, ULONG unitIndex);
