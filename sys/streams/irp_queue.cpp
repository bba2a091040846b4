/*
 * Keeps requests in singly linked queues threaded through the requests themselves, and walks the
 * audio in their buffers with a cursor. The queue lock guards the links, the head and tail, and
 * the mark on each request that names its queue; unlinking clears link and mark together, so a
 * request that has left is told from one still queued. A cursor only points at a request, works
 * out its bounds on Load and asks the queue for the next one.
 */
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

// With the lock held; `previous` is the request before it (null: the head).
void CIrpQueue::UnlinkAfter(PIRP previous, PIRP irp) {
    if (previous) SetLink(previous, LinkOf(irp));
    else head = LinkOf(irp);
    // When the last request leaves, its predecessor becomes the tail, or null if it stood alone,
    // so that the next Append starts a new list.
    if (tail == irp) tail = previous;
    SetLink(irp, nullptr);
    QueueMarkOf(irp) = nullptr;
}

PIRP CIrpQueue::Pop() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    PIRP irp = head;
    if (irp) UnlinkAfter(nullptr, irp);
    return irp;
}

PIRP CIrpQueue::Head() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return head;
}

PIRP CIrpQueue::Next(PIRP irp) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    // The mark is checked first because the link of a request that has left this queue is cleared
    // or belongs to another queue.
    return QueueMarkOf(irp) == this ? LinkOf(irp) : nullptr;
}

PIRP CIrpQueue::Take(const TakeRule& rule, PIRP* after, ULONG* cancelling) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    PIRP previous = nullptr;
    for (PIRP at = head; at; previous = at, at = LinkOf(at)) {
        switch (rule.kind) {
        case TakeRule::UpToTag:
            // Tags do not fall along the queue, so the first larger one ends the search: with tags
            // 100, 200, 300 and position 250, two calls give the first two requests and the third
            // gives null.
            if (QueueRecordOf(at)->completionTag > rule.position) return nullptr;
            break;
        case TakeRule::OfFile:
            if (rule.file && IoGetCurrentIrpStackLocation(at)->FileObject != rule.file) continue;
            break;
        case TakeRule::This:
            if (at != rule.irp) continue;
            break;
        default: break;
        }
        if (!IoSetCancelRoutine(at, nullptr)) {
            // Its cancel routine is on its way to it.
            if (cancelling) *cancelling = 1;
            // The loop step still moves `previous` on to the skipped request, so a later match is
            // unlinked from its true neighbour.
            continue;
        }
        if (after) *after = LinkOf(at);
        UnlinkAfter(previous, at);
        return at;
    }
    return nullptr;
}

ULONG CIrpQueue::Unlink(PIRP irp) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (QueueMarkOf(irp) != this) return 0;
    PIRP previous = nullptr;
    PIRP at = head;
    for (; at && at != irp; at = LinkOf(at)) previous = at;
    if (!at) return 0;
    UnlinkAfter(previous, irp);
    return 1;
}

void CIrpQueue::CompleteUpTo(ULONGLONG position, NTSTATUS status) {
    while (PIRP irp = Take(TakeRule::UpTo(position))) CompleteStreamRequest(irp, status);
}

void CIrpQueue::CompleteAll(NTSTATUS status) {
    while (PIRP irp = Take(TakeRule::Anything())) CompleteStreamRequest(irp, status);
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
    // With elemSize 2, stride 4 and a byteCount of 10, index 1 starts at data + 2 and ends 8 bytes
    // further.
    end = start + record->byteCount / stride * stride;
    position = start;
}

void CIrpCursor::MoveNext() {
    request = request ? queue->Next(request) : nullptr;
    Load();
}
