// The engine's command words on its thread: every transition of
// (runningMode, suspendState) that the senders use, what reaches the USB
// layer, the restart request, and the shut-down that ends the thread.
#include <string>

#include "driver/unit_lifecycle.h"
#include "driver_fixture.h"
#include "engine/audio_engine.h"
#include "zx/registry.h"
#include "zx/usb_bus.h"

namespace zx::test {
namespace {

enum Word { A0, A1, A2, B0, B1, B2, B3 };

const char* NameOf(Word w) {
    static const char* names[] = {"A0", "A1", "A2", "B0", "B1", "B2", "B3"};
    return names[w];
}

class EngineCommands : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
        unit = PlugStartedUnit();
    }
    CAudioEngine& Engine() { return InstanceOf(unit)->device.engine; }
    LONG Send(Word w) {
        CEventMutexGuard mutex(&Engine().attachMutex);
        mutex.Wait();
        if (w <= A2) return SendEngineCommand(&Engine(), LONG(w - A0));
        return SendPowerCommand(&Engine(), LONG(w - B0));
    }
    // SET_INTERFACE requests of the two audio interfaces: a start selects
    // both streaming settings, a stop of running streams both idle ones.
    size_t AudioSelections() {
        size_t n = 0;
        for (const auto& w : machine.UsbPort(unit).Wire())
            if (w.kind == zx::usb::WireRecord::Kind::Setup && w.setup.request == 0x0B && w.setup.index < 2) n++;
        return n;
    }
    std::pair<LONG, LONG> State() { return {Engine().runningMode, Engine().suspendState}; }

    int unit = 0;
};

TEST_F(EngineCommands, StateTable) {
    struct Row {
        std::pair<LONG, LONG> from;
        Word word;
        LONG result;
        std::pair<LONG, LONG> to;
        size_t selections;  // 2: a start or a stop reached the USB layer
        bool streaming;
    };
    const Row rows[] = {
        {{0, 0}, A0, 1, {1, 0}, 2, true},  {{0, 0}, A1, 1, {0, 0}, 0, false}, {{0, 0}, A2, 1, {0, 0}, 0, false},
        {{0, 0}, B0, 1, {0, 0}, 0, false}, {{0, 0}, B1, 1, {0, 1}, 0, false}, {{0, 0}, B2, 1, {0, 2}, 0, false},
        {{1, 0}, A1, 1, {0, 0}, 2, false}, {{1, 0}, B1, 1, {1, 1}, 2, false}, {{1, 0}, B2, 1, {1, 2}, 2, false},
        {{0, 1}, A0, 1, {1, 1}, 0, false}, {{0, 1}, A1, 1, {0, 1}, 0, false}, {{0, 1}, B0, 1, {0, 0}, 0, false},
        {{0, 1}, B1, 1, {0, 1}, 0, false}, {{0, 1}, B2, 1, {0, 2}, 0, false}, {{1, 1}, A1, 1, {0, 1}, 0, false},
        {{1, 1}, B0, 1, {1, 0}, 2, true},  {{1, 1}, B1, 1, {1, 1}, 0, false}, {{1, 1}, B2, 1, {1, 2}, 0, false},
        {{0, 2}, A0, 0, {0, 2}, 0, false}, {{0, 2}, A1, 1, {0, 2}, 0, false}, {{0, 2}, B0, 1, {0, 0}, 0, false},
        {{0, 2}, B1, 1, {0, 1}, 0, false}, {{0, 2}, B2, 1, {0, 2}, 0, false}, {{1, 2}, A1, 1, {0, 2}, 0, false},
        {{1, 2}, B0, 1, {1, 0}, 2, true},  {{1, 2}, B1, 1, {1, 1}, 0, false}, {{1, 2}, B2, 1, {1, 2}, 0, false},
    };
    for (const auto& row : rows) {
        // Back to idle, then into the row's state.
        Send(A1);
        Send(B0);
        ASSERT_EQ(State(), (std::pair<LONG, LONG>{0, 0}));
        if (row.from.first) Send(A0);
        if (row.from.second) Send(row.from.second == 1 ? B1 : B2);
        ASSERT_EQ(State(), row.from);
        machine.UsbPort(unit).ClearWire();
        std::string what = std::to_string(row.from.first) + "," + std::to_string(row.from.second) + " " +
                           NameOf(row.word);
        EXPECT_EQ(Send(row.word), row.result) << what;
        EXPECT_EQ(State(), row.to) << what;
        EXPECT_EQ(AudioSelections(), row.selections) << what;
        EXPECT_EQ(ReadFlag(Engine().streamsStarted), row.streaming ? 1 : 0) << what;
        EXPECT_EQ(machine.UsbPort(unit).SelectedAlternateSetting(1), row.streaming ? 1 : 0) << what;
    }
    Send(A1);
    Send(B0);
}

// A restart runs only for running streams; suspended or idle, it does nothing.
TEST_F(EngineCommands, RestartOnlyOfRunningStreams) {
    const struct {
        std::vector<Word> setup;
        size_t selections;
    } cases[] = {{{}, 0}, {{B1}, 0}, {{A0, B1}, 0}, {{A0, B2}, 0}, {{A0}, 4}};
    for (const auto& c : cases) {
        Send(A1);
        Send(B0);
        for (Word w : c.setup) Send(w);
        auto before = State();
        machine.UsbPort(unit).ClearWire();
        Engine().RestartIfRunning();
        EXPECT_EQ(AudioSelections(), c.selections) << c.setup.size();
        EXPECT_EQ(State(), before);
    }
    Send(A1);
    Send(B0);
}

// B 3 ends the thread; an engine already hard-suspended sends nothing to the
// USB layer. After it, every command is refused at once.
TEST_F(EngineCommands, ShutDownEndsTheThread) {
    for (bool hardFirst : {true, false}) {
        if (hardFirst) {
            Send(A0);
            Send(B2);
        } else {
            Send(A0);
        }
        machine.UsbPort(unit).ClearWire();
        ShutdownEngine(&Engine());
        EXPECT_EQ(AudioSelections(), hardFirst ? 0u : 2u) << hardFirst;
        EXPECT_EQ(Engine().thread.running, 0u);
        EXPECT_EQ(Engine().thread.owner, nullptr);
        EXPECT_EQ(State(), (std::pair<LONG, LONG>{1, 2}));
        EXPECT_EQ(Send(A0), 0) << "no thread: refused without posting";
        EXPECT_EQ(Send(B0), 0);
        EXPECT_EQ(State(), (std::pair<LONG, LONG>{1, 2}));
        // A fresh thread serves the engine again.
        Engine().thread.InitEvents();
        Engine().thread.owner = &Engine();
        ASSERT_EQ(Engine().thread.Start(), 1u);
        Send(A1);
        Send(B0);
    }
}

}  // namespace
}  // namespace zx::test
