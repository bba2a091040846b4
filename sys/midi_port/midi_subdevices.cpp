#include "midi_port/midi_subdevices.h"

#include <ntstrsafe.h>

#include "midi_port/midi_miniport.h"

namespace {

const ULONG MINIPORT_TAG = 'rCcP';  // shows as "PcCr"

}  // namespace

NTSTATUS CMidiSubdeviceFactory::CreateMiniport(PUNKNOWN* outMiniport, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType) {
    auto* made = new (poolType, MINIPORT_TAG) CMiniportMidi(outer);
    if (!made) return STATUS_INSUFFICIENT_RESOURCES;
    *outMiniport = static_cast<IMiniportMidi*>(made);
    (*outMiniport)->AddRef();
    return STATUS_SUCCESS;
}

ULONG CMidiSubdeviceFactory::BindMiniport() {
    static_cast<CMiniportMidi*>(static_cast<IMiniportMidi*>(miniport))->factory = this;
    return 1;
}

void BuildMidiSubdeviceNames(WCHAR (*names)[MIDI_NAMES_PER_KIND][MIDI_NAME_CHARS], LONG base) {
    for (ULONG n = 1; n <= MIDI_NAMES_PER_KIND; n++) {
        RtlStringCchPrintfW(names[MidiNameOut][n - 1], MIDI_NAME_CHARS, L"MidiOut%d-%d", int(base + 1), int(n));
        RtlStringCchPrintfW(names[MidiNameIn][n - 1], MIDI_NAME_CHARS, L"MidiIn%d-%d", int(base + 1), int(n));
        RtlStringCchPrintfW(names[MidiNameCombined][n - 1], MIDI_NAME_CHARS, L"Midi%d-%d", int(base + 1), int(n));
    }
}

// The subdevice names are per adapter device, so every unit's first number
// is 1 whatever its index.
ULONG CreateMidiSubdevices(CMidiFunctionSet* set, CMidiPart* part, PDEVICE_OBJECT deviceObject, PIRP irp,
                           PUNKNOWN adapter, ULONG) {
    BuildMidiSubdeviceNames(set->names, 0);
    const LONG outPorts = MIDI_PORT_COUNT, inPorts = MIDI_PORT_COUNT;
    const LONG pairs = outPorts > inPorts ? outPorts : inPorts;
    ULONG outNames = 0, inNames = 0, combinedNames = 0;
    for (LONG i = 0; i < pairs; i++) {
        MidiOutPortRecord* out = i < outPorts ? &part->outPipe.outPort : nullptr;
        MidiInPortRecord* in = i < inPorts ? &part->inPipe.inPort : nullptr;
        PCWSTR name;
        if (out && in)
            name = set->names[MidiNameCombined][combinedNames++];
        else if (out)
            name = set->names[MidiNameOut][outNames++];
        else
            name = set->names[MidiNameIn][inNames++];
        CMidiSubdeviceFactory* factory = &set->factories[i];
        factory->Clear();
        factory->outPortRecord = out;
        factory->inPortRecord = in;
        if (!InstallSubdevice(factory, deviceObject, irp, name, CLSID_PortMidi, CLSID_PortMidi, adapter, nullptr,
                              &IID_IPortMidi, 0, 0))
            return 0;
    }
    return 1;
}
