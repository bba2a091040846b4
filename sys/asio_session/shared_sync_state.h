// The driver-wide sync state that joins the ASIO sessions of up to four
// units into one double-buffer clock: the sessions started for ASIO, the
// run flags of the master unit's start, the published half and the time it
// began (changed only once every running session has crossed into the new
// half, and then announced through the period event), the ASIO driver's
// reset-request event, and the unit information the ASIO driver stores and
// the settings program reads back.
//
// `lock` is a spin lock taken at passive level by requests of any unit and
// at dispatch level by every unit's engine cycle; inside it a session's
// switchLock, inside that `pairLock`. Events are set with `lock` held.
#pragma once

#include <ntddk.h>

#include "public/asio_records.h"
#include "public/ioctl.h"

class CAsioSession;

// Milliseconds of the interrupt-time clock, the time base of the sessions
// and of the published switch; differences are taken in 32 bits.
inline ULONG AsioNowMs() { return ULONG(KeQueryInterruptTime() / 10000); }

class CSharedSyncState {
public:
    void Init();

    // The caller holds `lock` for these five.
    void Publish(ULONG half, ULONG ms);
    void Republish();
    ULONG AllSessionsReady();
    ULONGLONG NewToken();
    // The reset-request event taken out with its token and its handle; the
    // caller releases the reference it returns (null when none is held).
    PKEVENT TakeResetRequest();

    // A running or waiting session goes back to re-synchronising; the other
    // running units may publish at once.
    void DemoteDevice(CAsioSession* session);
    void SignalClientEvent(CAsioSession* session);

    void SetUnitInfo(const UnitInfoRecord* record);
    void GetUnitInfo(UnitInfoRecord* record);
    void ClearUnitInfo();
    void ClearClientInfo();
    void SetClientInfo(ULONG frames, const BufferSizeRecord* sizes);

    // The master start's period event replaces the previous one (null
    // clears it); the reference on the previous object is released.
    void ReplacePeriodEvent(PKEVENT event);
    // Driver unload: the references still held go.
    void ReleaseEvents();

    KSPIN_LOCK lock;
    CAsioSession* sessions[MAX_UNITS];
    ULONG started;
    ULONG allReady;
    LONG baseMs;
    PKEVENT periodEvent;
    PKEVENT resetRequestEvent;
    ULONGLONG resetRequestToken;  // the token handed out with resetRequestEvent
    PFILE_OBJECT resetRequestFile;  // the control-device handle that registered it
    volatile ULONG publishedHalf;
    volatile ULONG publishedMs;
    KSPIN_LOCK pairLock;
    ULONG unitCount;
    ULONG sampleRate;
    ULONG bufferFrames;
    BufferSizeRecord bufferSizes;
    ULONGLONG tokenCount;
};

// The instance of the loaded driver; null before driver entry and after
// unload.
CSharedSyncState* SharedSyncState();
// Driver entry: the instance in static storage, initialised once.
void CreateSharedSyncState();
// Unload: releases the event references it still holds and clears the
// pointer.
void ClearSharedSyncState();
