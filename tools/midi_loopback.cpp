#include "midi_loopback.h"

#include <windows.h>

#include <ntstrsafe.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "device/device_instance.h"
#include "device/device_kind.h"
#include "public/ioctl.h"
#include "public/midi_records.h"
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

BOOL MidiRequest(HANDLE h, DWORD code, void* record, DWORD length) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, record, length, record, length, &returned, nullptr);
}

// The bytes the registered client's ring holds, taken out. No request reads
// a client's ring, so the run looks into the unit's MIDI part as a MIDI
// client of the port-class subdevice would read its stream.
Bytes TakeClientBytes(zx::machine::Machine& machine, int unit, ULONG clientId) {
    CDeviceInstance* instance = AdapterExtensionOf(machine.AdapterDevice(unit))->instance;
    MidiInPortRecord* port = &instance->device.midi.inPipe.inPort;
    CMidiInStreamRing* node;
    {
        CSpinLockGuard guard(&instance->device.midi.inPipe.lock);
        guard.Acquire();
        node = FindMidiInClientNode(port, clientId);
    }
    Bytes bytes(MIDI_BYTE_RING_BYTES);
    bytes.resize(node ? ReadMidiInStream(port, node, bytes.data(), ULONG(bytes.size())) : 0);
    return bytes;
}

// Sends the sequence through the unit's MIDI-out requests with the
// instrument's MIDI out looped to its MIDI in over a cable, and reads it
// back as a registered MIDI-in client; true when every byte came back in
// order.
bool RunMidiLoopback(zx::machine::Machine& machine, int unit, HANDLE h) {
    machine.Instrument(unit).SetMidiOut(zx::hardware::Instrument::MidiOutWiring::LoopToMidiIn);
    machine.Instrument(unit).SetMidiPace(zx::hardware::MidiPace::Cable);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MidiInRequest in{};
    in.eventHandle = ULONGLONG(ULONG_PTR(event));
    bool ok = MidiRequest(h, IOCTL_MIDI_IN_REGISTER, &in, sizeof(in)) && MidiRequest(h, IOCTL_MIDI_IN_START, &in, sizeof(in));
    MidiOutRequest open{};
    ok = ok && MidiRequest(h, IOCTL_MIDI_OUT_OPEN, &open, sizeof(open));
    Bytes buffer(sizeof(MidiOutRequest));
    buffer.insert(buffer.end(), MidiSequence.begin(), MidiSequence.end());
    auto* out = reinterpret_cast<MidiOutRequest*>(buffer.data());
    out->remaining = ULONG(MidiSequence.size());
    // A busy or halted run is sent again with the returned token.
    for (int tries = 0; ok && out->remaining > 0 && tries < 100; tries++) {
        ok = MidiRequest(h, IOCTL_MIDI_OUT_SEND_BYTES, buffer.data(), DWORD(buffer.size())) != FALSE;
        if (out->token.completion != PACK_DONE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Bytes back;
    // 30 bytes take under 10 ms on the cable.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ok && back.size() < MidiExpected.size() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Bytes more = TakeClientBytes(machine, unit, ULONG(in.clientId));
        back.insert(back.end(), more.begin(), more.end());
    }
    size_t inOrder = 0;
    while (inOrder < back.size() && inOrder < MidiExpected.size() && back[inOrder] == MidiExpected[inOrder]) inOrder++;
    bool all = ok && back == MidiExpected;
    printf("unit %d: MIDI loopback: %zu bytes sent, %zu of %zu back in order%s\n", unit + 1, MidiSequence.size(),
           inOrder, MidiExpected.size(), all ? "" : ": MISMATCH");
    MidiRequest(h, IOCTL_MIDI_OUT_CLOSE, &open, sizeof(open));
    MidiRequest(h, IOCTL_MIDI_IN_UNREGISTER, &in, sizeof(in));
    CloseHandle(event);
    return all;
}

}  // namespace

int RunMidiLoopbacks(zx::machine::Machine& machine, int units) {
    zx::win32::Process process;
    auto scope = process.Enter();
    int failures = 0;
    for (int n = 1; n <= units; n++) {
        wchar_t path[32];
        RtlStringCchPrintfW(path, ARRAYSIZE(path), L"\\\\.\\Kxwm7394%03d", n);
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        // A fifth unit has no control device, as the run shows above.
        if (h == INVALID_HANDLE_VALUE) continue;
        if (!RunMidiLoopback(machine, n - 1, h)) failures++;
        CloseHandle(h);
    }
    return failures;
}
