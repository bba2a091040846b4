#include "midi_loopback.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "status_names.h"
#include "zx/audio_client.h"
#include "zx/midi_client.h"
#include "zx/win32.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Notes with running status, a SysEx, a real-time byte between a status and
// its data, and the same as it comes back: USB-MIDI packets carry every
// channel message with its status.
const Bytes MidiSequence = {0x90, 0x3C, 0x64, 0x40, 0x64, 0x43, 0x64, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7,
                            0xB0, 0x07, 0x50, 0xC0, 0xF8, 0x05, 0x80, 0x3C, 0x00, 0x40, 0x00, 0x43, 0x00};
const Bytes MidiExpected = {0x90, 0x3C, 0x64, 0x90, 0x40, 0x64, 0x90, 0x43, 0x64, 0xF0, 0x7E, 0x7F, 0x06,
                            0x01, 0xF7, 0xB0, 0x07, 0x50, 0xF8, 0xC0, 0x05, 0x80, 0x3C, 0x00, 0x80, 0x40,
                            0x00, 0x80, 0x43, 0x00};

void PrintBytes(const char* what, const Bytes& bytes) {
    printf("%s", what);
    for (UCHAR b : bytes) printf(" %02X", unsigned(b));
    printf(" (%zu bytes)\n", bytes.size());
}

// The bulk transfers of the MIDI endpoints on the unit's port, oldest first:
// whether the driver sent the packets, and whether the unit gave them back.
void PrintMidiWire(zx::usb::Port& port) {
    printf("  on the wire (bulk, MIDI endpoints):\n");
    for (const zx::usb::WireRecord& r : port.Wire()) {
        if (r.kind != zx::usb::WireRecord::Kind::Bulk) continue;
        printf("    frame %u, %s 0x%02X, %s, %u bytes:", r.frame, r.endpointAddress & 0x80 ? "IN " : "OUT",
               unsigned(r.endpointAddress), r.handshake == zx::usb::Handshake::Ack ? "ACK" : "not ACK",
               unsigned(r.length));
        for (uint8_t b : r.data) printf(" %02X", unsigned(b));
        printf("\n");
    }
}

// Sends the sequence through the unit's MIDI subdevice as a Windows MIDI
// client does, with the instrument's MIDI out looped to its MIDI in over a
// cable, and reads it back on the subdevice's capture pin; true when every
// byte came back in order.
bool RunMidiLoopback(zx::machine::Machine& machine, int unit, const std::u16string& filter) {
    machine.Instrument(unit).SetMidiOut(zx::hardware::Instrument::MidiOutWiring::LoopToMidiIn);
    machine.Instrument(unit).SetMidiPace(zx::hardware::MidiPace::Cable);
    zx::midi::MidiPin render, capture;
    std::string what;
    // What crosses the MIDI endpoints from here on is shown if the bytes do
    // not come back.
    machine.UsbPort(unit).ClearWire();
    DWORD e = capture.Open(filter, true, &what);
    if (!e) e = capture.Pump();
    if (!e) e = render.Open(filter, false, &what);
    if (e) {
        printf("unit %d: MIDI loopback: could not %s: %s\n", unit + 1, what.c_str(), ErrorText(e).c_str());
        return false;
    }
    const DWORD sent = render.Send(MidiSequence, {}, 20);
    // 30 bytes take under 10 ms on the cable; a round waits up to 100 ms.
    const DWORD received = sent == ERROR_SUCCESS ? capture.Receive(MidiExpected.size(), {}, 20) : sent;
    const Bytes& back = capture.Received();
    size_t inOrder = 0;
    while (inOrder < back.size() && inOrder < MidiExpected.size() && back[inOrder] == MidiExpected[inOrder]) inOrder++;
    const bool all = sent == ERROR_SUCCESS && back == MidiExpected;
    printf("unit %d: MIDI loopback through Midi1-1: %zu bytes sent, %zu of %zu back in order%s\n", unit + 1,
           MidiSequence.size(), inOrder, MidiExpected.size(), all ? "" : ": MISMATCH");
    if (!all) {
        if (sent != ERROR_SUCCESS) printf("  the send failed: %s\n", ErrorText(sent).c_str());
        else if (received != ERROR_SUCCESS) printf("  the reads ended: %s\n", ErrorText(received).c_str());
        PrintBytes("  sent:     ", MidiSequence);
        PrintBytes("  expected: ", MidiExpected);
        PrintBytes("  received: ", back);
        PrintMidiWire(machine.UsbPort(unit));
    }
    return all;
}

}  // namespace

int RunMidiLoopbacks(zx::machine::Machine& machine, int units) {
    zx::win32::Process process;
    auto scope = process.Enter();
    int failures = 0;
    // Units whose start failed (a fifth unit) have no subdevices to use.
    std::vector<zx::audio::UnitFilters> filters = zx::audio::FindUnitFilters();
    printf("MIDI subdevices found on %zu unit(s)\n", filters.size());
    for (size_t n = 0; n < filters.size() && int(n) < units; n++) {
        if (filters[n].midi.empty()) {
            printf("unit %zu: MIDI loopback: no MIDI subdevice\n", n + 1);
            failures++;
            continue;
        }
        if (!RunMidiLoopback(machine, int(n), filters[n].midi)) failures++;
    }
    return failures;
}
