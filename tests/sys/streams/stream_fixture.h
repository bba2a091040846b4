// The private stream clients' tests: units plugged and started as
// EngineStreaming does, the test thread in a user-mode process for the whole
// test, and a user-mode client that speaks the stream request groups
// through DeviceIoControl, with the queue requests overlapped.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "asio_session/asio_client.h"
#include "device/device_instance.h"
#include "engine/engine_streaming.h"
#include "public/stream_records.h"
#include "zx/win32.h"

namespace zx::test {

inline PcmFormat Pcm(WORD channels, WORD bytesPerSample, DWORD rate = 44100) {
    PcmFormat pcm{};
    pcm.format.wFormatTag = WAVE_FORMAT_PCM;
    pcm.format.nChannels = channels;
    pcm.format.nSamplesPerSec = rate;
    pcm.format.nBlockAlign = WORD(channels * bytesPerSample);
    pcm.format.nAvgBytesPerSec = rate * pcm.format.nBlockAlign;
    pcm.format.wBitsPerSample = WORD(bytesPerSample * 8);
    return pcm;
}

// One queued request: its audio, its record and its overlapped end.
struct QueuedBuffer {
    std::vector<UCHAR> data;
    StreamQueueRecord record{};
    OVERLAPPED overlapped{};
    std::atomic<bool> sent{false};  // set by the sending thread

    QueuedBuffer() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~QueuedBuffer() { CloseHandle(overlapped.hEvent); }
    QueuedBuffer(const QueuedBuffer&) = delete;
    QueuedBuffer& operator=(const QueuedBuffer&) = delete;

    bool Done() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
    NTSTATUS Status() const { return NTSTATUS(ULONG(overlapped.Internal)); }
};

class StreamUserClient {
public:
    explicit StreamUserClient(int number) {
        device = CreateFileW(reinterpret_cast<LPCWSTR>(AsioClient::Path(number).c_str()), GENERIC_READ | GENERIC_WRITE,
                             0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~StreamUserClient() { CloseDevice(); }
    StreamUserClient(const StreamUserClient&) = delete;
    StreamUserClient& operator=(const StreamUserClient&) = delete;

    void CloseDevice() {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
    }

    // A buffered request, the record in and out, waited for; its NTSTATUS.
    NTSTATUS Send(ULONG code, void* record, DWORD size, DWORD outSize = ~0u) {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(device, code, record, size, record, outSize == ~0u ? size : outSize, &bytes, &o);
        if (!ok && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(device, &o, &bytes, TRUE);
        CloseHandle(o.hEvent);
        return NTSTATUS(ULONG(o.Internal));
    }
    NTSTATUS Control(ULONG code, LONG streamIndex = 0) {
        StreamControlRecord r{0, streamIndex};
        return Send(code, &r, sizeof r);
    }
    NTSTATUS Start(ULONG code, const PcmFormat& pcm, ULONG* result = nullptr) {
        StreamFormatRecord r{};
        r.control.result = 0xEEEE;
        r.format = pcm;
        NTSTATUS status = Send(code, &r, sizeof r);
        if (result) *result = r.control.result;
        return status;
    }
    ULONGLONG Position(ULONG code) {
        StreamPositionRecord r{};
        EXPECT_EQ(Send(code, &r, sizeof r), STATUS_SUCCESS);
        return r.position;
    }

    // An overlapped queue request of `bytes` of audio in a buffer of
    // `capacity`; the driver's answer when it did not keep it pending.
    NTSTATUS Queue(ULONG code, QueuedBuffer& b, ULONG bytes, ULONGLONG tag = 0, ULONG capacity = 0,
                   ULONG recordSize = sizeof(StreamQueueRecord)) {
        if (b.data.size() < (capacity ? capacity : bytes)) b.data.resize(capacity ? capacity : bytes);
        b.record = StreamQueueRecord{};
        b.record.byteCount = bytes;
        b.record.tag = tag;
        ResetEvent(b.overlapped.hEvent);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(device, code, &b.record, recordSize, b.data.data(),
                                  DWORD(capacity ? capacity : bytes), &returned, &b.overlapped);
        b.sent = true;
        if (!ok && GetLastError() == ERROR_IO_PENDING) return STATUS_PENDING;
        return NTSTATUS(ULONG(b.overlapped.Internal));
    }

    HANDLE device = INVALID_HANDLE_VALUE;
};

class StreamUserMode : public EngineStreaming {
protected:
    void SetUp() override {
        EngineStreaming::SetUp();
        scope.emplace(process->Enter());
    }
    void TearDown() override {
        buffers.clear();
        clients.clear();
        scope.reset();
        process.reset();  // closes what the test left open
        EngineStreaming::TearDown();
    }
    StreamUserClient& Client(int number = 1) {
        clients.push_back(std::make_unique<StreamUserClient>(number));
        EXPECT_NE(clients.back()->device, INVALID_HANDLE_VALUE);
        return *clients.back();
    }
    QueuedBuffer& NewBuffer() {
        buffers.push_back(std::make_unique<QueuedBuffer>());
        return *buffers.back();
    }
    CPrivateStreams& Streams(int unit) { return Device(unit).streams; }
    void RunMs(ULONG ms) {
        for (ULONG t = 0; t < ms; t++) zx::clock::AdvanceMs(1);
    }

    std::unique_ptr<zx::win32::Process> process = std::make_unique<zx::win32::Process>();
    std::optional<zx::win32::Process::Scope> scope;
    std::vector<std::unique_ptr<StreamUserClient>> clients;
    std::deque<std::unique_ptr<QueuedBuffer>> buffers;
};

// 24-bit little-endian sample i of channel c, never 0.
inline int32_t Sample24(int channel, size_t i) { return SequenceSample(channel, i); }
inline void Put24(UCHAR* at, int32_t v) {
    at[0] = UCHAR(v);
    at[1] = UCHAR(v >> 8);
    at[2] = UCHAR(v >> 16);
}
inline int32_t Get24(const UCHAR* at) { return SignExtend24(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16); }

}  // namespace zx::test
