// The queues of an IRP-queue stream and the cursor that walks the audio of
// the queued requests. Requests are linked through their own list entry
// (Tail.Overlay.ListEntry.Flink, the driver's while it holds the request);
// DriverContext[0] names the stream that holds the request and
// DriverContext[1] the queue it sits in, or null once it has left every
// queue. The record at the head of the system buffer keeps the mapped
// output buffer's address and the completion tag.
//
// Append, pop, unlink and the walk to the next request take the queue lock
// (dispatch level); the cycle walks under the bus lock, which comes first.
#pragma once

#include <ntddk.h>

#include "public/stream_records.h"

class CIrpStream;
class CIrpQueue;

inline StreamQueueRecord* QueueRecordOf(PIRP irp) {
    return static_cast<StreamQueueRecord*>(irp->AssociatedIrp.SystemBuffer);
}
inline CIrpStream* StreamOfRequest(PIRP irp) { return static_cast<CIrpStream*>(irp->Tail.Overlay.DriverContext[0]); }

// Completes a request that has left every queue, unless its cancel routine
// has claimed it (it then completes it, cancelled).
void CompleteStreamRequest(PIRP irp, NTSTATUS status);

class CIrpQueue {
public:
    void Init();
    void Append(PIRP irp);
    PIRP Pop();
    PIRP Head();
    PIRP Next(PIRP irp);
    // 1 when the request was in this queue and has been taken out of it.
    ULONG Unlink(PIRP irp);
    // The first request sent on `file` (any request when it is null).
    PIRP FindOf(PFILE_OBJECT file);
    // Pops and completes every head request whose completion tag is at most
    // `position`; CompleteAll every request.
    void CompleteUpTo(ULONGLONG position, NTSTATUS status);
    void CompleteAll(NTSTATUS status);

    PIRP head;
    PIRP tail;
    KSPIN_LOCK lock;

private:
    PIRP PopIf(bool all, ULONGLONG position);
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
