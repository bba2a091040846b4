#include "wave/channel_buffer.h"

#include "engine/sample_converters.h"
#include "public/settings_record.h"
#include "settings/device_config.h"
#include "wave/miniport_wave_cyclic.h"

namespace {

const ULONG CHANNEL_BUFFER_TAG = 'bCxZ';  // shows as "ZxCb"
const ULONG BUFFER_MILLISECONDS = 100;
const ULONG DEFAULT_FRAMING_MILLISECONDS = 10;

}  // namespace

// ---------------------------------------------------------------------------
// Slot nodes

PUCHAR CWaveSlotNode::AtPosition() const { return channelBase + owner->position; }

void CWaveSlotNode::BeginCycle() {
    cursor = AtPosition();
    if (isPrimary && !owner->isRender) owner->pendingFrames = 0;
}

void CChannelBuffer::CountCaptureRun(ULONG frames) {
    runSkipFrames = 0;
    if (skipCount == 0) {
        pendingFrames += frames;
        return;
    }
    ULONG skipped = bus->CaptureRunBlocks();
    if (skipped > skipCount) skipped = skipCount;
    skipCount -= skipped;
    runSkipFrames = bus->CaptureRunFrames(skipped);
    if (runSkipFrames > frames) runSkipFrames = frames;
    pendingFrames += frames - runSkipFrames;
}

void CWaveSlotNode::Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) {
    CChannelBuffer* b = owner;
    if (isPrimary) b->CountCaptureRun(frames);
    if (!b->TakesCaptureRun(frames)) return;
    CopyDevice24ToBuffer(channelBase, channelEnd, &cursor, samples + SIZE_T(b->runSkipFrames) * ULONG(bytesPerFrame),
                         frames - b->runSkipFrames, b->format.format.nBlockAlign, sampleBytes, ULONG(bytesPerFrame));
}

void CWaveSlotNode::CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) {
    CChannelBuffer* b = owner;
    b->CountCaptureRun(count);
    if (!b->TakesCaptureRun(count)) return;
    auto* second = static_cast<CWaveSlotNode*>(partner);
    CopyDevice24ToStereoBuffer(channelBase, channelEnd, &cursor,
                               frames + SIZE_T(b->runSkipFrames) * ULONG(bytesPerFrame), count - b->runSkipFrames,
                               b->format.format.nBlockAlign, sampleBytes, ULONG(bytesPerFrame));
    second->cursor = cursor + sampleBytes;
}

LONG CWaveSlotNode::RenderFirst(LONG* accumulator, ULONG frames) {
    CChannelBuffer* b = owner;
    if (!b->running.Get()) return 0;
    ReadBufferToInt32(channelBase, channelEnd, AtPosition(), accumulator, frames, b->format.format.nBlockAlign,
                      sampleBytes);
    return 1;
}

void CWaveSlotNode::RenderMix(LONG* accumulator, ULONG frames) {
    CChannelBuffer* b = owner;
    if (!b->running.Get()) return;
    AddBufferToInt32(channelBase, channelEnd, AtPosition(), accumulator, frames, b->format.format.nBlockAlign,
                     sampleBytes);
}

LONG CWaveSlotNode::RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    CChannelBuffer* b = owner;
    if (!b->running.Get()) return 0;
    ReadStereoBufferToInt32(channelBase, channelEnd, AtPosition(), accumulator0, accumulator1, frames,
                            b->format.format.nBlockAlign, sampleBytes);
    return 3;
}

void CWaveSlotNode::RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    CChannelBuffer* b = owner;
    if (!b->running.Get()) return;
    AddStereoBufferToInt32(channelBase, channelEnd, AtPosition(), accumulator0, accumulator1, frames,
                           b->format.format.nBlockAlign, sampleBytes);
}

void CWaveSlotNode::Advance(ULONG frames) {
    if (isPrimary) owner->Advance(frames);
}

// ---------------------------------------------------------------------------
// The buffer

void CChannelBuffer::InitRender(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count) {
    Init(channelBus, config, first, count);
}

void CChannelBuffer::InitCapture(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count) {
    Init(channelBus, config, first, count);
}

void CChannelBuffer::Init(CChannelBus* channelBus, CDeviceConfig* config, LONG first, LONG count) {
    bus = channelBus;
    Reset();
    ClearClientRegistration(&registration);
    deviceConfig = config;
    firstSlot = first;
    slotCount = count < CHANNEL_BUFFER_SLOTS ? count : CHANNEL_BUFFER_SLOTS;
    for (LONG i = 0; i < slotCount; i++) {
        slotNodes[i].owner = this;
        slotNodes[i].isPrimary = i == 0 ? 1 : 0;
        slotNodes[i].channelIndex = i;
        slotNodes[i].sampleBytes = 0;
    }
}

void CChannelBuffer::Reset() {
    SetDefaultPcmFormat(&format);
    UpdateSampleType(&format);
    framingBytes = format.format.nSamplesPerSec * DEFAULT_FRAMING_MILLISECONDS / 1000 * format.format.nBlockAlign;
    base = nullptr;
    end = nullptr;
    size = 0;
    position = 0;
    isRender = 0;
    startOffset = 0;
    skipCount = 0;
    pendingFrames = 0;
    runSkipFrames = 0;
    running.Init(&bus->lock);
}

ULONG CChannelBuffer::AllocationSize(const PcmFormat* pcm) const {
    return deviceConfig->sampleRate * pcm->format.nBlockAlign * BUFFER_MILLISECONDS / 1000;
}

ULONG CChannelBuffer::AllocateBuffer() {
    FreeBuffer();
    ULONG bytes = AllocationSize(&format);
    if (bytes == 0) return 0;
    base = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CHANNEL_BUFFER_TAG));
    if (!base) return 0;
    size = bytes;
    end = base + size;
    return 1;
}

void CChannelBuffer::FreeBuffer() {
    if (base) ExFreePoolWithTag(base, CHANNEL_BUFFER_TAG);
    base = nullptr;
    end = nullptr;
    size = 0;
    position = 0;
}

void CChannelBuffer::PlaceSlotNodes() {
    const ULONG bytesPerSample = BytesPerSample();
    for (LONG i = 0; i < format.format.nChannels && i < slotCount; i++) {
        slotNodes[i].channelBase = base + ULONG(i) * bytesPerSample;
        slotNodes[i].channelEnd = end + ULONG(i) * bytesPerSample;
        slotNodes[i].cursor = slotNodes[i].channelBase;
        slotNodes[i].sampleBytes = bytesPerSample;
    }
    // Two interleaved channels on the device's two channels convert in one
    // pass; the bus takes the pair only while both nodes are on its lists.
    const bool pair = format.format.nChannels == 2 && firstSlot == 0 && slotCount >= 2;
    slotNodes[0].partner = pair ? &slotNodes[1] : nullptr;
}

ULONG CChannelBuffer::OpenShared(const PcmFormat* streamFormat, ULONG render) {
    if (base) return 0;
    format = *streamFormat;
    if (!AllocateBuffer()) return 0;
    startOffset = ULONG(ComputeStartOffset(deviceConfig));
    isRender = render;
    ClearClientRegistration(&registration);
    PlaceSlotNodes();
    for (LONG i = 0; i < format.format.nChannels && i < slotCount; i++)
        registration.slot[(render ? 0 : BUS_CAPTURE_LIST_BASE) + firstSlot + i] = &slotNodes[i];
    if (!bus->AttachShared(&registration)) {
        CloseShared();
        return 0;
    }
    return 1;
}

void CChannelBuffer::CloseShared() {
    running.Clear();
    bus->DetachShared(&registration);
    ClearClientRegistration(&registration);
    FreeBuffer();
}

ULONG CChannelBuffer::SetFormat(const PcmFormat* streamFormat) {
    const ULONG blockAlign = streamFormat->format.nBlockAlign;
    // The memory stays as it was made at open, whatever time it holds of the
    // new format. Each channel's samples step by whole frames from its first
    // byte and wrap at its end, so they stay inside the memory exactly when
    // whole frames fill it; a format they would not is refused. The bus
    // calls the slot nodes registered at open, one per channel of that
    // format, so the channel count stays too.
    if (base &&
        (blockAlign == 0 || size % blockAlign != 0 || streamFormat->format.nChannels != format.format.nChannels))
        return 0;
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    format = *streamFormat;
    if (base) PlaceSlotNodes();
    return 1;
}

ULONG CChannelBuffer::GetFraming(ULONG* intervalMs) {
    ULONG index = deviceConfig->settings->bufSize2;
    if (index > BUFFER_SIZE_INDEX_MAX) index = BUFFER_SIZE_INDEX_MAX;
    const ULONG interval = ULONG(MsPerTransfer[index]);
    framingBytes = format.format.nSamplesPerSec * interval / 1000 * format.format.nBlockAlign;
    *intervalMs = interval;
    return framingBytes;
}

void CChannelBuffer::Start() {
    position = 0;
    skipCount = isRender ? 0 : startOffset;
    running.Set();
}

void CChannelBuffer::Stop() { running.Clear(); }

void CChannelBuffer::Advance(ULONG frames) {
    if (!running.Get() || size == 0) return;
    if (!isRender) {
        frames = pendingFrames;
        if (frames == 0) return;
    }
    ULONG next = position + frames * format.format.nBlockAlign;
    position = next % size;
    if (owner && owner->port) owner->port->Notify(owner->serviceGroup);
}
