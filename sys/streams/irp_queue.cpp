#include "streams/irp_queue.h"

#include "helpers/kernel_helpers.h"

namespace {
// The next request through the request's own list entry.
PIRP LinkOf(PIRP irp) {
    PLIST_ENTRY next = irp->Tail.Overlay.ListEntry.Flink;
    return next ? CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry) : nullptr;
}
void SetLink(PIRP irp, PIRP next) { irp->Tail.Overlay.ListEntry.Flink = next ? &next->Tail.Overlay.ListEntry : nullptr; }
PVOID& QueueMarkOf(PIRP irp) { return irp->Tail.Overlay.DriverContext[1]; }
}  // namespace

void CompleteStreamRequest(PIRP irp, NTSTATUS status) {
    if (!IoSetCancelRoutine(irp, nullptr)) return;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CIrpQueue::Init() {
    head = nullptr;
    tail = nullptr;
    KeInitializeSpinLock(&lock);
}

void CIrpQueue::Append(PIRP irp) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    SetLink(irp, nullptr);
    QueueMarkOf(irp) = this;
    if (tail) SetLink(tail, irp);
    else head = irp;
    tail = irp;
}

PIRP CIrpQueue::PopIf(bool all, ULONGLONG position) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    PIRP irp = head;
    if (!irp || (!all && QueueRecordOf(irp)->completionTag > position)) return nullptr;
    head = LinkOf(irp);
    if (!head) tail = nullptr;
    SetLink(irp, nullptr);
    QueueMarkOf(irp) = nullptr;
    return irp;
}

PIRP CIrpQueue::Pop() { return PopIf(true, 0); }

PIRP CIrpQueue::Head() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return head;
}

PIRP CIrpQueue::Next(PIRP irp) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return QueueMarkOf(irp) == this ? LinkOf(irp) : nullptr;
}

ULONG CIrpQueue::Unlink(PIRP irp) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (QueueMarkOf(irp) != this) return 0;
    PIRP previous = nullptr;
    for (PIRP at = head; at; previous = at, at = LinkOf(at)) {
        if (at != irp) continue;
        if (previous) SetLink(previous, LinkOf(at));
        else head = LinkOf(at);
        if (tail == at) tail = previous;
        break;
    }
    SetLink(irp, nullptr);
    QueueMarkOf(irp) = nullptr;
    return 1;
}

PIRP CIrpQueue::FindOf(PFILE_OBJECT file) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    for (PIRP at = head; at; at = LinkOf(at))
        if (!file || IoGetCurrentIrpStackLocation(at)->FileObject == file) return at;
    return nullptr;
}

void CIrpQueue::CompleteUpTo(ULONGLONG position, NTSTATUS status) {
    while (PIRP irp = PopIf(false, position)) CompleteStreamRequest(irp, status);
}

void CIrpQueue::CompleteAll(NTSTATUS status) {
    while (PIRP irp = Pop()) CompleteStreamRequest(irp, status);
}

void CIrpCursor::Clear(CIrpQueue* walked) {
    queue = walked;
    request = nullptr;
    start = end = position = nullptr;
}

void CIrpCursor::Load() {
    if (!request) {
        start = end = position = nullptr;
        return;
    }
    const StreamQueueRecord* record = QueueRecordOf(request);
    PUCHAR data = reinterpret_cast<PUCHAR>(ULONG_PTR(record->systemAddress));
    start = data + (mode == 1 ? 0 : ULONG(index) * elemSize);
    end = start + record->byteCount / stride * stride;
    position = start;
}

void CIrpCursor::MoveNext() {
    request = request ? queue->Next(request) : nullptr;
    Load();
}
