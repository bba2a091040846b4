#include "streams/cyclic_stream.h"

#include "engine/sample_converters.h"
#include "settings/device_config.h"
#include "settings/rate_tables.h"

ULONG SuggestedRingBytes(const PcmFormat* pcm) {
    return (pcm->format.nSamplesPerSec + 50) * pcm->format.nBlockAlign / 100 * 3 / 2;
}

namespace {
ULONG ChannelOffset(const CStreamFormat* streamFormat, const PcmFormat* ring, ULONG channel) {
    if (streamFormat->pcm.format.nChannels == 1) return 0;
    return channel * SampleWidthOf(ring);
}
}  // namespace

// ---------------------------------------------------------------------------
// Nodes

LONG CCyclicStreamSlotNode::RenderFirst(LONG* accumulator, ULONG frames) {
    return LONG(stream->Render(this, accumulator, frames, false));
}

void CCyclicStreamSlotNode::RenderMix(LONG* accumulator, ULONG frames) { stream->MixRender(this, accumulator, frames); }

LONG CCyclicStreamSlotNode::RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    return stream->RenderPair(this, accumulator0, accumulator1, frames, false);
}

void CCyclicStreamSlotNode::RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG frames) {
    stream->RenderPair(this, accumulator0, accumulator1, frames, true);
}

void CCyclicStreamSlotNode::BeginCycle() {
    if (primary) stream->BeginCycle();
}

void CCyclicStreamSlotNode::Advance(ULONG frames) {
    if (primary) stream->Advance(frames);
}

// ---------------------------------------------------------------------------
// The cycle

// The frames of the cycle the ring plays (without loop, no more than are
// left of it) and the node's sample to start from.
ULONG CCyclicStreamBase::Playable(const CCyclicStreamSlotNode* node, ULONG frames, const UCHAR** at) const {
    ULONG offset = descriptor->playOffset;
    if (offset >= ringBytes) offset %= ringBytes;
    ULONG playable = frames;
    if (!loop) {
        ULONG left = onceBytesLeft / format.pcm.format.nBlockAlign;
        if (left < playable) playable = left;
    }
    *at = node->ringStart + offset;
    return playable;
}

ULONG CCyclicStreamBase::Render(CCyclicStreamSlotNode* node, LONG* accumulator, ULONG frames, bool mix) {
    if (!running.Get() || !descriptor || !ringBytes) return 0;
    const ULONG stride = format.pcm.format.nBlockAlign;
    const ULONG width = SampleWidthOf(&format.pcm);
    const UCHAR* at;
    const ULONG playable = Playable(node, frames, &at);
    if (mix) AddBufferToInt32(node->ringStart, node->ringEnd, at, accumulator, playable, stride, width);
    else ReadBufferToInt32(node->ringStart, node->ringEnd, at, accumulator, playable, stride, width);
    if (!mix && playable < frames) RtlZeroMemory(accumulator + playable, (frames - playable) * sizeof(LONG));
    return 1;
}

LONG CCyclicStreamBase::RenderPair(CCyclicStreamSlotNode* node, LONG* accumulator0, LONG* accumulator1, ULONG frames,
                                   bool mix) {
    if (!running.Get() || !descriptor || !ringBytes) return 0;
    const ULONG stride = format.pcm.format.nBlockAlign;
    const ULONG width = SampleWidthOf(&format.pcm);
    const UCHAR* at;
    const ULONG playable = Playable(node, frames, &at);
    if (mix) {
        AddStereoBufferToInt32(node->ringStart, node->ringEnd, at, accumulator0, accumulator1, playable, stride, width);
        return 0;
    }
    ReadStereoBufferToInt32(node->ringStart, node->ringEnd, at, accumulator0, accumulator1, playable, stride, width);
    if (playable < frames) {
        RtlZeroMemory(accumulator0 + playable, (frames - playable) * sizeof(LONG));
        RtlZeroMemory(accumulator1 + playable, (frames - playable) * sizeof(LONG));
    }
    return 3;
}

void CCyclicStreamBase::MixRender(CCyclicStreamSlotNode* node, LONG* accumulator, ULONG frames) {
    Render(node, accumulator, frames, true);
}

// Runs in every cycle while the stream is on the bus, running or not. A
// descriptor whose ring has no length keeps the position at 0.
void CCyclicStreamBase::Advance(ULONG frames) {
    if (!descriptor) return;
    const ULONG step = frames * descriptor->ringFormat.format.nBlockAlign;
    const ULONG bytes = descriptor->ringBytes;
    if (descriptor->ringAddress && bytes) descriptor->playOffset = (descriptor->playOffset + step) % bytes;
    else descriptor->playOffset = 0;
    onceBytesLeft = onceBytesLeft > step ? onceBytesLeft - step : 0;
}

// ---------------------------------------------------------------------------
// Requests

void CCyclicStream::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig) {
    bus = unitBus;
    config = unitConfig;
    format.config = unitConfig;
    SetDefaultPcmFormat(&format.pcm);
    UpdateSampleType(&format.pcm);
    format.formatWord = 0;
    running.Init(&unitBus->lock);
    descriptor = nullptr;
    ringBytes = 0;
    onceBytesLeft = 0;
    loop = 0;
    ownerFile = nullptr;
    ClearClientRegistration(&registration);
    for (ULONG c = 0; c < ULONG(DEVICE_CHANNELS); c++) {
        CCyclicStreamSlotNode& node = nodes[c];
        node.stream = this;
        node.primary = c == 0 ? 1 : 0;
        node.channel = c;
        node.ringStart = nullptr;
        node.ringEnd = nullptr;
        registration.slot[c] = &node;
    }
}

void CCyclicStream::Disable() {
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    running.value = 0;
    if (!descriptor) return;
    descriptor->ringRunning = 0;
    descriptor->playOffset = 0;
    FormatWord() = 0;
}

ULONG CCyclicStream::Start(CyclicStartRecord* record, PFILE_OBJECT file) {
    running.Clear();
    auto* bound = reinterpret_cast<CyclicBufferDescriptor*>(ULONG_PTR(record->descriptorAddress));
    auto* block = reinterpret_cast<CStreamFormat*>(bound->formatBlock);
    new (block) CStreamFormat();
    block->config = config;
    PcmFormat defaults{};
    SetDefaultPcmFormat(&defaults);
    UpdateSampleType(&defaults);
    {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        SetStreamFormat(block, &defaults);
        bound->ringFormat = defaults;
        bound->suggestedBytes = SuggestedRingBytes(&defaults);
        bound->ringAddress = 0;
        bound->ringBytes = 4;
        bound->ringFrames = 1;
        bound->playOffset = 0;
        bound->ringRunning = 0;
        bound->reserved64 = 0;
        descriptor = bound;
        ringBytes = 0;
        ownerFile = file;
    }
    ULONG attached = bus->AttachShared(&registration);
    record->control.result = attached;
    return attached;
}

void CCyclicStream::Stop() {
    Disable();
    if (!OnBus()) return;
    bus->DetachShared(&registration);
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    descriptor = nullptr;
    ringBytes = 0;
    ownerFile = nullptr;
    running.value = 0;
}

NTSTATUS CCyclicStream::SetFormat(const StreamFormatRecord* record) {
    const PcmFormat& pcm = record->format;
    if (!IsServablePcmFormat(&pcm)) return STATUS_INVALID_PARAMETER;
    const ULONGLONG address = descriptor->ringAddress;
    const ULONG bytes = descriptor->ringBytes;
    // A ring of no length would make the position's wrap a division by
    // zero, and a part frame at its end would be read past it.
    if (address && (bytes == 0 || bytes % pcm.format.nBlockAlign)) return STATUS_INVALID_PARAMETER;
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    if (address) {
        descriptor->ringFormat = pcm;
        descriptor->suggestedBytes = SuggestedRingBytes(&pcm);
        descriptor->ringFrames = bytes / pcm.format.nBlockAlign;
        descriptor->playOffset -= descriptor->playOffset % pcm.format.nBlockAlign;
    }
    SetStreamFormat(RingFormatBlock(), &pcm);
    SetStreamFormat(&format, &pcm);
    PUCHAR base = reinterpret_cast<PUCHAR>(ULONG_PTR(address));
    ringBytes = address ? bytes : 0;
    for (CCyclicStreamSlotNode& node : nodes) {
        ULONG offset = ChannelOffset(&format, &descriptor->ringFormat, node.channel);
        node.ringStart = address ? base + offset : nullptr;
        node.ringEnd = address ? base + bytes + offset : nullptr;
    }
    // A stereo ring's channels convert in one pass.
    nodes[0].partner = format.pcm.format.nChannels == 2 ? &nodes[1] : nullptr;
    return STATUS_SUCCESS;
}

ULONG CCyclicStream::Run(const CyclicRunRecord* record) {
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    FormatWord() = 0;
    // The ring must be there now and have been there at set-format, which
    // made the node pointers from it.
    if (!descriptor->ringAddress || !ringBytes) return 0;
    loop = record->loop ? 1 : 0;
    descriptor->loop = record->loop;
    if (!loop) {
        descriptor->playOffset = 0;
        onceBytesLeft = ringBytes;
    }
    descriptor->ringRunning = 1;
    running.value = 1;
    return 1;
}

void CCyclicStream::ClearWord() {
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    FormatWord() = 0;
}

void CCyclicStream::CleanupFile(PFILE_OBJECT file) {
    if (!descriptor || ownerFile != file) return;
    Stop();
    // Bound but refused by the bus: the descriptor is forgotten all the
    // same, its owner is done with it.
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    descriptor = nullptr;
    ringBytes = 0;
    ownerFile = nullptr;
}
