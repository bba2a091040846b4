// Stress cycles in the manner of device-fundamentals tests, on the virtual
// clock: four units stream at once through Windows audio (a render pin and a
// capture pin), the ASIO driver (every unit) and MIDI (a capture pin per
// unit), then one to three disruptions chosen by the cycle's seed hit them:
// the machine sleeps and wakes, a unit is pulled and plugged back, a unit's
// device power goes D0-D3-D0, a streaming handle is closed with requests in
// flight, or a pool allocation fails somewhere in closing and reopening
// every client; a third of the other disruptions also meet a pool
// allocation failing at a random site. After each one every stream must go
// on moving data or have ended with an error, and once the clients have
// closed and opened again everything must stream. The driver must leave
// nothing behind at unload, and no platform check may fire.
//
// The seed is the test's parameter: a failure names the test that replays
// it, e.g. --gtest_filter=Soak/StressCycle.Cycle/137.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asio_test_fixture.h"
#include "zx/audio_client.h"
#include "zx/fault_injection.h"
#include "zx/midi_client.h"

namespace zx::test {
namespace {

constexpr int kUnits = 4;
constexpr ULONG kChunkMs = 10;

// A wave stream of the Windows audio client and what it had moved when the
// disruption came.
struct WaveStream {
    zx::audio::WavePin pin;
    std::unique_ptr<zx::audio::StreamTransfer> transfer;
    DWORD openError = ERROR_SUCCESS;  // what opening or running the pin answered
    int unit = 0;                     // the machine's index of its unit
    size_t movedBefore = 0;
};

// A MIDI capture pin and what it had received when the disruption came.
struct MidiStream {
    zx::midi::MidiPin pin;
    DWORD error = ERROR_SUCCESS;
    size_t receivedBefore = 0;
};

enum class Disruption { SleepWake, UnplugReplug, DevicePowerCycle, CloseMidRequest, PoolFault, Count };

const char* NameOf(Disruption d) {
    switch (d) {
    case Disruption::SleepWake: return "sleep and wake";
    case Disruption::UnplugReplug: return "unplug and replug";
    case Disruption::DevicePowerCycle: return "device power D0-D3-D0";
    case Disruption::CloseMidRequest: return "handle closed mid-request";
    case Disruption::PoolFault: return "pool allocation fault";
    default: return "?";
    }
}

class StressCycle : public AsioMachine, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        AsioMachine::SetUp();
        if (HasFatalFailure()) return;
        random.seed(GetParam());
    }

    // The next disruption and its unit (a plugged one), and whether a pool
    // allocation fails somewhere while it happens.
    void Choose() {
        disruption = Disruption(random() % uint32_t(Disruption::Count));
        const std::vector<int> units = PluggedUnits();
        target = units[random() % units.size()];
        faultAt = disruption != Disruption::PoolFault && random() % 3 == 0 ? random() % 300 + 1 : 0;
        // Printed first, so that a crash or a hang still names the cycle.
        fprintf(stderr, "stress cycle: seed %u, %s, unit %d, pool fault at %u\n", GetParam(), NameOf(disruption),
                target, faultAt);
    }
    void TearDown() override {
        zx::faults::Reset();
        CloseAll();
        AsioMachine::TearDown();
    }

    // One millisecond of machine time: the clock moves, the driver's and the
    // host's threads finish what it woke them for, and the clients take in
    // and send again.
    void Step() {
        zx::clock::AdvanceMs(1);
        ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(20000));
        for (WaveStream* s : {&render, &capture})
            if (s->transfer) s->transfer->Pump();
        for (MidiStream& m : midi)
            if (m.pin.Handle() != INVALID_HANDLE_VALUE && m.error == ERROR_SUCCESS) m.error = m.pin.Pump();
    }
    void Steps(int ms) {
        for (int t = 0; t < ms && !HasFatalFailure(); ++t) Step();
    }

    DWORD OpenWave(WaveStream& s, const std::u16string& path, bool isCapture) {
        std::string what;
        if (DWORD e = s.pin.Open(path, isCapture, {32, true}, &what)) return e;
        const WAVEFORMATEX& w = s.pin.Wave();
        s.transfer =
            std::make_unique<zx::audio::StreamTransfer>(s.pin, w.nSamplesPerSec * kChunkMs / 1000 * w.nBlockAlign);
        if (isCapture) s.transfer->Record(SIZE_MAX);
        else s.transfer->Play(zx::audio::GenerateTestAudio(w, w.nSamplesPerSec * 4, GetParam()));
        return s.pin.SetState(KSSTATE_RUN);
    }
    static void CloseWave(WaveStream& s) {
        // The transfer stops the pin and takes its requests back first.
        s.transfer.reset();
        s.pin.Close();
    }

    // The ASIO host through every unit: created from the driver list,
    // initialised, buffers of the preferred size, started. False when a step
    // failed (the host is then left for CloseHost).
    bool OpenAsio() {
        host = std::make_unique<zx::machine::AsioHost>();
        auto list = zx::machine::ReadAsioDriverList();
        if (list.size() != 1 || host->Open(list[0]) != S_OK || !host->Init()) return false;
        ASIOLong minSize, maxSize, preferred, granularity;
        if (host->Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) return false;
        return host->CreateBuffers(preferred) == ASE_OK && host->Start() == ASE_OK;
    }
    void CloseHost() {
        if (!host) return;
        host->Stop();
        host->DisposeBuffers();
        EXPECT_EQ(host->Close(), 0u) << "the host held the last reference";
        host.reset();
    }

    // Opens every client on the units plugged now; returns how many opens
    // failed. The Windows audio streams use the first two units, MIDI and
    // ASIO every unit.
    int OpenAll() {
        filters = zx::audio::FindUnitFilters();
        EXPECT_EQ(filters.size(), size_t(kUnits));
        if (filters.size() != size_t(kUnits)) return 1;
        int failed = 0;
        const std::vector<int> units = PluggedUnits();
        render.unit = units[0];
        capture.unit = units[1];
        asioRunning = OpenAsio();
        failed += asioRunning ? 0 : 1;
        render.openError = OpenWave(render, filters[0].render, false);
        capture.openError = OpenWave(capture, filters[1].capture, true);
        failed += (render.openError ? 1 : 0) + (capture.openError ? 1 : 0);
        for (int u = 0; u < kUnits; ++u) {
            midi[u].error = midi[u].pin.Open(filters[u].midi, true);
            failed += midi[u].error ? 1 : 0;
        }
        return failed;
    }
    void CloseAll() {
        CloseWave(render);
        CloseWave(capture);
        for (MidiStream& m : midi) {
            m.pin.Close();
            m.error = ERROR_SUCCESS;
        }
        CloseHost();
    }

    // The machine's indexes of the plugged units, in the order they were
    // plugged: the order of FindUnitFilters.
    std::vector<int> PluggedUnits() const {
        std::vector<int> units;
        for (int u = 0; u < machine.NextUnit(); ++u)
            if (machine.IsPlugged(u)) units.push_back(u);
        return units;
    }

    void SendMidiIn() {
        for (int u = 0; u < machine.NextUnit(); ++u)
            if (machine.IsPlugged(u)) machine.Instrument(u).SendMidiInBytes({0x90, uint8_t(0x30 + u), 0x40});
    }

    void Mark() {
        for (WaveStream* s : {&render, &capture}) s->movedBefore = s->transfer ? s->transfer->Moved() : 0;
        for (MidiStream& m : midi) m.receivedBefore = m.pin.Received().size();
        switchesBefore = host ? host->SwitchCount() : 0;
    }

    // Every stream moves data and none has failed.
    void ExpectAllMoving(const char* when) {
        Mark();
        Steps(100);
        SendMidiIn();
        Steps(20);
        for (WaveStream* s : {&render, &capture}) {
            ASSERT_TRUE(s->transfer) << when;
            EXPECT_EQ(s->transfer->error(), DWORD(ERROR_SUCCESS)) << when;
            EXPECT_GT(s->transfer->Moved(), s->movedBefore) << when;
        }
        for (int u = 0; u < kUnits; ++u) {
            EXPECT_EQ(midi[u].error, DWORD(ERROR_SUCCESS)) << when << ", MIDI of unit " << u;
            EXPECT_GT(midi[u].pin.Received().size(), midi[u].receivedBefore) << when << ", MIDI of unit " << u;
        }
        ASSERT_TRUE(asioRunning) << when;
        EXPECT_GT(host->SwitchCount(), switchesBefore) << when << ": ASIO switches";
    }

    // After the disruption a stream either goes on moving data or has ended
    // with an error; one that neither moves nor says why is a fault. `ends`
    // says whether the disruption may end streams at all.
    void ExpectResumedOrEnded(bool ends) {
        for (WaveStream* s : {&render, &capture}) {
            if (!s->transfer) continue;
            const char* name = s == &render ? "render" : "capture";
            const bool moved = s->transfer->Moved() > s->movedBefore;
            const bool ended = s->transfer->error() != ERROR_SUCCESS || s->openError != ERROR_SUCCESS;
            // An engine whose resume or restart could not start its streams
            // stays silent until its next start, by design; any other stall
            // without an error is a fault.
            const bool engineDown = faultAt && machine.IsPlugged(s->unit) && !ReadFlag(Engine(s->unit).streamsStarted);
            EXPECT_TRUE(moved || ended || engineDown) << name << " stalled without an error";
            if (!ends) {
                EXPECT_FALSE(ended) << name << " ended: " << s->transfer->error();
            }
        }
        for (int u = 0; u < kUnits; ++u) {
            if (midi[u].pin.Handle() == INVALID_HANDLE_VALUE) continue;
            const bool moved = midi[u].pin.Received().size() > midi[u].receivedBefore;
            const bool ended = midi[u].error != ERROR_SUCCESS;
            EXPECT_TRUE(moved || ended) << "MIDI of unit " << u << " stalled without an error";
            if (!ends) {
                EXPECT_FALSE(ended) << "MIDI of unit " << u << " ended: " << midi[u].error;
            }
        }
        // The ASIO host either goes on switching or was asked to reset.
        if (asioRunning) {
            EXPECT_TRUE(host->SwitchCount() > switchesBefore || host->ResetRequests() > 0)
                << "ASIO stalled without a reset request";
        }
    }

    // The disruption, and the machine time streams run through it.
    void Disrupt() {
        if (faultAt) zx::faults::FailNth(zx::faults::Kind::PoolAllocation, faultAt);
        switch (disruption) {
        case Disruption::SleepWake:
            // A failed allocation may make a unit refuse the sleep.
            if (!faultAt) {
                ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
            } else {
                machine.Sleep();
            }
            Steps(int(random() % 50));
            machine.Wake();
            break;
        case Disruption::UnplugReplug: machine.UnplugUnit(target); break;
        case Disruption::DevicePowerCycle:
            machine.SetDevicePower(target, PowerDeviceD3);
            Steps(int(random() % 50));
            machine.SetDevicePower(target, PowerDeviceD0);
            break;
        case Disruption::CloseMidRequest:
            // A streaming pin's handle closes under its client with requests
            // in flight: they must complete as failed, not as done.
            (target % 2 == 0 ? render : capture).pin.Close();
            break;
        case Disruption::PoolFault: {
            // An allocation somewhere in closing and opening every client
            // fails: each open either works or says it did not.
            zx::faults::FailNth(zx::faults::Kind::PoolAllocation, random() % 400 + 1);
            CloseAll();
            OpenAll();
            Mark();
            break;
        }
        default: break;
        }
        Steps(200);
        SendMidiIn();
        Steps(50);
        if (zx::faults::Armed(zx::faults::Kind::PoolAllocation))
            fprintf(stderr, "stress cycle: the pool fault was not reached\n");
        zx::faults::Reset();
    }

    // What a client does when its streams ended: it closes them, waits for
    // the unit it lost to come back, and opens them again.
    void Recover() {
        CloseAll();
        for (int u = 0; u < machine.NextUnit(); ++u) {
            EXPECT_FALSE(machine.RemovalPending(u)) << "unit " << u << " still held after every client closed";
        }
        if (disruption == Disruption::UnplugReplug) {
            // Back on the high-speed controller it was pulled from.
            StreamSetup setup;
            setup.bufSize2 = 3;
            setup.highSpeed = true;
            PlugUnit(setup);
            ASSERT_EQ(machine.StartStatus(machine.NextUnit() - 1), STATUS_SUCCESS);
        }
        EXPECT_EQ(OpenAll(), 0) << "opens failed after the disruption";
    }

    std::mt19937 random;
    Disruption disruption = Disruption::SleepWake;
    int target = 0;
    uint32_t faultAt = 0;  // the n-th pool allocation fails; 0: none
    std::vector<zx::audio::UnitFilters> filters;
    WaveStream render, capture;
    MidiStream midi[kUnits];
    size_t switchesBefore = 0;
    bool asioRunning = false;
};

// One to three disruptions, each followed by the check and the recovery,
// on a machine whose driver is unloaded at the end with every unit.
TEST_P(StressCycle, Cycle) {
    PlugUnits(kUnits);
    ASSERT_EQ(Register(), S_OK);
    ASSERT_EQ(OpenAll(), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectAllMoving("before the disruption"));
    const uint32_t disruptions = random() % 3 + 1;
    for (uint32_t k = 0; k < disruptions && !HasFailure(); ++k) {
        Choose();
        Mark();
        ASSERT_NO_FATAL_FAILURE(Disrupt());
        const bool ends =
            faultAt || (disruption != Disruption::SleepWake && disruption != Disruption::DevicePowerCycle);
        ExpectResumedOrEnded(ends);
        ASSERT_NO_FATAL_FAILURE(Recover());
        ASSERT_NO_FATAL_FAILURE(ExpectAllMoving("after the recovery"));
    }
}

std::string SeedName(const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); }

// The regular suite's short form, and the soak form's thousand cycles.
INSTANTIATE_TEST_SUITE_P(Cycles, StressCycle, testing::Range(1u, 31u), SeedName);
INSTANTIATE_TEST_SUITE_P(Soak, StressCycle, testing::Range(1000u, 2000u), SeedName);

}  // namespace
}  // namespace zx::test
