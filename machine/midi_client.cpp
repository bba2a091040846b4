#include "zx/midi_client.h"

#include <cstring>

#include "zx/audio_client.h"

namespace zx::midi {
namespace {

const ULONG kReadBytes = 512;

DWORD LastErrorOr(DWORD fallback) {
    DWORD e = GetLastError();
    return e ? e : fallback;
}

}  // namespace

KSDATAFORMAT MidiDataFormat() {
    return {{sizeof(KSDATAFORMAT), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
             KSDATAFORMAT_SPECIFIER_NONE}};
}

DWORD MidiPin::Open(const std::u16string& filterPath, bool capture, std::string* what) {
    auto fail = [&](const char* step, DWORD error) {
        if (what) *what = step;
        Close();
        return error;
    };
    capture_ = capture;
    ULONG pinId = ULONG(-1);
    const char* step = nullptr;
    if (DWORD e = zx::audio::OpenStreamingPinFilter(filterPath, capture, &filter_, &pinId, &step)) return fail(step, e);
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } c = {};
    c.connect.Interface.Set = KSINTERFACESETID_Standard;
    c.connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c.connect.Medium.Set = KSMEDIUMSETID_Standard;
    c.connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c.connect.PinId = pinId;
    c.connect.Priority = {KSPRIORITY_NORMAL, 1};
    c.format = MidiDataFormat();
    HANDLE pin = nullptr;
    if (DWORD e = KsCreatePin(filter_, &c.connect, GENERIC_READ | GENERIC_WRITE, &pin)) return fail("create the pin", e);
    pin_ = pin;
    if (DWORD e = SetState(KSSTATE_RUN)) return fail("run the pin", e);
    return ERROR_SUCCESS;
}

void MidiPin::Close() {
    if (pin_ != INVALID_HANDLE_VALUE) {
        if (reads_ && reads_->InFlight()) SetState(KSSTATE_STOP);
        if (reads_) reads_->Wait(pin_);
        reads_.reset();
        CloseHandle(pin_);
    }
    if (filter_ != INVALID_HANDLE_VALUE) CloseHandle(filter_);
    pin_ = filter_ = INVALID_HANDLE_VALUE;
}

DWORD MidiPin::SetState(KSSTATE state) {
    KSPROPERTY p = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}};
    return zx::audio::WavePin::Set(pin_, &p, sizeof(p), &state, sizeof(state));
}

void MidiPin::WaitRound(const std::vector<HANDLE>& events, const std::function<void()>& idle) {
    if (events.empty()) return;
    const DWORD r = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, idle ? 0 : 100);
    if (r == WAIT_TIMEOUT && idle) idle();
}

DWORD MidiPin::Send(const std::vector<UCHAR>& bytes, const std::function<void()>& idle, int maxRounds) {
    std::vector<UCHAR> data(sizeof(KSMUSICFORMAT) + ((bytes.size() + 3) & ~size_t(3)), 0);
    KSMUSICFORMAT event = {0, ULONG(bytes.size())};
    memcpy(data.data(), &event, sizeof(event));
    memcpy(data.data() + sizeof(event), bytes.data(), bytes.size());
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    header.Data = data.data();
    header.FrameExtent = header.DataUsed = ULONG(data.size());
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = ERROR_SUCCESS;
    if (!DeviceIoControl(pin_, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof(header), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        result = LastErrorOr(ERROR_GEN_FAILURE);
    for (int round = 0; result == ERROR_SUCCESS; round++) {
        DWORD moved = 0;
        if (GetOverlappedResult(pin_, &overlapped, &moved, FALSE)) break;
        if (GetLastError() != ERROR_IO_INCOMPLETE) {
            result = LastErrorOr(ERROR_GEN_FAILURE);
            break;
        }
        if (round == maxRounds) {
            // Stopping completes the request, so its buffers can go.
            SetState(KSSTATE_STOP);
            GetOverlappedResult(pin_, &overlapped, &moved, TRUE);
            SetState(KSSTATE_RUN);
            result = ERROR_TIMEOUT;
            break;
        }
        WaitRound({overlapped.hEvent}, idle);
    }
    CloseHandle(overlapped.hEvent);
    return result;
}

DWORD MidiPin::Pump(int depth) {
    if (!reads_) reads_ = std::make_unique<zx::ks::StreamRequestRing>(size_t(depth), kReadBytes);
    DWORD e = reads_->Harvest(pin_, [&](zx::ks::StreamRequest& r) {
        // The buffer holds events: header, bytes, padding to 4 bytes.
        for (ULONG offset = 0; offset + sizeof(KSMUSICFORMAT) <= r.header.DataUsed;) {
            KSMUSICFORMAT event;
            memcpy(&event, r.data.data() + offset, sizeof(event));
            offset += sizeof(event);
            const ULONG n = event.ByteCount <= r.header.DataUsed - offset ? event.ByteCount : 0;
            received_.insert(received_.end(), r.data.begin() + offset, r.data.begin() + offset + n);
            offset += (n + 3) & ~3u;
        }
    });
    while (e == ERROR_SUCCESS && !reads_->Full())
        e = reads_->Issue(pin_, IOCTL_KS_READ_STREAM,
                          [](zx::ks::StreamRequest& r) { r.header.FrameExtent = ULONG(r.data.size()); });
    return e;
}

DWORD MidiPin::Receive(size_t count, const std::function<void()>& idle, int maxRounds) {
    for (int round = 0; round <= maxRounds; round++) {
        if (DWORD e = Pump()) return e;
        if (received_.size() >= count) return ERROR_SUCCESS;
        // Reads are taken back in the order they were issued: only the
        // oldest one's completion brings anything new.
        WaitRound({reads_->OldestEvent()}, idle);
    }
    return ERROR_TIMEOUT;
}

}  // namespace zx::midi
