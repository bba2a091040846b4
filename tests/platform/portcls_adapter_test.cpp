// The port-class framework with a small adapter driver of the tests' own:
// power policy (sleep, wake, device requests, vetoes), surprise removal and
// the release of the framework's references, ports bound to miniports,
// subdevice registration limits and names, physical connections, filter
// files and the MIDI port's deferred service.
#include <gtest/gtest.h>

#include <portcls.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "portcls_test_util.h"
#include "zx/machine.h"
#include "zx/portcls.h"

namespace zx::test {
namespace {

// What the test driver does and saw, in order.
struct DriverLog {
    std::mutex lock;
    std::vector<std::string> events;
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(e);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

struct DriverConfig {
    ULONG maxObjects = 4;
    NTSTATUS miniportInit = STATUS_SUCCESS;
    DEVICE_POWER_STATE vetoed = PowerDeviceUnspecified;  // QueryPowerChangeState refuses it
    bool midi = false;                                   // a MIDI subdevice as well
    bool connections = true;
};

DriverLog g_log;
DriverConfig g_config;
int g_adapters = 0;  // adapter objects alive
PUNKNOWN g_lastAdapterUnknown = nullptr;
PUNKNOWN g_lastInitAdapter = nullptr;  // what the last miniport Init was given
PPORTMIDI g_midiPort = nullptr;
PSERVICEGROUP g_midiGroup = nullptr;
int g_midiServices = 0;

// Power states by name: D0 to D3, S0 to S5. (A char buffer: GCC 12 warns
// falsely on a short literal joined to std::to_string.)
std::string StateName(char kind, int state) {
    char name[16];
    snprintf(name, sizeof(name), "%c%d", kind, state - 1);
    return name;
}
std::string D(POWER_STATE s) { return StateName('D', int(s.DeviceState)); }
std::string S(POWER_STATE s) { return StateName('S', int(s.SystemState)); }

class TestAdapter : public CUnknown, public IAdapterPowerManagement {
public:
    explicit TestAdapter(PUNKNOWN outer) : CUnknown(outer) { ++g_adapters; }
    ~TestAdapter() override {
        --g_adapters;
        g_log.Add("adapter destroyed");
    }
    DECLARE_STD_UNKNOWN()
    IMP_IAdapterPowerManagement
};

NTSTATUS TestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}
void TestAdapter::PowerChangeState(POWER_STATE s) { g_log.Add("change " + D(s)); }
NTSTATUS TestAdapter::QueryPowerChangeState(POWER_STATE s) {
    g_log.Add("query " + D(s));
    return s.DeviceState == g_config.vetoed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
NTSTATUS TestAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) {
    caps->D3Latency = 4242;
    return STATUS_SUCCESS;
}

// Two pins, as a filter description the port reads.
const PCPIN_DESCRIPTOR kPins[2] = {};
PCFILTER_DESCRIPTOR kDescription = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR),
                                    0, nullptr, 0, nullptr, 0, nullptr};

// A miniport holds its adapter for its whole life. The topology miniport
// holds its port as well, as real miniports do, so the framework's removal
// has to break that cycle; the MIDI miniport does not, so a port whose
// registration fails can go with its caller's release.
template <class Interface, class PortInterface>
class MiniportBase : public CUnknown, public Interface {
public:
    explicit MiniportBase(PUNKNOWN outer) : CUnknown(outer) {}
    ~MiniportBase() override {
        if (port_) port_->Release();
        if (adapter_) adapter_->Release();
    }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &kDescription;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }

protected:
    NTSTATUS Keep(PUNKNOWN adapter, PortInterface* port) {
        g_lastInitAdapter = adapter;
        if (!NT_SUCCESS(g_config.miniportInit)) return g_config.miniportInit;
        adapter_ = adapter;
        adapter_->AddRef();
        if (port) {
            port_ = port;
            port_->AddRef();
        }
        return STATUS_SUCCESS;
    }
    PUNKNOWN adapter_ = nullptr;
    PortInterface* port_ = nullptr;
};

class TestTopologyMiniport : public MiniportBase<IMiniportTopology, IPortTopology> {
public:
    using MiniportBase::MiniportBase;
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override { return Keep(adapter, port); }
};
NTSTATUS TestTopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class TestMidiMiniport : public MiniportBase<IMiniportMidi, IPortMidi> {
public:
    using MiniportBase::MiniportBase;
    ~TestMidiMiniport() override {
        if (group_) group_->Release();
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP* group) override {
        NTSTATUS status = Keep(adapter, nullptr);
        if (!NT_SUCCESS(status)) return status;
        // The group reaches the port both ways, as the package's miniport
        // hands it over.
        PcNewServiceGroup(&group_, nullptr);
        port->RegisterServiceGroup(group_);
        group_->AddRef();
        *group = group_;
        g_midiPort = port;
        g_midiGroup = group_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Service() override { ++g_midiServices; }
    STDMETHODIMP NewStream(PMINIPORTMIDISTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                           PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    PSERVICEGROUP group_ = nullptr;
};
NTSTATUS TestMidiMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi)) {
        *out = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    g_log.Add("start");
    auto* adapter = new (NonPagedPool, 'rCcP') TestAdapter(nullptr);
    PUNKNOWN unknown = nullptr;
    adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown));
    g_lastAdapterUnknown = unknown;
    PcRegisterAdapterPowerManagement(unknown, device);
    PPORT topology = nullptr, lines = nullptr;
    NTSTATUS status =
        InstallSubdevice<TestTopologyMiniport>(device, irp, unknown, CLSID_PortTopology, L"Topology", &topology);
    if (NT_SUCCESS(status))
        status = InstallSubdevice<TestTopologyMiniport>(device, irp, unknown, CLSID_PortTopology, L"Lines", &lines);
    if (NT_SUCCESS(status) && g_config.midi)
        status = InstallSubdevice<TestMidiMiniport>(device, irp, unknown, CLSID_PortMidi, L"Midi", nullptr);
    if (NT_SUCCESS(status) && g_config.connections) {
        PcRegisterPhysicalConnection(device, lines, 1, topology, 0);
        PcRegisterPhysicalConnection(device, topology, 1, lines, 0);
    }
    if (topology) topology->Release();
    if (lines) lines->Release();
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, g_config.maxObjects, 0);
}

// The driver's own dispatcher sees PnP and power first, as adapter drivers'
// dispatchers do, then hands them to the framework.
NTSTATUS LoggingDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER && stack->Parameters.Power.Type == SystemPowerState)
        g_log.Add((stack->MinorFunction == IRP_MN_SET_POWER ? "system set S" : "system query S") +
                  std::to_string(int(stack->Parameters.Power.State.SystemState) - 1));
    else if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
        g_log.Add("surprise removal");
    else if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
        g_log.Add("remove");
    return PcDispatchIrp(device, irp);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, path, AddDevice);
    driver->MajorFunction[IRP_MJ_POWER] = LoggingDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = LoggingDispatch;
    return status;
}

class PortClassAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        g_config = DriverConfig{};
        g_log.Take();
        g_midiPort = nullptr;
        g_midiGroup = nullptr;
        g_midiServices = 0;
        ASSERT_EQ(machine.LoadDriver(L"zxpctest", TestDriverEntry), STATUS_SUCCESS);
    }
    // Leaks of the framework or of the test driver fail the test here.
    void TearDown() override {
        EXPECT_TRUE(machine.UnloadDriver().empty());
        EXPECT_EQ(g_adapters, 0);
    }
    int PlugStarted() {
        int unit = machine.PlugUnit();
        EXPECT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        g_log.Take();
        return unit;
    }
    zx::portcls::AdapterInfo Info(int unit) {
        zx::portcls::AdapterInfo info;
        EXPECT_TRUE(zx::portcls::GetAdapterInfo(machine.AdapterDevice(unit), &info));
        return info;
    }
    using Events = std::vector<std::string>;
    zx::machine::Machine machine;
};

// As a power policy owner does: the system query asks the device query
// first, and the sleep completes only after the D3 it caused.
TEST_F(PortClassAdapter, SleepAndWakeSendTheSystemStateFirstThenTheFrameworksDeviceState) {
    int unit = PlugStarted();
    Events completed;
    machine.ObservePowerCompletion([&](int, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE s, NTSTATUS) {
        std::string what = minor == IRP_MN_SET_POWER ? "set " : "query ";
        g_log.Add(what + (type == SystemPowerState ? S(s) : D(s)) + " completed");
    });
    ASSERT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine.ObservePowerCompletion({});
    EXPECT_EQ(g_log.Take(), (Events{"system query S3", "query D3", "query D3 completed", "query S3 completed",
                                    "system set S3", "change D3", "set D3 completed", "set S3 completed"}));
    EXPECT_EQ(Info(unit).devicePowerState, PowerDeviceD3);
    machine.Wake();
    EXPECT_EQ(g_log.Take(), (Events{"system set S0", "query D0", "change D0"}));
    EXPECT_EQ(Info(unit).devicePowerState, PowerDeviceD0);
    machine.Wake();
    EXPECT_TRUE(g_log.Take().empty()) << "a machine that is awake does not wake again";
}

TEST_F(PortClassAdapter, EachUnitGetsItsOwnPowerSequenceOneRequestAtATime) {
    PlugStarted();
    PlugStarted();
    std::vector<std::pair<int, UCHAR>> seen;
    machine.ObservePower([&](int unit, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE) {
        if (type == DevicePowerState) seen.emplace_back(unit, minor);
    });
    ASSERT_EQ(machine.Sleep(), STATUS_SUCCESS);
    machine.ObservePower({});
    // Each unit's system request brings its own device request, which
    // completes before the machine goes on to the next unit: every unit is
    // queried before any unit is set.
    EXPECT_EQ(seen, (std::vector<std::pair<int, UCHAR>>{
                        {0, IRP_MN_QUERY_POWER}, {1, IRP_MN_QUERY_POWER}, {0, IRP_MN_SET_POWER}, {1, IRP_MN_SET_POWER}}));
    machine.Wake();
}

TEST_F(PortClassAdapter, AVetoedD3KeepsTheMachineAwake) {
    g_config.vetoed = PowerDeviceD3;
    int unit = PlugStarted();
    EXPECT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g_log.Take(), (Events{"system query S3", "query D3"})) << "no set follows a refused query";
    EXPECT_EQ(machine.SystemState(), PowerSystemWorking);
    EXPECT_EQ(Info(unit).devicePowerState, PowerDeviceD0);
}

TEST_F(PortClassAdapter, DevicePowerRequestsAndAVetoedState) {
    g_config.vetoed = PowerDeviceD2;
    int unit = PlugStarted();
    const struct {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
        Events events;
        DEVICE_POWER_STATE after;
    } cases[] = {
        {PowerDeviceD1, STATUS_SUCCESS, {"query D1", "change D1"}, PowerDeviceD1},
        {PowerDeviceD2, STATUS_UNSUCCESSFUL, {"query D2"}, PowerDeviceD1},
        {PowerDeviceD0, STATUS_SUCCESS, {"query D0", "change D0"}, PowerDeviceD0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(machine.SetDevicePower(unit, c.state), c.status) << c.state;
        EXPECT_EQ(g_log.Take(), c.events) << c.state;
        EXPECT_EQ(Info(unit).devicePowerState, c.after) << c.state;
    }
}

TEST_F(PortClassAdapter, CapabilitiesPassThroughTheAdapter) {
    int unit = PlugStarted();
    const DEVICE_CAPABILITIES& caps = machine.StartCapabilities(unit);
    EXPECT_EQ(caps.D3Latency, 4242u) << "the framework hands the query to QueryDeviceCapabilities";
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u) << "after the bus filled in its part";
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
}

TEST_F(PortClassAdapter, SurpriseRemovalThenRemovalReleasesTheFrameworksReferences) {
    int unit = PlugStarted();
    zx::usb::Port& port = machine.UsbPort(unit);
    machine.UnplugUnit(unit);
    EXPECT_FALSE(port.IsConnected());
    EXPECT_FALSE(machine.IsPlugged(unit));
    // The ports let go of the miniports, which held the adapter and their
    // ports; the framework's own adapter reference went with the removal.
    EXPECT_EQ(g_log.Take(), (Events{"surprise removal", "remove", "adapter destroyed"}));
    EXPECT_EQ(g_adapters, 0);
}

// After a surprise removal the removal request waits for the last file open
// on the stack, as on Windows; the files keep working meanwhile.
TEST_F(PortClassAdapter, AnOpenFilterKeepsTheAdapterUntilItCloses) {
    int unit = PlugStarted();
    HANDLE filter = nullptr, second = nullptr, pin = nullptr;
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Topology", &filter), STATUS_SUCCESS);
    ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Topology", &second), STATUS_SUCCESS);
    // A filter is opened by its name alone; pins are opened on a filter.
    EXPECT_EQ(machine.OpenOnAdapter(unit, L"\\Topology\\pin", &pin), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(machine.OpenOnAdapter(unit, L"\\NoSuchFilter", &pin), STATUS_OBJECT_NAME_NOT_FOUND);
    machine.UnplugUnit(unit);
    EXPECT_EQ(g_log.Take(), (Events{"surprise removal"}));
    EXPECT_TRUE(machine.RemovalPending(unit));
    EXPECT_TRUE(machine.IsPlugged(unit));
    EXPECT_EQ(machine.Close(second), STATUS_SUCCESS);
    EXPECT_TRUE(g_log.Take().empty()) << "one file is still open";
    EXPECT_EQ(g_adapters, 1);
    EXPECT_EQ(machine.Close(filter), STATUS_SUCCESS);
    EXPECT_EQ(g_log.Take(), (Events{"remove", "adapter destroyed"}));
    EXPECT_FALSE(machine.IsPlugged(unit));
    EXPECT_FALSE(machine.RemovalPending(unit));
}

// An orderly removal asks first; a driver in the stack that refuses keeps
// the device, and the query is cancelled.
TEST_F(PortClassAdapter, AnOrderlyRemovalAsksFirstAndAVetoKeepsTheDevice) {
    machine.SetLowerFilterPlan([](int) { return true; });
    int unit = PlugStarted();
    zx::machine::LowerFilter* filter = machine.LowerFilterOf(unit);
    ASSERT_NE(filter, nullptr);
    filter->vetoQueryRemove = true;
    EXPECT_EQ(machine.RemoveUnit(unit), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine.IsPlugged(unit));
    EXPECT_TRUE(Info(unit).started);
    EXPECT_TRUE(g_log.Take().empty()) << "no removal reached the driver";
    filter->vetoQueryRemove = false;
    EXPECT_EQ(machine.RemoveUnit(unit), STATUS_SUCCESS);
    EXPECT_EQ(g_log.Take(), (Events{"remove", "adapter destroyed"}));
    EXPECT_FALSE(machine.IsPlugged(unit));
}

TEST_F(PortClassAdapter, PortInitBindsTheMiniportWithTheAdapterUnknown) {
    int unit = PlugStarted();
    EXPECT_EQ(g_lastInitAdapter, g_lastAdapterUnknown);
    const PCFILTER_DESCRIPTOR* description =
        zx::portcls::SubdeviceDescription(machine.AdapterDevice(unit), u"topology");
    ASSERT_EQ(description, &kDescription);
    EXPECT_EQ(description->PinCount, 2u);
}

TEST_F(PortClassAdapter, AFailingMiniportInitFailsTheSubdeviceAndTheStart) {
    g_config.miniportInit = STATUS_INSUFFICIENT_RESOURCES;
    int unit = machine.PlugUnit();
    EXPECT_EQ(machine.StartStatus(unit), STATUS_INSUFFICIENT_RESOURCES);
    // The failed start is removed; nothing kept the adapter alive.
    EXPECT_EQ(machine.AdapterDevice(unit), nullptr);
    EXPECT_EQ(g_adapters, 0);
}

TEST_F(PortClassAdapter, PhysicalConnectionsAreListedBySubdeviceName) {
    int unit = PlugStarted();
    using C = zx::portcls::PhysicalConnection;
    EXPECT_EQ(Info(unit).connections, (std::vector<C>{{u"Lines", 1, u"Topology", 0}, {u"Topology", 1, u"Lines", 0}}));

    // A port that is not a subdevice of this adapter cannot be an end.
    PPORT stray = nullptr;
    ASSERT_EQ(PcNewPort(&stray, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(machine.AdapterDevice(unit), stray, 0, stray, 1), STATUS_INVALID_PARAMETER);
    stray->Release();
    EXPECT_EQ(Info(unit).connections.size(), 2u);
}

// KSPROPERTY_PIN_PHYSICALCONNECTION as the system audio graph builder asks
// it, the size first: at either end of a registered connection the other
// filter's pin and its kernel symbolic link; a pin without a connection has
// no answer.
TEST_F(PortClassAdapter, PinsAnswerTheirPhysicalConnectionAtEitherEnd) {
    g_config.midi = true;
    int unit = PlugStarted();
    std::u16string linkBase;  // "\??\ZxAudio#000N#{...}\"
    for (const auto& i : zx::portcls::AudioInterfaces())
        if (i.subdevice == u"Lines") linkBase = u"\\??\\" + i.path.substr(4, i.path.size() - 4 - i.subdevice.size());
    ASSERT_FALSE(linkBase.empty());
    struct Case {
        const wchar_t* filter;
        ULONG pin;
        NTSTATUS status;
        std::u16string otherFilter;
        ULONG otherPin;
    } cases[] = {
        {L"\\Lines", 1, STATUS_SUCCESS, u"Topology", 0}, {L"\\Topology", 0, STATUS_SUCCESS, u"Lines", 1},
        {L"\\Topology", 1, STATUS_SUCCESS, u"Lines", 0}, {L"\\Lines", 0, STATUS_SUCCESS, u"Topology", 1},
        {L"\\Midi", 0, STATUS_NOT_FOUND, u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << char(c.filter[1]) << "..., pin " << c.pin);
        HANDLE filter = nullptr;
        ASSERT_EQ(machine.OpenOnAdapter(unit, c.filter, &filter), STATUS_SUCCESS);
        KSP_PIN p = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KSPROPERTY_TYPE_GET}}, c.pin, 0};
        ULONG_PTR size = 0;
        NTSTATUS asked = machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), nullptr, 0, &size);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(asked, c.status);
            machine.Close(filter);
            continue;
        }
        const std::u16string link = linkBase + c.otherFilter;
        EXPECT_EQ(asked, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size, offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (link.size() + 1) * sizeof(WCHAR));
        std::vector<LONGLONG> value(size / 8 + 1, -1);
        ULONG_PTR got = 0;
        EXPECT_EQ(machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), value.data(), ULONG(size) - 1, &got),
                  STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(machine.DeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), value.data(), ULONG(size), &got),
                  STATUS_SUCCESS);
        EXPECT_EQ(got, size);
        const auto* answer = reinterpret_cast<const KSPIN_PHYSICALCONNECTION*>(value.data());
        EXPECT_EQ(answer->Size, size);
        EXPECT_EQ(answer->Pin, c.otherPin);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(answer->SymbolicLinkName)), link);
        machine.Close(filter);
    }
}

TEST_F(PortClassAdapter, SubdevicesBeyondMaxObjectsAreRefused) {
    g_config.maxObjects = 2;
    g_config.midi = true;
    int unit = machine.PlugUnit();
    EXPECT_EQ(machine.StartStatus(unit), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_adapters, 0);
}

TEST_F(PortClassAdapter, SubdeviceNamesBelongToTheirAdapterDevice) {
    int first = PlugStarted();
    int second = PlugStarted();
    EXPECT_EQ(Info(first).subdevices, (std::vector<std::u16string>{u"Topology", u"Lines"}));
    EXPECT_EQ(Info(second).subdevices, Info(first).subdevices);
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(machine.OpenOnAdapter(first, L"\\Topology", &a), STATUS_SUCCESS);
    ASSERT_EQ(machine.OpenOnAdapter(second, L"\\Topology", &b), STATUS_SUCCESS);
    machine.Close(a);
    machine.Close(b);
}

TEST_F(PortClassAdapter, PcNewPortKnowsTheThreePortClasses) {
    const struct {
        const GUID* classId;
        const GUID* interfaceId;
    } cases[] = {{&CLSID_PortTopology, &IID_IPortTopology},
                 {&CLSID_PortWaveCyclic, &IID_IPortWaveCyclic},
                 {&CLSID_PortMidi, &IID_IPortMidi}};
    for (const auto& c : cases) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *c.classId), STATUS_SUCCESS);
        PUNKNOWN specific = nullptr;
        EXPECT_EQ(port->QueryInterface(*c.interfaceId, reinterpret_cast<PVOID*>(&specific)), STATUS_SUCCESS);
        if (specific) specific->Release();
        EXPECT_EQ(port->Release(), 0u) << "PcNewPort hands out the only reference";
    }
    PPORT port = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&port, IID_IUnknown), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
}

// Notify comes at DISPATCH_LEVEL with the caller's spin lock held; the
// miniport's Service must not run inside it, only once the caller is back
// below DISPATCH_LEVEL, and once for requests that came together.
TEST_F(PortClassAdapter, MidiNotifyDefersTheMiniportsServiceToADpc) {
    g_config.midi = true;
    PlugStarted();
    ASSERT_NE(g_midiPort, nullptr);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    g_midiPort->Notify(g_midiGroup);
    g_midiPort->Notify(nullptr);
    EXPECT_EQ(g_midiServices, 0);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(g_midiServices, 1) << "one service for the port, a member of the group once";
}

}  // namespace
}  // namespace zx::test
