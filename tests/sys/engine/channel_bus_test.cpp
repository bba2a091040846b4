// The channel bus: the cycle's mix, clamp and pack, capture hand-over, and
// client registration with its engine commands, timer resolution and the
// settings store's deferred apply; the one-pass cycle of paired nodes.
#include <algorithm>
#include <memory>
#include <vector>

#include "driver_fixture.h"
#include "engine/audio_engine.h"
#include "engine/converter_stream_client.h"
#include "engine/test_stream_client.h"
#include "public/shared_records.h"
#include "settings/settings_store.h"
#include "zx/clock.h"
#include "zx/fault_injection.h"
#include "zx/registry.h"
#include "zx/usb_bus.h"

namespace zx::test {
namespace {

// A bus with nodes linked straight onto its lists: the cycle needs no engine.
std::unique_ptr<CChannelBus> CycleBus() {
    auto bus = std::make_unique<CChannelBus>();
    bus->Init(nullptr, nullptr);
    return bus;
}

void Link(CChannelBus& bus, LONG list, const std::vector<CChannelSlotNode*>& nodes) {
    CChannelSlotNode** tail = &bus.lists[list];
    for (CChannelSlotNode* node : nodes) {
        *tail = node;
        node->next = nullptr;
        tail = &node->next;
    }
}

// The three bytes of channel c in frame j.
std::vector<uint8_t> SampleBytes(const std::vector<uint8_t>& buffer, ULONG j, int c) {
    auto at = buffer.begin() + j * 6 + c * 3;
    return {at, at + 3};
}

TestRenderNode NothingNode() {
    TestRenderNode node;
    node.mode = TestRenderNode::Mode::Nothing;
    return node;
}

TestRenderNode ConstantNode(int32_t value) {
    TestRenderNode node;
    node.mode = TestRenderNode::Mode::Constant;
    node.constant = value;
    return node;
}

TEST(ChannelBusCycle, MixClampAndPack) {
    const struct {
        const char* what;
        std::vector<TestRenderNode> channel0;
        std::vector<uint8_t> bytes;  // channel 0 of every frame
    } cases[] = {
        {"no node: silence", {}, {0, 0, 0}},
        {"one node", {ConstantNode(0x123456)}, {0x56, 0x34, 0x12}},
        {"first node gives nothing: the second's samples go unchanged",
         {NothingNode(), ConstantNode(0x010203)}, {0x03, 0x02, 0x01}},
        {"two nodes mixed", {ConstantNode(0x100000), ConstantNode(-0x000001)}, {0xFF, 0xFF, 0x0F}},
        {"sum clamped to the largest sample", {ConstantNode(0x600000), ConstantNode(0x300000)}, {0xFF, 0xFF, 0x7F}},
        {"sum clamped to the smallest sample", {ConstantNode(-0x600000), ConstantNode(-0x300000)}, {0x00, 0x00, 0x80}},
        {"a node before the first that delivers takes no further part",
         {NothingNode(), ConstantNode(5), ConstantNode(7)}, {12, 0, 0}},
    };
    for (const auto& c : cases) {
        auto bus = CycleBus();
        std::vector<TestRenderNode> nodes = c.channel0;
        std::vector<CChannelSlotNode*> list;
        for (auto& n : nodes) list.push_back(&n);
        Link(*bus, 0, list);
        // Stale accumulator contents must not reach a silent channel.
        for (auto& a : bus->accumulator) a = 0x55;
        std::vector<uint8_t> buffer(6 * 45, 0xEE);
        bus->MixRenderChannels(buffer.data(), 45);
        for (ULONG j : {0u, 44u}) EXPECT_EQ(SampleBytes(buffer, j, 0), c.bytes) << c.what << " frame " << j;
        EXPECT_EQ(SampleBytes(buffer, 0, 1), (std::vector<uint8_t>{0, 0, 0})) << c.what << ": channel 1 has no node";
    }
}

TEST(ChannelBusCycle, MinusOneOnChannelOnePacksAsAllOnes) {
    auto bus = CycleBus();
    TestRenderNode left = ConstantNode(0x000102), right = ConstantNode(-1);
    Link(*bus, 0, {&left});
    Link(*bus, 1, {&right});
    std::vector<uint8_t> buffer(12, 0);
    bus->MixRenderChannels(buffer.data(), 2);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00, 0xFF, 0xFF, 0xFF}));
    std::vector<uint8_t> silence(12, 0xEE);
    bus->WriteSilenceFrames(silence.data(), 2);
    EXPECT_EQ(silence, std::vector<uint8_t>(12, 0));
}

TEST(ChannelBusCycle, CaptureReachesEveryNodeOfItsChannelAndCyclesReachAllNodes) {
    auto bus = CycleBus();
    TestCaptureNode a0, b0, a1;
    a0.record = b0.record = a1.record = true;
    a0.bus = bus.get();
    TestRenderNode r0;
    r0.mode = TestRenderNode::Mode::Nothing;
    Link(*bus, 0, {&r0});
    Link(*bus, BUS_CAPTURE_LIST_BASE, {&a0, &b0});
    Link(*bus, BUS_CAPTURE_LIST_BASE + 1, {&a1});
    // Two frames: (1, -2), (0x7FFFFF, -0x800000).
    const uint8_t frames[12] = {1, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
    bus->BeginCycle(1234);
    bus->DistributeCapture(frames, 2);
    bus->AdvanceCycle(2);
    EXPECT_EQ(a0.recorded, (std::vector<int32_t>{1, 0x7FFFFF}));
    EXPECT_EQ(b0.recorded, a0.recorded);
    EXPECT_EQ(a1.recorded, (std::vector<int32_t>{-2, -0x800000}));
    EXPECT_EQ(a0.firstStamp, 1234u);
    for (auto* node : {&a0, &b0, &a1}) {
        EXPECT_EQ(node->cycles, 1u);
        EXPECT_EQ(node->advanced, 2u);
    }
}

// Registration on a started unit: the engine, the timer resolution, the
// settings store and the in-use query follow the first and the last client.
class ChannelBusClients : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
        unit = PlugStartedUnit();
        bus = &InstanceOf(unit)->device.engine.bus;
    }
    CAudioEngine& Engine() { return InstanceOf(unit)->device.engine; }
    ULONG InUse() {
        HANDLE h = nullptr;
        EXPECT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
        ULONG word = 0xEEEE;
        EXPECT_EQ(machine.DeviceControl(h, IOCTL_GET_DEVICE_IN_USE, nullptr, 0, &word, sizeof(word)), STATUS_SUCCESS);
        machine.Close(h);
        return word;
    }
    bool StreamsSelected() { return machine.UsbPort(unit).SelectedAlternateSetting(1) == 1; }

    int unit = 0;
    CChannelBus* bus = nullptr;
};

TEST_F(ChannelBusClients, FirstClientStartsTheEngineAndTheLastStopsIt) {
    TestStreamClient first, second;
    EXPECT_EQ(InUse(), 0u);
    ASSERT_EQ(first.Attach(*bus), 1u);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    EXPECT_EQ(Engine().runningMode, 1);
    EXPECT_TRUE(StreamsSelected());
    EXPECT_EQ(InUse(), 1u);
    EXPECT_EQ(bus->sharedNodeCount, 4);
    EXPECT_EQ(SettingsStore()->users, 1);

    EXPECT_EQ(first.Attach(*bus), 0u) << "a second attach is refused";
    EXPECT_EQ(bus->sharedNodeCount, 4) << "and adds no node";
    EXPECT_EQ(SettingsStore()->users, 1);

    ASSERT_EQ(second.Attach(*bus), 1u);
    zx::clock::AdvanceMs(20);
    machine.UsbPort(unit).ClearWire();
    second.Detach(*bus);
    for (const auto& w : machine.UsbPort(unit).Wire())
        EXPECT_NE(w.kind, zx::usb::WireRecord::Kind::Setup) << "a leaving client that is not the last stops nothing";
    EXPECT_EQ(Engine().runningMode, 1);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    second.Detach(*bus);  // not registered: nothing happens
    EXPECT_EQ(SettingsStore()->users, 1);

    first.Detach(*bus);
    EXPECT_EQ(Engine().runningMode, 0);
    EXPECT_FALSE(StreamsSelected());
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
    EXPECT_EQ(InUse(), 0u);
    EXPECT_EQ(bus->sharedNodeCount, 0);
    EXPECT_EQ(SettingsStore()->users, 0);
    for (LONG list = 0; list < BUS_LIST_COUNT; list++) EXPECT_EQ(bus->lists[list], nullptr);
}

// A registration without nodes on an empty bus counts as first and last, so
// the engine and the timer resolution stay balanced.
TEST_F(ChannelBusClients, ARegistrationWithoutNodesIsFirstAndLast) {
    ClientRegistration empty;
    ClearClientRegistration(&empty);
    ASSERT_EQ(bus->AttachShared(&empty), 1u);
    EXPECT_EQ(Engine().runningMode, 1);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    bus->DetachShared(&empty);
    EXPECT_EQ(Engine().runningMode, 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
}

// A failed start at the first attach undoes the registration: nodes, store
// user, timer resolution.
TEST_F(ChannelBusClients, AFailedStartUndoesTheRegistration) {
    const struct {
        const char* what;
        std::function<void(CAudioEngine&)> fault;
    } cases[] = {
        {"transfers cannot be made", [](CAudioEngine&) { zx::faults::FailAll(zx::faults::Kind::IrpAllocation); }},
        {"engine hard-suspended",
         [](CAudioEngine& e) {
             CEventMutexGuard mutex(&e.attachMutex);
             mutex.Wait();
             SendPowerCommand(&e, EngineCmdSuspendHard);
         }},
    };
    for (const auto& c : cases) {
        c.fault(Engine());
        TestStreamClient client;
        EXPECT_EQ(client.Attach(*bus), 0u) << c.what;
        zx::faults::Reset();
        EXPECT_EQ(client.registration.registered, 0u) << c.what;
        EXPECT_EQ(bus->sharedNodeCount, 0) << c.what;
        EXPECT_EQ(SettingsStore()->users, 0) << c.what;
        EXPECT_EQ(Engine().runningMode, 0) << c.what;
        EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution) << c.what;
        EXPECT_FALSE(StreamsSelected()) << c.what;
        EXPECT_EQ(Engine().outPipe.pool.transfers[0].irp, nullptr) << c.what << ": nothing left allocated";
    }
}

TEST(ChannelBusStart, AUnitWithoutEngineThreadTurnsClientsAway) {
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    ASSERT_EQ(machine.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
    int unit = machine.PlugUnit([] { zx::faults::FailAll(zx::faults::Kind::ThreadCreation); });
    zx::faults::Reset();
    ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
    CDeviceInstance* instance = AdapterExtensionOf(machine.AdapterDevice(unit))->instance;
    TestStreamClient client;
    EXPECT_EQ(client.Attach(instance->device.engine.bus), 0u);
    EXPECT_EQ(client.registration.registered, 0u);
    EXPECT_EQ(SettingsStore()->users, 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
    machine.UnloadDriver();
}

// The unit's settings change reaches its ASIO host through the device
// object's client event; this stand-in counts those events.
class CountingDevice final : public CUsbDevice {
public:
    void SignalClientEvent() override { signals++; }
    int signals = 0;
};

TEST_F(ChannelBusClients, DeferredBufferSettingsApplyWhenTheLastClientLeaves) {
    TestStreamClient first, second;
    ASSERT_EQ(first.Attach(*bus), 1u);
    ASSERT_EQ(second.Attach(*bus), 1u);
    HANDLE h = nullptr;
    ASSERT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
    SettingsBuffer request = {};
    request.record = SettingsStore()->pending;
    request.record.bufSize2 = 2;
    ASSERT_EQ(machine.DeviceControl(h, IOCTL_SET_SETTINGS, &request, sizeof(request), &request, sizeof(request)),
              STATUS_SUCCESS);
    machine.Close(h);
    EXPECT_EQ(request.status, SETTINGS_STATUS_DEFERRED);
    EXPECT_EQ(SettingsStore()->current.bufSize2, 5u) << "clients are registered: the change waits";

    CountingDevice counting;
    CDeviceConfig& config = InstanceOf(unit)->device.config;
    CUsbDevice* owner = config.owner;
    config.owner = &counting;
    first.Detach(*bus);
    EXPECT_EQ(counting.signals, 1) << "status exactly 1: the host is asked again";
    EXPECT_EQ(SettingsStore()->current.bufSize2, 5u) << "a client is left: still pending";
    second.Detach(*bus);
    EXPECT_EQ(counting.signals, 2);
    EXPECT_EQ(SettingsStore()->current.bufSize2, 2u) << "the last client left: applied";

    // Nothing pending: a detach tells nobody.
    ASSERT_EQ(first.Attach(*bus), 1u);
    first.Detach(*bus);
    EXPECT_EQ(counting.signals, 2);
    config.owner = owner;
}

TEST_F(ChannelBusClients, VendorRequestAndFrameNumberPassThrough) {
    zx::hardware::Instrument& instrument = machine.Instrument(unit);
    HANDLE h = nullptr;
    ASSERT_EQ(OpenControl(1, &h), STATUS_SUCCESS);
    const struct {
        const char* what;
        bool stall;
        ULONG inputLength;
        NTSTATUS status;
        size_t sent;
        DEVICE_POWER_STATE power = PowerDeviceD0;
    } cases[] = {
        {"answered", false, 8, STATUS_SUCCESS, 1},
        {"stalled: the outcome is not reported", true, 8, STATUS_SUCCESS, 1},
        {"input shorter than the record", false, 7, STATUS_INVALID_PARAMETER, 0},
        {"unit in D3: nothing goes on the wire", false, 8, STATUS_INVALID_DEVICE_STATE, 0, PowerDeviceD3},
        {"unit in D1", false, 8, STATUS_INVALID_DEVICE_STATE, 0, PowerDeviceD1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(machine.SetDevicePower(unit, c.power), STATUS_SUCCESS) << c.what;
        instrument.StallVendorRequests(c.stall);
        size_t before = instrument.VendorRequests().size();
        ValueRecord record = {0xFFFFFFFF, 0xABCD0102};
        EXPECT_EQ(machine.DeviceControl(h, IOCTL_SEND_VENDOR_REQUEST, &record, c.inputLength, nullptr, 0), c.status)
            << c.what;
        auto sent = instrument.VendorRequests();
        ASSERT_EQ(sent.size() - before, c.sent) << c.what;
        ASSERT_EQ(machine.SetDevicePower(unit, PowerDeviceD0), STATUS_SUCCESS) << c.what;
        if (!c.sent) continue;
        const auto& setup = sent.back().setup;
        EXPECT_EQ(setup.requestType, 0x40) << c.what;
        EXPECT_EQ(setup.request, 2) << c.what;
        EXPECT_EQ(setup.value, 0x0102) << c.what << ": the low 16 bits at offset 4";
        EXPECT_EQ(setup.index, 0) << c.what;
        EXPECT_EQ(setup.length, 0) << c.what;
    }
    machine.Close(h);

    zx::clock::AdvanceMs(37);
    EXPECT_EQ(bus->GetFrameNumber(), machine.Controller(0).CurrentFrame());
}

// The bus's one-pass path for clients that pair their channel nodes: the
// transfer and the client buffers come out as with per-channel nodes, for
// every width, stereo and mono clients, a bus shared with unpaired clients,
// and pairs whose channels deliver differently.

uint32_t Next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Runs the same cycles on one bus with the clients as given and on one with
// the same clients unpaired; the transfers and the recordings must agree.
void ExpectSameAsPerChannel(ULONG width, ULONG channels, const std::vector<bool>& paired) {
    SCOPED_TRACE(testing::Message() << "width " << width << " channels " << channels << " clients "
                                    << paired.size() << " first paired " << paired[0]);
    std::vector<std::unique_ptr<ConverterStreamClient>> pairs, singles;
    uint32_t state = width * 131 + channels;
    for (bool pair : paired) {
        pairs.push_back(std::make_unique<ConverterStreamClient>(width, channels, 1000, pair));
        singles.push_back(std::make_unique<ConverterStreamClient>(width, channels, 1000, false));
        for (size_t i = 0; i < pairs.back()->playback.size(); i++) {
            UCHAR b = UCHAR(Next(state));
            pairs.back()->playback[i] = singles.back()->playback[i] = b;
        }
    }
    auto busPairs = CycleBus(), busSingles = CycleBus();
    std::vector<ConverterStreamClient*> p, s;
    for (size_t i = 0; i < paired.size(); i++) {
        p.push_back(pairs[i].get());
        s.push_back(singles[i].get());
    }
    LinkClients(*busPairs, p.data(), p.size());
    LinkClients(*busSingles, s.data(), s.size());
    if (std::find(paired.begin(), paired.end(), false) == paired.end()) {
        EXPECT_TRUE(busPairs->ListsArePairs(0));
        EXPECT_TRUE(busPairs->ListsArePairs(BUS_CAPTURE_LIST_BASE));
    }
    for (ULONG frames : {44u, 45u, 264u, 1152u, 7u, 1152u}) {
        SCOPED_TRACE(testing::Message() << "cycle of " << frames << " frames");
        std::vector<UCHAR> captured(frames * 6);
        for (UCHAR& b : captured) b = UCHAR(Next(state));
        std::vector<UCHAR> outPairs(frames * 6, 0xEE), outSingles(frames * 6, 0xEE);
        for (auto* bus : {busPairs.get(), busSingles.get()}) {
            bus->BeginCycle(1);
            // In packets of 8 frames and the rest, as the engine hands them.
            for (ULONG at = 0; at < frames; at += 8)
                bus->DistributeCapture(captured.data() + at * 6, frames - at < 8 ? frames - at : 8);
            bus->MixRenderChannels(bus == busPairs.get() ? outPairs.data() : outSingles.data(), frames);
            bus->AdvanceCycle(frames);
        }
        ASSERT_EQ(outPairs, outSingles);
        for (size_t i = 0; i < paired.size(); i++) ASSERT_EQ(pairs[i]->recording, singles[i]->recording) << i;
    }
}

TEST(ChannelBusPairs, PairedClientsGiveThePerChannelBytes) {
    // Every converter kernel set the processor runs, the best one last, as
    // driver entry leaves it.
    const ULONG best = InitSampleConverters();
    for (ULONG level = SAMPLE_CONVERTERS_REFERENCE; level <= best; level++) {
        SCOPED_TRACE(testing::Message() << "kernel set " << level);
        SelectSampleConverterLevel(level);
        for (ULONG width = 1; width <= 4; width++) {
            for (ULONG channels : {2u, 1u}) {
                ExpectSameAsPerChannel(width, channels, {true});
                ExpectSameAsPerChannel(width, channels, {true, true});
                // An unpaired client on the bus: the lists are not pairs,
                // every node takes the per-channel path.
                ExpectSameAsPerChannel(width, channels, {true, false});
            }
        }
    }
}

// A pair node with the base class's pair operations, playing a constant or
// nothing on its channel.
class ConstantPairNode final : public CChannelSlotNode {
public:
    ConstantPairNode(LONG value, bool delivers) : value(value), delivers(delivers) {}
    LONG RenderFirst(LONG* accumulator, ULONG frames) override {
        if (!delivers) return 0;
        for (ULONG j = 0; j < frames; j++) accumulator[j] = value;
        return 1;
    }
    void RenderMix(LONG* accumulator, ULONG frames) override {
        if (!delivers) return;
        for (ULONG j = 0; j < frames; j++) accumulator[j] += value;
    }
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override {
        for (ULONG j = 0; j < frames; j++, samples += bytesPerFrame) recorded.push_back(samples[0]);
    }
    LONG value;
    bool delivers;
    std::vector<UCHAR> recorded;
};

TEST(ChannelBusPairs, PairsWhoseChannelsDeliverDifferentlyFollowTheMixRule) {
    const struct {
        const char* what;
        LONG a0, a1, b0, b1;            // values of the first and second client's nodes
        bool aGives0, aGives1;          // whether the first client's nodes deliver
        std::vector<uint8_t> channel0;  // bytes of frame 0
        std::vector<uint8_t> channel1;
    } cases[] = {
        {"both deliver: both channels mixed", 5, 7, 9, 11, true, true, {14, 0, 0}, {18, 0, 0}},
        {"first gives nothing on channel 0: the second overwrites it there",
         5, 7, 9, 11, false, true, {9, 0, 0}, {18, 0, 0}},
        {"first gives nothing on channel 1", 5, 7, 9, 11, true, false, {14, 0, 0}, {11, 0, 0}},
        {"first gives nothing at all", 5, 7, 9, 11, false, false, {9, 0, 0}, {11, 0, 0}},
        {"sums clamped", 0x600000, -0x600000, 0x300000, -0x300000, true, true, {0xFF, 0xFF, 0x7F}, {0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        auto bus = CycleBus();
        ConstantPairNode a0(c.a0, c.aGives0), a1(c.a1, c.aGives1), b0(c.b0, true), b1(c.b1, true);
        a0.partner = &a1;
        b0.partner = &b1;
        bus->lists[0] = &a0;
        a0.next = &b0;
        bus->lists[1] = &a1;
        a1.next = &b1;
        ASSERT_TRUE(bus->ListsArePairs(0)) << c.what;
        std::vector<uint8_t> out(6 * 9, 0xEE);
        bus->MixRenderChannels(out.data(), 9);
        for (ULONG j : {0u, 8u}) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + j * 6, out.begin() + j * 6 + 3), c.channel0) << c.what;
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + j * 6 + 3, out.begin() + j * 6 + 6), c.channel1) << c.what;
        }
    }
}

TEST(ChannelBusPairs, ACapturePairGetsEachChannelsSamples) {
    auto bus = CycleBus();
    ConstantPairNode left(0, true), right(0, true);
    left.partner = &right;
    bus->lists[BUS_CAPTURE_LIST_BASE] = &left;
    bus->lists[BUS_CAPTURE_LIST_BASE + 1] = &right;
    const UCHAR frames[12] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    bus->DistributeCapture(frames, 2);
    EXPECT_EQ(left.recorded, (std::vector<UCHAR>{1, 3}));
    EXPECT_EQ(right.recorded, (std::vector<UCHAR>{2, 4}));
    // Out of order, the lists are not pairs.
    ConstantPairNode other(0, true);
    bus->lists[BUS_CAPTURE_LIST_BASE + 1] = &other;
    other.next = &right;
    EXPECT_FALSE(bus->ListsArePairs(BUS_CAPTURE_LIST_BASE));
}

}  // namespace
}  // namespace zx::test
