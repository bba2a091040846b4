// A stream client that does what the driver's clients do with their nodes:
// it keeps one interleaved wrap-around buffer each way and moves the bus's
// samples through the sample converters, with the capture cursor stored by
// the converter and the playback cursor moved by the cycle's advance. With
// pairs on, its channel-0 nodes take both channels in one pass, as the bus
// offers to clients that keep both channels in one buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/channel_bus.h"
#include "engine/sample_converters.h"

namespace zx::test {

class ConverterStreamClient {
public:
    // A buffer of `frames` frames of `channels` samples of `width` bytes.
    ConverterStreamClient(ULONG width, ULONG channels, ULONG frames, bool pairs = false)
        : width(width), stride(width * channels), frames(frames), playback(size_t(frames) * stride),
          recording(size_t(frames) * stride) {
        ClearClientRegistration(&registration);
        for (LONG c = 0; c < DEVICE_CHANNELS; c++) {
            render[c].client = this;
            render[c].channel = ULONG(c) % channels;
            capture[c].client = this;
            capture[c].channel = ULONG(c) % channels;
            registration.slot[c] = &render[c];
            registration.slot[BUS_CAPTURE_LIST_BASE + c] = &capture[c];
        }
        for (LONG c = 0; c < DEVICE_CHANNELS; c++) {
            capture[c].cursor = First(recording, capture[c].channel);
            render[c].cursor = First(playback, render[c].channel);
        }
        if (pairs) {
            render[0].partner = &render[1];
            capture[0].partner = &capture[1];
        }
    }
    ConverterStreamClient(const ConverterStreamClient&) = delete;
    ConverterStreamClient& operator=(const ConverterStreamClient&) = delete;

    // Mono: device channel 0 is copied, channel 1 folded in by averaging.
    bool Mono() const { return stride == width; }

    PUCHAR First(std::vector<UCHAR>& buffer, ULONG channel) { return buffer.data() + channel * width; }
    PUCHAR End(std::vector<UCHAR>& buffer, ULONG channel) { return First(buffer, channel) + buffer.size(); }

    class RenderNode final : public CChannelSlotNode {
    public:
        LONG RenderFirst(LONG* accumulator, ULONG count) override {
            ReadBufferToInt32(client->First(client->playback, channel), client->End(client->playback, channel),
                              cursor, accumulator, count, client->stride, client->width);
            return 1;
        }
        void RenderMix(LONG* accumulator, ULONG count) override {
            AddBufferToInt32(client->First(client->playback, channel), client->End(client->playback, channel), cursor,
                             accumulator, count, client->stride, client->width);
        }
        LONG RenderPairFirst(LONG* accumulator0, LONG* accumulator1, ULONG count) override {
            Pair<false>(accumulator0, accumulator1, count);
            return 3;
        }
        void RenderPairMix(LONG* accumulator0, LONG* accumulator1, ULONG count) override {
            Pair<true>(accumulator0, accumulator1, count);
        }
        void Advance(ULONG count) override {
            PUCHAR first = client->First(client->playback, channel);
            ULONG at = ULONG((cursor - first) / client->stride);
            cursor = first + SIZE_T((at + count) % client->frames) * client->stride;
        }
        ConverterStreamClient* client = nullptr;
        ULONG channel = 0;
        PUCHAR cursor = nullptr;

    private:
        // A stereo client's two channels in one pass; a mono client's one
        // channel serves both.
        template <bool Add>
        void Pair(LONG* accumulator0, LONG* accumulator1, ULONG count) {
            PUCHAR first = client->First(client->playback, 0), end = client->End(client->playback, 0);
            if (!client->Mono()) {
                (Add ? AddStereoBufferToInt32 : ReadStereoBufferToInt32)(first, end, cursor, accumulator0, accumulator1,
                                                                       count, client->stride, client->width);
                return;
            }
            for (LONG* accumulator : {accumulator0, accumulator1})
                (Add ? AddBufferToInt32 : ReadBufferToInt32)(first, end, cursor, accumulator, count, client->stride,
                                                           client->width);
        }
    };

    class CaptureNode final : public CChannelSlotNode {
    public:
        void Capture(const UCHAR* samples, ULONG count, LONG bytesPerFrame) override {
            // A mono client's single channel gets both device channels: the
            // first copied, the second averaged in over the same samples.
            PUCHAR first = client->First(client->recording, channel);
            PUCHAR end = client->End(client->recording, channel);
            if (client->Mono() && this == &client->capture[1]) {
                AverageDevice24IntoBuffer(first, end, &cursor, samples, count, client->stride, client->width,
                                          ULONG(bytesPerFrame));
            } else {
                CopyDevice24ToBuffer(first, end, &cursor, samples, count, client->stride, client->width,
                                     ULONG(bytesPerFrame));
            }
        }
        void CapturePair(const UCHAR* frames, ULONG count, LONG bytesPerFrame) override {
            PUCHAR first = client->First(client->recording, 0), end = client->End(client->recording, 0);
            auto* second = static_cast<CaptureNode*>(partner);
            if (client->Mono()) {
                FoldDevice24ToMonoBuffer(first, end, &cursor, frames, count, client->stride, client->width,
                                         ULONG(bytesPerFrame));
                second->cursor = cursor;
            } else {
                CopyDevice24ToStereoBuffer(first, end, &cursor, frames, count, client->stride, client->width,
                                           ULONG(bytesPerFrame));
                second->cursor = cursor + client->width;
            }
        }
        ConverterStreamClient* client = nullptr;
        ULONG channel = 0;
        PUCHAR cursor = nullptr;
    };

    ULONG width;
    ULONG stride;
    ULONG frames;
    std::vector<UCHAR> playback;
    std::vector<UCHAR> recording;
    RenderNode render[DEVICE_CHANNELS];
    CaptureNode capture[DEVICE_CHANNELS];
    ClientRegistration registration;
};

// Links every client's nodes onto the bus's lists in the order given, as
// registration would.
template <class Client>
void LinkClients(CChannelBus& bus, Client* const* clients, size_t count) {
    for (LONG list = 0; list < BUS_LIST_COUNT; list++) {
        CChannelSlotNode** tail = &bus.lists[list];
        *tail = nullptr;
        for (size_t i = 0; i < count; i++) {
            if (CChannelSlotNode* node = clients[i]->registration.slot[list]) {
                node->next = nullptr;
                *tail = node;
                tail = &node->next;
            }
        }
    }
}

}  // namespace zx::test
