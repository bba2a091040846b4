// The MIDI miniport of a unit's MIDI subdevice (Midi1-1) and its streams.
// The miniport describes a filter with a render and a capture MIDI pin (the
// factory's port records decide which exist); a render stream packs the
// bytes the port hands it into USB-MIDI packets for the MIDI-out pipe, a
// capture stream owns a client node of the MIDI-in port and hands its bytes
// to the port when asked.
//
// A render stream holds one open of the MIDI-out port, a capture stream one
// open of the MIDI-in port and its node, from creation to destruction; with
// 4 opens of a port held (streams and request clients together) a further
// stream of that direction is refused.
//
// Write and Read may be called at DISPATCH_LEVEL. The MIDI-in completion
// tells a capture stream's port that bytes wait (IPortMidi::Notify) with the
// MIDI-in pipe's lock held; the port serves it later.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "midi/midi_part.h"

class CMidiSubdeviceFactory;
struct IAdapterServices;

class CMiniportMidi final : public IMiniportMidi, public CUnknown {
public:
    explicit CMiniportMidi(PUNKNOWN outer)
        : CUnknown(outer), port(nullptr), serviceGroup(nullptr), adapterServices(nullptr), factory(nullptr) {}
    ~CMiniportMidi() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportMidi

    PPORTMIDI port;
    PSERVICEGROUP serviceGroup;
    IAdapterServices* adapterServices;
    CMidiSubdeviceFactory* factory;
};

class CMidiOutStream final : public IMiniportMidiStream, public CUnknown {
public:
    explicit CMidiOutStream(PUNKNOWN outer)
        : CUnknown(outer), state(KSSTATE_STOP), miniport(nullptr), outRecord(nullptr), outPipe(nullptr), cable(0) {
        token.runningStatus = 0;
        token.held1 = 0;
        token.held2 = 0;
        token.heldCount = 0;
        token.completion = 0;
    }
    ~CMidiOutStream() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportMidiStream

    KSSTATE state;
    CMiniportMidi* miniport;
    MidiOutPortRecord* outRecord;
    CMidiOutPipe* outPipe;  // set while the stream holds an open of the port
    MidiParseToken token;
    ULONG cable;
};

class CMidiInStream final : public IMiniportMidiStream, public CUnknown, public CMidiInStreamOwner {
public:
    explicit CMidiInStream(PUNKNOWN outer)
        : CUnknown(outer), state(KSSTATE_STOP), miniport(nullptr), inRecord(nullptr), node(nullptr) {}
    ~CMidiInStream() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportMidiStream

    // The MIDI-in completion, with the MIDI-in lock held.
    void NotifyCaptureData() override;

    KSSTATE state;
    CMiniportMidi* miniport;
    MidiInPortRecord* inRecord;
    CMidiInStreamRing* node;
};

// Tells the node's stream's port that captured bytes wait.
void NotifyMidiPort(CMidiInStreamRing* node);
