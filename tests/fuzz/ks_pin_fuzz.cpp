// The kernel-streaming requests of a unit's wave and MIDI filters and pins,
// chosen by the fuzzer: pin creates with any pin, connection and data format
// (a good one changed here and there, or any bytes), property requests of
// every set with any id, flags, instance data and value length, stream
// headers of any size, extent and flags in one or two per request, overlapped
// and cancelled or waited for, with the clock running, pins closed and the
// unit pulled out in between. At the end the handles close, the driver
// unloads, and anything left behind or any check that fired is a finding.
#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <deque>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "zx/audio_client.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/win32.h"

namespace {

const GUID kPropertySets[] = {KSPROPSETID_Pin, KSPROPSETID_Connection, KSPROPSETID_Audio, KSPROPSETID_Topology};
const DWORD kRequestCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_METHOD, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
                               IOCTL_KS_RESET_STATE};

// A request's buffers and overlapped end; they stay until the process has
// ended, as a program's memory does while its requests may be pending.
struct Request {
    OVERLAPPED overlapped{};
    std::vector<LONGLONG> input, output, data;
};

class Run {
public:
    Run() {
        zx::fuzz::LoadDriver(machine);
        if (machine.StartStatus(machine.PlugUnit()) != STATUS_SUCCESS) abort();
        process = std::make_unique<zx::win32::Process>();
        auto scope = process->Enter();
        auto units = zx::audio::FindUnitFilters();
        if (units.size() != 1) abort();
        for (const auto* path : {&units[0].render, &units[0].capture, &units[0].topology, &units[0].midi})
            handles.push_back(CreateFileW(reinterpret_cast<LPCWSTR>(path->c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    }

    void Step(zx::fuzz::Bytes& in) {
        auto scope = process->Enter();
        switch (in.U8() % 8) {
        case 0: CreatePin(in); break;
        case 1:
        case 2: Property(in); break;
        case 3: StreamHeaders(in); break;
        case 4: {
            size_t which = in.U8() % handles.size();
            if (which >= 4 && handles[which] != INVALID_HANDLE_VALUE) {
                CloseHandle(handles[which]);
                handles[which] = INVALID_HANDLE_VALUE;
            }
            break;
        }
        case 5:
            if (in.U8() == 0xA5 && machine.IsPlugged(0)) machine.UnplugUnit(0);
            break;
        default: RunClock(1 + in.U8() % 16); break;
        }
    }

    ~Run() {
        {
            auto scope = process->Enter();
            for (HANDLE h : handles)
                if (h != INVALID_HANDLE_VALUE) CancelIoEx(h, nullptr);
        }
        RunClock(4);
        process.reset();  // its handles close
        machine.UnloadDriver();
        zx::fuzz::FailOnViolations("the end of the sequence");
    }

private:
    void RunClock(int ms) {
        for (int i = 0; i < ms; i++) zx::clock::AdvanceMs(1);
    }
    HANDLE AnyHandle(zx::fuzz::Bytes& in) { return handles[in.U8() % handles.size()]; }

    // Bytes of a request: `good` with a few bytes changed, or as many bytes
    // as the fuzzer gives.
    static std::vector<uint8_t> Changed(zx::fuzz::Bytes& in, const void* good, size_t size) {
        std::vector<uint8_t> bytes;
        if (in.U8() & 1) {
            bytes.resize(in.U16() % 512);
            in.Fill(bytes.data(), bytes.size());
            return bytes;
        }
        bytes.assign(static_cast<const uint8_t*>(good), static_cast<const uint8_t*>(good) + size);
        for (int n = in.U8() % 6; n > 0 && !bytes.empty(); n--) {
            size_t at = in.U16() % bytes.size();
            bytes[at] = in.U8();
        }
        return bytes;
    }

    void CreatePin(zx::fuzz::Bytes& in) {
        HANDLE filter = handles[in.U8() % 4];
        const uint8_t kind = in.U8();
        std::vector<UCHAR> format;
        if (kind & 1) {
            KSDATAFORMAT music{};
            music.FormatSize = sizeof(KSDATAFORMAT);
            music.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
            music.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
            music.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
            format.assign(reinterpret_cast<UCHAR*>(&music), reinterpret_cast<UCHAR*>(&music + 1));
        } else {
            const ULONG rates[] = {44100, 48000, 88200, 96000, 8000};
            format = zx::audio::MakeDataFormat(rates[kind >> 1 & 3], USHORT(1 + (kind >> 3 & 3)),
                                               {USHORT(kind & 0x20   ? 24
                                                       : kind & 0x40 ? 16
                                                                     : 32),
                                                bool(kind & 0x80)});
        }
        std::vector<uint8_t> connect(sizeof(KSPIN_CONNECT) + format.size());
        auto* c = reinterpret_cast<KSPIN_CONNECT*>(connect.data());
        c->Interface.Set = KSINTERFACESETID_Standard;
        c->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        c->Medium.Set = KSMEDIUMSETID_Standard;
        c->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        c->PinId = in.U8() % 5;
        c->Priority = {KSPRIORITY_NORMAL, 1};
        memcpy(c + 1, format.data(), format.size());
        std::vector<uint8_t> bytes = Changed(in, connect.data(), connect.size());
        // The library reads as many format bytes as the format says it has:
        // a caller gives that many.
        bytes.resize(std::max(bytes.size(), sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) + 8);
        auto* f = reinterpret_cast<KSDATAFORMAT*>(bytes.data() + sizeof(KSPIN_CONNECT));
        if (f->FormatSize > bytes.size() - sizeof(KSPIN_CONNECT))
            f->FormatSize = ULONG(bytes.size() - sizeof(KSPIN_CONNECT));
        HANDLE pin = nullptr;
        if (KsCreatePin(filter, reinterpret_cast<KSPIN_CONNECT*>(bytes.data()), GENERIC_READ | GENERIC_WRITE, &pin) ==
            ERROR_SUCCESS)
            handles.push_back(pin);
    }

    // A property (or method or event) request: a set and id the driver
    // knows or any, any flags, instance data after the identifier, and a
    // value buffer of any length.
    void Property(zx::fuzz::Bytes& in) {
        HANDLE h = AnyHandle(in);
        const uint8_t pick = in.U8();
        const DWORD code = kRequestCodes[pick & 0x80 ? (pick >> 4) % 5 : 0];
        struct {
            KSPROPERTY property;
            ULONG instance[6];
        } good{};
        good.property.Set = kPropertySets[pick % 4];
        good.property.Id = in.U8() % 24;
        const ULONG flags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                               KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, in.U32()};
        good.property.Flags = flags[in.U8() % 5];
        good.instance[0] = in.U8() % 6;  // pin or node
        auto r = std::make_unique<Request>();
        std::vector<uint8_t> input = Changed(in, &good, sizeof(KSPROPERTY) + 4 * (in.U8() % 7));
        r->input.resize((input.size() + 7) / 8);
        if (!input.empty()) memcpy(r->input.data(), input.data(), input.size());
        const DWORD outBytes = in.U16() % 1024;
        r->output.resize((outBytes + 7) / 8);
        in.Fill(r->output.data(), std::min<size_t>(outBytes, 64));
        Send(in, h, code, r, DWORD(input.size()), outBytes);
    }

    // One or two stream headers, each over its own buffer.
    void StreamHeaders(zx::fuzz::Bytes& in) {
        HANDLE h = AnyHandle(in);
        const DWORD code = in.U8() & 1 ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
        const int count = 1 + (in.U8() & 1);
        auto r = std::make_unique<Request>();
        r->output.resize(count * sizeof(KSSTREAM_HEADER) / 8);
        r->data.resize(count * 512);
        for (int i = 0; i < count; i++) {
            KSSTREAM_HEADER header{};
            header.Size = sizeof(KSSTREAM_HEADER);
            header.FrameExtent = 4096;
            header.DataUsed = in.U8() & 1 ? 4096 : in.U16() % 4097;
            header.Data = r->data.data() + i * 512;
            in.Fill(r->data.data() + i * 512, 64);
            auto* bytes = reinterpret_cast<uint8_t*>(&header);
            for (int n = in.U8() % 4; n > 0; n--) {
                size_t at = in.U8() % sizeof(header);
                if (at >= offsetof(KSSTREAM_HEADER, Data) && at < offsetof(KSSTREAM_HEADER, Data) + sizeof(PVOID))
                    continue;  // a caller's buffer is its own
                bytes[at] = in.U8();
            }
            if (header.FrameExtent > 4096) header.FrameExtent = 4096;
            memcpy(reinterpret_cast<uint8_t*>(r->output.data()) + i * sizeof(header), &header, sizeof(header));
        }
        Send(in, h, code, r, 0, DWORD(count * sizeof(KSSTREAM_HEADER)), true);
    }

    void Send(zx::fuzz::Bytes& in, HANDLE h, DWORD code, std::unique_ptr<Request>& r, DWORD inBytes, DWORD outBytes,
              bool headers = false) {
        const uint8_t how = in.U8();
        r->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, inBytes ? r->input.data() : nullptr, inBytes,
                                  outBytes ? r->output.data() : nullptr, outBytes, &returned, &r->overlapped);
        const bool pending = !ok && GetLastError() == ERROR_IO_PENDING;
        if (pending && how & 1) CancelIoEx(h, &r->overlapped);
        if (pending && (how & 2 || !headers)) zx::fuzz::WaitOrCancel(h, &r->overlapped);
        requests.push_back(std::move(r));
    }

    zx::machine::Machine machine;
    std::deque<std::unique_ptr<Request>> requests;  // outlive the process
    std::unique_ptr<zx::win32::Process> process;
    std::vector<HANDLE> handles;  // the four filters, then the pins made
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zx::fuzz::RunSteps<Run>(data, size); }
