#include "wave_cyclic_pin.h"

#include <algorithm>
#include <cstring>

#include "zx/irql.h"

namespace zx::portcls {
namespace {

// The notification interval a WaveCyclic port asks its streams for.
const ULONG kNotificationMs = 10;

// The pin that owns a stream request, found through its file object.
CWaveCyclicPin* PinOfIrp(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* record = file ? static_cast<KsFileRecord*>(file->FsContext) : nullptr;
    return record ? record->wavePin : nullptr;
}

}  // namespace

CWaveCyclicPin::CWaveCyclicPin(ULONG pinId, bool capture, const KSDATAFORMAT* format, ULONG formatSize)
    : pinId_(pinId), capture_(capture), format_((formatSize + 7) / 8), formatSize_(formatSize) {
    memcpy(format_.data(), format, formatSize);
    KeInitializeSpinLock(&lock_);
}

CWaveCyclicPin::~CWaveCyclicPin() { Close(); }

NTSTATUS CWaveCyclicPin::Open(IMiniportWaveCyclic* miniport) {
    auto* format = reinterpret_cast<PKSDATAFORMAT>(format_.data());
    IMiniportWaveCyclicStream* stream = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    NTSTATUS status = miniport->NewStream(&stream, nullptr, NonPagedPool, pinId_, capture_ ? TRUE : FALSE, format,
                                          &dma, &group);
    if (NT_SUCCESS(status) && (!stream || !dma)) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (stream) stream->Release();
        if (dma) dma->Release();
        if (group) group->Release();
        return status;
    }
    stream_ = stream;
    dma_ = dma;
    group_ = group;
    notificationMs_ = stream_->SetNotificationFreq(kNotificationMs, &framingSize_);
    buffer_ = static_cast<UCHAR*>(dma_->SystemAddress());
    bufferSize_ = dma_->BufferSize();
    if (!buffer_ || bufferSize_ == 0) {
        Close();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream_->Silence(buffer_, bufferSize_);
    stream_->GetPosition(&lastPosition_);
    lastPosition_ %= bufferSize_;
    cursor_ = lastPosition_;
    if (group_) group_->AddMember(this);
    return STATUS_SUCCESS;
}

void CWaveCyclicPin::Close() {
    if (!stream_) return;
    SetState(KSSTATE_STOP);
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        closed_ = true;
        FlushLocked(STATUS_CANCELLED, &done);
    }
    CompleteStreamRequests(done);
    // Out of the group first: once RemoveMember returns, no service runs.
    if (group_) {
        group_->RemoveMember(this);
        group_->Release();
        group_ = nullptr;
    }
    dma_->Release();
    dma_ = nullptr;
    stream_->Release();
    stream_ = nullptr;
}

void CWaveCyclicPin::DeviceRemoved() {
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        removed_ = true;
        FlushLocked(STATUS_DEVICE_REMOVED, &done);
    }
    CompleteStreamRequests(done);
}

KSSTATE CWaveCyclicPin::State() {
    CLocked guard(&lock_);
    return state_;
}

NTSTATUS CWaveCyclicPin::SetState(KSSTATE target) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!stream_) return STATUS_DEVICE_NOT_READY;
    bool removed;
    {
        CLocked lock(&lock_);
        removed = removed_;
    }
    if (removed && target > state_) return STATUS_DEVICE_REMOVED;
    while (state_ != target) StepTo(KSSTATE(state_ < target ? state_ + 1 : state_ - 1));
    return STATUS_SUCCESS;
}

void CWaveCyclicPin::StepTo(KSSTATE next) {
    std::vector<Completion> done;
    if (state_ == KSSTATE_RUN) {
        // The stream stops moving first; then its last movement is taken in.
        stream_->SetState(next);
        CLocked guard(&lock_);
        ServiceLocked(&done);
        running_ = false;
    } else if (next == KSSTATE_RUN) {
        {
            CLocked guard(&lock_);
            if (capture_) {
                pending_ = 0;
                cursor_ = 0;
            } else {
                // What was copied but not played moves to the start, where the
                // stream's position restarts.
                std::vector<UCHAR> unplayed(pending_);
                for (ULONG i = 0; i < pending_; i++) unplayed[i] = buffer_[(lastPosition_ + i) % bufferSize_];
                stream_->Silence(buffer_, bufferSize_);
                if (pending_) dma_->CopyTo(buffer_, unplayed.data(), pending_);
                cursor_ = pending_ % bufferSize_;
            }
            lastPosition_ = 0;
        }
        stream_->SetState(next);
        CLocked guard(&lock_);
        running_ = true;
        ServiceLocked(&done);
    } else if (next == KSSTATE_STOP) {
        stream_->SetState(next);
        CLocked guard(&lock_);
        FlushLocked(STATUS_SUCCESS, &done);
        stream_->Silence(buffer_, bufferSize_);
        stream_->GetPosition(&lastPosition_);
        lastPosition_ %= bufferSize_;
        cursor_ = lastPosition_;
        pending_ = 0;
        streamBytes_ = 0;
        clientBytes_ = 0;
    } else {
        stream_->SetState(next);
    }
    {
        CLocked guard(&lock_);
        state_ = next;
    }
    CompleteStreamRequests(done);
}

void CWaveCyclicPin::TrackPositionLocked() {
    if (!running_) return;
    ULONG position = 0;
    stream_->GetPosition(&position);
    position %= bufferSize_;
    const ULONG moved = (position + bufferSize_ - lastPosition_) % bufferSize_;
    const ULONG from = lastPosition_;
    lastPosition_ = position;
    if (moved == 0) return;
    streamBytes_ += moved;
    if (capture_) {
        pending_ += moved;
        if (pending_ > bufferSize_) {
            // The client did not read in time: the oldest bytes are gone.
            cursor_ = (cursor_ + (pending_ - bufferSize_)) % bufferSize_;
            pending_ = bufferSize_;
        }
        return;
    }
    // Played bytes become silence, so that a stream that runs dry plays
    // silence rather than the buffer's old contents.
    ULONG first = std::min(moved, bufferSize_ - from);
    stream_->Silence(buffer_ + from, first);
    if (moved > first) stream_->Silence(buffer_, moved - first);
    if (moved > pending_) {
        pending_ = 0;
        cursor_ = position;
    } else {
        pending_ -= moved;
    }
}

void CWaveCyclicPin::ServiceLocked(std::vector<Completion>* done) {
    if (closed_ || removed_) return;
    TrackPositionLocked();
    if (capture_)
        DrainLocked(done);
    else
        FillLocked(done);
}

void CWaveCyclicPin::FillLocked(std::vector<Completion>* done) {
    while (!queue_.empty()) {
        Queued& q = queue_.front();
        if (q.irp->Cancel) return;  // its cancel routine takes it out
        if (q.header == q.headers.size()) {
            FinishLocked(q, STATUS_SUCCESS, done);
            continue;
        }
        const KSSTREAM_HEADER& h = q.headers[q.header];
        if (q.offset == h.DataUsed) {
            q.header++;
            q.offset = 0;
            continue;
        }
        if (pending_ == bufferSize_) return;
        ULONG n = std::min({h.DataUsed - q.offset, bufferSize_ - pending_, bufferSize_ - cursor_});
        dma_->CopyTo(buffer_ + cursor_, static_cast<UCHAR*>(h.Data) + q.offset, n);
        cursor_ = (cursor_ + n) % bufferSize_;
        pending_ += n;
        q.offset += n;
        clientBytes_ += n;
    }
}

void CWaveCyclicPin::DrainLocked(std::vector<Completion>* done) {
    while (!queue_.empty()) {
        Queued& q = queue_.front();
        if (q.irp->Cancel) return;
        if (q.header == q.headers.size()) {
            FinishLocked(q, STATUS_SUCCESS, done);
            continue;
        }
        KSSTREAM_HEADER& h = q.headers[q.header];
        if (q.offset == h.FrameExtent) {
            h.DataUsed = q.offset;
            q.header++;
            q.offset = 0;
            continue;
        }
        if (pending_ == 0) return;
        ULONG n = std::min({h.FrameExtent - q.offset, pending_, bufferSize_ - cursor_});
        dma_->CopyFrom(static_cast<UCHAR*>(h.Data) + q.offset, buffer_ + cursor_, n);
        cursor_ = (cursor_ + n) % bufferSize_;
        pending_ -= n;
        q.offset += n;
        h.DataUsed = q.offset;
        clientBytes_ += n;
    }
}

// Takes the front request out of the queue; the caller completes it once the
// lock is released. A cancel routine that runs meanwhile no longer finds it.
void CWaveCyclicPin::FinishLocked(Queued& q, NTSTATUS status, std::vector<Completion>* done) {
    PIRP irp = q.irp;
    if (capture_ && q.header < q.headers.size()) q.headers[q.header].DataUsed = q.offset;
    // The caller's headers get the bytes each buffer holds.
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

void CWaveCyclicPin::FlushLocked(NTSTATUS status, std::vector<Completion>* done) {
    while (!queue_.empty()) FinishLocked(queue_.front(), status, done);
}

void CWaveCyclicPin::RequestService() {
    std::vector<Completion> done;
    {
        CLocked guard(&lock_);
        ServiceLocked(&done);
    }
    CompleteStreamRequests(done);
}

NTSTATUS CWaveCyclicPin::Stream(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != (capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM))
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    Queued q;
    q.irp = irp;
    NTSTATUS status = ReadStreamHeaders(irp, capture_, &q.headers);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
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
                ServiceLocked(&done);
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

void CWaveCyclicPin::CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (CWaveCyclicPin* pin = PinOfIrp(irp)) pin->Cancel(irp);
}

void CWaveCyclicPin::Cancel(PIRP irp) {
    bool found;
    {
        CLocked guard(&lock_);
        found = TakeCancelledRequest(&queue_, irp);
    }
    if (found) CompleteRequest(irp, STATUS_CANCELLED, 0);
}

NTSTATUS CWaveCyclicPin::SetDataFormat(const PropertyCall& call) {
    if (call.valueLength < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
    std::vector<LONGLONG> copy((call.valueLength + 7) / 8);
    memcpy(copy.data(), call.value, call.valueLength);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(copy.data());
    if (format->FormatSize != call.valueLength) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(stateMutex_);
    NTSTATUS status = stream_->SetFormat(format);
    if (NT_SUCCESS(status)) {
        format_ = std::move(copy);
        formatSize_ = call.valueLength;
    }
    return status;
}

NTSTATUS CWaveCyclicPin::ServeProperty(PropertyCall* call) {
    const ULONG verb = call->Verb();
    if (call->Is(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE)) {
        if (verb == KSPROPERTY_TYPE_GET) {
            KSSTATE state = State();
            return Answer(call, &state, sizeof(state));
        }
        if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
        ULONG state;  // read as a number: the caller may send any
        NTSTATUS status = ReadValue(*call, &state, sizeof(state));
        if (!NT_SUCCESS(status)) return status;
        if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
        return SetState(KSSTATE(state));
    }
    if (call->Is(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT)) {
        if (verb == KSPROPERTY_TYPE_SET) return SetDataFormat(*call);
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard<std::mutex> guard(stateMutex_);
        return Answer(call, format_.data(), formatSize_);
    }
    if (call->Is(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING)) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        KSALLOCATOR_FRAMING framing = {};
        framing.PoolType = NonPagedPool;
        framing.FrameSize = framingSize_;
        framing.Frames = framingSize_ ? std::max(1u, bufferSize_ / framingSize_) : 1;
        return Answer(call, &framing, sizeof(framing));
    }
    if (call->Is(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION)) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position;
        std::vector<Completion> done;
        {
            CLocked guard(&lock_);
            ServiceLocked(&done);
            position.PlayOffset = streamBytes_;
            position.WriteOffset = clientBytes_;
        }
        CompleteStreamRequests(done);
        return Answer(call, &position, sizeof(position));
    }
    return STATUS_NOT_FOUND;
}

}  // namespace zx::portcls
