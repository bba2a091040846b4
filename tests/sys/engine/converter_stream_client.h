// A stream client that does what the driver's clients do with their nodes:
// it keeps one interleaved wrap-around buffer each way and moves the bus's
// samples through the sample converters, with the capture cursor stored by
// the converter and the playback cursor moved by the cycle's advance.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/channel_bus.h"
#include "engine/sample_converters.h"

namespace zx::test {

class ConverterStreamClient {
public:
    // A buffer of `frames` frames of `channels` samples of `width` bytes.
    ConverterStreamClient(ULONG width, ULONG channels, ULONG frames)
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
        void Advance(ULONG count) override {
            PUCHAR first = client->First(client->playback, channel);
            ULONG at = ULONG((cursor - first) / client->stride);
            cursor = first + SIZE_T((at + count) % client->frames) * client->stride;
        }
        ConverterStreamClient* client = nullptr;
        ULONG channel = 0;
        PUCHAR cursor = nullptr;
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
