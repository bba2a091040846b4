// One conversion done twice, by the selected kernel set and by the scalar
// reference, on identical copies of the same buffers, each buffer its own
// allocation of exactly the bytes the conversion may touch (so that the
// sanitizers see any access outside it). Used by the table test and by the
// fuzz target.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sample_converters.h"

namespace zx::test {

enum class ConverterOp { Copy, Average, Read, Add, StereoCopy, Fold, StereoRead, StereoAdd, Pack, Count };

inline const char* OpName(ConverterOp op) {
    const char* const names[] = {"copy",   "average",     "read",       "add", "stereo copy",
                                 "fold",   "stereo read", "stereo add", "pack"};
    return names[int(op)];
}

struct ConverterCase {
    ULONG level = SAMPLE_CONVERTERS_REFERENCE;
    ConverterOp op = ConverterOp::Copy;
    ULONG width = 2;
    ULONG stride = 4;      // bytes per buffer frame
    ULONG channel = 0;     // the channel's sample offset in the frame, in samples
    ULONG deviceStep = 6;  // bytes per device frame
    ULONG frames = 16;     // in the client buffer
    ULONG cursor = 0;      // frame index of the cursor
    ULONG count = 16;      // samples converted
    uint32_t seed = 1;

    std::string Describe() const {
        std::ostringstream s;
        s << OpName(op) << " level " << level << " width " << width << " stride " << stride << " channel " << channel
          << " step " << deviceStep << " frames " << frames << " cursor " << cursor << " count " << count << " seed "
          << seed;
        return s.str();
    }
};

// A small fast generator: the cases fill many buffers.
struct CaseRandom {
    explicit CaseRandom(uint32_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t operator()() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 32);
    }
    uint64_t state;
};

// Bytes with the values that matter more often than chance gives them:
// the extremes and their neighbours.
inline void FillSamples(std::vector<UCHAR>& bytes, CaseRandom& random) {
    const UCHAR special[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
    for (UCHAR& b : bytes) {
        uint32_t r = random();
        b = r % 4 == 0 ? special[(r >> 8) % 6] : UCHAR(r >> 16);
    }
}

inline void FillAccumulator(std::vector<LONG>& values, CaseRandom& random) {
    const LONG special[] = {0, -1, 0x7FFFFF, 0x800000, -0x800000, -0x800001, 0x7FFFFFFF, LONG(0x80000000u)};
    for (LONG& v : values) {
        uint32_t r = random();
        v = r % 3 == 0 ? special[(r >> 8) % 8] : LONG(random());
    }
}

// Empty when both agree and the cursor checks hold; otherwise what differed.
inline std::string CompareWithReference(const ConverterCase& c) {
    const bool stereo = c.op == ConverterOp::StereoCopy || c.op == ConverterOp::StereoRead ||
                        c.op == ConverterOp::StereoAdd;
    const bool twoDeviceChannels = stereo || c.op == ConverterOp::Fold || c.op == ConverterOp::Pack;
    CaseRandom random(c.seed);

    // The device samples: the channel's (or both channels') samples of count
    // frames, nothing past the last one.
    const ULONG deviceOffset = twoDeviceChannels ? 0 : 3 * (c.channel % 2);
    // With no samples the buffer still holds one frame: the pointers must
    // point somewhere.
    const size_t deviceBytes = c.count ? size_t(c.count - 1) * c.deviceStep + deviceOffset + (twoDeviceChannels ? 6 : 3)
                                       : deviceOffset + 6;
    std::vector<UCHAR> device(deviceBytes);
    FillSamples(device, random);

    std::vector<UCHAR> buffer(size_t(c.frames) * c.stride);
    FillSamples(buffer, random);
    std::vector<LONG> accumulators[2] = {std::vector<LONG>(c.count), std::vector<LONG>(c.count)};
    for (auto& a : accumulators) FillAccumulator(a, random);

    std::vector<UCHAR> refBuffer = buffer, refDevice = device;
    std::vector<LONG> refAccumulators[2] = {accumulators[0], accumulators[1]};
    std::vector<UCHAR> frames(size_t(c.count ? c.count : 1) * 6), refFrames(frames.size());
    FillSamples(frames, random);
    refFrames = frames;

    const ULONG offset = (stereo ? 0 : c.channel) * c.width;
    auto bounds = [&](std::vector<UCHAR>& b) {
        struct {
            PUCHAR first, end, cursor;
        } r{b.data() + offset, b.data() + offset + b.size(), b.data() + offset + size_t(c.cursor) * c.stride};
        return r;
    };
    auto buf = bounds(buffer), ref = bounds(refBuffer);
    const UCHAR* dev = device.data() + deviceOffset;
    const UCHAR* refDev = refDevice.data() + deviceOffset;
    PUCHAR cursor = buf.cursor, refCursor = ref.cursor;
    const ULONG previous = CurrentSampleConverterLevel();
    SelectSampleConverterLevel(c.level);
    switch (c.op) {
    case ConverterOp::Copy:
        CopyDevice24ToBuffer(buf.first, buf.end, &cursor, dev, c.count, c.stride, c.width, c.deviceStep);
        ReferenceCopyDevice24ToBuffer(ref.first, ref.end, &refCursor, refDev, c.count, c.stride, c.width,
                                      c.deviceStep);
        break;
    case ConverterOp::Average:
        AverageDevice24IntoBuffer(buf.first, buf.end, &cursor, dev, c.count, c.stride, c.width, c.deviceStep);
        ReferenceAverageDevice24IntoBuffer(ref.first, ref.end, &refCursor, refDev, c.count, c.stride, c.width,
                                           c.deviceStep);
        break;
    case ConverterOp::Read:
    case ConverterOp::Add: {
        auto fn = c.op == ConverterOp::Read ? ReadBufferToInt32 : AddBufferToInt32;
        auto refFn = c.op == ConverterOp::Read ? ReferenceReadBufferToInt32 : ReferenceAddBufferToInt32;
        fn(buf.first, buf.end, buf.cursor, accumulators[0].data(), c.count, c.stride, c.width);
        refFn(ref.first, ref.end, ref.cursor, refAccumulators[0].data(), c.count, c.stride, c.width);
        break;
    }
    case ConverterOp::StereoCopy: {
        CopyDevice24ToStereoBuffer(buf.first, buf.end, &cursor, dev, c.count, c.stride, c.width, c.deviceStep);
        PUCHAR second = refCursor + c.width;
        ReferenceCopyDevice24ToBuffer(ref.first, ref.end, &refCursor, refDev, c.count, c.stride, c.width,
                                      c.deviceStep);
        ReferenceCopyDevice24ToBuffer(ref.first + c.width, ref.end + c.width, &second, refDev + 3, c.count, c.stride,
                                      c.width, c.deviceStep);
        break;
    }
    case ConverterOp::Fold: {
        FoldDevice24ToMonoBuffer(buf.first, buf.end, &cursor, dev, c.count, c.stride, c.width, c.deviceStep);
        PUCHAR start = refCursor;
        ReferenceCopyDevice24ToBuffer(ref.first, ref.end, &refCursor, refDev, c.count, c.stride, c.width,
                                      c.deviceStep);
        ReferenceAverageDevice24IntoBuffer(ref.first, ref.end, &start, refDev + 3, c.count, c.stride, c.width,
                                           c.deviceStep);
        break;
    }
    case ConverterOp::StereoRead:
    case ConverterOp::StereoAdd: {
        auto fn = c.op == ConverterOp::StereoRead ? ReadStereoBufferToInt32 : AddStereoBufferToInt32;
        auto refFn = c.op == ConverterOp::StereoRead ? ReferenceReadBufferToInt32 : ReferenceAddBufferToInt32;
        fn(buf.first, buf.end, buf.cursor, accumulators[0].data(), accumulators[1].data(), c.count, c.stride,
           c.width);
        refFn(ref.first, ref.end, ref.cursor, refAccumulators[0].data(), c.count, c.stride, c.width);
        refFn(ref.first + c.width, ref.end + c.width, ref.cursor + c.width, refAccumulators[1].data(), c.count,
              c.stride, c.width);
        break;
    }
    case ConverterOp::Pack:
        PackInt32ToDevice24(frames.data(), accumulators[0].data(), accumulators[1].data(), c.count);
        ReferencePackInt32ToDevice24(refFrames.data(), refAccumulators[0].data(), refAccumulators[1].data(),
                                     c.count);
        break;
    case ConverterOp::Count: break;
    }
    SelectSampleConverterLevel(previous);

    std::string differences;
    auto firstDifference = [](const auto& a, const auto& b) {
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] != b[i]) return std::to_string(i);
        return std::string("?");
    };
    if (buffer != refBuffer) differences += " buffer differs at byte " + firstDifference(buffer, refBuffer) + ";";
    if (device != refDevice) differences += " device bytes changed;";
    for (int a = 0; a < 2; a++)
        if (accumulators[a] != refAccumulators[a])
            differences += " accumulator " + std::to_string(a) + " differs at " +
                           firstDifference(accumulators[a], refAccumulators[a]) + ";";
    if (frames != refFrames) differences += " packed frames differ at byte " + firstDifference(frames, refFrames) + ";";
    if (cursor - buffer.data() != refCursor - refBuffer.data()) differences += " cursor differs;";
    return differences.empty() ? differences : c.Describe() + ":" + differences;
}

// Whether the case describes buffers the converters are defined on: the
// channel's samples inside the buffer frame, the cursor inside the buffer.
inline bool ValidCase(const ConverterCase& c) {
    const bool stereo = c.op == ConverterOp::StereoCopy || c.op == ConverterOp::StereoRead ||
                        c.op == ConverterOp::StereoAdd;
    const ULONG used = c.width * (stereo ? 2 : c.channel + 1);
    if (c.op == ConverterOp::Pack) return c.count <= 4096;
    return c.frames > 0 && c.stride > 0 && c.cursor < c.frames && c.deviceStep >= 3 * (c.channel % 2) + 3 &&
           (c.width < 1 || c.width > 4 || used <= c.stride);
}

}  // namespace zx::test
