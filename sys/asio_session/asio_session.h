// The kernel side of a unit's ASIO stream: the ASIO driver lends a shared
// block through IOCTL_ASIO_SET_BUFFER, which the session holds pending for as
// long as it uses the block. The block carries the unit's two capture and
// two render channels as double buffers of N frames per half. The session
// joins the unit's channel bus with one node per channel; every engine cycle
// writes the captured samples into the block and mixes the render samples
// out of it at the current position, and each crossing of a half is offered
// to the driver-wide sync state, which publishes it once all running units
// agree. Several units starting together, or one catching up after a
// transfer error, align their positions by their cycle times.
//
// Node operations, the sync step and the publish run in the engine cycle at
// dispatch level with the bus lock held. Requests run at passive level, one
// at a time per unit; so do the three other ends of the held request (the
// cleanup of its handle, its cancellation, which a work item carries to
// passive level, and the unit's removal), which take the unit's request
// event (`serializer`) for that.
#pragma once

#include <ntddk.h>

#include "asio_session/shared_sync_state.h"
#include "engine/channel_bus.h"
#include "public/asio_records.h"

class CAsioSession;
class CDeviceConfig;

enum AsioSyncState : LONG {
    AsioSyncIdle = 0,
    AsioSyncStarted = 1,
    AsioSyncResync = 2,
    AsioSyncWaiting = 3,
    AsioSyncRunning = 4,
};

class CAsioSlotNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override;
    LONG RenderFirst(LONG* accumulator, ULONG frames) override;
    void RenderMix(LONG* accumulator, ULONG frames) override;
    void BeginCycle() override;
    void Advance(ULONG frames) override;

    CAsioSession* session;
    ULONG primary;  // 1 for capture node 0 only: it runs the session's cycle
    PUCHAR cursor;
    PUCHAR ringStart;
    PUCHAR ringEnd;
    ULONG bytesPerSample;  // 4 or 2, also the converters' width
    ULONG active;
};

const LONG ASIO_NODE_COUNT = 64;

class CAsioSession {
public:
    CAsioSession();

    // Engine initialisation: the bus, the configuration and the nodes.
    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig);
    // The unit's part: the sync state, the unit index and the unit's request
    // event; the held request, the unit event and the run state cleared.
    void Bind(CSharedSyncState* shared, LONG index, PKEVENT requestSerializer);

    void LayoutBuffers(PUCHAR base, LONG frames);
    void ClearBuffers();
    void InitPosition();
    ULONG AdvancePosition(ULONG frames);
    void SetPosition(ULONG newPosition);
    void SyncStep();
    void Advance(ULONG frames);

    // The requests (their records checked by the caller).
    NTSTATUS SetBuffer(PIRP irp, ULONG* pending);
    ULONG ReleaseBuffers(NTSTATUS endStatus);
    NTSTATUS Start(const StreamStartRecord* record, KPROCESSOR_MODE mode);
    void Stop(const StreamStopRecord* record);
    // Registrations belong to the control-device handle (file) that made
    // them: an unregistration naming another handle's token is refused with
    // STATUS_ACCESS_DENIED and changes nothing, and the handle's cleanup
    // undoes what it still holds.
    NTSTATUS RegisterEvents(EventRegistration* record, KPROCESSOR_MODE mode, PFILE_OBJECT file);
    NTSTATUS UnregisterEvents(EventRegistration* record, PFILE_OBJECT file);
    ULONG SetFrameOffset(ULONG value);
    ULONG GetSwitchTime(ULONG callerNowMs, ULONG* switchTimeMs, ULONG* currentHalf);
    ULONG HoldsBuffer();

    // The last handle of `file` closed: a buffer it lent ends, cancelled,
    // and the events it registered are unregistered (a host that crashed
    // must not keep the next one from registering).
    void CleanupFile(PFILE_OBJECT file);
    // The unit is going away: the unit event is set, the block released.
    void Close();
    // The block is freed: waits for a cancellation still on its way and
    // releases what is still referenced.
    void Teardown();
    // A transfer of the unit failed (dispatch level).
    void OnTransferError();

    ClientRegistration registration;
    CAsioSlotNode nodes[ASIO_NODE_COUNT];
    CDeviceConfig* config;
    CChannelBus* bus;
    volatile ULONG switchHalf;
    volatile ULONG switchMs;
    KSPIN_LOCK switchLock;
    LONG halfFrames;
    ULONG totalFrames;
    volatile ULONG position;
    LONG framesPerMs;
    LONG captureChannels;
    LONG channelCount;
    LONG firstRenderNode;
    LONG renderChannels;
    PIRP heldRequest;
    PKEVENT unitEvent;
    LONG unitIndex;
    CSharedSyncState* sync;
    PKSPIN_LOCK syncLock;
    KSPIN_LOCK requestLock;
    LONG cycleMs;
    LONG positionAtCycle;
    LONG frameOffset;
    volatile LONG syncState;
    // The ends of the held request and the registrations.
    ULONGLONG unitEventToken;
    PFILE_OBJECT unitEventFile;  // the handle that registered unitEvent
    PIO_WORKITEM cancelWork;  // carries a cancellation to passive level
    ULONG cancelQueued;       // under requestLock
    KEVENT cancelIdle;        // signalled while no cancellation is queued
    PKEVENT serializer;       // the unit's request event

private:
    void CompleteHeld(PIRP irp, NTSTATUS endStatus);
    // The reset-request event taken out of the sync state: released, and
    // the unit and buffer information it spoke for cleared.
    void EndResetRequest(PKEVENT reset);
    void EndUnitEvent();
    static DRIVER_CANCEL CancelHeldBuffer;
    static IO_WORKITEM_ROUTINE ReleaseCancelledBuffer;
};

// The device object's reset: the bindings, counts and held state cleared.
void ResetAsioSession(CAsioSession* session);
// The engine's transfer-error hook.
void AsioTransferErrorHook(PVOID session);
