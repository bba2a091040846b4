// A machine with units streaming through a test client on their channel
// bus, and what the wire shows of the isochronous transfers.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "driver_fixture.h"
#include "engine/audio_engine.h"
#include "engine/test_stream_client.h"
#include "settings/rate_tables.h"
#include "settings/settings_store.h"
#include "zx/instrument.h"
#include "zx/registry.h"
#include "zx/usb_bus.h"

namespace zx::test {

// Engine state the engine thread and the completions change while a test
// looks on: read with the driver's own synchronisation.
inline LONG InFlight(CTransferPool& pool) {
    CSpinLockGuard guard(&pool.lock);
    guard.Acquire();
    return pool.inFlight;
}
inline LONG StallCount(CStallCounter& counter) {
    CSpinLockGuard guard(&counter.lock);
    guard.Acquire();
    return counter.count;
}


struct StreamSetup {
    ULONG rate = 44100;
    bool highSpeed = false;
    ULONG bufSize2 = 5;
    uint32_t loopDelay = 100;  // frames; 0: the input is not looped
};

// Frames per transfer-sized group of (micro)frames, keyed by the group's
// index counted from `origin` in steps of m frames.
struct TransferGroups {
    std::map<int64_t, uint32_t> frames;
    std::map<int64_t, uint32_t> packets;
};

inline TransferGroups GroupPackets(const std::vector<zx::usb::WireRecord>& wire, uint8_t endpoint, uint32_t origin,
                                   uint32_t m) {
    TransferGroups g;
    for (const auto& w : wire) {
        if (w.kind != zx::usb::WireRecord::Kind::Isochronous || w.endpointAddress != endpoint) continue;
        int32_t rel = int32_t(w.frame - origin);
        if (rel < 0) continue;
        int64_t key = rel / int32_t(m);
        g.frames[key] += uint32_t(w.length / zx::hardware::Instrument::kBytesPerFrame);
        g.packets[key]++;
    }
    return g;
}

class EngineStreaming : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    void TearDown() override {
        for (auto& [unit, client] : attached) client->Detach(Engine(unit).bus);
        attached.clear();
        clients.clear();
        DriverTest::TearDown();
    }

    // Plugs and starts a unit as the setup says; nothing streams yet.
    int PlugUnit(const StreamSetup& setup, const std::function<void(zx::usb::Port&)>& beforeStart = {}) {
        zx::hardware::Instrument::Options options;
        options.sampleRate = setup.rate;
        machine.SetUnitOptions(options);
        int controller = 0;
        if (setup.highSpeed) {
            if (highController < 0) highController = machine.AddHostController(u"High", zx::usb::Speed::High);
            controller = highController;
        }
        int unit = machine.PlugUnitOn(controller, [&] {
            if (beforeStart) beforeStart(machine.UsbPort(machine.NextUnit()));
        });
        EXPECT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        if (machine.StartStatus(unit) != STATUS_SUCCESS) return unit;
        // The driver brings every unit up at 44,100 Hz; the engine takes the
        // unit's rate at each start.
        Device(unit).config.sampleRate = setup.rate;
        EXPECT_EQ(Device(unit).config.highSpeed, setup.highSpeed ? 1u : 0u);
        SettingsStore()->current.bufSize2 = setup.bufSize2;
        if (setup.loopDelay) machine.Instrument(unit).LoopOutputToInput(setup.loopDelay);
        return unit;
    }
    CUsbAudioDevice& Device(int unit) { return InstanceOf(unit)->device; }
    CAudioEngine& Engine(int unit) { return Device(unit).engine; }

    // A client that lives as long as the test and is detached at its end.
    TestStreamClient& AttachClient(int unit) {
        clients.push_back(std::make_unique<TestStreamClient>());
        TestStreamClient& client = *clients.back();
        EXPECT_EQ(client.Attach(Engine(unit).bus), 1u);
        attached.push_back({unit, &client});
        return client;
    }
    void Detach(int unit, TestStreamClient& client) {
        client.Detach(Engine(unit).bus);
        for (auto it = attached.begin(); it != attached.end(); ++it)
            if (it->second == &client) {
                attached.erase(it);
                break;
            }
    }

    // Every IN transfer in the wire log is answered by an OUT transfer of
    // exactly its frame count: transfer-sized groups counted from the IN
    // stream's start match, after a constant lag, once the streams are
    // aligned. `substitute` gives the frames the engine delivers for an IN
    // group when they differ from what crossed the wire. Returns the number
    // of groups compared.
    size_t ExpectOutAnswersIn(int unit, const std::vector<zx::usb::WireRecord>& wire,
                              const std::map<int64_t, uint32_t>& substitute = {}) {
        CAudioEngine& engine = Engine(unit);
        uint32_t m = uint32_t(MsPerTransfer[SettingsStore()->current.bufSize2]);
        uint32_t packets = m * (Device(unit).config.highSpeed ? 8 : 1);
        TransferGroups in = GroupPackets(wire, zx::hardware::Instrument::kCaptureEndpoint, engine.inStartFrame, m);
        TransferGroups out = GroupPackets(wire, zx::hardware::Instrument::kPlaybackEndpoint, engine.inStartFrame, m);
        std::vector<std::pair<int64_t, uint32_t>> inFull;
        for (auto [key, n] : in.frames) {
            if (in.packets[key] != packets) continue;
            auto s = substitute.find(key);
            inFull.push_back({key, s == substitute.end() ? n : s->second});
        }
        for (int64_t lag = 1; lag <= 40; lag++) {
            size_t compared = 0;
            bool all = true;
            for (auto [key, n] : inFull) {
                auto o = out.frames.find(key + lag);
                if (o == out.frames.end() || out.packets[key + lag] != packets) continue;
                compared++;
                if (o->second != n) {
                    all = false;
                    break;
                }
            }
            if (all && compared + lag + 2 >= inFull.size() && compared > 0) return compared;
        }
        ADD_FAILURE() << "no constant lag pairs the OUT transfers with the IN transfers (" << inFull.size()
                      << " IN transfers)";
        return 0;
    }

    void ExpectLoopedBack(const TestStreamClient& client, uint64_t atLeast, uint32_t loopDelay) {
        for (const auto& node : client.capture) {
            EXPECT_EQ(node.mismatches, 0u) << "channel " << node.channel << ", first at render index "
                                           << node.firstMismatchAt;
            EXPECT_GE(node.matched, atLeast) << "channel " << node.channel;
            EXPECT_GE(node.leadingZeros, loopDelay) << "channel " << node.channel;
        }
    }

    int highController = -1;
    std::vector<std::unique_ptr<TestStreamClient>> clients;
    std::vector<std::pair<int, TestStreamClient*>> attached;
};

}  // namespace zx::test
