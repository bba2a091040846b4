// Windows audio end to end: the Windows audio client opens WaveOut1-1 and
// WaveIn1-1 of a unit whose output is looped to its input, plays on one and
// records on the other through the port-class framework's kernel streaming,
// and the recording must hold the played audio sample for sample.
#include <gtest/gtest.h>

#include "engine/engine_streaming.h"
#include <unistd.h>

#include "zx/audio_client.h"
#include "zx/win32.h"

namespace zx::test {
namespace {

class WaveStreaming : public EngineStreaming {
protected:
    void SetUp() override {
        EngineStreaming::SetUp();
        scope = std::make_unique<zx::win32::Process::Scope>(process.Enter());
    }
    void TearDown() override {
        scope.reset();
        EngineStreaming::TearDown();
    }
    zx::audio::RunOptions Virtual() {
        zx::audio::RunOptions o;
        o.idle = [] { zx::clock::AdvanceMs(1); };
        o.maxIdleRounds = 5000;
        return o;
    }

    zx::win32::Process process;
    std::unique_ptr<zx::win32::Process::Scope> scope;
};

TEST_F(WaveStreaming, PlayedAudioComesBackSampleExactInEveryAcceptedFormat) {
    int unit = PlugUnit(StreamSetup{});
    auto units = zx::audio::FindUnitFilters();
    ASSERT_EQ(units.size(), 1u);
    const struct {
        USHORT bits;
        bool extensible;
    } formats[] = {{16, false}, {16, true}, {24, false}, {24, true}, {32, false}, {32, true}};
    for (const auto& f : formats) {
        SCOPED_TRACE(std::to_string(f.bits) + (f.extensible ? " bits extensible" : " bits PCM"));
        zx::audio::LoopbackSession session;
        std::string what;
        ASSERT_EQ(zx::audio::OpenLoopback(&session, units[0], {f.bits, f.extensible}, &what), DWORD(ERROR_SUCCESS))
            << what;
        session.played = zx::audio::GenerateTestAudio(session.render.Wave(), 44100 / 4, f.bits);
        ASSERT_TRUE(zx::audio::RunLoopback({&session}, 4410, Virtual()));
        auto check = zx::audio::CompareLoopback(session.played, session.in->Recorded(), session.capture.Wave());
        EXPECT_TRUE(check.aligned);
        EXPECT_EQ(check.mismatches, 0u) << "first at frame " << check.firstMismatch;
        EXPECT_EQ(check.compared, session.played.size() / session.render.Wave().nBlockAlign);
        EXPECT_GE(check.leadFrames, 100u) << "at least the loop's delay";
    }
    (void)unit;
}

// How the system's audio graph is found from user mode: each wired pin of a
// unit's filters names, on KSPROPERTY_PIN_PHYSICALCONNECTION, the filter
// (its symbolic link, which opens) and the pin at the other end of the wire,
// its size asked first; the streaming and unwired pins have none.
TEST_F(WaveStreaming, WiredPinsNameTheFilterAndPinAtTheOtherEnd) {
    PlugUnit(StreamSetup{});
    auto units = zx::audio::FindUnitFilters();
    ASSERT_EQ(units.size(), 1u);
    const zx::audio::UnitFilters& u = units[0];
    const struct {
        const char* what;
        const std::u16string& filter;
        ULONG pin;
        const std::u16string* other;  // null: no connection
        ULONG otherPin;
    } cases[] = {
        {"WaveOut1-1 bridge", u.render, 0, &u.topology, 0},     {"Topology wave in", u.topology, 0, &u.render, 0},
        {"Topology wave out", u.topology, 3, &u.capture, 1},    {"WaveIn1-1 bridge", u.capture, 1, &u.topology, 3},
        {"WaveOut1-1 streaming", u.render, 1, nullptr, 0},      {"WaveIn1-1 streaming", u.capture, 0, nullptr, 0},
        {"Topology line connector", u.topology, 1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE filter = CreateFileW(reinterpret_cast<LPCWSTR>(c.filter.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        KSP_PIN p = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET}}, c.pin, 0};
        DWORD size = 0;
        const DWORD asked = zx::audio::WavePin::Get(filter, &p, sizeof(p), nullptr, 0, &size);
        if (!c.other) {
            EXPECT_EQ(asked, DWORD(ERROR_NOT_FOUND));
            CloseHandle(filter);
            continue;
        }
        ASSERT_EQ(asked, DWORD(ERROR_MORE_DATA));
        ASSERT_GT(size, offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName));
        std::vector<LONGLONG> value(size / 8 + 1, 0);
        DWORD got = 0;
        ASSERT_EQ(zx::audio::WavePin::Get(filter, &p, sizeof(p), value.data(), size, &got), DWORD(ERROR_SUCCESS));
        CloseHandle(filter);
        EXPECT_EQ(got, size);
        const auto* connection = reinterpret_cast<const KSPIN_PHYSICALCONNECTION*>(value.data());
        EXPECT_EQ(connection->Size, size);
        EXPECT_EQ(connection->Pin, c.otherPin);
        // A kernel path; user mode opens it with the "\\?\" prefix.
        std::u16string link(reinterpret_cast<const char16_t*>(connection->SymbolicLinkName));
        ASSERT_EQ(link.substr(0, 4), u"\\??\\");
        link.replace(0, 4, u"\\\\?\\");
        EXPECT_EQ(link, *c.other);
        HANDLE other = CreateFileW(reinterpret_cast<LPCWSTR>(link.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
}

// What Windows' audio engine does to an open, stopped render pin: it sets
// another data format on it. The pin keeps the memory made for the format it
// opened with and takes every format whose frames fill that memory whole.
TEST_F(WaveStreaming, AnOpenPinTakesTheFormatsItsMemoryHoldsWholeFramesOf) {
    PlugUnit(StreamSetup{});
    auto units = zx::audio::FindUnitFilters();
    ASSERT_EQ(units.size(), 1u);
    const struct {
        USHORT openBits, newBits;
        DWORD error;
    } cases[] = {{16, 32, ERROR_SUCCESS}, {16, 24, ERROR_SUCCESS}, {24, 32, ERROR_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.openBits << " to " << c.newBits << " bits");
        zx::audio::WavePin pin;
        std::string what;
        ASSERT_EQ(pin.Open(units[0].render, false, {c.openBits, false}, &what), DWORD(ERROR_SUCCESS)) << what;
        const std::vector<UCHAR> format = zx::audio::MakeDataFormat(pin.Wave().nSamplesPerSec, 2, {c.newBits, false});
        KSPROPERTY p = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET}};
        EXPECT_EQ(zx::audio::WavePin::Set(pin.Handle(), &p, sizeof(p), format.data(), ULONG(format.size())), c.error);
    }
}

int32_t Sample24(const UCHAR* p) { return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8; }

// A WaveCyclic stream and a client of the engine's own on the same unit mix
// on the bus: the first registered node's samples are overwritten into the
// accumulator, the later ones added, so the loop brings back their sum.
TEST_F(WaveStreaming, AWaveStreamMixesWithTheBusesOtherClients) {
    int unit = PlugUnit(StreamSetup{});
    TestStreamClient& other = AttachClient(unit);
    const int32_t k = 1000;
    for (auto& node : other.render) {
        node.mode = TestRenderNode::Mode::Constant;
        node.constant = k;
    }
    auto units = zx::audio::FindUnitFilters();
    zx::audio::LoopbackSession session;
    ASSERT_EQ(zx::audio::OpenLoopback(&session, units[0], {24, false}), DWORD(ERROR_SUCCESS));
    const size_t frames = 4410;
    session.played.resize(frames * 6);
    for (size_t i = 0; i < frames * 2; i++) {
        int32_t v = int32_t((i * 7919) % 200000) - 100000;
        if (v == 0) v = 1;
        for (int b = 0; b < 3; b++) session.played[i * 3 + size_t(b)] = UCHAR(uint32_t(v) >> (8 * b));
    }
    ASSERT_TRUE(zx::audio::RunLoopback({&session}, 4410, Virtual()));
    const auto& rec = session.in->Recorded();
    size_t lead = 0;
    while (lead * 6 < rec.size() && Sample24(&rec[lead * 6]) == k && Sample24(&rec[lead * 6 + 3]) == k) lead++;
    ASSERT_LT((lead + frames) * 6, rec.size() + 1);
    size_t mismatches = 0;
    for (size_t i = 0; i < frames * 2; i++)
        if (Sample24(&rec[lead * 6 + i * 3]) != Sample24(&session.played[i * 3]) + k) mismatches++;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GE(lead, 100u);
}

// The unit goes while its pins run: the client's requests fail with the
// device removed, the client closes its pins, and the driver's unload
// report finds nothing left.
TEST_F(WaveStreaming, AUnitUnpluggedWhileItsPinsRunFailsThemAndLeaksNothing) {
    int unit = PlugUnit(StreamSetup{});
    auto units = zx::audio::FindUnitFilters();
    zx::audio::LoopbackSession session;
    ASSERT_EQ(zx::audio::OpenLoopback(&session, units[0], {16, false}), DWORD(ERROR_SUCCESS));
    session.played = zx::audio::GenerateTestAudio(session.render.Wave(), 44100 * 2, 3);
    auto options = Virtual();
    bool unplugged = false;
    options.round = [&] {
        if (!unplugged && session.out && session.out->Moved() > 44100) {
            machine.UnplugUnit(unit);
            unplugged = true;
        }
        return true;
    };
    EXPECT_FALSE(zx::audio::RunLoopback({&session}, 0, options));
    ASSERT_TRUE(unplugged);
    const DWORD error = session.out->error() ? session.out->error() : session.in->error();
    EXPECT_EQ(error, DWORD(ERROR_DEVICE_REMOVED));
    // The removal waits for the files still open on the unit.
    EXPECT_TRUE(machine.RemovalPending(unit));
    session.out.reset();
    session.in.reset();
    session.render.Close();
    session.capture.Close();
    EXPECT_FALSE(machine.IsPlugged(unit));
    EXPECT_TRUE(zx::audio::FindUnitFilters().empty());
}

}  // namespace
}  // namespace zx::test
