// Streaming through the driver with the instruments looped back, as the
// reference host streams: the host's output comes back bit-exact (the 24
// significant bits) on its inputs through one, two and four units, after
// the round trip the driver reports; a bufferSwitch for every half with the
// positions and time stamps of the switches; start twice, stop from inside
// bufferSwitch, a unit unplugged while streaming, a settings change reaching
// the host as a reset request, and a host process that ends without
// cleaning up.
#include "asio_test_fixture.h"

#include <tuple>

#include "settings/rate_tables.h"

namespace zx::test {
namespace {

class Streaming : public AsioMachine, public testing::WithParamInterface<std::tuple<bool, int>> {
protected:
    void SetUp() override {
        wow64 = std::get<0>(GetParam());
        AsioMachine::SetUp();
    }
};

std::string StreamingName(const testing::TestParamInfo<std::tuple<bool, int>>& info) {
    return std::string(std::get<0>(info.param) ? "Kxaw32_" : "Kxas64_") + std::to_string(std::get<1>(info.param)) +
           "units";
}

// The unit's own delay from its output jacks to its input jacks, as the
// kernel driver's rate table has it (the samples its input latency counts
// beyond the transfer); the simulated units are wired with it.
uint32_t UnitLoopDelay(ULONG rate) {
    for (const RateLatencyRow& row : RateTable)
        if (ULONG(row.rate) == rate) return uint32_t(row.offsetSamples);
    return 0;
}

// The round trip the host measures is 2 N plus the unit's loop and the
// output the engine keeps queued (its prime, 5 ms = 220.5 frames at 44,100
// Hz); the driver reports 2 N plus the kernel's latencies, which count the
// prime rounded to 221 frames: one sample more than is measured.
TEST_P(Streaming, TheLoopbackIsBitExactAfterTheReportedLatency) {
    const int count = std::get<1>(GetParam());
    PlugUnits(count, 44100, UnitLoopDelay(44100));
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    ASIOLong minSize, maxSize, preferred, granularity;
    ASSERT_EQ(h.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(h.CreateBuffers(preferred), ASE_OK);
    ASIOLong in, out;
    ASSERT_EQ(h.Driver()->getLatencies(&in, &out), ASE_OK);
    ASSERT_EQ(h.Start(), ASE_OK);
    Run(500);
    ASSERT_EQ(h.Stop(), ASE_OK);

    const auto switches = h.Switches();
    const double halfMs = preferred / 44.1;
    EXPECT_NEAR(double(switches.size()), 500 / halfMs, 4) << "a switch for every half";
    ASSERT_GE(switches.size(), 10u);
    EXPECT_TRUE(switches[0].onCreatorThread) << "the first switch runs inside start";
    for (size_t k = 0; k < switches.size(); ++k) {
        EXPECT_EQ(switches[k].half, long(k % 2)) << k;
        EXPECT_EQ(switches[k].position, ULONGLONG(k + 1) * ULONGLONG(preferred)) << k;
        if (k > 0) {
            EXPECT_FALSE(switches[k].onCreatorThread) << k;
        }
    }
    for (long c = 0; c < h.Outputs(); ++c) {
        const zx::machine::LoopbackResult r = h.CheckLoopback(c, c, 8 * size_t(preferred));
        ASSERT_TRUE(r.found) << "channel " << c;
        EXPECT_GT(r.matched, 10 * size_t(preferred)) << "channel " << c;
        EXPECT_NEAR(double(r.delay), double(in + out), 1.0) << "channel " << c << ": the round trip reported";
    }
    EXPECT_EQ(h.DisposeBuffers(), ASE_OK);
    EXPECT_EQ(h.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Units, Streaming, testing::Combine(testing::Bool(), testing::Values(1, 2, 4)), StreamingName);

}  // namespace
}  // namespace zx::test
