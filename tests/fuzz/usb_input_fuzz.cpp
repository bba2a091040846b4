// What a unit sends into running clients, chosen by the fuzzer: USB-MIDI
// input of any bytes and length, MIDI-in packets that fail with any
// handshake, capture packets of any length, contents and handshake, short
// or failed packets, the pins stopped and run again and the unit pulled out
// in between. Two Windows MIDI capture pins and a Windows audio capture pin
// take it all through kernel streaming; at the end they close, the driver
// unloads, and anything left behind or any check that fired is a finding.
#include <windows.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz_machine.h"
#include "zx/audio_client.h"
#include "zx/clock.h"
#include "zx/instrument.h"
#include "zx/machine.h"
#include "zx/midi_client.h"
#include "zx/win32.h"

namespace {

using zx::hardware::Instrument;
using zx::usb::Handshake;

Handshake AnyHandshake(uint8_t b) { return Handshake(b % 5); }

// The capture packets the fuzzer chose, taken one per packet by the bus's
// completion thread while the fuzzer's thread adds more.
struct ScriptedPackets {
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t length;
        Handshake handshake;
    };
    std::mutex lock;
    std::deque<Packet> packets;

    bool Answer(uint8_t* data, uint32_t capacity, zx::usb::Answer* answer) {
        std::lock_guard<std::mutex> guard(lock);
        if (packets.empty()) return false;
        Packet& p = packets.front();
        const uint32_t n = std::min(capacity, p.length);
        for (uint32_t i = 0; i < n && !p.bytes.empty(); i++) data[i] = p.bytes[i % p.bytes.size()];
        *answer = {p.handshake, p.length};
        packets.pop_front();
        return true;
    }
};

class Run {
public:
    Run() {
        zx::fuzz::LoadDriver(machine);
        unit = machine.PlugUnit();
        if (machine.StartStatus(unit) != STATUS_SUCCESS) abort();
        machine.Instrument(unit).SetCapturePacketScript(
            [s = script](uint8_t* data, uint32_t capacity, zx::usb::Answer* answer) {
                return s->Answer(data, capacity, answer);
            });
        scope = std::make_unique<zx::win32::Process::Scope>(process.Enter());
        auto filters = zx::audio::FindUnitFilters();
        if (filters.size() != 1) abort();
        for (auto& pin : midi)
            if (pin.Open(filters[0].midi, true) != ERROR_SUCCESS) abort();
        if (wave.Open(filters[0].capture, true, {}) != ERROR_SUCCESS) abort();
        transfer = std::make_unique<zx::audio::StreamTransfer>(wave, wave.Wave().nAvgBytesPerSec / 100, 4);
        transfer->Record(SIZE_MAX);
        if (wave.SetState(KSSTATE_RUN) != ERROR_SUCCESS) abort();
    }

    void Step(zx::fuzz::Bytes& in) {
        switch (in.U8() % 8) {
        case 0: {
            std::vector<uint8_t> packets(in.U8());
            in.Fill(packets.data(), packets.size());
            if (plugged) machine.Instrument(unit).SendMidiIn(packets);
            break;
        }
        case 1: {
            uint8_t count = in.U8() % 4, how = in.U8();
            if (plugged) machine.Instrument(unit).FailPackets(Instrument::kMidiInEndpoint, count, AnyHandshake(how));
            break;
        }
        case 2: {
            ScriptedPackets::Packet p;
            p.handshake = AnyHandshake(in.U8());
            p.length = in.U16() % 1200;
            int repeat = 1 + in.U8() % 16;
            p.bytes.resize(in.U8() % 64);
            in.Fill(p.bytes.data(), p.bytes.size());
            std::lock_guard<std::mutex> guard(script->lock);
            for (int i = 0; i < repeat; i++) script->packets.push_back(p);
            break;
        }
        case 3: {
            uint8_t what = in.U8(), count = in.U8() % 8, frames = in.U8();
            if (!plugged) break;
            if (what & 1) machine.Instrument(unit).ShortenPackets(count, frames);
            else machine.Instrument(unit).FailPackets(Instrument::kCaptureEndpoint, count, AnyHandshake(what >> 1));
            break;
        }
        case 4: {
            uint8_t which = in.U8();
            KSSTATE state = KSSTATE(which >> 2 & 3);
            if (which & 1) midi[which >> 1 & 1].SetState(state);
            else wave.SetState(state);
            break;
        }
        case 5:
            if (plugged && in.U8() == 0xA5) {
                machine.UnplugUnit(unit);
                plugged = false;
            }
            break;
        default: RunClock(1 + in.U8() % 32); break;
        }
    }

    ~Run() {
        RunClock(4);
        transfer.reset();
        wave.Close();
        for (auto& pin : midi) pin.Close();
        scope.reset();
        machine.UnloadDriver();
        zx::fuzz::FailOnViolations("the end of the sequence");
    }

private:
    // The clients take what completed and keep their reads queued, a
    // millisecond at a time.
    void RunClock(int ms) {
        for (int i = 0; i < ms; i++) {
            zx::clock::AdvanceMs(1);
            for (auto& pin : midi) pin.Pump();
            transfer->Pump();
        }
    }

    std::shared_ptr<ScriptedPackets> script = std::make_shared<ScriptedPackets>();
    zx::machine::Machine machine;
    int unit = 0;
    bool plugged = true;
    zx::win32::Process process;
    std::unique_ptr<zx::win32::Process::Scope> scope;
    zx::midi::MidiPin midi[2];
    zx::audio::WavePin wave;
    std::unique_ptr<zx::audio::StreamTransfer> transfer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zx::fuzz::RunSteps<Run>(data, size); }
