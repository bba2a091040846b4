#include "asio_session/shared_sync_state.h"

#include "asio_session/asio_session.h"
#include "helpers/kernel_helpers.h"

namespace {
CSharedSyncState g_syncStorage;
CSharedSyncState* g_sync = nullptr;

// Tokens carry this tag in their top bits, which no address of either
// processor width has, and a count below it.
const ULONGLONG TOKEN_TAG = 0x5A58ull << 48;

ULONG SwitchHalfOf(CAsioSession* session, ULONG* ms) {
    CSpinLockGuard guard(&session->switchLock);
    guard.Acquire();
    if (ms) *ms = session->switchMs;
    return session->switchHalf;
}
}  // namespace

CSharedSyncState* SharedSyncState() { return g_sync; }

void CreateSharedSyncState() {
    if (g_sync) return;
    g_sync = &g_syncStorage;
    g_sync->Init();
}

void ClearSharedSyncState() {
    if (!g_sync) return;
    g_sync->ReleaseEvents();
    g_sync = nullptr;
}

void CSharedSyncState::Init() {
    KeInitializeSpinLock(&lock);
    for (auto& session : sessions) session = nullptr;
    started = 0;
    allReady = 0;
    baseMs = 0;
    periodEvent = nullptr;
    resetRequestEvent = nullptr;
    resetRequestToken = 0;
    resetRequestFile = nullptr;
    publishedHalf = 0;
    publishedMs = 0;
    KeInitializeSpinLock(&pairLock);
    unitCount = 0;
    sampleRate = 0;
    bufferFrames = 0;
    bufferSizes = BufferSizeRecord{};
    tokenCount = 0;
}

void CSharedSyncState::Publish(ULONG half, ULONG ms) {
    for (CAsioSession* session : sessions)
        if (session && session->syncState == AsioSyncRunning && SwitchHalfOf(session, nullptr) != half) return;
    if (half == publishedHalf) return;
    {
        CSpinLockGuard pair(&pairLock);
        pair.Acquire();
        publishedHalf = half;
        publishedMs = ms;
    }
    if (periodEvent) KeSetEvent(periodEvent, IO_NO_INCREMENT, FALSE);
}

void CSharedSyncState::Republish() {
    ULONG target = publishedHalf == 0 ? 1 : 0;
    for (CAsioSession* session : sessions) {
        if (!session || session->syncState != AsioSyncRunning) continue;
        ULONG ms;
        ULONG half = SwitchHalfOf(session, &ms);
        if (half != target) continue;
        Publish(half, ms);
        return;
    }
}

ULONG CSharedSyncState::AllSessionsReady() {
    for (CAsioSession* session : sessions)
        if (session && session->syncState < AsioSyncWaiting) return 0;
    allReady = 1;
    return 1;
}

ULONGLONG CSharedSyncState::NewToken() { return TOKEN_TAG | ++tokenCount; }

PKEVENT CSharedSyncState::TakeResetRequest() {
    PKEVENT reset = resetRequestEvent;
    resetRequestEvent = nullptr;
    resetRequestToken = 0;
    resetRequestFile = nullptr;
    return reset;
}

void CSharedSyncState::DemoteDevice(CAsioSession* session) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (session->syncState <= AsioSyncResync) return;
    session->syncState = AsioSyncResync;
    Republish();
}

void CSharedSyncState::SignalClientEvent(CAsioSession*) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (resetRequestEvent) KeSetEvent(resetRequestEvent, IO_NO_INCREMENT, FALSE);
}

void CSharedSyncState::SetUnitInfo(const UnitInfoRecord* record) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    unitCount = record->unitCount;
    sampleRate = record->sampleRate;
}

void CSharedSyncState::GetUnitInfo(UnitInfoRecord* record) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    record->unitCount = unitCount;
    record->sampleRate = sampleRate;
    record->bufferFrames = bufferFrames;
    record->bufferSizes = bufferSizes;
}

void CSharedSyncState::ClearUnitInfo() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    unitCount = 0;
    sampleRate = 0;
}

void CSharedSyncState::ClearClientInfo() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    bufferFrames = 0;
    bufferSizes = BufferSizeRecord{};
}

void CSharedSyncState::SetClientInfo(ULONG frames, const BufferSizeRecord* sizes) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    bufferFrames = frames;
    bufferSizes = *sizes;
}

void CSharedSyncState::ReplacePeriodEvent(PKEVENT event) {
    PKEVENT previous;
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        previous = periodEvent;
        periodEvent = event;
    }
    if (previous) ObDereferenceObject(previous);
}

void CSharedSyncState::ReleaseEvents() {
    PKEVENT period, reset;
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        period = periodEvent;
        periodEvent = nullptr;
        reset = TakeResetRequest();
    }
    if (period) ObDereferenceObject(period);
    if (reset) ObDereferenceObject(reset);
}
