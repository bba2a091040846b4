#include "engine/channel_bus.h"

#include "engine/audio_engine.h"
#include "engine/sample_converters.h"
#include "public/settings_record.h"
#include "settings/device_config.h"
#include "settings/settings_store.h"

namespace {

// Engine command word A.
const LONG ENGINE_WORD_START = 0;
const LONG ENGINE_WORD_STOP = 1;
const LONG ENGINE_WORD_NO_OPERATION = 2;

void Append(CChannelSlotNode** head, CChannelSlotNode* node) {
    node->next = nullptr;
    while (*head) head = &(*head)->next;
    *head = node;
}

// 1 when the node was on the list.
ULONG Unlink(CChannelSlotNode** head, CChannelSlotNode* node) {
    for (; *head; head = &(*head)->next) {
        if (*head == node) {
            *head = node->next;
            node->next = nullptr;
            return 1;
        }
    }
    return 0;
}

}  // namespace

void ClearClientRegistration(ClientRegistration* registration) {
    registration->registered = 0;
    for (auto& node : registration->slot) node = nullptr;
}

CChannelBus::CChannelBus()
    : renderChannelCount(0),
      captureChannelCount(0),
      renderBytesPerFrame(0),
      captureBytesPerFrame(0),
      cycleStamp(0),
      runBlockFrames(nullptr),
      runBlockCount(0),
      singleBlockFrames(0),
      engine(nullptr),
      config(nullptr),
      sharedNodeCount(0),
      timerResolution(nullptr) {
    for (auto& head : lists) head = nullptr;
}

void CChannelBus::Init(CAudioEngineBase* owner, CDeviceConfig* unitConfig) {
    Reset(DEVICE_CHANNELS, DEVICE_CHANNELS);
    engine = owner;
    config = unitConfig;
    KeInitializeSpinLock(&lock);
    sharedNodeCount = 0;
}

void CChannelBus::Reset(LONG outputChannels, LONG inputChannels) {
    renderChannelCount = outputChannels;
    captureChannelCount = inputChannels;
    renderBytesPerFrame = DEVICE_BYTES_PER_SAMPLE * outputChannels;
    captureBytesPerFrame = DEVICE_BYTES_PER_SAMPLE * inputChannels;
    for (auto& head : lists) head = nullptr;
    RtlZeroMemory(silence, sizeof(silence));
}

void CChannelBus::BeginCycle(ULONG stamp) {
    cycleStamp = stamp;
    for (LONG c = 0; c < renderChannelCount; c++)
        for (CChannelSlotNode* node = lists[c]; node; node = node->next) node->BeginCycle();
    for (LONG c = 0; c < captureChannelCount; c++)
        for (CChannelSlotNode* node = lists[BUS_CAPTURE_LIST_BASE + c]; node; node = node->next) node->BeginCycle();
}

bool CChannelBus::ListsArePairs(LONG list) const {
    const CChannelSlotNode* a = lists[list];
    const CChannelSlotNode* b = lists[list + 1];
    for (; a && b; a = a->next, b = b->next)
        if (a->partner != b) return false;
    return !a && !b;
}

void CChannelBus::DistributeCapture(const UCHAR* frames, ULONG frameCount) {
    singleBlockFrames = frameCount;
    DistributeCaptureRun(frames, frameCount, &singleBlockFrames, 1);
}

ULONG CChannelBus::CaptureRunFrames(ULONG blocks) const {
    ULONG frames = 0;
    for (ULONG i = 0; i < blocks && i < runBlockCount; i++) frames += runBlockFrames[i];
    return frames;
}

void CChannelBus::DistributeCaptureRun(const UCHAR* frames, ULONG frameCount, const ULONG* blockFrames,
                                       ULONG blockCount) {
    runBlockFrames = blockFrames;
    runBlockCount = blockCount;
    if (captureChannelCount == 2 && ListsArePairs(BUS_CAPTURE_LIST_BASE)) {
        for (CChannelSlotNode* node = lists[BUS_CAPTURE_LIST_BASE]; node; node = node->next)
            node->CapturePair(frames, frameCount, captureBytesPerFrame);
        return;
    }
    for (LONG c = 0; c < captureChannelCount; c++) {
        const UCHAR* first = frames + DEVICE_BYTES_PER_SAMPLE * c;
        for (CChannelSlotNode* node = lists[BUS_CAPTURE_LIST_BASE + c]; node; node = node->next)
            node->Capture(first, frameCount, captureBytesPerFrame);
    }
}

namespace {

// One output channel's mix: the first node that delivers overwrites the
// accumulator; every later node adds to it. Nodes before it gave nothing and
// take no further part. Returns whether any node delivered.
LONG MixChannel(CChannelSlotNode* node, LONG* accumulator, ULONG frameCount) {
    LONG written = 0;
    for (; node; node = node->next) {
        if (!written)
            written = node->RenderFirst(accumulator, frameCount);
        else
            node->RenderMix(accumulator, frameCount);
    }
    return written;
}

// Both channels' mix from pairs, with the same rule on each channel: a pair
// whose channels stand differently (one has delivered, the other not) takes
// the per-channel operations.
void MixPairs(CChannelSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frameCount, LONG* written0,
              LONG* written1) {
    for (; node; node = node->next) {
        if (!*written0 && !*written1) {
            LONG wrote = node->RenderPairFirst(accumulator0, accumulator1, frameCount);
            *written0 = wrote & 1;
            *written1 = wrote & 2;
        } else if (*written0 && *written1) {
            node->RenderPairMix(accumulator0, accumulator1, frameCount);
        } else {
            if (*written0)
                node->RenderMix(accumulator0, frameCount);
            else
                *written0 = node->RenderFirst(accumulator0, frameCount);
            if (*written1)
                node->partner->RenderMix(accumulator1, frameCount);
            else
                *written1 = node->partner->RenderFirst(accumulator1, frameCount);
        }
    }
}

}  // namespace

void CChannelBus::MixRenderChannels(UCHAR* buffer, ULONG frameCount) {
    if (frameCount > BUS_ACCUMULATOR_FRAMES) frameCount = BUS_ACCUMULATOR_FRAMES;
    if (renderChannelCount == 2 && frameCount <= BUS_ACCUMULATOR_FRAMES / 2) {
        // The device's two channels: each mixed in its half of the
        // accumulator, then clamped and packed into whole frames at once.
        LONG* accumulator0 = accumulator;
        LONG* accumulator1 = accumulator + BUS_ACCUMULATOR_FRAMES / 2;
        LONG written0 = 0, written1 = 0;
        if (ListsArePairs(0)) {
            MixPairs(lists[0], accumulator0, accumulator1, frameCount, &written0, &written1);
        } else {
            written0 = MixChannel(lists[0], accumulator0, frameCount);
            written1 = MixChannel(lists[1], accumulator1, frameCount);
        }
        if (!written0) RtlZeroMemory(accumulator0, frameCount * sizeof(LONG));
        if (!written1) RtlZeroMemory(accumulator1, frameCount * sizeof(LONG));
        PackInt32ToDevice24(buffer, accumulator0, accumulator1, frameCount);
        return;
    }
    for (LONG c = 0; c < renderChannelCount; c++) {
        if (!MixChannel(lists[c], accumulator, frameCount)) RtlZeroMemory(accumulator, frameCount * sizeof(LONG));
        PackInt32ToDeviceChannel(buffer + DEVICE_BYTES_PER_SAMPLE * c, accumulator, frameCount,
                                 ULONG(renderBytesPerFrame));
    }
}

void CChannelBus::AdvanceCycle(ULONG frameCount) {
    for (LONG c = 0; c < renderChannelCount; c++)
        for (CChannelSlotNode* node = lists[c]; node; node = node->next) node->Advance(frameCount);
    for (LONG c = 0; c < captureChannelCount; c++)
        for (CChannelSlotNode* node = lists[BUS_CAPTURE_LIST_BASE + c]; node; node = node->next)
            node->Advance(frameCount);
}

void CChannelBus::WriteSilenceFrames(UCHAR* buffer, ULONG frameCount) {
    // Every output channel of every frame: the frames are packed, so the
    // whole run of bytes is zero.
    SIZE_T bytes = SIZE_T(frameCount) * ULONG(renderBytesPerFrame);
    while (bytes) {
        SIZE_T chunk = bytes < sizeof(silence) ? bytes : sizeof(silence);
        RtlCopyMemory(buffer, silence, chunk);
        buffer += chunk;
        bytes -= chunk;
    }
}

ULONG CChannelBus::AttachShared(ClientRegistration* registration) {
    CEventMutexGuard mutex(&engine->attachMutex);
    mutex.Wait();
    return RegisterShared(registration);
}

void CChannelBus::DetachShared(ClientRegistration* registration) {
    CEventMutexGuard mutex(&engine->attachMutex);
    mutex.Wait();
    UnregisterShared(registration);
}

ULONG CChannelBus::RegisterShared(ClientRegistration* registration) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (registration->registered) return 0;
    // First and last count nodes: a registration without nodes on an empty
    // bus is first too, so the engine and the timer resolution stay balanced.
    bool first = sharedNodeCount == 0;
    for (LONG c = 0; c < renderChannelCount; c++) {
        if (CChannelSlotNode* node = registration->slot[c]) {
            Append(&lists[c], node);
            sharedNodeCount = sharedNodeCount + 1;
        }
    }
    for (LONG c = 0; c < captureChannelCount; c++) {
        if (CChannelSlotNode* node = registration->slot[BUS_CAPTURE_LIST_BASE + c]) {
            Append(&lists[BUS_CAPTURE_LIST_BASE + c], node);
            sharedNodeCount = sharedNodeCount + 1;
        }
    }
    registration->registered = 1;
    SettingsStore()->AddUser();
    guard.Release();
    if (!first) return 1;

    AcquireTimerResolution();
    PingEngine();
    ULONG result = RequestEngineStart();
    if (!result) UnregisterShared(registration);
    return result;
}

void CChannelBus::UnregisterShared(ClientRegistration* registration) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (!registration->registered) return;
    registration->registered = 0;
    for (LONG c = 0; c < renderChannelCount; c++)
        if (CChannelSlotNode* node = registration->slot[c]) sharedNodeCount = sharedNodeCount - LONG(Unlink(&lists[c], node));
    for (LONG c = 0; c < captureChannelCount; c++)
        if (CChannelSlotNode* node = registration->slot[BUS_CAPTURE_LIST_BASE + c])
            sharedNodeCount = sharedNodeCount - LONG(Unlink(&lists[BUS_CAPTURE_LIST_BASE + c], node));
    bool last = sharedNodeCount == 0;
    guard.Release();

    if (last) {
        ReleaseTimerResolution();
        RequestEngineStop();
    }
    // Buffer settings written while clients were registered stay pending
    // until the last client of every unit leaves; a status of exactly
    // "deferred" tells the unit's ASIO host to ask again.
    ULONG status = SettingsStore()->RemoveUser();
    if (status == SETTINGS_STATUS_DEFERRED) config->OnSettingsChanged();
}

void CChannelBus::PingEngine() { SendEngineCommand(engine, ENGINE_WORD_NO_OPERATION); }

ULONG CChannelBus::RequestEngineStart() { return SendEngineCommand(engine, ENGINE_WORD_START) ? 1 : 0; }

void CChannelBus::RequestEngineStop() { SendEngineCommand(engine, ENGINE_WORD_STOP); }

void CChannelBus::AcquireTimerResolution() { timerResolution->Acquire(); }

void CChannelBus::ReleaseTimerResolution() { timerResolution->Release(); }

void CChannelBus::SendVendorRequest(USHORT value) { engine->SendVendorRequest(value); }

ULONG CChannelBus::GetFrameNumber() { return engine->GetCurrentFrameNumber(); }
