// Kernel streaming in the port-class framework, with a WaveCyclic miniport of
// the tests' own over a plain buffer whose position the test moves: property
// requests as Windows clients send them (sizes asked and checked, the pin
// factories, the topology, node properties through automation tables), pin
// creation from a KSPIN_CONNECT and its format, state changes step by step,
// stream requests copied into and out of the cyclic buffer from the service
// group's deferred call, never inside Notify, and what removal does to them.
#include <gtest/gtest.h>

#include <ksmedia.h>
#include <portcls.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "portcls_test_util.h"
#include "zx/io.h"
#include "zx/machine.h"

namespace zx::test {
namespace {

const ULONG kRate = 48000;
const ULONG kBufferBytes = 4800;  // 25 ms of 16-bit stereo
const GUID kTestPropertySet = {0x7E57A001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// What the test stream saw and what the test makes it report.
struct StreamLog {
    std::vector<KSSTATE> states;
    std::atomic<ULONG> position{0};
    std::atomic<bool> inNotify{false};
    std::atomic<int> positionReadsInNotify{0};
    UCHAR buffer[kBufferBytes];
    ULONG nodeValue = 42;
    int streams = 0;  // alive
};
StreamLog* g_stream = nullptr;
PPORTWAVECYCLIC g_port = nullptr;
PSERVICEGROUP g_group = nullptr;

// ---------------------------------------------------------------------------
// The test miniport: pin 0 renders, pin 1 captures, pin 2 is a bridge; one
// node with a property of the test's own set.

NTSTATUS NodeProperty(PPCPROPERTY_REQUEST request) {
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->Verb == KSPROPERTY_TYPE_GET) *static_cast<ULONG*>(request->Value) = g_stream->nodeValue;
    else g_stream->nodeValue = *static_cast<ULONG*>(request->Value);
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}
const PCPROPERTY_ITEM kNodeItems[1] = {
    {&kTestPropertySet, 7, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, NodeProperty}};
const PCAUTOMATION_TABLE kNodeAutomation = {sizeof(PCPROPERTY_ITEM), 1, kNodeItems, 0, 0, nullptr, 0, 0, nullptr, 0};

KSDATARANGE_AUDIO kStreamRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                    KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                  2, 16, 32, kRate, kRate};
KSDATARANGE kBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE kStreamRanges[1] = {&kStreamRange.DataRange};
PKSDATARANGE kBridgeRanges[1] = {&kBridgeRange};
const PCPIN_DESCRIPTOR kPins[3] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kStreamRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kStreamRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
};
const PCNODE_DESCRIPTOR kNodes[1] = {{0, &kNodeAutomation, &KSNODETYPE_DAC, nullptr}};
const PCCONNECTION_DESCRIPTOR kConnections[2] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 2}};
PCFILTER_DESCRIPTOR kFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, kPins, sizeof(PCNODE_DESCRIPTOR), 1, kNodes,
                               2, kConnections, 0, nullptr};

class TestStream : public CUnknown, public IMiniportWaveCyclicStream, public IDmaChannel {
public:
    explicit TestStream(PUNKNOWN outer) : CUnknown(outer) { g_stream->streams++; }
    ~TestStream() override { g_stream->streams--; }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG, PULONG framing) override {
        *framing = 480;
        return 5;
    }
    STDMETHODIMP SetState(KSSTATE state) override {
        g_stream->states.push_back(state);
        if (state == KSSTATE_RUN) g_stream->position = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetPosition(PULONG position) override {
        if (g_stream->inNotify) g_stream->positionReadsInNotify++;
        *position = g_stream->position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG bytes) override { memset(buffer, 0, bytes); }
    STDMETHODIMP AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) FreeBuffer() override {}
    STDMETHODIMP_(ULONG) TransferCount() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(ULONG) BufferSize() override { return kBufferBytes; }
    STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
    STDMETHODIMP_(PVOID) SystemAddress() override { return g_stream->buffer; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID to, PVOID from, ULONG n) override { memcpy(to, from, n); }
    STDMETHODIMP_(void) CopyFrom(PVOID to, PVOID from, ULONG n) override { memcpy(to, from, n); }
};
NTSTATUS TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream))
        *out = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUID(iid, IID_IDmaChannel))
        *out = static_cast<IDmaChannel*>(this);
    else
        return *out = nullptr, STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

class TestWaveMiniport : public CUnknown, public IMiniportWaveCyclic {
public:
    explicit TestWaveMiniport(PUNKNOWN outer) : CUnknown(outer) {}
    ~TestWaveMiniport() override {
        if (port_) port_->Release();
        if (group_) group_->Release();
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &kFilter;
        return STATUS_SUCCESS;
    }
    // Leaves the intersection to the framework for the bridge pin; proposes
    // 16-bit stereo for the streaming pins.
    STDMETHODIMP DataRangeIntersection(ULONG pin, PKSDATARANGE, PKSDATARANGE mine, ULONG length, PVOID out,
                                       PULONG resultLength) override {
        if (pin == 2) return STATUS_NOT_IMPLEMENTED;
        if (length == 0) {
            *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (length < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT_WAVEFORMATEX f = {};
        memcpy(&f.DataFormat, mine, sizeof(KSDATAFORMAT));
        f.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
        f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
        memcpy(out, &f, f.DataFormat.FormatSize);
        *resultLength = f.DataFormat.FormatSize;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
        port_ = port;
        port_->AddRef();
        g_port = port;
        return PcNewServiceGroup(&group_, nullptr);
    }
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE, ULONG, BOOLEAN,
                           PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override {
        auto* s = new (NonPagedPool) TestStream(outer);
        s->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(stream));
        s->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(dma));
        group_->AddRef();
        *group = group_;
        g_group = group_;
        return STATUS_SUCCESS;
    }

private:
    PPORTWAVECYCLIC port_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
};
NTSTATUS TestWaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *out = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return *out = nullptr, STATUS_INVALID_PARAMETER;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    return InstallSubdevice<TestWaveMiniport>(device, irp, nullptr, CLSID_PortWaveCyclic, L"Wave", nullptr);
}
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return PcAddAdapterDevice(driver, pdo, StartDevice, 2, 0); }
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
}

// A pin create as KsCreatePin sends it: the connection and its format as
// binary data in the name, `bytes` of them.
std::u16string PinName(const KSPIN_CONNECT& connect, const void* format, size_t formatBytes, size_t bytes) {
    std::vector<UCHAR> data(sizeof(connect) + formatBytes);
    memcpy(data.data(), &connect, sizeof(connect));
    memcpy(data.data() + sizeof(connect), format, formatBytes);
    data.resize(bytes);
    std::u16string name = reinterpret_cast<const char16_t*>(KSSTRING_Pin);
    name += u'\\';
    size_t at = name.size();
    name.resize(at + (bytes + 1) / 2, 0);
    memcpy(name.data() + at, data.data(), bytes);
    return name;
}

KSPIN_CONNECT Connect(ULONG pin) {
    KSPIN_CONNECT c = {};
    c.Interface.Set = KSINTERFACESETID_Standard;
    c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c.Medium.Set = KSMEDIUMSETID_Standard;
    c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c.PinId = pin;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    return c;
}

KSDATAFORMAT_WAVEFORMATEX Pcm16(USHORT channels = 2, ULONG rate = kRate) {
    KSDATAFORMAT_WAVEFORMATEX f = {};
    f.DataFormat = {{sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO,
                     KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}};
    f.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * 2 * channels, USHORT(2 * channels), 16, 0};
    return f;
}
const ULONG kPcmSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);

class PortClassStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        g_stream = new StreamLog;
        memset(g_stream->buffer, 0xEE, sizeof(g_stream->buffer));
        ASSERT_EQ(machine.LoadDriver(L"zxkstest", TestDriverEntry), STATUS_SUCCESS);
        unit = machine.PlugUnit();
        ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Wave", &filter), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (filter) machine.Close(filter);
        EXPECT_TRUE(machine.UnloadDriver().empty());
        EXPECT_EQ(g_stream->streams, 0);
        delete g_stream;
        g_stream = nullptr;
    }

    NTSTATUS Property(HANDLE h, const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                      ULONG_PTR* information = nullptr) {
        return machine.DeviceControl(h, IOCTL_KS_PROPERTY, request, requestBytes, value, valueBytes, information);
    }
    NTSTATUS PinProperty(ULONG id, ULONG pin, void* value, ULONG valueBytes, ULONG_PTR* information = nullptr) {
        KSP_PIN p = {{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}}, pin, 0};
        return Property(filter, &p, sizeof(p), value, valueBytes, information);
    }
    NTSTATUS OpenPin(ULONG pin, HANDLE* handle, const KSDATAFORMAT_WAVEFORMATEX& format = Pcm16()) {
        KSPIN_CONNECT c = Connect(pin);
        return zx::io::CreateFileRelative(filter, PinName(c, &format, kPcmSize, sizeof(c) + kPcmSize),
                                          GENERIC_READ | GENERIC_WRITE, UserMode, handle);
    }
    // The capture pin, opened and running.
    bool RunCapturePin(HANDLE* pin) {
        return OpenPin(1, pin) == STATUS_SUCCESS && SetState(*pin, KSSTATE_RUN) == STATUS_SUCCESS;
    }
    NTSTATUS SetState(HANDLE pin, KSSTATE state) {
        KSPROPERTY p = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}};
        return Property(pin, &p, sizeof(p), &state, sizeof(state));
    }
    // A request left pending with its own event; Wait() says whether it has
    // completed.
    struct Request {
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KSSTREAM_HEADER header{};
        NTSTATUS sent = STATUS_SUCCESS;
        bool Completed() { return KeReadStateEvent(&done) != 0; }
    };
    void Send(HANDLE pin, ULONG code, Request* r, void* data, ULONG bytes, ULONG used) {
        KeInitializeEvent(&r->done, NotificationEvent, FALSE);
        r->header.Size = sizeof(KSSTREAM_HEADER);
        r->header.Data = data;
        r->header.FrameExtent = bytes;
        r->header.DataUsed = used;
        r->sent = zx::io::DeviceIoControl(pin, code, nullptr, 0, &r->header, sizeof(r->header), UserMode, &r->iosb,
                                          &r->done);
    }
    // The stream moved: its Notify comes at DISPATCH_LEVEL under a spin lock,
    // as the driver's transfer completion sends it.
    void Move(ULONG bytes) {
        g_stream->position = (g_stream->position + bytes) % kBufferBytes;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        g_stream->inNotify = true;
        g_port->Notify(g_group);
        g_stream->inNotify = false;
        KeReleaseSpinLock(&lock, old);  // the group's deferred call runs here
    }

    zx::machine::Machine machine;
    int unit = -1;
    HANDLE filter = nullptr;
};

TEST_F(PortClassStreaming, PinFactoryPropertiesAnswerFromTheDescription) {
    ULONG count = 0;
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_CTYPES, 0, &count, sizeof(count)), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    const struct {
        ULONG pin;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        ULONG possible;
    } pins[] = {{0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1},
                {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 1},
                {2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, 0}};
    for (const auto& p : pins) {
        KSPIN_DATAFLOW flow{};
        KSPIN_COMMUNICATION communication{};
        KSPIN_CINSTANCES instances{};
        EXPECT_EQ(PinProperty(KSPROPERTY_PIN_DATAFLOW, p.pin, &flow, sizeof(flow)), STATUS_SUCCESS) << p.pin;
        EXPECT_EQ(flow, p.flow) << p.pin;
        EXPECT_EQ(PinProperty(KSPROPERTY_PIN_COMMUNICATION, p.pin, &communication, sizeof(communication)),
                  STATUS_SUCCESS);
        EXPECT_EQ(communication, p.communication) << p.pin;
        EXPECT_EQ(PinProperty(KSPROPERTY_PIN_CINSTANCES, p.pin, &instances, sizeof(instances)), STATUS_SUCCESS);
        EXPECT_EQ(instances.PossibleCount, p.possible) << p.pin;
        EXPECT_EQ(instances.CurrentCount, 0u) << p.pin;
    }
    // Variable-length answers: the size first, then the ranges, each padded
    // to 8 bytes after a KSMULTIPLE_ITEM.
    ULONG_PTR size = 0;
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_DATARANGES, 0, nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    std::vector<UCHAR> ranges(size);
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_DATARANGES, 0, ranges.data(), 8, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_DATARANGES, 0, ranges.data(), ULONG(ranges.size()), &size), STATUS_SUCCESS);
    auto* items = reinterpret_cast<KSMULTIPLE_ITEM*>(ranges.data());
    EXPECT_EQ(items->Size, ranges.size());
    EXPECT_EQ(items->Count, 1u);
    EXPECT_EQ(memcmp(items + 1, &kStreamRange, sizeof(kStreamRange)), 0);
    // A pin that does not exist, a request too short to be a pin property,
    // a property set the filter does not have.
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_DATAFLOW, 3, &count, sizeof(count)), STATUS_INVALID_PARAMETER);
    KSPROPERTY bare = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}};
    EXPECT_EQ(Property(filter, &bare, sizeof(bare), &count, sizeof(count)), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Property(filter, &bare, sizeof(bare) - 1, &count, sizeof(count)), STATUS_INVALID_BUFFER_SIZE);
    KSPROPERTY other = {{kTestPropertySet, 1, KSPROPERTY_TYPE_GET}};
    EXPECT_EQ(Property(filter, &other, sizeof(other), &count, sizeof(count)), STATUS_NOT_FOUND);
}

TEST_F(PortClassStreaming, DataIntersectionAsksTheMiniportOrFallsBackToTheFrameworks) {
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE_AUDIO range;
    } request = {{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}, 0, 0},
                 {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1},
                 kStreamRange};
    ULONG_PTR size = 0;
    EXPECT_EQ(Property(filter, &request, sizeof(request), nullptr, 0, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    KSDATAFORMAT_WAVEFORMATEX proposal{};
    EXPECT_EQ(Property(filter, &request, sizeof(request), &proposal, sizeof(proposal), &size), STATUS_SUCCESS);
    EXPECT_EQ(proposal.WaveFormatEx.nSamplesPerSec, kRate);
    // The bridge pin's miniport leaves it to the framework, which proposes a
    // plain format for a range without a specifier.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE range;
    } bridge = {{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}, 2, 0},
                {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1},
                kBridgeRange};
    KSDATAFORMAT plain{};
    EXPECT_EQ(Property(filter, &bridge, sizeof(bridge), &plain, sizeof(plain), &size), STATUS_SUCCESS);
    EXPECT_EQ(plain.FormatSize, sizeof(KSDATAFORMAT));
    EXPECT_TRUE(IsEqualGUID(plain.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    // The client's ranges are checked before any is read.
    const struct {
        const char* what;
        ULONG listSize;
        ULONG rangeSize;
        NTSTATUS status;
    } bad[] = {{"list longer than the request", sizeof(request.items) + sizeof(request.range) + 8,
                sizeof(KSDATARANGE_AUDIO), STATUS_INVALID_BUFFER_SIZE},
               {"range longer than the list", sizeof(request.items) + sizeof(request.range), 200,
                STATUS_INVALID_BUFFER_SIZE},
               {"range shorter than a header", sizeof(request.items) + sizeof(request.range), 12,
                STATUS_INVALID_BUFFER_SIZE},
               {"no range fits", sizeof(request.items) + sizeof(request.range), sizeof(KSDATARANGE_AUDIO),
                STATUS_NO_MATCH}};
    for (const auto& c : bad) {
        auto copy = request;
        copy.items.Size = c.listSize;
        copy.range.DataRange.FormatSize = c.rangeSize;
        if (c.status == STATUS_NO_MATCH) copy.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        EXPECT_EQ(Property(filter, &copy, sizeof(copy), &proposal, sizeof(proposal)), c.status) << c.what;
    }
}

TEST_F(PortClassStreaming, TopologyAndNodePropertiesOfTheFilter) {
    KSPROPERTY nodes = {{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET}};
    struct {
        KSMULTIPLE_ITEM items;
        GUID types[1];
    } nodeList{};
    EXPECT_EQ(Property(filter, &nodes, sizeof(nodes), &nodeList, sizeof(nodeList)), STATUS_SUCCESS);
    EXPECT_EQ(nodeList.items.Count, 1u);
    EXPECT_TRUE(IsEqualGUID(nodeList.types[0], KSNODETYPE_DAC));
    KSPROPERTY connections = {{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET}};
    struct {
        KSMULTIPLE_ITEM items;
        KSTOPOLOGY_CONNECTION c[2];
    } connectionList{};
    EXPECT_EQ(Property(filter, &connections, sizeof(connections), &connectionList, sizeof(connectionList)),
              STATUS_SUCCESS);
    EXPECT_EQ(connectionList.c[1].ToNode, PCFILTER_NODE);
    EXPECT_EQ(connectionList.c[1].ToNodePin, 2u);
    // With no categories in the description the port's defaults apply: a
    // filter with a sink pin of each direction renders and captures.
    KSPROPERTY categories = {{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET}};
    struct {
        KSMULTIPLE_ITEM items;
        GUID g[3];
    } categoryList{};
    EXPECT_EQ(Property(filter, &categories, sizeof(categories), &categoryList, sizeof(categoryList)), STATUS_SUCCESS);
    ASSERT_EQ(categoryList.items.Count, 3u);
    EXPECT_TRUE(IsEqualGUID(categoryList.g[0], KSCATEGORY_AUDIO));
    EXPECT_TRUE(IsEqualGUID(categoryList.g[1], KSCATEGORY_RENDER));
    EXPECT_TRUE(IsEqualGUID(categoryList.g[2], KSCATEGORY_CAPTURE));
    // A node's property reaches its automation table's handler.
    KSP_NODE node = {{{kTestPropertySet, 7, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}}, 0, 0};
    ULONG value = 0;
    EXPECT_EQ(Property(filter, &node, sizeof(node), &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
    node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    value = 7;
    EXPECT_EQ(Property(filter, &node, sizeof(node), &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(g_stream->nodeValue, 7u);
    node.NodeId = 1;
    EXPECT_EQ(Property(filter, &node, sizeof(node), &value, sizeof(value)), STATUS_INVALID_PARAMETER);
}

TEST_F(PortClassStreaming, APinCreateIsCheckedBeforeThePinIsMade) {
    const KSDATAFORMAT_WAVEFORMATEX good = Pcm16();
    auto withFormatSize = [](ULONG size) {
        KSDATAFORMAT_WAVEFORMATEX f = Pcm16();
        f.DataFormat.FormatSize = size;
        return f;
    };
    KSPIN_CONNECT standard = Connect(0);
    KSPIN_CONNECT otherInterface = standard;
    otherInterface.Interface.Id = 5;
    const struct {
        const char* what;
        KSPIN_CONNECT connect;
        KSDATAFORMAT_WAVEFORMATEX format;
        size_t bytes;
        NTSTATUS status;
    } cases[] = {
        {"connection cut short", standard, good, sizeof(KSPIN_CONNECT) + 40, STATUS_INVALID_BUFFER_SIZE},
        {"format size beyond the data", standard,
         withFormatSize(200), sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_INVALID_BUFFER_SIZE},
        {"no such pin", Connect(3), good, sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_INVALID_PARAMETER},
        {"a bridge pin", Connect(2), good, sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_INVALID_DEVICE_REQUEST},
        {"an interface the pin lacks", otherInterface, good, sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_NO_MATCH},
        {"three channels", standard, Pcm16(3), sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_NO_MATCH},
        {"another rate", standard, Pcm16(2, 44100), sizeof(KSPIN_CONNECT) + kPcmSize, STATUS_NO_MATCH},
        {"format shorter than a wave format", standard, withFormatSize(70), sizeof(KSPIN_CONNECT) + kPcmSize,
         STATUS_NO_MATCH},
    };
    for (const auto& c : cases) {
        HANDLE pin = nullptr;
        EXPECT_EQ(zx::io::CreateFileRelative(filter, PinName(c.connect, &c.format, kPcmSize, c.bytes),
                                             GENERIC_READ | GENERIC_WRITE, UserMode, &pin),
                  c.status)
            << c.what;
        EXPECT_EQ(g_stream->streams, 0) << c.what;
    }
    HANDLE pin = nullptr, second = nullptr;
    ASSERT_EQ(OpenPin(0, &pin), STATUS_SUCCESS);
    KSPIN_CINSTANCES instances{};
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_CINSTANCES, 0, &instances, sizeof(instances)), STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 1u);
    EXPECT_EQ(OpenPin(0, &second), STATUS_INSUFFICIENT_RESOURCES) << "one instance per pin factory";
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_CINSTANCES, 0, &instances, sizeof(instances)), STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 0u);
    EXPECT_EQ(g_stream->streams, 0);
}

TEST_F(PortClassStreaming, StateChangesStepThroughEveryState) {
    HANDLE pin = nullptr;
    ASSERT_EQ(OpenPin(0, &pin), STATUS_SUCCESS);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(g_stream->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    KSPROPERTY get = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET}};
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(Property(pin, &get, sizeof(get), &state, sizeof(state)), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    g_stream->states.clear();
    KSPROPERTY set = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}};
    ULONG beyond = 7;
    EXPECT_EQ(Property(pin, &set, sizeof(set), &beyond, sizeof(beyond)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_stream->states.empty());
    // Closing a running pin takes it down step by step too.
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(g_stream->states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
}

TEST_F(PortClassStreaming, RenderDataGoesAheadOfThePlayPositionFromTheDeferredService) {
    HANDLE pin = nullptr;
    ASSERT_EQ(OpenPin(0, &pin), STATUS_SUCCESS);
    EXPECT_EQ(g_stream->buffer[0], 0) << "the port silences the buffer at the start";
    std::vector<UCHAR> data(kBufferBytes + 1200);
    for (size_t i = 0; i < data.size(); i++) data[i] = UCHAR(i * 7 + 1);
    // In STOP a stream request is refused; from PAUSE on the port prefills.
    Request early;
    Send(pin, IOCTL_KS_WRITE_STREAM, &early, data.data(), 16, 16);
    EXPECT_EQ(early.sent, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    Request first, second;
    Send(pin, IOCTL_KS_WRITE_STREAM, &first, data.data(), 3600, 3600);
    EXPECT_EQ(first.sent, STATUS_PENDING);
    EXPECT_TRUE(first.Completed()) << "copied at once into the empty buffer";
    EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(first.iosb.Information, sizeof(KSSTREAM_HEADER));
    Send(pin, IOCTL_KS_WRITE_STREAM, &second, data.data() + 3600, 2400, 2400);
    EXPECT_FALSE(second.Completed()) << "only 1200 bytes of room";
    EXPECT_EQ(memcmp(g_stream->buffer, data.data(), kBufferBytes), 0);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Notify only asks for service; the position is read afterwards.
    Move(1200);
    EXPECT_EQ(g_stream->positionReadsInNotify, 0);
    EXPECT_TRUE(second.Completed());
    // The 1200 bytes played were silenced, then refilled with the rest.
    EXPECT_EQ(memcmp(g_stream->buffer, data.data() + kBufferBytes, 1200), 0);
    Move(2400);
    EXPECT_EQ(g_stream->buffer[1200], 0) << "played and not refilled: silence";
    KSPROPERTY position = {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET}};
    KSAUDIO_POSITION p{};
    EXPECT_EQ(Property(pin, &position, sizeof(position), &p, sizeof(p)), STATUS_SUCCESS);
    EXPECT_EQ(p.PlayOffset, 3600u);
    EXPECT_EQ(p.WriteOffset, 6000u);
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
}

TEST_F(PortClassStreaming, CaptureRequestsFillWithWhatTheStreamRecorded) {
    HANDLE pin = nullptr;
    ASSERT_TRUE(RunCapturePin(&pin));
    std::vector<UCHAR> into(2000, 0xAA);
    Request read;
    Send(pin, IOCTL_KS_READ_STREAM, &read, into.data(), 2000, 0);
    EXPECT_EQ(read.sent, STATUS_PENDING);
    for (ULONG i = 0; i < kBufferBytes; i++) g_stream->buffer[i] = UCHAR(i);
    Move(1500);
    EXPECT_FALSE(read.Completed());
    Move(1500);
    ASSERT_TRUE(read.Completed());
    EXPECT_EQ(read.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.header.DataUsed, 2000u);
    for (ULONG i = 0; i < 2000; i++) ASSERT_EQ(into[i], UCHAR(i)) << i;
    // A write on a capture pin and headers that do not hold together.
    Request wrong;
    Send(pin, IOCTL_KS_WRITE_STREAM, &wrong, into.data(), 16, 16);
    EXPECT_EQ(wrong.sent, STATUS_INVALID_DEVICE_REQUEST);
    KSSTREAM_HEADER small = {};
    small.Size = 8;
    EXPECT_EQ(machine.DeviceControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &small, sizeof(small)),
              STATUS_INVALID_BUFFER_SIZE);
    KSSTREAM_HEADER noData = {};
    noData.Size = sizeof(noData);
    noData.FrameExtent = 64;
    EXPECT_EQ(machine.DeviceControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &noData, sizeof(noData)),
              STATUS_INVALID_PARAMETER);
    // Stopping completes what is queued with the bytes it holds.
    Request partial;
    Send(pin, IOCTL_KS_READ_STREAM, &partial, into.data(), 2000, 0);
    Move(300);
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_TRUE(partial.Completed());
    EXPECT_EQ(partial.header.DataUsed, 1300u) << "1000 left from before, 300 new";
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
}

// A request completed at DISPATCH_LEVEL gives its file reference back at
// once: the caller it wakes, closing its handle, closes the pin then (on
// Windows the completion's release and the event go together).
TEST_F(PortClassStreaming, AHandleClosedAfterItsRequestsCompletedClosesThePinAtOnce) {
    HANDLE pin = nullptr;
    ASSERT_TRUE(RunCapturePin(&pin));
    std::vector<UCHAR> into(1000);
    Request read;
    Send(pin, IOCTL_KS_READ_STREAM, &read, into.data(), 1000, 0);
    Move(1000);
    ASSERT_TRUE(read.Completed());
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
    KSPIN_CINSTANCES instances{};
    EXPECT_EQ(PinProperty(KSPROPERTY_PIN_CINSTANCES, 1, &instances, sizeof(instances)), STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 0u);
    EXPECT_EQ(g_stream->streams, 0);
}

// A queued request cancelled (as when its thread ends) completes with
// STATUS_CANCELLED and leaves the queue; the next one is served as before.
TEST_F(PortClassStreaming, ACancelledRequestLeavesTheQueue) {
    HANDLE pin = nullptr;
    ASSERT_TRUE(RunCapturePin(&pin));
    std::vector<UCHAR> into(1000);
    Request read;
    Send(pin, IOCTL_KS_READ_STREAM, &read, into.data(), 1000, 0);
    ASSERT_EQ(read.sent, STATUS_PENDING);
    zx::io::CancelThreadIrps(KeGetCurrentThread());
    ASSERT_TRUE(read.Completed());
    EXPECT_EQ(read.iosb.Status, STATUS_CANCELLED);
    Request next;
    Send(pin, IOCTL_KS_READ_STREAM, &next, into.data(), 1000, 0);
    Move(1000);
    ASSERT_TRUE(next.Completed());
    EXPECT_EQ(next.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
}

TEST_F(PortClassStreaming, RemovalFailsQueuedAndNewRequestsUntilThePinCloses) {
    HANDLE pin = nullptr;
    ASSERT_TRUE(RunCapturePin(&pin));
    std::vector<UCHAR> into(2000);
    Request read;
    Send(pin, IOCTL_KS_READ_STREAM, &read, into.data(), 2000, 0);
    machine.UnplugUnit(unit);
    ASSERT_TRUE(read.Completed());
    EXPECT_EQ(read.iosb.Status, STATUS_DEVICE_REMOVED);
    Request after;
    Send(pin, IOCTL_KS_READ_STREAM, &after, into.data(), 2000, 0);
    EXPECT_EQ(after.sent, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS) << "already running";
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(machine.Close(filter), STATUS_SUCCESS);
    filter = nullptr;
}

}  // namespace
}  // namespace zx::test
