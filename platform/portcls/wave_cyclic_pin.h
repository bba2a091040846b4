// A pin of a WaveCyclic port: the stream its miniport made, the miniport's
// cyclic buffer (the "DMA buffer" of the IDmaChannel the miniport handed
// over) and the queue of the client's stream requests.
//
// Data. A render pin copies the client's buffers into the cyclic buffer
// ahead of the play position, as far as the buffer has room; a capture pin
// copies what the stream recorded since it last looked into the client's
// buffers. The position is the miniport's GetPosition, a byte offset that
// wraps at the buffer's size; the pin uses the buffer's size and position as
// the miniport gives them and never shrinks or reallocates the buffer.
// Bytes the stream has played are silenced at the next service, so a render
// stream that runs out of data plays silence, not old audio. A request
// completes when its buffers are copied (render) or filled (capture), or when
// the pin stops (STATUS_SUCCESS with what it holds), is cancelled
// (STATUS_CANCELLED), or its device goes (STATUS_DEVICE_REMOVED).
//
// Service. The miniport calls IPortWaveCyclic::Notify at DISPATCH_LEVEL with
// its own spin lock held; the pin is a member of the stream's service group,
// whose deferred procedure call later calls RequestService, where the pin
// reads the position and moves the data. Nothing of the stream is called
// inside Notify.
//
// States. The pin steps through every state between the old and the new one
// (STOP, ACQUIRE, PAUSE, RUN) and calls the stream's SetState for each. The
// miniport restarts its position at 0 on every RUN, so on PAUSE to RUN the
// pin moves the data it copied but the stream did not play to the start of
// the buffer first (render), or drops what it did not read (capture).
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include <deque>
#include <mutex>
#include <vector>

#include "ks_requests.h"

namespace zx::portcls {

class CWaveCyclicPin final : public IServiceSink {
public:
    CWaveCyclicPin(ULONG pinId, bool capture, const KSDATAFORMAT* format, ULONG formatSize);
    ~CWaveCyclicPin();
    CWaveCyclicPin(const CWaveCyclicPin&) = delete;
    CWaveCyclicPin& operator=(const CWaveCyclicPin&) = delete;

    // Asks the miniport for the stream and takes its buffer, service group
    // and notification interval. On failure the pin holds nothing.
    NTSTATUS Open(IMiniportWaveCyclic* miniport);
    // Steps the stream down to STOP, completes what is queued and lets go of
    // the stream, its buffer and its group. At PASSIVE_LEVEL.
    void Close();
    // The device is gone: queued requests fail, new ones are refused.
    void DeviceRemoved();

    // IOCTL_KS_PROPERTY on the pin; STATUS_NOT_FOUND for properties it does
    // not have.
    NTSTATUS ServeProperty(PropertyCall* call);
    // IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM: completes the request or
    // queues it and returns STATUS_PENDING.
    NTSTATUS Stream(PIRP irp);

    // IServiceSink: the service group's deferred procedure call.
    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) RequestService() override;

    ULONG PinId() const { return pinId_; }
    KSSTATE State();

private:
    struct Queued {
        PIRP irp;
        std::vector<KSSTREAM_HEADER> headers;  // copied when the request came
        ULONG header = 0;                      // the one being worked on
        ULONG offset = 0;                      // bytes of it done
    };
    using Completion = StreamCompletion;

    NTSTATUS SetState(KSSTATE target);
    void StepTo(KSSTATE next);
    NTSTATUS SetDataFormat(const PropertyCall& call);
    // With lock_ held: reads the position, accounts for what moved, silences
    // what was played, moves data between the queue and the buffer.
    void ServiceLocked(std::vector<Completion>* done);
    void TrackPositionLocked();
    void FillLocked(std::vector<Completion>* done);
    void DrainLocked(std::vector<Completion>* done);
    void FinishLocked(Queued& q, NTSTATUS status, std::vector<Completion>* done);
    void FlushLocked(NTSTATUS status, std::vector<Completion>* done);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    void Cancel(PIRP irp);

    const ULONG pinId_;
    const bool capture_;
    std::vector<LONGLONG> format_;  // the data format in force, 8-byte aligned
    ULONG formatSize_;

    IMiniportWaveCyclicStream* stream_ = nullptr;
    IDmaChannel* dma_ = nullptr;
    IServiceGroup* group_ = nullptr;
    ULONG notificationMs_ = 0;
    ULONG framingSize_ = 0;
    UCHAR* buffer_ = nullptr;
    ULONG bufferSize_ = 0;

    std::mutex stateMutex_;  // one state change or close at a time (passive level)

    KSPIN_LOCK lock_;  // everything below; state_ is written under both
    KSSTATE state_ = KSSTATE_STOP;
    bool running_ = false;  // the position moves and is tracked
    bool removed_ = false;
    bool closed_ = false;
    std::deque<Queued> queue_;
    ULONG lastPosition_ = 0;
    ULONG cursor_ = 0;   // render: where the next copy goes; capture: where the next read starts
    ULONG pending_ = 0;  // render: bytes copied, not yet played; capture: bytes recorded, not yet read
    ULONGLONG streamBytes_ = 0;  // played (render) or recorded (capture) since the pin was stopped
    ULONGLONG clientBytes_ = 0;  // copied from (render) or to (capture) the client since then
};

}  // namespace zx::portcls
