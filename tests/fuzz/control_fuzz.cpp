// The control device under a sequence of requests decoded from the fuzzer's
// bytes: any code (the known ones most often), any input, any output length,
// each request waited for or left overlapped, cancelled or not, from two
// handles in two processes; between requests the clock runs, a handle is
// closed and opened again, the second process ends, units are plugged,
// removed or pulled out. At the end every request is cancelled, the
// processes end, the units go and the driver unloads: anything left behind
// or any check that fired is a finding.
#include <windows.h>

#include <deque>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "public/ioctl.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/win32.h"

namespace {

const ULONG kCodes[] = {IOCTL_GET_INF_PATH,
                        IOCTL_GET_DEVICE_IN_USE,
                        IOCTL_GET_HOST_CONTROLLER_NAME,
                        IOCTL_GET_UNIT_CAPS,
                        IOCTL_GET_HIGH_SPEED,
                        IOCTL_GET_SETTINGS,
                        IOCTL_SET_SETTINGS,
                        IOCTL_GET_SAMPLE_RATE,
                        IOCTL_ASIO_START,
                        IOCTL_ASIO_STOP,
                        IOCTL_ASIO_RELEASE_BUFFER,
                        IOCTL_ASIO_GET_LATENCIES,
                        IOCTL_ASIO_GET_BUFFER_SIZES,
                        IOCTL_ASIO_GET_SAMPLE_BYTES,
                        IOCTL_ASIO_GET_SWITCH_TIME,
                        IOCTL_ASIO_SET_BUFFER,
                        IOCTL_SEND_VENDOR_REQUEST,
                        IOCTL_ASIO_GET_PENDING_BUFFER_SIZES,
                        IOCTL_ASIO_REGISTER_EVENTS,
                        IOCTL_ASIO_UNREGISTER_EVENTS,
                        IOCTL_ASIO_SET_FRAME_OFFSET,
                        IOCTL_ASIO_SET_UNIT_INFO,
                        IOCTL_ASIO_GET_UNIT_INFO,
                        IOCTL_RENDER_STREAM_START,
                        IOCTL_RENDER_STREAM_STOP,
                        IOCTL_RENDER_STREAM_RUN,
                        IOCTL_RENDER_STREAM_PAUSE,
                        IOCTL_RENDER_STREAM_RESET,
                        IOCTL_RENDER_STREAM_GET_POSITION,
                        IOCTL_RENDER_STREAM_QUEUE,
                        IOCTL_CAPTURE_STREAM_START,
                        IOCTL_CAPTURE_STREAM_STOP,
                        IOCTL_CAPTURE_STREAM_RUN,
                        IOCTL_CAPTURE_STREAM_PAUSE,
                        IOCTL_CAPTURE_STREAM_RESET,
                        IOCTL_CAPTURE_STREAM_GET_POSITION,
                        IOCTL_CAPTURE_STREAM_QUEUE,
                        IOCTL_CYCLIC_STREAM_START,
                        IOCTL_CYCLIC_STREAM_STOP,
                        IOCTL_CYCLIC_STREAM_SET_FORMAT,
                        IOCTL_CYCLIC_STREAM_RUN,
                        IOCTL_CYCLIC_STREAM_DISABLE,
                        IOCTL_CYCLIC_STREAM_CLEAR_WORD,
                        IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT,
                        IOCTL_CYCLIC_STREAM_DISABLE_ALT,
                        IOCTL_MIDI_OUT_NOP,
                        IOCTL_MIDI_OUT_OPEN,
                        IOCTL_MIDI_OUT_SEND_MESSAGE,
                        IOCTL_MIDI_OUT_SEND_BYTES,
                        IOCTL_MIDI_OUT_RESET,
                        IOCTL_MIDI_OUT_CLOSE,
                        IOCTL_MIDI_IN_REGISTER,
                        IOCTL_MIDI_IN_START,
                        IOCTL_MIDI_IN_CHECK_CLIENT,
                        IOCTL_MIDI_IN_SCAN_ENTRIES,
                        IOCTL_MIDI_IN_STOP,
                        IOCTL_MIDI_IN_UNREGISTER,
                        IOCTL_NOP_1,
                        IOCTL_NOP_2,
                        IOCTL_NOP_3,
                        IOCTL_NOP_4,
                        IOCTL_NOP_5};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr int kMaxUnits = 2;

// One request's buffers and overlapped end; they stay until the processes
// have ended, as a program's memory does while its requests may be pending.
struct Request {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> input, output;
};

struct Client {
    std::unique_ptr<zx::win32::Process> process = std::make_unique<zx::win32::Process>();
    HANDLE handle = INVALID_HANDLE_VALUE;

    void Open(int number) {
        auto scope = process->Enter();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        wchar_t path[] = L"\\\\.\\Kxwm7394000";
        path[14] = wchar_t(L'0' + number);
        handle =
            CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    void Close() {
        auto scope = process->Enter();
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    void CancelAll() {
        auto scope = process->Enter();
        if (handle != INVALID_HANDLE_VALUE) CancelIoEx(handle, nullptr);
    }
    // The process ends as TerminateProcess ends it; a new one takes its place.
    void End() {
        process->Terminate();
        process.reset();
        process = std::make_unique<zx::win32::Process>();
        handle = INVALID_HANDLE_VALUE;
    }
};

class Run {
public:
    Run() {
        machine.SetLowerFilterPlan([](int unit) { return unit % 2 == 0; });
        zx::fuzz::LoadDriver(machine);
        Plug();
        clients[0].Open(1);
        clients[1].Open(1);
    }

    void Step(zx::fuzz::Bytes& in) {
        uint8_t op = in.U8();
        switch (op % 10) {
        case 7: RunClock(in.U8() % 64); break;
        case 8: {
            Client& c = clients[in.U8() & 1];
            uint8_t how = in.U8();
            if (how & 1) c.End();
            else c.Close();
            c.Open(how >> 1 & 1 ? 2 : 1);
            break;
        }
        case 9: {
            uint8_t how = in.U8();
            int unit = how >> 2 & 1;
            if (how & 1) Plug();
            else if (unit < machine.NextUnit() && machine.IsPlugged(unit)) {
                if (how & 2) machine.UnplugUnit(unit);
                else machine.RemoveUnit(unit);
            }
            break;
        }
        default: Send(in); break;
        }
    }

    ~Run() {
        for (Client& c : clients) c.CancelAll();
        RunClock(4);
        for (Client& c : clients) c.process.reset();
        machine.UnloadDriver();
        zx::fuzz::FailOnViolations("the end of the sequence");
    }

private:
    void Plug() {
        int plugged = 0;
        for (int u = 0; u < machine.NextUnit(); u++) plugged += machine.IsPlugged(u);
        if (plugged < kMaxUnits) machine.PlugUnit();
    }
    void RunClock(int ms) {
        for (int i = 0; i < ms; i++) zx::clock::AdvanceMs(1);
    }

    // code, input (fresh bytes, or the last output with a few bytes
    // changed: a record the driver wrote, settings among them, with any
    // field value), output length, and what the caller does with it.
    void Send(zx::fuzz::Bytes& in) {
        Client& c = clients[in.U8() & 1];
        uint8_t pick = in.U8();
        ULONG code = pick == 0xFF ? in.U32() : kCodes[pick % kCodeCount];
        uint8_t flags = in.U8();
        auto& r = requests.emplace_back(std::make_unique<Request>());
        if (flags & 4 && last) {
            r->input = last->output;
            for (int n = in.U8() % 8; n > 0 && !r->input.empty(); n--) {
                size_t at = in.U16() % r->input.size();
                r->input[at] = in.U8();
            }
        } else {
            r->input.resize(in.U16() % 600);
            in.Fill(r->input.data(), r->input.size());
        }
        r->output.resize(in.U16() % 4200);
        auto scope = c.process->Enter();
        r->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(c.handle, code, r->input.empty() ? nullptr : r->input.data(), DWORD(r->input.size()),
                                  r->output.empty() ? nullptr : r->output.data(), DWORD(r->output.size()), &returned,
                                  &r->overlapped);
        bool pending = !ok && GetLastError() == ERROR_IO_PENDING;
        if (pending && flags & 1) CancelIoEx(c.handle, &r->overlapped);
        // A synchronous caller waits for the answer, as long as the clock
        // lets the driver give one; one that keeps waiting cancels.
        if (pending && flags & 2) zx::fuzz::WaitOrCancel(c.handle, &r->overlapped);
        last = r.get();
    }

    zx::machine::Machine machine;
    Client clients[2];
    std::deque<std::unique_ptr<Request>> requests;  // outlive the clients
    Request* last = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zx::fuzz::RunSteps<Run>(data, size); }
