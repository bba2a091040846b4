#include "engine/sample_converters.h"

#include "engine/cpu_features.h"
#include "engine/sample_kernels.h"

namespace {

// The bus's device frames carry two 3-byte samples, and the clients that
// occur are mono or stereo interleaved. Those layouts get loops with the
// distances fixed at compile time, which the compiler can turn into vector
// code; any other layout takes the same conversions with run-time distances.
constexpr ULONG DeviceFrameBytes = 6;

// The 24-bit range the bus clamps its mix to.
constexpr LONG SAMPLE_MAX = 0x7FFFFF;
constexpr LONG SAMPLE_MIN = -0x800000;

// Client buffers carry no alignment promise, so every access goes through
// memcpy, which the compiler turns into plain (and vectorisable) loads and
// stores. The buffers are little-endian, as the host is.
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample buffers are little-endian like the host");
#endif

template <class T>
inline T Load(const UCHAR* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <class T>
inline void Store(UCHAR* p, T v) {
    memcpy(p, &v, sizeof(v));
}

// The client sample's bits for the device sample at d. They are a choice of
// its bytes: the top byte with the sign bit flipped (s >> 16, plus 128), the
// top two (s >> 8), all three, or all three above a zero byte (s x 256).
// Device samples are read as two 16-bit words at offsets 0 and 1, which stay
// inside the sample's three bytes and keep every read of a loop the same
// size, so that the loops vectorise.
template <ULONG Width>
inline ULONG DeviceToClient(const UCHAR* d) {
    ULONG high = Load<USHORT>(d + 1);  // bytes 1 and 2
    if constexpr (Width == 1) {
        return (high >> 8) ^ 0x80;
    } else if constexpr (Width == 2) {
        return high;
    } else if constexpr (Width == 3) {
        return (ULONG(Load<USHORT>(d)) & 0xFF) | high << 8;
    } else {
        return (ULONG(Load<USHORT>(d)) << 8 & 0xFFFF) | high << 16;
    }
}

// The client sample as a signed value at its width and back; width 1 moves
// the offset 128 out and in.
template <ULONG Width>
inline LONG SignedClient(ULONG bits) {
    if constexpr (Width == 1)
        return LONG(bits & 0xFF) - 128;
    else if constexpr (Width == 2)
        return SHORT(USHORT(bits));
    else if constexpr (Width == 3)
        return LONG(bits << 8) >> 8;
    else
        return LONG(bits);
}

template <ULONG Width>
inline ULONG ClientBits(LONG value) {
    if constexpr (Width == 1)
        return ULONG(value + 128) & 0xFF;
    else if constexpr (Width == 2)
        return ULONG(value) & 0xFFFF;
    else if constexpr (Width == 3)
        return ULONG(value) & 0xFFFFFF;
    else
        return ULONG(value);
}

// The shift halves toward minus infinity; at width 4 the sum of two
// full-scale values needs 33 bits.
template <ULONG Width>
inline ULONG AverageBits(ULONG oldBits, ULONG deviceBits) {
    LONG old = SignedClient<Width>(oldBits);
    LONG converted = SignedClient<Width>(deviceBits);
    if constexpr (Width == 4)
        return ClientBits<Width>(LONG((LONGLONG(old) + LONGLONG(converted)) >> 1));
    else
        return ClientBits<Width>((old + converted) >> 1);
}

// Exactly the sample's bytes of the client buffer.
template <ULONG Width>
inline ULONG LoadClient(const UCHAR* p) {
    if constexpr (Width == 1)
        return p[0];
    else if constexpr (Width == 2)
        return Load<USHORT>(p);
    else if constexpr (Width == 3)
        return ULONG(Load<USHORT>(p)) | ULONG(p[2]) << 16;
    else
        return Load<ULONG>(p);
}

template <ULONG Width>
inline void StoreClient(UCHAR* p, ULONG bits) {
    if constexpr (Width == 1) {
        p[0] = UCHAR(bits);
    } else if constexpr (Width == 2) {
        Store(p, USHORT(bits));
    } else if constexpr (Width == 3) {
        Store(p, USHORT(bits));
        p[2] = UCHAR(bits >> 16);
    } else {
        Store(p, ULONG(bits));
    }
}

template <ULONG Width, bool Average>
inline void CaptureSample(UCHAR* b, const UCHAR* d) {
    ULONG bits = DeviceToClient<Width>(d);
    if constexpr (Average) bits = AverageBits<Width>(LoadClient<Width>(b), bits);
    StoreClient<Width>(b, bits);
}

// A stereo client's sample together with the other channel's sample after
// it, as one word: the loop then writes whole words one after the other
// instead of every other sample, which the compiler can vectorise. The other
// channel's bytes are written back as they were read; the caller owns the
// buffer for the cycle.
template <ULONG Width>
struct PairWord;
template <>
struct PairWord<1> {
    using Type = USHORT;
};
template <>
struct PairWord<2> {
    using Type = ULONG;
};
template <>
struct PairWord<4> {
    using Type = ULONGLONG;
};

// One run of samples that does not cross the buffer's end. Stride and Step
// of 0 mean the distances given at run time.
template <ULONG Width, bool Average, ULONG Stride, ULONG Step>
void CaptureRun(UCHAR* __restrict at, const UCHAR* __restrict device, ULONG n, ULONG stride, ULONG step) {
    const SIZE_T bufferStep = Stride ? Stride : stride;
    const SIZE_T deviceStep = Step ? Step : step;
    SIZE_T i = 0;
    if constexpr (Stride == 2 * Width && Width != 3) {
        using Word = typename PairWord<Width>::Type;
        constexpr Word Own = Word((Word(1) << (8 * Width)) - 1);
        // The word of the last sample would reach past the buffer's end for
        // the second channel; that sample goes on its own below.
        for (; i + 1 < n; i++) {
            UCHAR* b = at + i * bufferStep;
            const UCHAR* d = device + i * deviceStep;
            Word w = Load<Word>(b);
            ULONG bits = DeviceToClient<Width>(d);
            if constexpr (Average) bits = AverageBits<Width>(ULONG(w & Own), bits);
            Store(b, Word((w & Word(~Own)) | Word(bits)));
        }
    }
    for (; i < n; i++) CaptureSample<Width, Average>(at + i * bufferStep, device + i * deviceStep);
}

template <ULONG Width>
inline LONG BufferValue(const UCHAR* p) {
    if constexpr (Width == 1) {
        return (LONG(p[0]) - 128) * 65536;
    } else if constexpr (Width == 2) {
        return Load<SHORT>(p) * 256;
    } else if constexpr (Width == 3) {
        return SignedClient<3>(LoadClient<3>(p));
    } else {
        return Load<LONG>(p) >> 8;
    }
}

// Additions wrap instead of overflowing: the bus clamps the mix afterwards,
// and a sum out of range must not be undefined on the way there.
template <bool Add>
inline void Accumulate(LONG* accumulator, LONG v) {
    if constexpr (Add)
        *accumulator = LONG(ULONG(*accumulator) + ULONG(v));
    else
        *accumulator = v;
}

// A stereo client's samples are read as pair words too, whole words one
// after the other, of which the low bytes are the sample.
template <ULONG Width>
inline LONG PairValue(typename PairWord<Width>::Type w) {
    if constexpr (Width == 1)
        return (LONG(w & 0xFF) - 128) * 65536;
    else if constexpr (Width == 2)
        return LONG(ULONG(w) << 16) >> 8;
    else
        return LONG(ULONG(w)) >> 8;
}

template <ULONG Width, bool Add, ULONG Stride>
void PlaybackRun(LONG* __restrict accumulator, const UCHAR* __restrict at, ULONG n, ULONG stride) {
    const SIZE_T bufferStep = Stride ? Stride : stride;
    SIZE_T i = 0;
    if constexpr (Stride == 2 * Width && Width != 3) {
        using Word = typename PairWord<Width>::Type;
        // The last sample's word would reach past the buffer's end for the
        // second channel.
        for (; i + 1 < n; i++) Accumulate<Add>(&accumulator[i], PairValue<Width>(Load<Word>(at + i * bufferStep)));
    }
    for (; i < n; i++) Accumulate<Add>(&accumulator[i], BufferValue<Width>(at + i * bufferStep));
}

using CaptureRunFn = void (*)(UCHAR*, const UCHAR*, ULONG, ULONG, ULONG);
using PlaybackRunFn = void (*)(LONG*, const UCHAR*, ULONG, ULONG);

template <ULONG Width, bool Average>
CaptureRunFn SelectCaptureRun(ULONG stride, ULONG step) {
    if (step == DeviceFrameBytes && stride == 2 * Width) return CaptureRun<Width, Average, 2 * Width, DeviceFrameBytes>;
    if (step == DeviceFrameBytes && stride == Width) return CaptureRun<Width, Average, Width, DeviceFrameBytes>;
    return CaptureRun<Width, Average, 0, 0>;
}

template <bool Average>
CaptureRunFn SelectCaptureRun(ULONG width, ULONG stride, ULONG step) {
    switch (width) {
    case 1: return SelectCaptureRun<1, Average>(stride, step);
    case 2: return SelectCaptureRun<2, Average>(stride, step);
    case 3: return SelectCaptureRun<3, Average>(stride, step);
    case 4: return SelectCaptureRun<4, Average>(stride, step);
    default: return nullptr;
    }
}

template <ULONG Width, bool Add>
PlaybackRunFn SelectPlaybackRun(ULONG stride) {
    if (stride == 2 * Width) return PlaybackRun<Width, Add, 2 * Width>;
    if (stride == Width) return PlaybackRun<Width, Add, Width>;
    return PlaybackRun<Width, Add, 0>;
}

template <bool Add>
PlaybackRunFn SelectPlaybackRun(ULONG width, ULONG stride) {
    switch (width) {
    case 1: return SelectPlaybackRun<1, Add>(stride);
    case 2: return SelectPlaybackRun<2, Add>(stride);
    case 3: return SelectPlaybackRun<3, Add>(stride);
    case 4: return SelectPlaybackRun<4, Add>(stride);
    default: return nullptr;
    }
}

// Splits count samples into runs that end where the cursor reaches or passes
// the end address, hands each run (its address, the samples done before it
// and its length) to run, and returns the cursor after the last sample. This
// is the per-sample rule (advance by the stride, restart at the first address
// at or past the end) without a test per sample. A cursor already at or past
// the end takes one sample there before it restarts, as that rule does.
template <class Byte, class Run>
Byte* WalkRuns(Byte* first, Byte* end, Byte* cursor, ULONG count, ULONG stride, Run run) {
    ULONG done = 0;
    while (done < count) {
        ULONG n = count - done;
        ULONG wraps = 1;
        if (cursor < end) {
            // The common case, all samples before the end, without a division:
            // n samples stay short of it exactly when n x stride is less than
            // the distance to it.
            if (stride == 0 || SIZE_T(n) * stride < SIZE_T(end - cursor)) {
                wraps = 0;
            } else {
                SIZE_T fit = (SIZE_T(end - cursor) + stride - 1) / stride;
                if (fit > n)
                    wraps = 0;
                else
                    n = ULONG(fit);
            }
        } else {
            n = 1;
        }
        run(cursor, done, n);
        done += n;
        cursor = wraps ? first : cursor + SIZE_T(n) * stride;
    }
    return cursor;
}

ULONG g_level = SAMPLE_CONVERTERS_REFERENCE;
const ULONG OFFERED_UNKNOWN = ~0u;
ULONG g_offered = OFFERED_UNKNOWN;  // the processor's best, once asked

// A capture over its runs: the vector kernel (when there is one) takes each
// run's leading blocks, scalar(at, device, n) the rest. Returns the cursor.
template <class Scalar>
PUCHAR CaptureRuns(CaptureKernel kernel, PUCHAR first, PUCHAR end, PUCHAR cursor, const UCHAR* device, ULONG count,
                   ULONG stride, ULONG deviceStep, Scalar scalar) {
    return WalkRuns(first, end, cursor, count, stride, [&](PUCHAR at, ULONG done, ULONG n) {
        const UCHAR* d = device + SIZE_T(done) * deviceStep;
        ULONG fast = kernel ? kernel(at, d, n) : 0;
        if (fast < n) scalar(at + SIZE_T(fast) * stride, d + SIZE_T(fast) * deviceStep, n - fast);
    });
}

template <bool Average>
void Capture(ULONG level, PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count, ULONG stride,
             ULONG width, ULONG deviceStep) {
    CaptureRunFn convert = SelectCaptureRun<Average>(width, stride, deviceStep);
    if (!convert) return;
    CaptureKernel kernel = SelectCaptureKernel(level, Average ? CAPTURE_AVERAGE : CAPTURE_COPY, width, stride,
                                               deviceStep);
    *cursor = CaptureRuns(kernel, first, end, *cursor, device, count, stride, deviceStep,
                          [&](PUCHAR at, const UCHAR* d, ULONG n) { convert(at, d, n, stride, deviceStep); });
}

template <bool Add>
void Playback(ULONG level, const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator,
              ULONG count, ULONG stride, ULONG width) {
    PlaybackRunFn convert = SelectPlaybackRun<Add>(width, stride);
    if (!convert) return;
    PlaybackKernel kernel = SelectPlaybackKernel(level, Add, false, width, stride);
    WalkRuns(first, end, cursor, count, stride, [&](const UCHAR* at, ULONG done, ULONG n) {
        ULONG fast = kernel ? kernel(accumulator + done, nullptr, at, n) : 0;
        if (fast < n) convert(accumulator + done + fast, at + SIZE_T(fast) * stride, n - fast, stride);
    });
}

// The two-channel kernels need a stereo stride and the device's frames;
// anything else takes the per-channel calls that define them.
bool TwoChannelLayout(ULONG width, ULONG stride) { return width >= 1 && width <= 4 && stride == 2 * width; }

}  // namespace

void ReferenceCopyDevice24ToBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                   ULONG stride, ULONG width, ULONG deviceStep) {
    Capture<false>(SAMPLE_CONVERTERS_REFERENCE, first, end, cursor, device, count, stride, width, deviceStep);
}

void ReferenceAverageDevice24IntoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                        ULONG stride, ULONG width, ULONG deviceStep) {
    Capture<true>(SAMPLE_CONVERTERS_REFERENCE, first, end, cursor, device, count, stride, width, deviceStep);
}

void ReferenceReadBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator,
                                ULONG count, ULONG stride, ULONG width) {
    Playback<false>(SAMPLE_CONVERTERS_REFERENCE, first, end, cursor, accumulator, count, stride, width);
}

void ReferenceAddBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator,
                               ULONG count, ULONG stride, ULONG width) {
    Playback<true>(SAMPLE_CONVERTERS_REFERENCE, first, end, cursor, accumulator, count, stride, width);
}

void CopyDevice24ToBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count, ULONG stride,
                          ULONG width, ULONG deviceStep) {
    Capture<false>(g_level, first, end, cursor, device, count, stride, width, deviceStep);
}

void AverageDevice24IntoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                               ULONG stride, ULONG width, ULONG deviceStep) {
    Capture<true>(g_level, first, end, cursor, device, count, stride, width, deviceStep);
}

void ReadBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                       ULONG stride, ULONG width) {
    Playback<false>(g_level, first, end, cursor, accumulator, count, stride, width);
}

void AddBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                      ULONG stride, ULONG width) {
    Playback<true>(g_level, first, end, cursor, accumulator, count, stride, width);
}

void CopyDevice24ToStereoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                                ULONG stride, ULONG width, ULONG deviceStep) {
    CaptureKernel kernel = TwoChannelLayout(width, stride)
                               ? SelectCaptureKernel(g_level, CAPTURE_STEREO_COPY, width, stride, deviceStep)
                               : nullptr;
    if (!kernel) {
        PUCHAR second = *cursor + width;
        CopyDevice24ToBuffer(first, end, cursor, device, count, stride, width, deviceStep);
        CopyDevice24ToBuffer(first + width, end + width, &second, device + 3, count, stride, width, deviceStep);
        return;
    }
    // Channel 1's first, end and cursor are channel 0's plus one sample, so
    // both channels have the same runs. The channels' bytes do not overlap:
    // the order of the two is free.
    CaptureRunFn convert = SelectCaptureRun<false>(width, stride, deviceStep);
    *cursor = CaptureRuns(kernel, first, end, *cursor, device, count, stride, deviceStep,
                          [&](PUCHAR at, const UCHAR* d, ULONG n) {
                              convert(at, d, n, stride, deviceStep);
                              convert(at + width, d + 3, n, stride, deviceStep);
                          });
}

void FoldDevice24ToMonoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                              ULONG stride, ULONG width, ULONG deviceStep) {
    // One pass gives the two calls' bytes when no sample is visited twice
    // (copy then average of the same place would see the later copy).
    CaptureKernel kernel = stride == width && *cursor >= first && *cursor < end &&
                                   count <= SIZE_T(end - first) / stride
                               ? SelectCaptureKernel(g_level, CAPTURE_FOLD, width, stride, deviceStep)
                               : nullptr;
    if (!kernel) {
        PUCHAR start = *cursor;
        CopyDevice24ToBuffer(first, end, cursor, device, count, stride, width, deviceStep);
        AverageDevice24IntoBuffer(first, end, &start, device + 3, count, stride, width, deviceStep);
        return;
    }
    CaptureRunFn copy = SelectCaptureRun<false>(width, stride, deviceStep);
    CaptureRunFn average = SelectCaptureRun<true>(width, stride, deviceStep);
    *cursor = CaptureRuns(kernel, first, end, *cursor, device, count, stride, deviceStep,
                          [&](PUCHAR at, const UCHAR* d, ULONG n) {
                              copy(at, d, n, stride, deviceStep);
                              average(at, d + 3, n, stride, deviceStep);
                          });
}

namespace {

template <bool Add>
void StereoPlayback(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator0,
                    LONG* accumulator1, ULONG count, ULONG stride, ULONG width) {
    PlaybackKernel kernel =
        TwoChannelLayout(width, stride) ? SelectPlaybackKernel(g_level, Add, true, width, stride) : nullptr;
    if (!kernel) {
        Playback<Add>(g_level, first, end, cursor, accumulator0, count, stride, width);
        Playback<Add>(g_level, first + width, end + width, cursor + width, accumulator1, count, stride, width);
        return;
    }
    PlaybackRunFn convert = SelectPlaybackRun<Add>(width, stride);
    WalkRuns(first, end, cursor, count, stride, [&](const UCHAR* at, ULONG done, ULONG n) {
        ULONG fast = kernel(accumulator0 + done, accumulator1 + done, at, n);
        if (fast == n) return;
        at += SIZE_T(fast) * stride;
        convert(accumulator0 + done + fast, at, n - fast, stride);
        convert(accumulator1 + done + fast, at + width, n - fast, stride);
    });
}

}  // namespace

void ReadStereoBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator0,
                             LONG* accumulator1, ULONG count, ULONG stride, ULONG width) {
    StereoPlayback<false>(first, end, cursor, accumulator0, accumulator1, count, stride, width);
}

void AddStereoBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator0,
                            LONG* accumulator1, ULONG count, ULONG stride, ULONG width) {
    StereoPlayback<true>(first, end, cursor, accumulator0, accumulator1, count, stride, width);
}

void PackInt32ToDeviceChannel(UCHAR* samples, const LONG* accumulator, ULONG count, ULONG step) {
    for (ULONG j = 0; j < count; j++, samples += step) {
        LONG sample = accumulator[j];
        if (sample > SAMPLE_MAX) sample = SAMPLE_MAX;
        if (sample < SAMPLE_MIN) sample = SAMPLE_MIN;
        ULONG bits = ULONG(sample);
        samples[0] = UCHAR(bits);
        samples[1] = UCHAR(bits >> 8);
        samples[2] = UCHAR(bits >> 16);
    }
}

void ReferencePackInt32ToDevice24(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG count) {
    PackInt32ToDeviceChannel(frames, accumulator0, count, DeviceFrameBytes);
    PackInt32ToDeviceChannel(frames + 3, accumulator1, count, DeviceFrameBytes);
}

void PackInt32ToDevice24(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG count) {
    PackKernel kernel = SelectPackKernel(g_level);
    ULONG fast = kernel ? kernel(frames, accumulator0, accumulator1, count) : 0;
    if (fast < count)
        ReferencePackInt32ToDevice24(frames + SIZE_T(fast) * DeviceFrameBytes, accumulator0 + fast,
                                     accumulator1 + fast, count - fast);
}

ULONG SelectSampleConverterLevel(ULONG level) {
    // CPUID is asked once (in a virtual machine it costs an exit).
    if (g_offered == OFFERED_UNKNOWN) g_offered = QueryProcessorVectorLevel();
    g_level = level < g_offered ? level : g_offered;
    return g_level;
}

ULONG InitSampleConverters() {
    g_offered = QueryProcessorVectorLevel();
    return SelectSampleConverterLevel(g_offered);
}

ULONG CurrentSampleConverterLevel() { return g_level; }
