// The unit's port-class subdevices: their registration in the start's order
// with the physical connections between them, the install sequence's
// failures, the filter descriptions and data ranges byte for byte, the data
// intersection and its size answers, the topology for other filter counts.
#include <gtest/gtest.h>

#include <ksmedia.h>

#include <cstring>

#include "driver_fixture.h"
#include "wave/adapter_interface.h"
#include "wave/miniport_topology.h"
#include "wave/miniport_wave_cyclic.h"
#include "wave/wave_filter_tables.h"
#include "wave/wave_functions.h"
#include "zx/fault_injection.h"
#include "zx/portcls.h"

namespace zx::test {
namespace {

using Connection = zx::portcls::PhysicalConnection;

std::vector<std::u16string> Subdevices(zx::machine::Machine& machine, int unit) {
    zx::portcls::AdapterInfo info;
    EXPECT_TRUE(zx::portcls::GetAdapterInfo(machine.AdapterDevice(unit), &info));
    return info.subdevices;
}

TEST_F(DriverTest, EveryUnitRegistersTopologyThenItsWaveSubdevicesAndConnectsThem) {
    // The third unit (unit index 2) still names its wave subdevices 1-1.
    for (int i = 0; i < 3; i++) {
        int unit = PlugStartedUnit();
        SCOPED_TRACE(unit);
        EXPECT_EQ(Subdevices(machine, unit), (std::vector<std::u16string>{u"Topology", u"WaveOut1-1", u"WaveIn1-1"}));
        zx::portcls::AdapterInfo info;
        ASSERT_TRUE(zx::portcls::GetAdapterInfo(machine.AdapterDevice(unit), &info));
        EXPECT_EQ(info.connections, (std::vector<Connection>{{u"WaveOut1-1", 0, u"Topology", 0},
                                                             {u"Topology", 3, u"WaveIn1-1", 1}}));
        CUsbAudioDevice& device = InstanceOf(unit)->device;
        EXPECT_EQ(device.waveFunctions.subdeviceCount, 2);
        // The factories keep the ports, and nothing of the miniports.
        EXPECT_NE(device.topologyFactory.portUnknown, nullptr);
        EXPECT_EQ(device.topologyFactory.miniport, nullptr);
        EXPECT_EQ(device.topologyFactory.portInterface, nullptr);
        EXPECT_NE(device.waveFunctions.factories[1].portUnknown, nullptr);
        EXPECT_EQ(device.waveFunctions.factories[2].portUnknown, nullptr);
    }
    EXPECT_EQ(InstanceOf(2)->unitIndex, 2);
}

// Whichever allocation of the start fails, the start either succeeds or
// fails and the unit's removal gives back everything (the unload report
// finds no leak); a failed start has registered a leading part of the
// subdevices at most.
TEST_F(DriverTest, AFailedAllocationAnywhereInTheStartLeaksNothing) {
    int failedStarts = 0;
    for (uint32_t n = 1; n < 400; n++) {
        int unit = machine.PlugUnit([&] { zx::faults::FailNth(zx::faults::Kind::PoolAllocation, n); });
        const bool fired = !zx::faults::Armed(zx::faults::Kind::PoolAllocation);
        zx::faults::Reset();
        ASSERT_GE(unit, 0);
        if (!NT_SUCCESS(machine.StartStatus(unit))) failedStarts++;
        machine.RemoveUnit(unit);
        if (!fired) break;
    }
    EXPECT_GT(failedStarts, 5);
}

TEST_F(DriverTest, AFailedWaveRowEndsTheWaveSubdevicesWithThePortReleased) {
    int unit = PlugStartedUnit();
    CUsbAudioDevice& device = InstanceOf(unit)->device;
    CWaveFunctionSet& set = device.waveFunctions;
    PUNKNOWN keptRender = set.factories[0].portUnknown;
    PUNKNOWN keptCapture = set.factories[1].portUnknown;
    // The render row's port, then its miniport, cannot be allocated: the row
    // fails, the capture row is not tried, the count stays, and nothing is
    // left of the row (the unload report would find it).
    for (uint32_t n : {1u, 2u}) {
        set.subdeviceCount = 7;
        zx::faults::FailNth(zx::faults::Kind::PoolAllocation, n);
        EXPECT_EQ(CreateWaveSubdevices(&set, machine.AdapterDevice(unit), nullptr, InstanceOf(unit)->adapterServices),
                  0u)
            << n;
        zx::faults::Reset();
        EXPECT_EQ(set.subdeviceCount, 7) << n;
        EXPECT_EQ(set.factories[0].portUnknown, nullptr) << "a failed install keeps no port";
        EXPECT_EQ(set.factories[0].port, nullptr);
        EXPECT_EQ(set.factories[0].miniport, nullptr);
        EXPECT_EQ(set.factories[1].portUnknown, keptCapture) << "the capture row was not tried";
    }
    EXPECT_EQ(Subdevices(machine, unit), (std::vector<std::u16string>{u"Topology", u"WaveOut1-1", u"WaveIn1-1"}));
    set.factories[0].portUnknown = keptRender;
    set.subdeviceCount = 2;
}

// A factory whose miniport cannot be made: the port made for it goes again.
class RefusingFactory final : public CSubdeviceFactory {
public:
    NTSTATUS CreateMiniport(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE) override {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
};

TEST_F(DriverTest, AFailedMiniportReleasesThePortAndRegistersNothing) {
    int unit = PlugStartedUnit();
    RefusingFactory factory;
    EXPECT_EQ(InstallSubdevice(&factory, machine.AdapterDevice(unit), nullptr, L"Extra", CLSID_PortTopology,
                               CLSID_PortTopology, InstanceOf(unit)->adapterServices, nullptr, &IID_IPortTopology, 1,
                               1),
              0u);
    EXPECT_EQ(factory.port, nullptr);
    EXPECT_EQ(factory.portInterface, nullptr);
    EXPECT_EQ(factory.portUnknown, nullptr);
    EXPECT_EQ(Subdevices(machine, unit).size(), 3u);
}

// ---------------------------------------------------------------------------
// Descriptions

void ExpectRange(const KSDATARANGE* range, const KSDATARANGE& expected, const char* what) {
    EXPECT_EQ(memcmp(range, &expected, sizeof(expected)), 0) << what;
}

TEST_F(DriverTest, WaveFilterDescriptionsByteForByte) {
    int unit = PlugStartedUnit();
    const KSDATARANGE bridge = {{64, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                                 KSDATAFORMAT_SPECIFIER_NONE}};
    KSDATARANGE_AUDIO streaming = {{{88, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                   2, 16, 32, 44100, 44100};
    const struct {
        const char16_t* name;
        ULONG streamingPin;
        KSPIN_DATAFLOW streamingFlow, bridgeFlow;
        const GUID* streamingName;
        const GUID* node;
    } filters[] = {{u"WaveOut1-1", 1, KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, nullptr, &KSNODETYPE_DAC},
                   {u"WaveIn1-1", 0, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, &KSNODETYPE_ADC}};
    for (const auto& f : filters) {
        SCOPED_TRACE(std::string(f.name, f.name + std::char_traits<char16_t>::length(f.name)));
        const PCFILTER_DESCRIPTOR* d = zx::portcls::SubdeviceDescription(machine.AdapterDevice(unit), f.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Version, 0u);
        EXPECT_EQ(d->AutomationTable, nullptr);
        EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
        ASSERT_EQ(d->PinCount, 2u);
        EXPECT_EQ(d->NodeSize, sizeof(PCNODE_DESCRIPTOR));
        ASSERT_EQ(d->NodeCount, 1u);
        EXPECT_TRUE(IsEqualGUID(*d->Nodes[0].Type, *f.node));
        EXPECT_EQ(d->Nodes[0].Flags, 0u);
        EXPECT_EQ(d->Nodes[0].Name, nullptr);
        ASSERT_EQ(d->ConnectionCount, 2u);
        const PCCONNECTION_DESCRIPTOR c0 = {PCFILTER_NODE, 1, 0, 1}, c1 = {0, 0, PCFILTER_NODE, 0};
        EXPECT_EQ(memcmp(&d->Connections[0], &c0, sizeof(c0)), 0);
        EXPECT_EQ(memcmp(&d->Connections[1], &c1, sizeof(c1)), 0);
        EXPECT_EQ(d->CategoryCount, 0u);
        for (ULONG p = 0; p < 2; p++) {
            const PCPIN_DESCRIPTOR& pin = d->Pins[p];
            const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
            const bool isStreaming = p == f.streamingPin;
            EXPECT_EQ(pin.MaxGlobalInstanceCount, isStreaming ? 1u : 0u) << p;
            EXPECT_EQ(pin.MaxFilterInstanceCount, isStreaming ? 1u : 0u) << p;
            EXPECT_EQ(pin.MinFilterInstanceCount, 0u) << p;
            EXPECT_EQ(pin.AutomationTable, nullptr);
            EXPECT_EQ(ks.InterfacesCount, 0u);
            EXPECT_EQ(ks.MediumsCount, 0u);
            EXPECT_EQ(ks.DataFlow, isStreaming ? f.streamingFlow : f.bridgeFlow) << p;
            EXPECT_EQ(ks.Communication, isStreaming ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_NONE) << p;
            EXPECT_TRUE(IsEqualGUID(*ks.Category, KSCATEGORY_AUDIO)) << p;
            if (isStreaming && f.streamingName) {
                EXPECT_TRUE(IsEqualGUID(*ks.Name, *f.streamingName));
            } else {
                EXPECT_EQ(ks.Name, nullptr) << p;
            }
            ASSERT_EQ(ks.DataRangesCount, 1u);
            if (isStreaming) {
                // The fields, without the structure's tail padding.
                EXPECT_EQ(memcmp(ks.DataRanges[0], &streaming, offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + 4), 0)
                    << "streaming range";
            } else {
                ExpectRange(ks.DataRanges[0], bridge, "bridge range");
            }
        }
    }
}

struct TopologyCase {
    LONG render, capture;
};

// Builds the topology miniport's description for the counts.
class TopologyOf {
public:
    explicit TopologyOf(TopologyCase c) {
        factory.renderFilterCount = c.render;
        factory.captureFilterCount = c.capture;
        miniport = new (NonPagedPool, 'rCcP') CMiniportTopology(nullptr);
        miniport->NonDelegatingAddRef();
        miniport->factory = &factory;
    }
    ~TopologyOf() { miniport->NonDelegatingRelease(); }
    const PCFILTER_DESCRIPTOR* Describe() {
        PPCFILTER_DESCRIPTOR d = nullptr;
        return NT_SUCCESS(miniport->GetDescription(&d)) ? d : nullptr;
    }
    CTopologySubdeviceFactory factory;
    CMiniportTopology* miniport;
};

void ExpectTopologyPins(const PCFILTER_DESCRIPTOR* d, const std::vector<std::pair<KSPIN_DATAFLOW, const GUID*>>& pins,
                        const std::vector<PCCONNECTION_DESCRIPTOR>& connections) {
    ASSERT_EQ(d->PinCount, pins.size());
    for (size_t i = 0; i < pins.size(); i++) {
        const PCPIN_DESCRIPTOR& pin = d->Pins[i];
        EXPECT_EQ(pin.MaxGlobalInstanceCount + pin.MaxFilterInstanceCount + pin.MinFilterInstanceCount, 0u) << i;
        EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE) << i;
        EXPECT_EQ(pin.KsPinDescriptor.DataFlow, pins[i].first) << i;
        EXPECT_TRUE(IsEqualGUID(*pin.KsPinDescriptor.Category, *pins[i].second)) << i;
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
        EXPECT_EQ(pin.KsPinDescriptor.DataRanges[0], &AnalogBridgeRange) << i;
    }
    ASSERT_EQ(d->ConnectionCount, connections.size());
    for (size_t i = 0; i < connections.size(); i++)
        EXPECT_EQ(memcmp(&d->Connections[i], &connections[i], sizeof(PCCONNECTION_DESCRIPTOR)), 0) << i;
    for (ULONG n = 0; n < d->NodeCount; n++) EXPECT_TRUE(IsEqualGUID(*d->Nodes[n].Type, KSNODETYPE_SUM));
}

TEST(Topology, OneRenderAndOneCaptureFilterGiveTheFourPinFilter) {
    TopologyOf t({1, 1});
    const PCFILTER_DESCRIPTOR* d = t.Describe();
    ASSERT_NE(d, nullptr);
    const ULONG F = PCFILTER_NODE;
    ExpectTopologyPins(d,
                       {{KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO},
                        {KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR},
                        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR},
                        {KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO}},
                       {{F, 0, 0, 1}, {0, 0, F, 2}, {F, 1, 1, 1}, {1, 0, F, 3}});
    EXPECT_EQ(d->NodeCount, 2u);
    EXPECT_TRUE(IsEqualGUID(*d->Pins[1].KsPinDescriptor.Name, ZX_PINNAME_LINE_IN));
    EXPECT_TRUE(IsEqualGUID(*d->Pins[2].KsPinDescriptor.Name, ZX_PINNAME_LINE_OUT));
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.Name, nullptr);
    EXPECT_EQ(d->Pins[3].KsPinDescriptor.Name, nullptr);
    // Asked again, the same filter.
    std::vector<PCPIN_DESCRIPTOR> first(d->Pins, d->Pins + d->PinCount);
    const PCFILTER_DESCRIPTOR* again = t.Describe();
    EXPECT_EQ(memcmp(first.data(), again->Pins, first.size() * sizeof(PCPIN_DESCRIPTOR)), 0);
}

TEST(Topology, TwoRenderFiltersAndNoCapture) {
    TopologyOf t({2, 0});
    const PCFILTER_DESCRIPTOR* d = t.Describe();
    ASSERT_NE(d, nullptr);
    const ULONG F = PCFILTER_NODE;
    ExpectTopologyPins(d,
                       {{KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO},
                        {KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO},
                        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR},
                        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_LINE_CONNECTOR}},
                       {{F, 0, 0, 1}, {0, 0, F, 2}, {F, 1, 1, 1}, {1, 0, F, 3}});
    EXPECT_EQ(d->NodeCount, 2u);
}

TEST(Topology, CountsBeyondTheRoomAreRefused) {
    TopologyOf t({100, 28});
    EXPECT_EQ(t.Describe(), nullptr);
    TopologyOf u({-1, 1});
    EXPECT_EQ(u.Describe(), nullptr);
}

TEST_F(DriverTest, DataIntersectionProposesStereo24In32AtTheDeviceRate) {
    int unit = PlugStartedUnit();
    for (const char16_t* name : {u"\\WaveOut1-1", u"\\WaveIn1-1"}) {
        HANDLE filter = nullptr;
        ASSERT_EQ(machine.OpenOnAdapter(unit, W(name), &filter), STATUS_SUCCESS);
        const ULONG pin = name[5] == u'O' ? 1 : 0;
        struct {
            KSP_PIN pin;
            KSMULTIPLE_ITEM items;
            KSDATARANGE_AUDIO range;
        } request = {{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}, pin, 0},
                     {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1},
                     StreamingRangeTemplate};
        ULONG_PTR size = 0;
        UCHAR out[104];
        EXPECT_EQ(machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, &size),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size, 104u);
        EXPECT_EQ(machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), out, 103, &size),
                  STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), out, 104, &size),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, 104u);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE expected = {};
        expected.DataFormat = {{104, 0, 8, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}};
        expected.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 44100, 352800, 8, 32, 22};
        expected.WaveFormatExt.Samples.wValidBitsPerSample = 24;
        expected.WaveFormatExt.dwChannelMask = 3;
        expected.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        EXPECT_EQ(memcmp(out, &expected, 104), 0);
        machine.Close(filter);
    }
}

}  // namespace
}  // namespace zx::test
