// Runs the package on a simulated machine in real time: loads the kernel
// driver, plugs units, talks to each unit's control device as a user-mode
// client would (a request, then a short MIDI sequence sent through the
// unit's MIDI requests and looped back by the instrument over a MIDI cable),
// unplugs them and unloads the driver, then prints what the platform's
// checks found.
//
//   zxrun [--units N]     N = 1 to 5 (a fifth unit finds no control device)
#include <windows.h>

#include <ntstrsafe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "public/ioctl.h"
#include "public/midi_records.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/verifier.h"
#include "zx/win32.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: zxrun [--units N]   (N from 1 to 5)\n");
    return 2;
}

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
    Bytes buffer(sizeof(MidiOutRequest) + MidiSequence.size());
    auto* out = reinterpret_cast<MidiOutRequest*>(buffer.data());
    memcpy(buffer.data() + sizeof(MidiOutRequest), MidiSequence.data(), MidiSequence.size());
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
    printf("  MIDI loopback: %zu bytes sent, %zu of %zu back in order%s\n", MidiSequence.size(), inOrder,
           MidiExpected.size(), all ? "" : ": MISMATCH");
    MidiRequest(h, IOCTL_MIDI_OUT_CLOSE, &open, sizeof(open));
    MidiRequest(h, IOCTL_MIDI_IN_UNREGISTER, &in, sizeof(in));
    CloseHandle(event);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    int units = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--units") == 0 && i + 1 < argc) {
            units = atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (units < 1 || units > 5) return Usage();

    zx::clock::SetMode(zx::clock::Mode::RealTime);
    int failures = 0;
    int midiFailures = 0;
    {
        zx::machine::Machine machine;
        NTSTATUS status = machine.LoadDriver(L"kxwm7394", DriverEntry);
        printf("driver loaded: status 0x%08X\n", unsigned(status));
        if (!NT_SUCCESS(status)) return 1;

        for (int u = 0; u < units; u++) {
            int unit = machine.PlugUnit();
            printf("unit %d plugged: AddDevice 0x%08X, start 0x%08X\n", unit + 1,
                   unsigned(machine.AddDeviceStatus(unit)), unsigned(machine.StartStatus(unit)));
        }
        zx::win32::Process process;
        for (int n = 1; n <= units; n++) {
            std::u16string path = u"\\DosDevices\\Kxwm7394";
            char digits[8];
            snprintf(digits, sizeof(digits), "%03d", n);
            for (const char* d = digits; *d; d++) path += char16_t(*d);
            HANDLE handle = nullptr;
            status = machine.Open(reinterpret_cast<const wchar_t*>(path.c_str()), &handle);
            printf("open control device %03d: status 0x%08X\n", n, unsigned(status));
            if (!NT_SUCCESS(status)) continue;
            UCHAR out[8];
            ULONG_PTR information = 0;
            status = machine.DeviceControl(handle, IOCTL_NOP_1, nullptr, 0, out, sizeof(out), &information);
            printf("  no-operation request: status 0x%08X, %lu bytes\n", unsigned(status),
                   static_cast<unsigned long>(information));
            machine.Close(handle);

            // The MIDI requests as a user-mode program sends them.
            auto scope = process.Enter();
            wchar_t userPath[32];
            RtlStringCchPrintfW(userPath, ARRAYSIZE(userPath), L"\\\\.\\Kxwm7394%03d", n);
            HANDLE user = CreateFileW(userPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (user == INVALID_HANDLE_VALUE || !RunMidiLoopback(machine, n - 1, user)) midiFailures++;
            if (user != INVALID_HANDLE_VALUE) CloseHandle(user);
        }
        auto problems = machine.UnloadDriver();
        printf("driver unloaded: %zu problem(s)\n", problems.size());
        for (const auto& p : problems) printf("  %s\n", p.c_str());
        failures = int(problems.size());
    }
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    auto violations = zx::verifier::Take();
    for (const auto& v : violations) printf("verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
    return failures == 0 && midiFailures == 0 && violations.empty() ? 0 : 1;
}
