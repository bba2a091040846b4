/*
 * Lends a client's memory to the engine as two capture and two render rings, keeps their common
 * position and lines up the sessions of several units. SetBuffer holds the request that carries
 * the memory and Start puts the session on the bus. In a cycle node 0 steps the sync state and
 * later moves the position; the other nodes only read it. A crossed half is published through the
 * shared sync state. The sync lock is the outer one: the switch and pair locks are taken inside
 * it.
 */
#include "asio_session/asio_session.h"

#include "engine/sample_converters.h"
#include "helpers/kernel_helpers.h"
#include "settings/device_config.h"
#include "settings/rate_tables.h"

namespace {
const LONG CAPTURE_SLOT_BASE = BUS_CAPTURE_LIST_BASE;

ULONG BytesPerSample(const CDeviceConfig* config) { return config->settings->wideSamples ? 4 : 2; }

// Returns a referenced event that the caller must keep or dereference; null stands for any
// failure. A user-mode handle belongs to the calling process, so this has to run in that process's
// context.
PKEVENT ReferenceEvent(ULONGLONG handle, KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(handle)), EVENT_MODIFY_STATE,
                                                *ExEventObjectType, mode, &object, nullptr);
    return NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr;
}
}  // namespace

// ---------------------------------------------------------------------------
// Nodes

void CAsioSlotNode::BeginCycle() {
    // The primary node must begin before the others: they take their cursor and active flag from
    // the position and state this step leaves.
    if (primary) session->SyncStep();
    if (!ringStart) {
        cursor = nullptr;
        active = 0;
        return;
    }
    // At position 300 with 4-byte samples the cursor lies 1200 bytes into the ring.
    cursor = ringStart + SIZE_T(session->position) * bytesPerSample;
    active = session->syncState == AsioSyncRunning ? 1 : 0;
}

void CAsioSlotNode::Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) {
    if (!active) return;
    CopyDevice24ToBuffer(ringStart, ringEnd, &cursor, samples, frames, bytesPerSample, bytesPerSample,
                         ULONG(bytesPerFrame));
}

LONG CAsioSlotNode::RenderFirst(LONG* accumulator, ULONG frames) {
    if (!active) return 0;
    ReadBufferToInt32(ringStart, ringEnd, cursor, accumulator, frames, bytesPerSample, bytesPerSample);
    return 1;
}

void CAsioSlotNode::RenderMix(LONG* accumulator, ULONG frames) {
    if (!active) return;
    AddBufferToInt32(ringStart, ringEnd, cursor, accumulator, frames, bytesPerSample, bytesPerSample);
}

void CAsioSlotNode::Advance(ULONG frames) {
    if (primary) session->Advance(frames);
}

// ---------------------------------------------------------------------------
// Set-up

CAsioSession::CAsioSession() {
    ClearClientRegistration(&registration);
    for (auto& node : nodes) {
        node.session = this;
        node.primary = 0;
        node.cursor = nullptr;
        node.ringStart = nullptr;
        node.ringEnd = nullptr;
        node.bytesPerSample = 2;
        node.active = 0;
    }
    ResetAsioSession(this);
}

void ResetAsioSession(CAsioSession* session) {
    session->config = nullptr;
    session->bus = nullptr;
    session->captureChannels = 0;
    session->renderChannels = 0;
    session->channelCount = 0;
    session->firstRenderNode = 0;
    session->halfFrames = 0;
    session->totalFrames = 0;
    session->position = 0;
    session->framesPerMs = 0;
    session->switchHalf = 0;
    session->switchMs = 0;
    KeInitializeSpinLock(&session->switchLock);
    session->heldRequest = nullptr;
    session->unitEvent = nullptr;
    session->unitEventToken = 0;
    session->unitEventFile = nullptr;
    session->sync = nullptr;
    session->syncLock = nullptr;
    session->unitIndex = 0;
    session->syncState = AsioSyncIdle;
    session->frameOffset = 0;
    session->cycleMs = 0;
    session->positionAtCycle = 0;
    KeInitializeSpinLock(&session->requestLock);
    session->cancelWork = nullptr;
    session->cancelQueued = 0;
    KeInitializeEvent(&session->cancelIdle, NotificationEvent, TRUE);
    session->serializer = nullptr;
}

// Nodes 0 and 1 capture and take the slots from CAPTURE_SLOT_BASE; nodes 2 and 3 render and take
// slots 0 and 1. The closing layout with a null base leaves them without rings, so they stay
// inactive until SetBuffer.
void CAsioSession::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig) {
    bus = unitBus;
    config = unitConfig;
    captureChannels = 2;
    renderChannels = 2;
    firstRenderNode = captureChannels;
    channelCount = captureChannels + renderChannels;
    KeInitializeSpinLock(&switchLock);
    ClearClientRegistration(&registration);
    for (LONG i = 0; i < channelCount; i++) {
        CAsioSlotNode& node = nodes[i];
        node.session = this;
        node.primary = i == 0 ? 1 : 0;
        node.next = nullptr;
        if (i < firstRenderNode)
            registration.slot[CAPTURE_SLOT_BASE + i] = &node;
        else
            registration.slot[i - firstRenderNode] = &node;
    }
    LayoutBuffers(nullptr, 0);
}

void CAsioSession::Bind(CSharedSyncState* shared, LONG index, PKEVENT requestSerializer) {
    heldRequest = nullptr;
    unitEvent = nullptr;
    unitEventToken = 0;
    unitEventFile = nullptr;
    sync = shared;
    syncLock = shared ? &shared->lock : nullptr;
    unitIndex = index;
    syncState = AsioSyncIdle;
    frameOffset = 0;
    KeInitializeSpinLock(&requestLock);
    serializer = requestSerializer;
}

// Gives each node one ring of two halves, lying one after another in node order. With 256 frames
// and 4-byte samples a ring is 512 frames or 2048 bytes, and the four fill 8192 bytes. A null base
// takes the rings away, which BeginCycle turns into inactive nodes.
void CAsioSession::LayoutBuffers(PUCHAR base, LONG frames) {
    halfFrames = frames;
    totalFrames = 2 * ULONG(frames);
    ULONG bytes = config ? BytesPerSample(config) : 2;
    for (LONG i = 0; i < channelCount; i++) {
        CAsioSlotNode& node = nodes[i];
        node.ringStart = base;
        node.bytesPerSample = bytes;
        node.ringEnd = base ? base + SIZE_T(bytes) * totalFrames : nullptr;
        node.cursor = base;
        if (base) base += SIZE_T(bytes) * totalFrames;
    }
}

void CAsioSession::ClearBuffers() {
    for (LONG i = 0; i < channelCount; i++)
        if (nodes[i].ringStart) RtlZeroMemory(nodes[i].ringStart, SIZE_T(nodes[i].bytesPerSample) * totalFrames);
}

// ---------------------------------------------------------------------------
// Position and sync

void CAsioSession::InitPosition() {
    {
        CSpinLockGuard guard(&switchLock);
        guard.Acquire();
        // The session starts at the beginning of the second half, so the first boundary it crosses
        // leads into half 0. A master's start publishes the same half 1.
        switchHalf = 1;
        switchMs = AsioNowMs();
    }
    position = ULONG(halfFrames);
    framesPerMs = LONG(config->sampleRate / 1000);
}

// Returns 1 when the move changed the half, 0 otherwise. With halves of 256 frames at 48 frames
// per millisecond, 128 frames from position 250 lead to 378 in half 1; that is 122 frames past the
// boundary, so the switch is dated 2 ms back.
ULONG CAsioSession::AdvancePosition(ULONG frames) {
    if (totalFrames == 0) return 0;
    position = ULONG((ULONGLONG(position) + frames) % totalFrames);
    ULONG half = position >= ULONG(halfFrames) ? 1 : 0;
    if (half == switchHalf) return 0;
    ULONG into = half ? position - ULONG(halfFrames) : position;
    // Back-dated to the moment the position passed the half boundary.
    ULONG ms = AsioNowMs() - (framesPerMs > 0 ? into / ULONG(framesPerMs) : 0);
    CSpinLockGuard guard(&switchLock);
    guard.Acquire();
    switchHalf = half;
    switchMs = ms;
    return 1;
}

void CAsioSession::SetPosition(ULONG newPosition) {
    position = newPosition;
    CSpinLockGuard guard(&switchLock);
    guard.Acquire();
    switchHalf = newPosition >= ULONG(halfFrames) ? 1 : 0;
    switchMs = AsioNowMs();
}

// Decides, from the primary node, whether the position may move in this cycle. A started session
// waits for the master's start and then for the whole group. The one that finds the group ready
// sets the common base time and runs at once; later ones join at their distance from that base.
void CAsioSession::SyncStep() {
    CSpinLockGuard guard(syncLock);
    guard.Acquire();
    cycleMs = LONG(bus->cycleStamp) - frameOffset;
    const LONGLONG ring = LONGLONG(totalFrames);
    switch (syncState) {
    case AsioSyncRunning:
        positionAtCycle = LONG(position);
        return;
    case AsioSyncStarted:
        if (!sync->started) return;
        break;
    case AsioSyncWaiting:
        break;
    case AsioSyncResync: {
        for (CAsioSession* other : sync->sessions) {
            if (!other || other->syncState != AsioSyncRunning) continue;
            LONGLONG d = LONGLONG(cycleMs) - other->cycleMs;
            // With the reference at 50, a cycle 2 ms earlier at 48 frames per millisecond gives 50
            // - 96 = -46, which a ring of 512 turns into 466.
            LONGLONG p = LONGLONG(other->positionAtCycle) + d * framesPerMs;
            // Behind the reference: whole rings added until it is not
            // negative; ahead: within the ring.
            if (ring) p = d < 0 ? (p % ring + ring) % ring : p % ring;
            SetPosition(ULONG(p));
            break;
        }
        // Also reached when no running session was found; the session then runs on from its own
        // position.
        syncState = AsioSyncRunning;
        positionAtCycle = LONG(position);
        return;
    }
    default:
        return;
    }
    if (sync->allReady) {
        // With a base of 1000, a cycle at 1003 and 48 frames per millisecond, the position moves
        // on by 144 frames, from 256 to 400. A cycle before the base leaves state and position
        // alone, and the next one tries again.
        LONGLONG d = LONGLONG(cycleMs) - sync->baseMs;
        if (d >= 0) {
            syncState = AsioSyncRunning;
            if (ring) position = ULONG((LONGLONG(position) + d * framesPerMs) % ring);
        }
    } else if (sync->AllSessionsReady()) {
        syncState = AsioSyncRunning;
        sync->baseMs = cycleMs;
    } else {
        syncState = AsioSyncWaiting;
    }
    positionAtCycle = LONG(position);
}

void CAsioSession::Advance(ULONG frames) {
    if (syncState != AsioSyncRunning || !AdvancePosition(frames)) return;
    CSpinLockGuard guard(syncLock);
    guard.Acquire();
    ULONG half, ms;
    {
        // The half and its time are copied under one hold of the lock, so that they belong to the
        // same switch.
        CSpinLockGuard pair(&switchLock);
        pair.Acquire();
        half = switchHalf;
        ms = switchMs;
    }
    sync->Publish(half, ms);
}

// With 1 the offset becomes the distance between the bus frame counter and the millisecond clock;
// any other value removes it. At frame 5000 and clock 4200 it is 800, and SyncStep then reads a
// cycle stamped 5010 as 4210.
ULONG CAsioSession::SetFrameOffset(ULONG value) {
    frameOffset = 0;
    if (value == 1) frameOffset = LONG(bus->GetFrameNumber() - AsioNowMs());
    return 1;
}

// The published time is in the driver's clock, so only its age is carried over to the caller's.
// Published at 8997 and read at 9000 it is 3 ms old, and a caller at 500 gets 497.
ULONG CAsioSession::GetSwitchTime(ULONG callerNowMs, ULONG* switchTimeMs, ULONG* currentHalf) {
    CSpinLockGuard guard(syncLock);
    guard.Acquire();
    *switchTimeMs = callerNowMs - (AsioNowMs() - sync->publishedMs);
    *currentHalf = sync->publishedHalf ? 1 : 0;
    return 1;
}

void CAsioSession::OnTransferError() {
    if (sync) sync->DemoteDevice(this);
}

void AsioTransferErrorHook(PVOID session) { static_cast<CAsioSession*>(session)->OnTransferError(); }

// ---------------------------------------------------------------------------
// The held buffer request

ULONG CAsioSession::HoldsBuffer() {
    CSpinLockGuard guard(&requestLock);
    guard.Acquire();
    return heldRequest ? 1 : 0;
}

// Borrows the caller's output memory by keeping the request pending. The checks and the work
// item's allocation come before IoMarkIrpPending, because from there on the function must return
// STATUS_PENDING, even for a request it has completed itself.
NTSTATUS CAsioSession::SetBuffer(PIRP irp, ULONG* pending) {
    *pending = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* record = static_cast<const ValueRecord*>(irp->AssociatedIrp.SystemBuffer);
    if (!record || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ValueRecord))
        return STATUS_INVALID_PARAMETER;
    const ULONG frames = record->value;
    const ULONG bytes = BytesPerSample(config);
    if (HoldsBuffer()) return STATUS_INVALID_PARAMETER;
    // N is the caller's: the size check runs in 64 bits, and N must fit the
    // signed frame counts of the position arithmetic.
    if (frames == 0 || frames > 0x7FFFFFFFu) return STATUS_INVALID_PARAMETER;
    const ULONGLONG needed = AsioBlockBytes(frames, bytes);
    if (!irp->MdlAddress || stack->Parameters.DeviceIoControl.OutputBufferLength < needed ||
        MmGetMdlByteCount(irp->MdlAddress) < needed)
        return STATUS_INVALID_PARAMETER;
    PUCHAR base = MapRequestBuffer(irp);
    if (!base) return STATUS_INVALID_PARAMETER;
    // Allocated up front because the cancel routine could not report a failed allocation. It is
    // kept for later requests until Teardown frees it.
    if (!cancelWork) {
        cancelWork = IoAllocateWorkItem(stack->DeviceObject);
        if (!cancelWork) return STATUS_INSUFFICIENT_RESOURCES;
    }

    IoMarkIrpPending(irp);
    *pending = 1;
    // The cancel routine finds the session here, so this must be set before the routine is
    // installed.
    irp->Tail.Overlay.DriverContext[0] = this;
    bool cancelledAlready;
    {
        CSpinLockGuard guard(&requestLock);
        guard.Acquire();
        heldRequest = irp;
        IoSetCancelRoutine(irp, &CancelHeldBuffer);
        // Cancelled before the routine was in place: nobody else will end it.
        cancelledAlready = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        // If the removal found no routine, CancelHeldBuffer is already under way; it gets the
        // request lock after this block, finds the request held and queues the release.
        if (cancelledAlready) heldRequest = nullptr;
    }
    // Completed directly, as CompleteHeld would call OnBuffersReleased without the OnBuffersMapped
    // that comes further down.
    if (cancelledAlready) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    config->OnBuffersMapped();
    LayoutBuffers(base, LONG(frames));
    BufferSizeRecord sizes;
    ComputeBufferSizes(config->settings, &sizes, config->sampleRate);
    sync->SetClientInfo(frames, &sizes);
    ClearBuffers();
    return STATUS_PENDING;
}

// The request must be out of heldRequest already, so that a cancel routine running now finds
// nothing to queue. A cancelled request ends with STATUS_CANCELLED whatever status the caller
// passed.
void CAsioSession::CompleteHeld(PIRP irp, NTSTATUS endStatus) {
    if (!IoSetCancelRoutine(irp, nullptr)) {
        // Its cancel routine has run or runs now; it is done with the
        // session once the cancel lock is free.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
    irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : endStatus;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    config->OnBuffersReleased();
}

// Close, CleanupFile and the cancel work item call this with the serializer held. The nodes lose
// their rings before the request is completed, because completion unlocks the caller's pages and
// ends the mapping.
ULONG CAsioSession::ReleaseBuffers(NTSTATUS endStatus) {
    if (sync) {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        if (sync->sessions[unitIndex] == this) sync->sessions[unitIndex] = nullptr;
        syncState = AsioSyncIdle;
    }
    // Once off the bus no cycle touches the block, which ends with the
    // request's completion below.
    if (registration.registered) bus->DetachShared(&registration);
    if (sync) sync->ClearClientInfo();
    LayoutBuffers(nullptr, 0);
    PIRP irp;
    {
        CSpinLockGuard guard(&requestLock);
        guard.Acquire();
        irp = heldRequest;
        heldRequest = nullptr;
    }
    if (irp) CompleteHeld(irp, endStatus);
    return 1;
}

// At dispatch level with the cancel lock held: the release waits on the
// engine's attach mutex and an engine command, so a work item carries it to
// passive level. The request stays held until then.
void CAsioSession::CancelHeldBuffer(PDEVICE_OBJECT, PIRP irp) {
    auto* session = static_cast<CAsioSession*>(irp->Tail.Overlay.DriverContext[0]);
    {
        CSpinLockGuard guard(&session->requestLock);
        guard.Acquire();
        if (session->heldRequest == irp && !session->cancelQueued) {
            // The flag keeps the one work item from being queued twice; clearing the event makes
            // Teardown wait for it.
            session->cancelQueued = 1;
            KeClearEvent(&session->cancelIdle);
            IoQueueWorkItem(session->cancelWork, &ReleaseCancelledBuffer, DelayedWorkQueue, session);
        }
    }
    // Released last: CompleteHeld takes this lock to learn that the routine no longer uses the
    // session.
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

void CAsioSession::ReleaseCancelledBuffer(PDEVICE_OBJECT, PVOID context) {
    auto* session = static_cast<CAsioSession*>(context);
    {
        // The serializer spans the test and the release, so no other serialized release comes
        // between them. The Cancel flag is tested as well, because by now a new request may be
        // held that nobody cancelled.
        CSerialized serialized(session->serializer);
        bool cancelled;
        {
            CSpinLockGuard guard(&session->requestLock);
            guard.Acquire();
            cancelled = session->heldRequest && session->heldRequest->Cancel;
        }
        // A release that came first has completed the request already.
        if (cancelled) session->ReleaseBuffers(STATUS_CANCELLED);
    }
    {
        CSpinLockGuard guard(&session->requestLock);
        guard.Acquire();
        session->cancelQueued = 0;
    }
    // From here the session may go.
    KeSetEvent(&session->cancelIdle, IO_NO_INCREMENT, FALSE);
}

// Ends what this file object still owns: the lent buffer, the shared reset-request registration
// and the unit event.
void CAsioSession::CleanupFile(PFILE_OBJECT file) {
    CSerialized serialized(serializer);
    bool lentByFile;
    {
        CSpinLockGuard guard(&requestLock);
        guard.Acquire();
        // A release takes the request out of heldRequest under this lock before completing it, so
        // its stack location can be read here.
        lentByFile = heldRequest && IoGetCurrentIrpStackLocation(heldRequest)->FileObject == file;
    }
    if (lentByFile) ReleaseBuffers(STATUS_CANCELLED);
    PKEVENT reset = nullptr;
    if (sync) {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        if (sync->resetRequestEvent && sync->resetRequestFile == file) reset = sync->TakeResetRequest();
    }
    if (reset) EndResetRequest(reset);
    if (unitEvent && unitEventFile == file) EndUnitEvent();
}

// ---------------------------------------------------------------------------
// Start, stop, events

NTSTATUS CAsioSession::Start(const StreamStartRecord* record, KPROCESSOR_MODE mode) {
    // A unit's start needs a held buffer and joins the bus; a master's start needs neither and
    // installs the shared period event.
    if (!record->isMaster) {
        if (!HoldsBuffer()) return STATUS_INVALID_PARAMETER;
        {
            CSpinLockGuard guard(syncLock);
            guard.Acquire();
            syncState = AsioSyncStarted;
        }
        if (!bus->AttachShared(&registration)) return STATUS_INVALID_PARAMETER;
        InitPosition();
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        sync->sessions[unitIndex] = this;
        return STATUS_SUCCESS;
    }
    PKEVENT event = ReferenceEvent(record->periodEventHandle, mode);
    if (!event) return STATUS_INVALID_PARAMETER;
    PKEVENT previous;
    {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        // The group has to gather again after a master's start, which leads to a new base time.
        sync->allReady = 0;
        previous = sync->periodEvent;
        sync->periodEvent = event;
        {
            CSpinLockGuard pair(&sync->pairLock);
            pair.Acquire();
            sync->publishedHalf = 1;
            sync->publishedMs = AsioNowMs();
        }
        sync->started = 1;
    }
    if (previous) ObDereferenceObject(previous);
    return STATUS_SUCCESS;
}

// A master's stop drops the period event but does not take the unit off the bus. A unit's stop
// leaves the lent buffer held, so Start can follow without another SetBuffer.
void CAsioSession::Stop(const StreamStopRecord* record) {
    if (record->isMaster) {
        {
            CSpinLockGuard guard(syncLock);
            guard.Acquire();
            sync->started = 0;
            sync->allReady = 0;
        }
        sync->ReplacePeriodEvent(nullptr);
        return;
    }
    {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        if (sync->sessions[unitIndex] == this) sync->sessions[unitIndex] = nullptr;
        syncState = AsioSyncIdle;
    }
    bus->DetachShared(&registration);
}

NTSTATUS CAsioSession::RegisterEvents(EventRegistration* record, KPROCESSOR_MODE mode, PFILE_OBJECT file) {
    PKEVENT reset = nullptr;
    if (record->isMaster == 1) {
        {
            CSpinLockGuard guard(syncLock);
            guard.Acquire();
            if (sync->resetRequestEvent) return STATUS_INVALID_PARAMETER;
        }
        // Referencing a handle needs passive level, so it is done with the spin lock released, and
        // the slot is tested again afterwards.
        reset = ReferenceEvent(record->handleA, mode);
        if (!reset) return STATUS_INVALID_PARAMETER;
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        if (sync->resetRequestEvent) {
            // Another unit's master registration came in between.
            guard.Release();
            ObDereferenceObject(reset);
            return STATUS_INVALID_PARAMETER;
        }
        sync->resetRequestEvent = reset;
        sync->resetRequestToken = sync->NewToken();
        sync->resetRequestFile = file;
        record->driverOutA = sync->resetRequestToken;
    }
    // A unit event that is already registered also leads to the failure below: a session holds one
    // at a time.
    PKEVENT event = unitEvent ? nullptr : ReferenceEvent(record->handleB, mode);
    if (!event) {
        // A failed request hands no token back, so a reset-request
        // registration made by it could never be unregistered: undo it.
        if (reset) {
            {
                CSpinLockGuard guard(syncLock);
                guard.Acquire();
                sync->TakeResetRequest();
            }
            ObDereferenceObject(reset);
            record->driverOutA = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    unitEvent = event;
    unitEventFile = file;
    {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        unitEventToken = sync->NewToken();
    }
    record->driverOutB = unitEventToken;
    return STATUS_SUCCESS;
}

// Ends only the registrations whose tokens match; unknown tokens still give success. The unit
// event's owner is checked before the reset request is taken, so a refusal leaves both
// registrations in place.
NTSTATUS CAsioSession::UnregisterEvents(EventRegistration* record, PFILE_OBJECT file) {
    const bool master = record->isMaster == 1;
    const bool namesUnitEvent = unitEvent && record->driverOutB == unitEventToken;
    // Tokens are counters a program can guess: a registration ends only
    // through the handle that made it.
    if (namesUnitEvent && unitEventFile != file) return STATUS_ACCESS_DENIED;
    PKEVENT reset = nullptr;
    if (master) {
        CSpinLockGuard guard(syncLock);
        guard.Acquire();
        if (sync->resetRequestEvent && record->driverOutA == sync->resetRequestToken) {
            if (sync->resetRequestFile != file) return STATUS_ACCESS_DENIED;
            reset = sync->TakeResetRequest();
        }
    }
    // Only the registration that holds the reset-request event speaks for
    // the ASIO driver: a refused second driver object must not clear the
    // first one's information.
    if (reset) EndResetRequest(reset);
    if (master) record->driverOutA = 0;
    if (namesUnitEvent) EndUnitEvent();
    record->driverOutB = 0;
    return STATUS_SUCCESS;
}

void CAsioSession::EndResetRequest(PKEVENT reset) {
    ObDereferenceObject(reset);
    sync->ClearUnitInfo();
    sync->ClearClientInfo();
}

// The caller must have checked that unitEvent is set, as it is dereferenced here without a test.
void CAsioSession::EndUnitEvent() {
    PKEVENT event = unitEvent;
    unitEvent = nullptr;
    unitEventToken = 0;
    unitEventFile = nullptr;
    ObDereferenceObject(event);
}

// ---------------------------------------------------------------------------
// Removal

void CAsioSession::Close() {
    CSerialized serialized(serializer);
    // Wakes whoever waits on the unit event; the reference itself stays until Teardown.
    if (unitEvent) KeSetEvent(unitEvent, IO_NO_INCREMENT, FALSE);
    if (sync) {
        bool last = true;
        {
            CSpinLockGuard guard(syncLock);
            guard.Acquire();
            syncState = AsioSyncIdle;
            if (sync->sessions[unitIndex] == this) sync->sessions[unitIndex] = nullptr;
            for (CAsioSession* session : sync->sessions)
                if (session) last = false;
        }
        // The period event is shared by the sessions, so it goes with the last listed one.
        if (last) sync->ReplacePeriodEvent(nullptr);
    }
    if (registration.registered) bus->DetachShared(&registration);
    ReleaseBuffers(STATUS_SUCCESS);
}

// Must not be called with the serializer held: the release work item needs it before it can set
// cancelIdle, and the wait would not end. With no cancel queued the event is signalled and the
// wait returns at once.
void CAsioSession::Teardown() {
    KeWaitForSingleObject(&cancelIdle, Executive, KernelMode, FALSE, nullptr);
    if (cancelWork) {
        IoFreeWorkItem(cancelWork);
        cancelWork = nullptr;
    }
    if (unitEvent) EndUnitEvent();
}
