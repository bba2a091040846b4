// A pin of a MIDI port: the stream its miniport made and the queue of the
// client's stream requests, whose buffers carry MIDI bytes framed as
// KSMUSICFORMAT events (an 8-byte header, the bytes, padding to 4 bytes).
//
// Render. The bytes of a write request's events go to the stream's Write in
// order while the pin runs. A Write may take fewer bytes than offered (the
// miniport's packet ring is full); the pin then tries the rest again from a
// timer a millisecond later, and completes the request when every byte was
// taken. Event time deltas are not waited for: the bytes go as they come.
//
// Capture. The miniport calls IPortMidi::Notify with its MIDI-in lock held,
// so nothing of the stream is called there: the pin is a member of the
// stream's service group, and the group's deferred procedure call calls
// RequestService, where the pin calls the stream's Read until it returns no
// bytes, then hands what it holds to the queued read requests, one event per
// buffer. Bytes that come with no request queued wait in the pin (up to
// 64 KiB; beyond that the oldest go).
//
// States. As a WaveCyclic pin: every state between the old and the new one
// is passed to the stream's SetState; requests are refused in STOP and
// complete with what they hold when the pin stops.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include <deque>
#include <mutex>
#include <vector>

#include "ks_requests.h"

namespace zx::portcls {

class CMidiPin final : public IServiceSink {
public:
    CMidiPin(ULONG pinId, bool capture, const KSDATAFORMAT* format, ULONG formatSize);
    ~CMidiPin();
    CMidiPin(const CMidiPin&) = delete;
    CMidiPin& operator=(const CMidiPin&) = delete;

    NTSTATUS Open(IMiniportMidi* miniport);
    // Steps the stream down to STOP, completes what is queued and lets go of
    // the stream and its group. At PASSIVE_LEVEL.
    void Close();
    // The device is gone: queued requests fail, new ones are refused.
    void DeviceRemoved();

    NTSTATUS ServeProperty(PropertyCall* call);
    // IOCTL_KS_WRITE_STREAM (render) / IOCTL_KS_READ_STREAM (capture).
    NTSTATUS Stream(PIRP irp);

    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) RequestService() override;

    static const ULONG kHeldBytesLimit = 64 * 1024;
    static const ULONG kRetryMs = 1;

private:
    struct Queued {
        PIRP irp;
        std::vector<KSSTREAM_HEADER> headers;
        std::vector<UCHAR> bytes;  // render: the events' bytes, in order
        SIZE_T written = 0;
    };
    using Completion = StreamCompletion;

    NTSTATUS SetState(KSSTATE target);
    void WriteLocked(std::vector<Completion>* done);
    void FillReadsLocked(std::vector<Completion>* done);
    void FinishLocked(NTSTATUS status, std::vector<Completion>* done);
    void FlushLocked(NTSTATUS status, std::vector<Completion>* done);
    static void RetryDpc(PKDPC, PVOID context, PVOID, PVOID);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    void Cancel(PIRP irp);

    const ULONG pinId_;
    const bool capture_;
    std::vector<LONGLONG> format_;
    ULONG formatSize_;

    IMiniportMidiStream* stream_ = nullptr;
    IServiceGroup* group_ = nullptr;
    std::mutex stateMutex_;

    KSPIN_LOCK lock_;  // everything below
    KTIMER retryTimer_;
    KDPC retryDpc_;
    KSSTATE state_ = KSSTATE_STOP;
    bool removed_ = false;
    bool closed_ = false;
    std::deque<Queued> queue_;
    std::deque<UCHAR> held_;  // capture: bytes read, not yet handed out
};

}  // namespace zx::portcls
