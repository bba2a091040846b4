#include "midi_pin.h"

#include <algorithm>
#include <cstring>

namespace zx::portcls {
namespace {

CMidiPin* PinOfIrp(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* record = file ? static_cast<KsFileRecord*>(file->FsContext) : nullptr;
    return record ? record->midiPin : nullptr;
}

ULONG Padded(ULONG n) { return (n + 3) & ~3u; }

// The bytes of a write buffer's events, appended in order; the events are
// checked against the buffer's DataUsed before any byte is taken.
NTSTATUS ReadEvents(const KSSTREAM_HEADER& h, std::vector<UCHAR>* bytes) {
    const auto* data = static_cast<const UCHAR*>(h.Data);
    for (ULONG offset = 0; offset < h.DataUsed;) {
        KSMUSICFORMAT event;
        if (h.DataUsed - offset < sizeof(event)) return STATUS_INVALID_PARAMETER;
        memcpy(&event, data + offset, sizeof(event));
        offset += sizeof(event);
        if (event.ByteCount > h.DataUsed - offset) return STATUS_INVALID_PARAMETER;
        bytes->insert(bytes->end(), data + offset, data + offset + event.ByteCount);
        offset += std::min(Padded(event.ByteCount), h.DataUsed - offset);
    }
    return STATUS_SUCCESS;
}

}  // namespace

CMidiPin::CMidiPin(ULONG pinId, bool capture, const KSDATAFORMAT* format, ULONG formatSize)
    : pinId_(pinId), capture_(capture), format_((formatSize + 7) / 8), formatSize_(formatSize) {
    memcpy(format_.data(), format, formatSize);
    KeInitializeSpinLock(&lock_);
    KeInitializeTimer(&retryTimer_);
    KeInitializeDpc(&retryDpc_, RetryDpc, this);
}

CMidiPin::~CMidiPin() { Close(); }

NTSTATUS CMidiPin::Open(IMiniportMidi* miniport) {
    auto* format = reinterpret_cast<PKSDATAFORMAT>(format_.data());
    IMiniportMidiStream* stream = nullptr;
    IServiceGroup* group = nullptr;
    NTSTATUS status =
        miniport->NewStream(&stream, nullptr, NonPagedPool, pinId_, capture_ ? TRUE : FALSE, format, &group);
    if (NT_SUCCESS(status) && !stream) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (stream) stream->Release();
        if (group) group->Release();
        return status;
    }
    stream_ = stream;
    group_ = group;
    if (group_) group_->AddMember(this);
    return STATUS_SUCCESS;
}

void CMidiPin::Close() {
    if (!stream_) return;
    SetState(KSSTATE_STOP);
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        closed_ = true;
        FlushLocked(STATUS_CANCELLED, &done);
    }
    CompleteStreamRequests(done);
    KeCancelTimer(&retryTimer_);
    KeRemoveQueueDpc(&retryDpc_);
    KeFlushQueuedDpcs();
    // Out of the group first: once RemoveMember returns, no service runs.
    if (group_) {
        group_->RemoveMember(this);
        group_->Release();
        group_ = nullptr;
    }
    stream_->Release();
    stream_ = nullptr;
}

void CMidiPin::DeviceRemoved() {
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        removed_ = true;
        FlushLocked(STATUS_DEVICE_REMOVED, &done);
    }
    KeCancelTimer(&retryTimer_);
    CompleteStreamRequests(done);
}

NTSTATUS CMidiPin::SetState(KSSTATE target) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!stream_) return STATUS_DEVICE_NOT_READY;
    KSSTATE state;
    bool removed;
    {
        CLocked lock(&lock_);
        state = state_;
        removed = removed_;
    }
    if (removed && target > state) return STATUS_DEVICE_REMOVED;
    while (state != target) {
        const KSSTATE next = KSSTATE(state < target ? state + 1 : state - 1);
        NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        std::vector<Completion> done;
        {
            CLocked lock(&lock_);
            state_ = state = next;
            if (next == KSSTATE_STOP) {
                FlushLocked(STATUS_SUCCESS, &done);
                held_.clear();
            } else if (next == KSSTATE_RUN && !capture_) {
                WriteLocked(&done);
            }
        }
        CompleteStreamRequests(done);
    }
    return STATUS_SUCCESS;
}

// With lock_ held. What a Write did not take is tried again from the timer.
void CMidiPin::WriteLocked(std::vector<Completion>* done) {
    if (state_ != KSSTATE_RUN || closed_ || removed_) return;
    while (!queue_.empty()) {
        Queued& q = queue_.front();
        if (q.irp->Cancel) return;  // its cancel routine takes it out
        const SIZE_T remaining = q.bytes.size() - q.written;
        if (remaining == 0) {
            FinishLocked(STATUS_SUCCESS, done);
            continue;
        }
        const ULONG offered = ULONG(std::min<SIZE_T>(remaining, 0x10000));
        ULONG taken = 0;
        NTSTATUS status = stream_->Write(q.bytes.data() + q.written, offered, &taken);
        if (!NT_SUCCESS(status)) {
            FinishLocked(status, done);
            continue;
        }
        q.written += std::min(taken, offered);
        if (taken < offered) {
            LARGE_INTEGER due;
            due.QuadPart = -LONGLONG(kRetryMs) * 10000;
            KeSetTimer(&retryTimer_, due, &retryDpc_);
            return;
        }
    }
}

// With lock_ held: one event per buffer of the front requests while bytes
// wait; a request completes once a buffer of it holds bytes.
void CMidiPin::FillReadsLocked(std::vector<Completion>* done) {
    while (!queue_.empty() && !held_.empty()) {
        Queued& q = queue_.front();
        if (q.irp->Cancel) return;
        bool filled = false;
        for (KSSTREAM_HEADER& h : q.headers) {
            if (held_.empty()) break;
            const ULONG room = (h.FrameExtent - sizeof(KSMUSICFORMAT)) & ~3u;
            const ULONG n = ULONG(std::min<SIZE_T>(held_.size(), room));
            if (n == 0) continue;
            auto* out = static_cast<UCHAR*>(h.Data);
            KSMUSICFORMAT event = {0, n};
            memcpy(out, &event, sizeof(event));
            std::copy(held_.begin(), held_.begin() + n, out + sizeof(event));
            held_.erase(held_.begin(), held_.begin() + n);
            memset(out + sizeof(event) + n, 0, Padded(n) - n);
            h.DataUsed = ULONG(sizeof(event)) + Padded(n);
            filled = true;
        }
        if (!filled) return;
        FinishLocked(STATUS_SUCCESS, done);
    }
}

void CMidiPin::FinishLocked(NTSTATUS status, std::vector<Completion>* done) {
    Queued& q = queue_.front();
    PIRP irp = q.irp;
    auto* out = static_cast<UCHAR*>(irp->UserBuffer);
    ULONG offset = 0;
    for (const KSSTREAM_HEADER& h : q.headers) {
        if (capture_) memcpy(out + offset + offsetof(KSSTREAM_HEADER, DataUsed), &h.DataUsed, sizeof(ULONG));
        offset += h.Size;
    }
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Information = offset;
    done->push_back({irp, status});
    queue_.pop_front();
}

void CMidiPin::FlushLocked(NTSTATUS status, std::vector<Completion>* done) {
    while (!queue_.empty()) FinishLocked(status, done);
}

void CMidiPin::RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* pin = static_cast<CMidiPin*>(context);
    std::vector<Completion> done;
    {
        CLocked guard(&pin->lock_);
        pin->WriteLocked(&done);
    }
    CompleteStreamRequests(done);
}

// The service group's deferred procedure call: the stream is read until it
// has nothing more, then the waiting requests are filled.
void CMidiPin::RequestService() {
    if (!capture_) return;
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        if (closed_ || removed_) return;
        UCHAR chunk[256];
        for (;;) {
            ULONG got = 0;
            if (!NT_SUCCESS(stream_->Read(chunk, sizeof(chunk), &got)) || got == 0) break;
            held_.insert(held_.end(), chunk, chunk + std::min<ULONG>(got, sizeof(chunk)));
        }
        if (held_.size() > kHeldBytesLimit) held_.erase(held_.begin(), held_.end() - kHeldBytesLimit);
        FillReadsLocked(&done);
    }
    CompleteStreamRequests(done);
}

NTSTATUS CMidiPin::Stream(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != (capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM))
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    Queued q;
    q.irp = irp;
    NTSTATUS status = ReadStreamHeaders(irp, capture_, &q.headers);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
    for (const KSSTREAM_HEADER& h : q.headers) {
        // A read buffer must hold an event header and at least one byte.
        if (capture_ && h.FrameExtent < sizeof(KSMUSICFORMAT) + 4)
            return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
        if (!capture_) status = ReadEvents(h, &q.bytes);
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
    }
    std::vector<Completion> done;
    NTSTATUS refusal = STATUS_SUCCESS;
    {
        CLocked guard(&lock_);
        if (removed_ || closed_) {
            refusal = STATUS_DEVICE_REMOVED;
        } else if (state_ == KSSTATE_STOP) {
            refusal = STATUS_INVALID_DEVICE_STATE;
        } else {
            if (!ArmStreamRequest(irp, CancelRoutine)) {
                refusal = STATUS_CANCELLED;
            } else {
                queue_.push_back(std::move(q));
                if (capture_)
                    FillReadsLocked(&done);
                else
                    WriteLocked(&done);
            }
        }
    }
    CompleteStreamRequests(done);
    if (refusal == STATUS_CANCELLED) {
        CompleteRequest(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    if (!NT_SUCCESS(refusal)) return CompleteRequest(irp, refusal, 0);
    return STATUS_PENDING;
}

void CMidiPin::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (CMidiPin* pin = PinOfIrp(irp)) pin->Cancel(irp);
}

void CMidiPin::Cancel(PIRP irp) {
    bool found;
    {
        CLocked guard(&lock_);
        found = TakeCancelledRequest(&queue_, irp);
    }
    if (found) CompleteRequest(irp, STATUS_CANCELLED, 0);
}

NTSTATUS CMidiPin::ServeProperty(PropertyCall* call) {
    const ULONG verb = call->Verb();
    if (call->Is(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE)) {
        if (verb == KSPROPERTY_TYPE_GET) {
            KSSTATE state;
            {
                CLocked guard(&lock_);
                state = state_;
            }
            return Answer(call, &state, sizeof(state));
        }
        if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
        ULONG state;
        NTSTATUS status = ReadValue(*call, &state, sizeof(state));
        if (!NT_SUCCESS(status)) return status;
        if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
        return SetState(KSSTATE(state));
    }
    if (call->Is(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT)) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        return Answer(call, format_.data(), formatSize_);
    }
    return STATUS_NOT_FOUND;
}

}  // namespace zx::portcls
