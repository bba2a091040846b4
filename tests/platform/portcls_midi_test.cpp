// The port-class MIDI port as Windows MIDI clients reach it, with a MIDI
// miniport of the tests' own: pins created with the MIDI data format, write
// requests whose KSMUSICFORMAT events reach the stream's Write in order and
// are retried while Write takes only part, read requests filled from the
// stream's Read after Notify, from the service group's deferred call and
// never inside Notify, and what removal does to an open pin.
#include <gtest/gtest.h>

#include <ksmedia.h>
#include <portcls.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "portcls_test_util.h"
#include "zx/clock.h"
#include "zx/io.h"
#include "zx/machine.h"

namespace zx::test {
namespace {

struct MidiLog {
    std::vector<KSSTATE> states;
    std::vector<UCHAR> written;  // what Write took
    ULONG room = 0xFFFFFFFF;     // bytes the next Writes may take in all
    ULONG writes = 0;
    std::deque<UCHAR> incoming;  // what Read gives
    ULONG readLimit = 4;         // at most this many per Read
    ULONG reads = 0;
    bool inNotify = false;
    ULONG callsInNotify = 0;
    int streams = 0;
};
MidiLog* g_midi = nullptr;
PPORTMIDI g_port = nullptr;
PSERVICEGROUP g_group = nullptr;

KSDATARANGE_MUSIC kMidiRange = {{{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                  KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE}},
                                KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
KSDATARANGE kBusRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
                          KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE kMidiRanges[1] = {&kMidiRange.DataRange};
PKSDATARANGE kBusRanges[1] = {&kBusRange};
const PCPIN_DESCRIPTOR kPins[3] = {
    {0xFFFFFFFF, 0xFFFFFFFF, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kMidiRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {0xFFFFFFFF, 0xFFFFFFFF, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kMidiRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBusRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr, {0}}},
};
const PCCONNECTION_DESCRIPTOR kConnections[1] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 2}};
PCFILTER_DESCRIPTOR kFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, kPins, sizeof(PCNODE_DESCRIPTOR), 0,
                               nullptr, 1, kConnections, 0, nullptr};

class TestMidiStream : public CUnknown, public IMiniportMidiStream {
public:
    explicit TestMidiStream(PUNKNOWN outer) : CUnknown(outer) { g_midi->streams++; }
    ~TestMidiStream() override { g_midi->streams--; }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP SetState(KSSTATE state) override {
        g_midi->states.push_back(state);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Read(PVOID buffer, ULONG length, PULONG read) override {
        if (g_midi->inNotify) g_midi->callsInNotify++;
        g_midi->reads++;
        ULONG n = 0;
        while (n < length && n < g_midi->readLimit && !g_midi->incoming.empty()) {
            static_cast<UCHAR*>(buffer)[n++] = g_midi->incoming.front();
            g_midi->incoming.pop_front();
        }
        *read = n;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Write(PVOID buffer, ULONG length, PULONG written) override {
        g_midi->writes++;
        const ULONG n = length < g_midi->room ? length : g_midi->room;
        if (g_midi->room != 0xFFFFFFFF) g_midi->room -= n;
        const auto* bytes = static_cast<const UCHAR*>(buffer);
        g_midi->written.insert(g_midi->written.end(), bytes, bytes + n);
        *written = n;
        return STATUS_SUCCESS;
    }
};
NTSTATUS TestMidiStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportMidiStream)) {
        *out = static_cast<IMiniportMidiStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return *out = nullptr, STATUS_INVALID_PARAMETER;
}

class TestMidiMiniport : public CUnknown, public IMiniportMidi {
public:
    explicit TestMidiMiniport(PUNKNOWN outer) : CUnknown(outer) {}
    ~TestMidiMiniport() override {
        if (port_) port_->Release();
        if (group_) group_->Release();
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &kFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP* group) override {
        port_ = port;
        port_->AddRef();
        g_port = port;
        NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
        if (!NT_SUCCESS(status)) return status;
        group_->AddRef();
        *group = group_;
        g_group = group_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Service() override {}
    // A render stream gets no service group; a capture stream the miniport's.
    STDMETHODIMP NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outer, POOL_TYPE, ULONG, BOOLEAN capture,
                           PKSDATAFORMAT, PSERVICEGROUP* group) override {
        auto* s = new (NonPagedPool) TestMidiStream(outer);
        s->NonDelegatingQueryInterface(IID_IMiniportMidiStream, reinterpret_cast<PVOID*>(stream));
        *group = nullptr;
        if (capture) {
            group_->AddRef();
            *group = group_;
        }
        return STATUS_SUCCESS;
    }

private:
    PPORTMIDI port_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
};
NTSTATUS TestMidiMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi)) {
        *out = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return *out = nullptr, STATUS_INVALID_PARAMETER;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    return InstallSubdevice<TestMidiMiniport>(device, irp, nullptr, CLSID_PortMidi, L"Midi", nullptr);
}
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return PcAddAdapterDevice(driver, pdo, StartDevice, 1, 0); }
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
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

std::u16string PinName(const KSPIN_CONNECT& connect, const KSDATAFORMAT& format) {
    std::vector<UCHAR> data(sizeof(connect) + sizeof(format));
    memcpy(data.data(), &connect, sizeof(connect));
    memcpy(data.data() + sizeof(connect), &format, sizeof(format));
    std::u16string name = reinterpret_cast<const char16_t*>(KSSTRING_Pin);
    name += u'\\';
    size_t at = name.size();
    name.resize(at + data.size() / 2, 0);
    memcpy(name.data() + at, data.data(), data.size());
    return name;
}

KSDATAFORMAT MidiFormat() {
    return {{sizeof(KSDATAFORMAT), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
             KSDATAFORMAT_SPECIFIER_NONE}};
}

// Events framed as a Windows MIDI client frames them: header, bytes, padding.
std::vector<UCHAR> Frame(const std::vector<std::vector<UCHAR>>& events) {
    std::vector<UCHAR> out;
    for (const auto& e : events) {
        KSMUSICFORMAT h = {0, ULONG(e.size())};
        out.insert(out.end(), reinterpret_cast<UCHAR*>(&h), reinterpret_cast<UCHAR*>(&h) + sizeof(h));
        out.insert(out.end(), e.begin(), e.end());
        out.resize((out.size() + 3) & ~size_t(3), 0);
    }
    return out;
}

class PortClassMidi : public ::testing::Test {
protected:
    void SetUp() override {
        g_midi = new MidiLog;
        ASSERT_EQ(machine.LoadDriver(L"zxmiditest", TestDriverEntry), STATUS_SUCCESS);
        unit = machine.PlugUnit();
        ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        ASSERT_EQ(machine.OpenOnAdapter(unit, L"\\Midi", &filter), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (filter) machine.Close(filter);
        EXPECT_TRUE(machine.UnloadDriver().empty());
        EXPECT_EQ(g_midi->streams, 0);
        delete g_midi;
        g_midi = nullptr;
    }
    NTSTATUS OpenPin(ULONG pin, HANDLE* handle, const KSDATAFORMAT& format = MidiFormat()) {
        return zx::io::CreateFileRelative(filter, PinName(Connect(pin), format), GENERIC_READ | GENERIC_WRITE,
                                          UserMode, handle);
    }
    NTSTATUS SetState(HANDLE pin, KSSTATE state) {
        KSPROPERTY p = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}};
        return machine.DeviceControl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state));
    }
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
    // Bytes arrived: Notify comes at DISPATCH_LEVEL under the MIDI-in lock.
    void Arrive(const std::vector<UCHAR>& bytes) {
        g_midi->incoming.insert(g_midi->incoming.end(), bytes.begin(), bytes.end());
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        g_midi->inNotify = true;
        g_port->Notify(g_group);
        g_midi->inNotify = false;
        KeReleaseSpinLock(&lock, old);  // the group's deferred call runs here
    }

    zx::machine::Machine machine;
    int unit = -1;
    HANDLE filter = nullptr;
};

TEST_F(PortClassMidi, PinsAreCreatedWithTheMidiFormatOnly) {
    KSDATAFORMAT audio = MidiFormat();
    audio.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    KSDATAFORMAT bus = MidiFormat();
    bus.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
    const struct {
        const char* name;
        ULONG pin;
        KSDATAFORMAT format;
        NTSTATUS expected;
    } cases[] = {
        {"render with the MIDI format", 0, MidiFormat(), STATUS_SUCCESS},
        {"capture with the MIDI format", 1, MidiFormat(), STATUS_SUCCESS},
        {"audio major type", 0, audio, STATUS_NO_MATCH},
        {"MIDI bus subtype on a streaming pin", 1, bus, STATUS_NO_MATCH},
        {"the bridge pin", 2, bus, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        HANDLE pin = nullptr;
        EXPECT_EQ(OpenPin(c.pin, &pin, c.format), c.expected) << c.name;
        if (pin) {
            EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS) << c.name;
        }
    }
    // MIDI streaming pins have no instance limit of their own.
    HANDLE pins[6] = {};
    for (HANDLE& p : pins) ASSERT_EQ(OpenPin(0, &p), STATUS_SUCCESS);
    for (HANDLE p : pins) machine.Close(p);
}

TEST_F(PortClassMidi, WrittenEventsReachTheStreamInOrderAndPartialWritesAreRetried) {
    HANDLE pin = nullptr;
    ASSERT_EQ(OpenPin(0, &pin), STATUS_SUCCESS);
    std::vector<UCHAR> early = Frame({{0x90, 0x40, 0x7F}});
    Request refused;
    Send(pin, IOCTL_KS_WRITE_STREAM, &refused, early.data(), ULONG(early.size()), ULONG(early.size()));
    EXPECT_EQ(refused.sent, STATUS_INVALID_DEVICE_STATE) << "a stopped pin refuses";
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(g_midi->states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));

    const std::vector<UCHAR> note = {0x90, 0x3C, 0x64}, sysex = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                             running = {0x3E, 0x64}, clock = {0xF8};
    std::vector<UCHAR> data = Frame({note, sysex, running, clock});
    Request first;
    Send(pin, IOCTL_KS_WRITE_STREAM, &first, data.data(), ULONG(data.size()), ULONG(data.size()));
    ASSERT_TRUE(first.Completed());
    EXPECT_EQ(first.iosb.Status, STATUS_SUCCESS);
    std::vector<UCHAR> expected = note;
    for (const auto* e : {&sysex, &running, &clock}) expected.insert(expected.end(), e->begin(), e->end());
    EXPECT_EQ(g_midi->written, expected);

    // Write takes 5 bytes, then none: the rest waits for the retry timer.
    g_midi->written.clear();
    g_midi->room = 5;
    std::vector<UCHAR> payload(20);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = UCHAR(i);
    std::vector<UCHAR> framed = Frame({payload});
    Request second;
    Send(pin, IOCTL_KS_WRITE_STREAM, &second, framed.data(), ULONG(framed.size()), ULONG(framed.size()));
    EXPECT_EQ(second.sent, STATUS_PENDING);
    EXPECT_FALSE(second.Completed());
    EXPECT_EQ(g_midi->written.size(), 5u);
    const ULONG writes = g_midi->writes;
    // The retry is due a millisecond later, at the next clock interrupt.
    zx::clock::AdvanceMs(16);
    EXPECT_GT(g_midi->writes, writes) << "retried from the timer";
    EXPECT_FALSE(second.Completed());
    g_midi->room = 0xFFFFFFFF;
    zx::clock::AdvanceMs(16);
    ASSERT_TRUE(second.Completed());
    EXPECT_EQ(second.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(g_midi->written, payload);

    // An event longer than its buffer says is refused whole.
    KSMUSICFORMAT lying[2] = {{0, 100}, {0, 0}};
    Request bad;
    Send(pin, IOCTL_KS_WRITE_STREAM, &bad, lying, sizeof(lying), sizeof(lying));
    EXPECT_EQ(bad.sent, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
}

TEST_F(PortClassMidi, ReadRequestsAreFilledFromTheDeferredServiceAfterNotify) {
    HANDLE pin = nullptr;
    ASSERT_EQ(OpenPin(1, &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> into(64, 0xAA);
    Request read;
    Send(pin, IOCTL_KS_READ_STREAM, &read, into.data(), ULONG(into.size()), 0);
    EXPECT_EQ(read.sent, STATUS_PENDING);
    EXPECT_FALSE(read.Completed());
    const std::vector<UCHAR> bytes = {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x64, 0xF0, 0x01, 0xF7};
    Arrive(bytes);
    EXPECT_EQ(g_midi->callsInNotify, 0u) << "nothing of the stream is called inside Notify";
    ASSERT_TRUE(read.Completed());
    EXPECT_EQ(read.iosb.Status, STATUS_SUCCESS);
    EXPECT_GE(g_midi->reads, 4u) << "Read is called until it gives nothing (4 bytes a call)";
    KSMUSICFORMAT event;
    memcpy(&event, into.data(), sizeof(event));
    ASSERT_EQ(event.ByteCount, bytes.size());
    EXPECT_EQ(read.header.DataUsed, sizeof(event) + 12) << "padded to 4 bytes";
    EXPECT_EQ(std::vector<UCHAR>(into.begin() + 8, into.begin() + 8 + bytes.size()), bytes);

    // Bytes that come before a request wait in the port for the next one.
    Arrive({0x80, 0x3C, 0x00});
    Request later;
    Send(pin, IOCTL_KS_READ_STREAM, &later, into.data(), ULONG(into.size()), 0);
    ASSERT_TRUE(later.Completed());
    memcpy(&event, into.data(), sizeof(event));
    EXPECT_EQ(event.ByteCount, 3u);
    EXPECT_EQ(into[8], 0x80);
    // A buffer that holds no event is refused.
    Request tiny;
    Send(pin, IOCTL_KS_READ_STREAM, &tiny, into.data(), 8, 0);
    EXPECT_EQ(tiny.sent, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(machine.Close(pin), STATUS_SUCCESS);
}

TEST_F(PortClassMidi, RemovalFailsAnOpenPinsRequestsAndLeaksNothing) {
    HANDLE capture = nullptr, render = nullptr;
    ASSERT_EQ(OpenPin(1, &capture), STATUS_SUCCESS);
    ASSERT_EQ(OpenPin(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> into(64);
    Request read, write;
    Send(capture, IOCTL_KS_READ_STREAM, &read, into.data(), ULONG(into.size()), 0);
    g_midi->room = 0;
    std::vector<UCHAR> data = Frame({{0x90, 0x3C, 0x64}});
    Send(render, IOCTL_KS_WRITE_STREAM, &write, data.data(), ULONG(data.size()), ULONG(data.size()));
    EXPECT_FALSE(write.Completed());
    machine.UnplugUnit(unit);
    ASSERT_TRUE(read.Completed());
    ASSERT_TRUE(write.Completed());
    EXPECT_EQ(read.iosb.Status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(write.iosb.Status, STATUS_DEVICE_REMOVED);
    Request after;
    Send(render, IOCTL_KS_WRITE_STREAM, &after, data.data(), ULONG(data.size()), ULONG(data.size()));
    EXPECT_EQ(after.sent, STATUS_DEVICE_REMOVED);
    zx::clock::AdvanceMs(5);
    EXPECT_EQ(machine.Close(capture), STATUS_SUCCESS);
    EXPECT_EQ(machine.Close(render), STATUS_SUCCESS);
    EXPECT_EQ(machine.Close(filter), STATUS_SUCCESS);
    filter = nullptr;
}

}  // namespace
}  // namespace zx::test
