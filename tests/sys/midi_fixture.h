// A started unit whose control device a user-mode program drives with the
// MIDI requests (CreateFile, DeviceIoControl), and helpers to look at the
// unit's MIDI part.
#pragma once

#include <windows.h>

#include <ntstrsafe.h>

#include <algorithm>
#include <vector>

#include "driver_fixture.h"
#include "eventually.h"
#include "midi/midi_part.h"
#include "public/midi_records.h"
#include "zx/registry.h"
#include "zx/win32.h"

namespace zx::test {

using Bytes = std::vector<UCHAR>;

// A pipe's error state and transfers in flight, read under the pipe's lock:
// the completions and the recovery thread change them while a test looks on.
struct PipeState {
    ULONG error;
    LONG errorTicks;
    LONG inFlight;
};
inline PipeState StateOf(CMidiPipe& pipe) {
    CSpinLockGuard guard(&pipe.lock);
    guard.Acquire();
    return {pipe.error, pipe.errorTicks, pipe.pool.inFlight};
}

class MidiTransport : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
        unit = PlugStartedUnit();
        instance = InstanceOf(unit);
    }
    // Handles a failed test left open are closed before the unload report.
    void TearDown() override {
        while (!handles.empty()) CloseUnit(handles.back());
        DriverTest::TearDown();
    }
    CMidiPart& Midi() { return instance->device.midi; }
    zx::hardware::Instrument& Unit() { return machine.Instrument(unit); }

    HANDLE OpenUnit(int n = 1) {
        wchar_t path[32];
        RtlStringCchPrintfW(path, ARRAYSIZE(path), L"\\\\.\\Kxwm7394%03d", n);
        auto scope = process.Enter();
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
        return h;
    }
    void CloseUnit(HANDLE h) {
        auto scope = process.Enter();
        CloseHandle(h);
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    }
    DWORD LastError() {
        auto scope = process.Enter();
        return GetLastError();
    }
    HANDLE NewEvent() {
        auto scope = process.Enter();
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    BOOL Control(HANDLE h, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength) {
        auto scope = process.Enter();
        DWORD returned = 0;
        return DeviceIoControl(h, code, in, inLength, out, outLength, &returned, nullptr);
    }
    // A MIDI-out request with its data after the header; the record comes
    // back on success.
    BOOL Out(HANDLE h, DWORD code, MidiOutRequest* record, const Bytes& data = {}) {
        Bytes buffer(sizeof(MidiOutRequest) + data.size());
        memcpy(buffer.data(), record, sizeof(MidiOutRequest));
        std::copy(data.begin(), data.end(), buffer.begin() + sizeof(MidiOutRequest));
        BOOL ok = Control(h, code, buffer.data(), DWORD(buffer.size()), buffer.data(), DWORD(buffer.size()));
        if (ok) memcpy(record, buffer.data(), sizeof(MidiOutRequest));
        return ok;
    }
    BOOL In(HANDLE h, DWORD code, MidiInRequest* record) {
        return Control(h, code, record, sizeof(*record), record, sizeof(*record));
    }
    // Sends the whole run, resuming halted runs; true when every byte went.
    bool SendBytes(HANDLE h, const Bytes& bytes, MidiParseToken* token) {
        MidiOutRequest r{};
        r.token = *token;
        r.remaining = ULONG(bytes.size());
        if (!Out(h, IOCTL_MIDI_OUT_SEND_BYTES, &r, bytes)) return false;
        *token = r.token;
        return r.remaining == 0 && r.token.completion == PACK_DONE;
    }
    ULONG RegisterClient(HANDLE h, HANDLE event, bool start = true) {
        MidiInRequest r{};
        r.eventHandle = ULONGLONG(ULONG_PTR(event));
        if (!In(h, IOCTL_MIDI_IN_REGISTER, &r)) return 0;
        EXPECT_EQ(r.result, 1);
        if (start && !In(h, IOCTL_MIDI_IN_START, &r)) return 0;
        return ULONG(r.clientId);
    }
    CMidiInStreamRing* ClientNode(ULONG id) {
        CSpinLockGuard guard(&Midi().inPipe.lock);
        guard.Acquire();
        return FindMidiInClientNode(&Midi().inPipe.inPort, id);
    }
    Bytes TakeClientBytes(CMidiInStreamRing* node) {
        Bytes out(MIDI_BYTE_RING_BYTES);
        out.resize(ReadMidiInStream(&Midi().inPipe.inPort, node, out.data(), ULONG(out.size())));
        return out;
    }
    // OUT transfers on the MIDI-out endpoint since the wire was cleared: the
    // bytes of each.
    std::vector<Bytes> OutTransfers() {
        std::vector<Bytes> out;
        for (const auto& r : machine.UsbPort(unit).Wire())
            if (r.kind == zx::usb::WireRecord::Kind::Bulk &&
                r.endpointAddress == zx::hardware::Instrument::kMidiOutEndpoint && r.handshake == zx::usb::Handshake::Ack)
                out.push_back(Bytes(r.data.begin(), r.data.end()));
        return out;
    }
    // Advances the clock a millisecond at a time until the condition holds
    // (the recovery thread runs in wall time beside the clock).
    template <typename Condition>
    bool AdvanceUntil(Condition condition, int limitMs = 400) {
        for (int ms = 0; ms < limitMs; ms++) {
            if (condition()) return true;
            zx::clock::AdvanceMs(1);
        }
        return EventuallyTrue(condition, 10000);
    }

    int unit = 0;
    CDeviceInstance* instance = nullptr;
    zx::win32::Process process;
    std::vector<HANDLE> handles;
};

}  // namespace zx::test
