// The converters between device channels and client wrap-around buffers:
// the value each width gives in each direction, the cursor's wrap at the end
// of the buffer, interleaved multi-channel layouts and invalid widths.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/sample_converters.h"

namespace {

constexpr ULONG DeviceStep = 6;

void PutDevice(UCHAR* p, ULONG s) {
    p[0] = UCHAR(s);
    p[1] = UCHAR(s >> 8);
    p[2] = UCHAR(s >> 16);
}

ULONG GetLittleEndian(const UCHAR* p, ULONG width) {
    ULONG v = 0;
    for (ULONG i = 0; i < width; i++) v |= ULONG(p[i]) << (8 * i);
    return v;
}

void PutLittleEndian(UCHAR* p, ULONG v, ULONG width) {
    for (ULONG i = 0; i < width; i++) p[i] = UCHAR(v >> (8 * i));
}

// What a device sample becomes at a width, and what comes back of it in the
// accumulator: the bits below the width are gone.
ULONG ClientBits(ULONG device, ULONG width) {
    switch (width) {
    case 1: return (device >> 16) ^ 0x80;
    case 2: return device >> 8;
    case 3: return device;
    default: return device << 8;
    }
}

LONG Kept(ULONG device, ULONG width) {
    LONG s = LONG(device << 8) >> 8;
    return width == 1 ? LONG(ULONG(s) & 0xFFFF0000) : width == 2 ? LONG(ULONG(s) & 0xFFFFFF00) : s;
}

// Client layouts a channel can have: mono, stereo interleaved, and one with
// room for more channels, whose distances take the general loop. Each is
// tried against the bus's 6-byte device frames and against a wider step.
struct Layout {
    ULONG channelsOfWidth;  // stride in samples of the width
    ULONG extraBytes;       // bytes past that in each stride
    ULONG deviceStep;
};
const Layout Layouts[] = {{1, 0, DeviceStep}, {2, 0, DeviceStep}, {3, 1, DeviceStep}, {2, 0, 9}, {1, 0, 3}};

// A wrap-around buffer for one channel of a layout: the channel's bytes
// start at offset channel x width, every other byte holds a marker that no
// converter may touch.
struct ChannelBuffer {
    ChannelBuffer(ULONG width, const Layout& layout, ULONG frames, ULONG channel = 0)
        : width(width), stride(width * layout.channelsOfWidth + layout.extraBytes), bytes(frames * stride, Marker) {
        first = bytes.data() + channel * width;
        end = first + frames * stride;
    }
    UCHAR* At(ULONG frame) { return first + frame * stride; }
    // Every byte outside the channel's samples still holds the marker.
    bool OthersUntouched(ULONG channel = 0) const {
        for (size_t i = 0; i < bytes.size(); i++) {
            size_t inStride = i % stride;
            bool ours = inStride >= channel * width && inStride < (channel + 1) * width;
            if (!ours && bytes[i] != Marker) return false;
        }
        return true;
    }
    static constexpr UCHAR Marker = 0xA5;
    ULONG width;
    ULONG stride;
    std::vector<UCHAR> bytes;
    UCHAR* first;
    UCHAR* end;
};

struct CopyCase {
    ULONG width;
    ULONG device;  // 24-bit sample bits
    ULONG client;  // the client sample's bits at the width
};
const CopyCase CopyCases[] = {
    {1, 0x7FFFFF, 0xFF}, {1, 0x800000, 0x00}, {1, 0x0000FF, 0x80}, {1, 0xFFFFFF, 0x7F}, {1, 0x01FFFF, 0x81},
    {2, 0x7FFFFF, 0x7FFF}, {2, 0x800000, 0x8000}, {2, 0x0000FF, 0x0000}, {2, 0xFFFFFF, 0xFFFF},
    {2, 0x00C800, 0x00C8}, {3, 0x7FFFFF, 0x7FFFFF}, {3, 0x800000, 0x800000}, {3, 0x0000FF, 0x0000FF},
    {3, 0x123456, 0x123456}, {4, 0x7FFFFF, 0x7FFFFF00}, {4, 0x800000, 0x80000000}, {4, 0x0000FF, 0x0000FF00},
    {4, 0xFFFFFF, 0xFFFFFF00},
};

TEST(SampleConverters, CopyDevice24ToBufferGivesEachWidthsValue) {
    const ULONG frames = 5;
    for (const CopyCase& c : CopyCases) {
        for (const Layout& layout : Layouts) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " device 0x" << std::hex << c.device << std::dec
                                            << " stride " << c.width * layout.channelsOfWidth + layout.extraBytes
                                            << " step " << layout.deviceStep);
            std::vector<UCHAR> device(frames * layout.deviceStep, 0x5A);
            for (ULONG i = 0; i < frames; i++) PutDevice(&device[i * layout.deviceStep], c.device);
            ChannelBuffer buffer(c.width, layout, frames);
            UCHAR* cursor = buffer.first;
            CopyDevice24ToBuffer(buffer.first, buffer.end, &cursor, device.data(), frames, buffer.stride, c.width,
                                 layout.deviceStep);
            EXPECT_EQ(cursor, buffer.first) << "a whole buffer brings the cursor back to the start";
            for (ULONG i = 0; i < frames; i++) EXPECT_EQ(GetLittleEndian(buffer.At(i), c.width), c.client) << i;
            EXPECT_TRUE(buffer.OthersUntouched());
        }
    }
}

struct AverageCase {
    ULONG width;
    ULONG old;     // the client sample's bits before
    ULONG device;  // 24-bit sample bits
    ULONG mean;    // the client sample's bits after
};
const AverageCase AverageCases[] = {
    // Width 1 works on the signed values: 0x90 is 16, 0x70 is -16.
    {1, 0x90, 0x030000, 0x89}, {1, 0x70, 0xFD0000, 0x76}, {1, 0x80, 0xFF0000, 0x7F}, {1, 0xFF, 0x7FFFFF, 0xFF},
    {1, 0x00, 0x800000, 0x00}, {1, 0x00, 0x7FFFFF, 0x7F},
    // Device 0x00C800 is 200 at width 2; the shift takes 600.5 to 600 and
    // -400.5 to -401.
    {2, 1000, 0x00C800, 600}, {2, 1001, 0x00C800, 600}, {2, 0xFC17 /* -1001 */, 0x00C800, 0xFE6F /* -401 */},
    {2, 0x7FFF, 0x7FFFFF, 0x7FFF}, {2, 0x8000, 0x800000, 0x8000},
    {3, 0xFFFFFB /* -5 */, 0x000002, 0xFFFFFE /* -2 */}, {3, 0x000003, 0x000000, 0x000001},
    {3, 0x7FFFFF, 0x7FFFFF, 0x7FFFFF}, {3, 0x800000, 0x800000, 0x800000}, {3, 0x7FFFFF, 0x800000, 0xFFFFFF},
    // At width 4 the sums below leave 32 bits.
    {4, 0x7FFFFFFF, 0x7FFFFF, 0x7FFFFF7F}, {4, 0x80000000, 0x800000, 0x80000000},
    {4, 0xFFFFFFFD /* -3 */, 0x000000, 0xFFFFFFFE /* -2 */}, {4, 0x00000101, 0x000001, 0x00000100},
};

TEST(SampleConverters, AverageDevice24IntoBufferTakesTheMeanTowardMinusInfinity) {
    const ULONG frames = 3;
    for (const AverageCase& c : AverageCases) {
        for (const Layout& layout : Layouts) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " old 0x" << std::hex << c.old << " device 0x"
                                            << c.device << std::dec << " stride "
                                            << c.width * layout.channelsOfWidth + layout.extraBytes << " step "
                                            << layout.deviceStep);
            std::vector<UCHAR> device(frames * layout.deviceStep, 0x5A);
            for (ULONG i = 0; i < frames; i++) PutDevice(&device[i * layout.deviceStep], c.device);
            ChannelBuffer buffer(c.width, layout, frames);
            for (ULONG i = 0; i < frames; i++) PutLittleEndian(buffer.At(i), c.old, c.width);
            UCHAR* cursor = buffer.first;
            AverageDevice24IntoBuffer(buffer.first, buffer.end, &cursor, device.data(), frames, buffer.stride,
                                      c.width, layout.deviceStep);
            EXPECT_EQ(cursor, buffer.first);
            for (ULONG i = 0; i < frames; i++) EXPECT_EQ(GetLittleEndian(buffer.At(i), c.width), c.mean) << i;
            EXPECT_TRUE(buffer.OthersUntouched());
        }
    }
}

// A mono capture client copies device channel 0 and folds channel 1 in.
TEST(SampleConverters, ConvertStereoDeviceToMonoClient) {
    const ULONG left[] = {0x7FFFFF, 0xF00000, 0xFFFFFF, 0x000010};
    const ULONG right[] = {0x800000, 0x040000, 0xFFFFFF, 0xFFFFF0};
    struct {
        ULONG width;
        ULONG mono[4];
    } cases[] = {
        {1, {0x7F, 0x7A, 0x7F, 0x7F}},
        {2, {0xFFFF, 0xFA00, 0xFFFF, 0xFFFF}},
        {3, {0xFFFFFF, 0xFA0000, 0xFFFFFF, 0x000000}},
        {4, {0xFFFFFF80, 0xFA000000, 0xFFFFFF00, 0x00000000}},
    };
    UCHAR device[4 * DeviceStep];
    for (ULONG i = 0; i < 4; i++) {
        PutDevice(&device[i * DeviceStep], left[i]);
        PutDevice(&device[i * DeviceStep + 3], right[i]);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        ChannelBuffer buffer(c.width, Layouts[0], 4);
        UCHAR* cursor = buffer.first;
        CopyDevice24ToBuffer(buffer.first, buffer.end, &cursor, device, 4, c.width, c.width, DeviceStep);
        cursor = buffer.first;
        AverageDevice24IntoBuffer(buffer.first, buffer.end, &cursor, device + 3, 4, c.width, c.width, DeviceStep);
        for (ULONG i = 0; i < 4; i++) EXPECT_EQ(GetLittleEndian(buffer.At(i), c.width), c.mono[i]) << i;
    }
}

struct ReadCase {
    ULONG width;
    ULONG client;  // the client sample's bits
    LONG value;    // at the accumulator's 24-bit scale
};
const ReadCase ReadCases[] = {
    {1, 0x80, 0}, {1, 0xFF, 8323072}, {1, 0x00, -8388608}, {1, 0x7F, -65536},
    {2, 1000, 256000}, {2, 0x7FFF, 8388352}, {2, 0x8000, -8388608}, {2, 0xFFFF, -256},
    {3, 0x7FFFFF, 8388607}, {3, 0x800000, -8388608}, {3, 0xFFFFFF, -1}, {3, 0x000001, 1},
    {4, 0xFFFFFFFF, -1}, {4, 255, 0}, {4, 0x100, 1}, {4, 0x7FFFFFFF, 8388607}, {4, 0x80000000, -8388608},
    {4, 0xFFFFFF01, -1},
};

TEST(SampleConverters, ConvertBufferToInt32ReadsAndAddsEachWidthsValue) {
    const ULONG frames = 5;
    const LONG before = 12345;
    for (const ReadCase& c : ReadCases) {
        for (const Layout& layout : Layouts) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " client 0x" << std::hex << c.client << std::dec
                                            << " stride " << c.width * layout.channelsOfWidth + layout.extraBytes);
            ChannelBuffer buffer(c.width, layout, frames);
            for (ULONG i = 0; i < frames; i++) PutLittleEndian(buffer.At(i), c.client, c.width);
            std::vector<LONG> accumulator(frames + 1, before);
            ReadBufferToInt32(buffer.first, buffer.end, buffer.first, accumulator.data(), frames, buffer.stride,
                              c.width);
            for (ULONG i = 0; i < frames; i++) EXPECT_EQ(accumulator[i], c.value) << i;
            EXPECT_EQ(accumulator[frames], before) << "nothing past count";

            accumulator.assign(frames + 1, before);
            AddBufferToInt32(buffer.first, buffer.end, buffer.first, accumulator.data(), frames, buffer.stride,
                             c.width);
            for (ULONG i = 0; i < frames; i++) EXPECT_EQ(accumulator[i], before + c.value) << i;
            EXPECT_EQ(accumulator[frames], before);
        }
    }
}

TEST(SampleConverters, AddBufferToInt32TwiceAddsBoth) {
    UCHAR buffer[2 * 4];
    for (ULONG i = 0; i < 4; i++) PutLittleEndian(&buffer[2 * i], 1000, 2);
    LONG accumulator[4] = {0, -7, 8388607, -8388608};
    const LONG before[4] = {0, -7, 8388607, -8388608};
    AddBufferToInt32(buffer, buffer + sizeof(buffer), buffer, accumulator, 4, 2, 2);
    AddBufferToInt32(buffer, buffer + sizeof(buffer), buffer, accumulator, 4, 2, 2);
    for (ULONG i = 0; i < 4; i++) EXPECT_EQ(accumulator[i] - before[i], 512000) << i;
}

// The cursor one stride before the end takes one sample there and restarts
// at the first address; it stays inside the buffer for the rest.
TEST(SampleConverters, ConvertWrapsAtTheEndOfTheBuffer) {
    const ULONG frames = 4;
    const ULONG count = 3;
    const ULONG samples[count] = {0x7FFFFF, 0x800000, 0x123456};
    UCHAR device[count * DeviceStep] = {};
    for (ULONG i = 0; i < count; i++) PutDevice(&device[i * DeviceStep], samples[i]);
    for (ULONG width = 1; width <= 4; width++) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        ChannelBuffer buffer(width, Layouts[1], frames);
        const ULONG at[count] = {frames - 1, 0, 1};  // where the three samples land

        UCHAR* cursor = buffer.At(frames - 1);
        CopyDevice24ToBuffer(buffer.first, buffer.end, &cursor, device, 1, buffer.stride, width, DeviceStep);
        EXPECT_EQ(cursor, buffer.first) << "one sample from one stride before the end";

        ChannelBuffer copied(width, Layouts[1], frames);
        cursor = copied.At(frames - 1);
        CopyDevice24ToBuffer(copied.first, copied.end, &cursor, device, count, copied.stride, width, DeviceStep);
        EXPECT_EQ(cursor, copied.At(2));
        EXPECT_TRUE(copied.OthersUntouched());
        for (ULONG i = 0; i < count; i++)
            EXPECT_EQ(GetLittleEndian(copied.At(at[i]), width), ClientBits(samples[i], width)) << "sample " << i;
        for (ULONG i = 0; i < width; i++) EXPECT_EQ(copied.At(2)[i], ChannelBuffer::Marker) << "frame 2 untouched";

        // Reading back from the same cursor meets the samples in order.
        LONG accumulator[count];
        ReadBufferToInt32(copied.first, copied.end, copied.At(frames - 1), accumulator, count, copied.stride, width);
        for (ULONG i = 0; i < count; i++) EXPECT_EQ(accumulator[i], Kept(samples[i], width)) << "sample " << i;
        AddBufferToInt32(copied.first, copied.end, copied.At(frames - 1), accumulator, count, copied.stride, width);
        for (ULONG i = 0; i < count; i++) EXPECT_EQ(accumulator[i], 2 * Kept(samples[i], width)) << "sample " << i;

        // Averaging the same samples in again leaves them as they are.
        std::vector<UCHAR> copy = copied.bytes;
        cursor = copied.At(frames - 1);
        AverageDevice24IntoBuffer(copied.first, copied.end, &cursor, device, count, copied.stride, width,
                                  DeviceStep);
        EXPECT_EQ(cursor, copied.At(2));
        EXPECT_EQ(copied.bytes, copy);
    }
}

// Channel 1 of an interleaved buffer: its first address is one sample into
// the buffer, and its samples are one stride apart with the other channels'
// bytes in between, which stay as they were across the wrap.
TEST(SampleConverters, ConvertOneChannelOfAnInterleavedBufferAcrossTheWrap) {
    const ULONG frames = 37;
    const ULONG count = 50;  // from frame 30 to the end, then from the start
    const ULONG start = 30;
    std::mt19937 random(7);
    std::vector<UCHAR> device(count * DeviceStep);
    std::vector<ULONG> samples(count);
    for (ULONG i = 0; i < count; i++) {
        samples[i] = random() & 0xFFFFFF;
        PutDevice(&device[i * DeviceStep + 3], samples[i]);
    }
    const Layout layouts[] = {{2, 0, DeviceStep}, {4, 0, DeviceStep}, {3, 2, DeviceStep}};
    for (ULONG width = 1; width <= 4; width++) {
        for (const Layout& layout : layouts) {
            ChannelBuffer buffer(width, layout, frames, 1);
            SCOPED_TRACE(testing::Message() << "width " << width << " stride " << buffer.stride);
            UCHAR* cursor = buffer.At(start);
            CopyDevice24ToBuffer(buffer.first, buffer.end, &cursor, device.data() + 3, count, buffer.stride, width,
                                 DeviceStep);
            EXPECT_EQ(cursor, buffer.At((start + count) % frames));
            EXPECT_TRUE(buffer.OthersUntouched(1));
            // Frames written twice hold the later sample.
            for (ULONG i = count - frames; i < count; i++)
                EXPECT_EQ(GetLittleEndian(buffer.At((start + i) % frames), width), ClientBits(samples[i], width))
                    << "sample " << i;
            // Read back from the cursor where the copy ended, the buffer holds
            // the last frames samples in order.
            std::vector<LONG> accumulator(frames);
            ReadBufferToInt32(buffer.first, buffer.end, cursor, accumulator.data(), frames, buffer.stride, width);
            for (ULONG k = 0; k < frames; k++)
                EXPECT_EQ(accumulator[k], Kept(samples[count - frames + k], width)) << "frame " << k;
        }
    }
}

TEST(SampleConverters, ConvertNothingForAWidthOutsideOneToFour) {
    UCHAR device[4 * DeviceStep];
    for (ULONG i = 0; i < sizeof(device); i++) device[i] = UCHAR(0x11 * i + 1);
    for (ULONG width : {0u, 5u}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        UCHAR buffer[32];
        memset(buffer, 0x3C, sizeof(buffer));
        UCHAR* end = buffer + sizeof(buffer);
        UCHAR* cursor = buffer + 8;
        CopyDevice24ToBuffer(buffer, end, &cursor, device, 4, 8, width, DeviceStep);
        EXPECT_EQ(cursor, buffer + 8);
        AverageDevice24IntoBuffer(buffer, end, &cursor, device, 4, 8, width, DeviceStep);
        EXPECT_EQ(cursor, buffer + 8);
        for (UCHAR b : buffer) EXPECT_EQ(b, 0x3C);
        LONG accumulator[4] = {1, 2, 3, 4};
        ReadBufferToInt32(buffer, end, buffer, accumulator, 4, 8, width);
        AddBufferToInt32(buffer, end, buffer, accumulator, 4, 8, width);
        EXPECT_EQ(accumulator[0], 1);
        EXPECT_EQ(accumulator[1], 2);
        EXPECT_EQ(accumulator[2], 3);
        EXPECT_EQ(accumulator[3], 4);
    }
}

// Device samples through a client buffer and back into the accumulator come
// back exactly at widths 3 and 4, and with the dropped low bits cleared at
// widths 1 and 2; the buffer is a stereo one entered mid-way.
TEST(SampleConverters, ConvertRoundTripThroughTheClientBuffer) {
    const ULONG frames = 23040;
    std::mt19937 random(2024);
    std::vector<UCHAR> device(frames * DeviceStep);
    std::vector<LONG> expected(frames);
    for (ULONG width = 1; width <= 4; width++) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        for (ULONG i = 0; i < frames; i++) {
            ULONG bits = random() & 0xFFFFFF;
            PutDevice(&device[i * DeviceStep], bits);
            expected[i] = Kept(bits, width);
        }
        ChannelBuffer buffer(width, Layouts[1], frames);
        UCHAR* start = buffer.At(frames / 3);
        UCHAR* cursor = start;
        CopyDevice24ToBuffer(buffer.first, buffer.end, &cursor, device.data(), frames, buffer.stride, width,
                             DeviceStep);
        EXPECT_EQ(cursor, start);
        std::vector<LONG> accumulator(frames, 99);
        ReadBufferToInt32(buffer.first, buffer.end, start, accumulator.data(), frames, buffer.stride, width);
        EXPECT_EQ(accumulator, expected);
    }
}

}  // namespace
