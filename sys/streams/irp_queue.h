// The queues of an IRP-queue stream and the cursor that walks the audio of
// the queued requests. Requests are linked through their own list entry
// (Tail.Overlay.ListEntry.Flink, the driver's while it holds the request);
// DriverContext[0] names the stream that holds the request and
// DriverContext[1] the queue it sits in, or null once it has left every
// queue. The record at the head of the system buffer keeps the mapped
// output buffer's address and the completion tag.
//
// Append, pop, take, unlink and the walk to the next request take the queue
// lock (dispatch level); the cycle walks under the bus lock, which comes
// first.
//
// Cancellation is safe in the manner of a cancel-safe queue: a path that
// completes requests takes them with Take, which unlinks a request and
// clears its cancel routine under the queue lock in one step. A request
// whose cancel routine is already gone is being cancelled: Take leaves it
// where it is, for its cancel routine, which unlinks it (Unlink, under the
// same lock) and completes only a request it unlinked itself. Requests move
// between the queues (Pop, Append) with their cancel routine in place, under
// the bus lock that the cancel routine takes too.
#pragma once

#include <ntddk.h>

#include "public/stream_records.h"

class CIrpStream;
class CIrpQueue;

inline StreamQueueRecord* QueueRecordOf(PIRP irp) {
    return static_cast<StreamQueueRecord*>(irp->AssociatedIrp.SystemBuffer);
}
inline CIrpStream* StreamOfRequest(PIRP irp) { return static_cast<CIrpStream*>(irp->Tail.Overlay.DriverContext[0]); }

// Completes a request that Take gave: it has left every queue and lost its
// cancel routine.
void CompleteStreamRequest(PIRP irp, NTSTATUS status);

// Which requests a Take looks for, from the head on.
struct TakeRule {
    enum Kind { Any, UpToTag, OfFile, This } kind;
    ULONGLONG position;  // UpToTag: completion tags up to this one, in order
    PFILE_OBJECT file;   // OfFile: the requests sent on it (any when null)
    PIRP irp;            // This: that request

    static TakeRule Anything() { return {Any, 0, nullptr, nullptr}; }
    static TakeRule UpTo(ULONGLONG position) { return {UpToTag, position, nullptr, nullptr}; }
    static TakeRule Of(PFILE_OBJECT file) { return {OfFile, 0, file, nullptr}; }
    static TakeRule Only(PIRP irp) { return {This, 0, nullptr, irp}; }
};

class CIrpQueue {
public:
    void Init();
    void Append(PIRP irp);
    // The head, moved on to another queue with its cancel routine.
    PIRP Pop();
    PIRP Head();
    PIRP Next(PIRP irp);
    // The first request the rule names whose cancel routine could be
    // cleared, out of the queue; *after gets the request that followed it.
    // Requests being cancelled stay (*cancelling := 1 when one was passed).
    PIRP Take(const TakeRule& rule, PIRP* after = nullptr, ULONG* cancelling = nullptr);
    // For the cancel routine: 1 when the request was in this queue and has
    // been taken out of it.
    ULONG Unlink(PIRP irp);
    // Takes and completes every request whose completion tag is at most
    // `position` (they are in tag order); CompleteAll every request.
    void CompleteUpTo(ULONGLONG position, NTSTATUS status);
    void CompleteAll(NTSTATUS status);

    PIRP head;
    PIRP tail;
    KSPIN_LOCK lock;

private:
    void UnlinkAfter(PIRP previous, PIRP irp);
};

// A position inside the queued requests' audio, for one channel (`index`)
// or for the whole frame (the stream's own cursor, index 0). `end` is one
// whole number of frames after `start`: the part of a request's byte count
// that is not a whole frame of the current format is never walked.
class CIrpCursor {
public:
    void Clear(CIrpQueue* walked);
    void Load();
    void MoveNext();
    ULONG BytesLeft() const { return ULONG(end - position); }
    ULONG FramesLeft() const { return BytesLeft() / stride; }
    ULONG BytesDone() const { return ULONG(position - start); }

    PIRP request;
    LONG index;
    CIrpQueue* queue;
    ULONG mode;      // the stream's channel count
    ULONG elemSize;  // bytes per sample
    ULONG stride;    // bytes per frame
    PUCHAR start;
    PUCHAR end;
    PUCHAR position;
};
