// The vector kernels for x64: SSE2, which every x64 processor has, and
// SSSE3 and SSE4.1 in functions of their own, which run only where CPUID
// offered them. Integer arithmetic only.
//
// Most kernels are one shape: a block of frames whose client bytes fill
// whole 16-byte vectors is gathered from a few 16-byte loads of the device
// (or client) bytes with byte shuffles whose masks are worked out at compile
// time from the layout, then stored, blended with the bytes between the
// run's samples where the client has other channels there.
#include "engine/sample_kernels.h"

#include "engine/sample_converters.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <emmintrin.h>
#include <smmintrin.h>
#include <tmmintrin.h>

#define ZX_TARGET_SSSE3 __attribute__((target("ssse3")))
#define ZX_TARGET_SSE41 __attribute__((target("sse4.1")))

namespace {

constexpr ULONG DeviceStep = 6;

struct Mask16 {
    UCHAR b[16];
};

inline __m128i LoadMask(const Mask16& m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.b)); }
inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

constexpr ULONG Gcd(ULONG a, ULONG b) { return b ? Gcd(b, a % b) : a; }

// Where byte q of a client sample of width w comes from in its 3-byte device
// sample; -1 for the zero byte below a 32-bit sample.
constexpr int DeviceByte(ULONG w, ULONG q) {
    return w == 1 ? 2 : w == 2 ? int(q) + 1 : w == 3 ? int(q) : q == 0 ? -1 : int(q) - 1;
}

// Where byte t of a 32-bit accumulator lane comes from in a client sample of
// width w, placed at the top of the lane (an arithmetic shift by 8 then
// gives the accumulator's value); -1 for zero.
constexpr int LaneByte(ULONG w, ULONG t) { return int(t) - int(4 - w) >= 0 ? int(t) - int(4 - w) : -1; }

// The offsets of the 16-byte loads that cover span bytes, the last one
// ending exactly at the span's end.
template <ULONG Span>
struct Loads {
    static_assert(Span >= 16, "a load must stay inside the span");
    static constexpr ULONG Count = (Span + 15) / 16;
    static constexpr ULONG Offset(ULONG j) { return 16 * j < Span - 16 ? 16 * j : Span - 16; }
    // The load that holds byte off.
    static constexpr ULONG Holding(ULONG off) {
        for (ULONG j = 0; j < Count; j++)
            if (Offset(j) <= off && off < Offset(j) + 16) return j;
        return Count;
    }
};

// Vectors already in registers, as inputs of a shuffle set.
template <ULONG N>
struct Registers {
    static constexpr ULONG Count = N;
    static constexpr ULONG Offset(ULONG j) { return 16 * j; }
    static constexpr ULONG Holding(ULONG off) { return off / 16; }
};

// The byte shuffles that build one vector from a block's inputs (loads or
// registers): each input's mask (0x80 gives a zero byte) and whether it
// gives the vector any byte.
template <ULONG N>
struct ShuffleSet {
    static constexpr ULONG Count = N;
    Mask16 mask[N];
    bool used[N];
    constexpr void Clear() {
        for (ULONG j = 0; j < N; j++)
            for (ULONG b = 0; b < 16; b++) mask[j].b[b] = 0x80;
    }
    // Byte b of the vector is byte `off` of the inputs In describes.
    template <class In>
    constexpr void Take(ULONG b, ULONG off) {
        const ULONG j = In::Holding(off);
        mask[j].b[b] = UCHAR(off - In::Offset(j));
        used[j] = true;
    }
};

// ---------------------------------------------------------------------------
// Capture: device frames into a client buffer of width W, stride S.

template <ULONG W, ULONG S, ULONG Mode>
struct CaptureShape {
    static constexpr bool TwoChannels = Mode == CAPTURE_STEREO_COPY;
    static constexpr ULONG Written = TwoChannels ? 2 * W : W;  // bytes of each stride the run writes
    static constexpr ULONG K0 = 16 / Gcd(S, 16);
    static constexpr ULONG K = K0 * DeviceStep >= 24 ? K0 : 2 * K0;  // frames per block
    static constexpr ULONG Vectors = K * S / 16;
    // Device bytes a block reads from its device pointer: up to the last
    // frame's sample, or the whole frame for the two-channel modes.
    static constexpr ULONG Span = Mode == CAPTURE_COPY || Mode == CAPTURE_AVERAGE ? K * DeviceStep - 3 : K * DeviceStep;
    using L = Loads<Span>;
    // The block's client bytes end at the run's last written byte only when
    // the run writes whole strides; otherwise the block needs one more frame.
    static constexpr bool Full = Written == S;

    struct Tables {
        ShuffleSet<L::Count> shuffle[2][Vectors];  // [source][vector]; source 1 is channel 1 of a fold
        Mask16 keep[Vectors];  // 0xFF where the byte is not the run's
        Mask16 flip[Vectors];  // 0x80 on width-1 samples: the sign bit becomes the offset 128
    };

    static constexpr Tables Make() {
        Tables t{};
        for (ULONG v = 0; v < Vectors; v++) {
            t.shuffle[0][v].Clear();
            t.shuffle[1][v].Clear();
            for (ULONG b = 0; b < 16; b++) {
                const ULONG p = 16 * v + b, frame = p / S, q = p % S;
                const bool ours = q < Written;
                t.keep[v].b[b] = ours ? 0 : 0xFF;
                t.flip[v].b[b] = ours && W == 1 ? 0x80 : 0;
                if (!ours) continue;
                const ULONG channel = TwoChannels ? q / W : 0;
                const int from = DeviceByte(W, q % W);
                if (from < 0) continue;
                for (ULONG s = 0; s < (Mode == CAPTURE_FOLD ? 2u : 1u); s++)
                    t.shuffle[s][v].template Take<L>(b, frame * DeviceStep + 3 * (channel + s) + ULONG(from));
            }
        }
        return t;
    }
};

// The masks of a shape, worked out once when the kernel is compiled.
template <class Shape>
constexpr typename Shape::Tables TablesOf = Shape::Make();

// The mean toward minus infinity of two signed samples of width W in their
// lanes (width 1: the offset-128 bytes, whose mean is the unsigned one).
template <ULONG W>
inline __m128i Mean(__m128i a, __m128i b) {
    if constexpr (W == 1) {
        return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    } else if constexpr (W == 2) {
        __m128i odd = _mm_and_si128(_mm_and_si128(a, b), _mm_set1_epi16(1));
        return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)), odd);
    } else {
        static_assert(W == 4, "width 3 has no lanes");
        __m128i odd = _mm_and_si128(_mm_and_si128(a, b), _mm_set1_epi32(1));
        return _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(a, 1), _mm_srai_epi32(b, 1)), odd);
    }
}

// The kernels' inner steps are unrolled by template recursion over the
// vectors and loads of a block, so that every mask is a constant and every
// unused load drops out.
#define ZX_KERNEL_STEP ZX_TARGET_SSSE3 inline __attribute__((always_inline))

// The OR of the shuffled inputs that a set uses; Pick::Set() names the set.
template <class Pick, ULONG J = 0>
ZX_KERNEL_STEP __m128i ShuffleOr(const __m128i* in) {
    constexpr const auto& set = Pick::Set();
    if constexpr (J == set.Count) {
        return _mm_setzero_si128();
    } else {
        __m128i rest = ShuffleOr<Pick, J + 1>(in);
        if constexpr (set.used[J])
            return _mm_or_si128(rest, _mm_shuffle_epi8(in[J], LoadMask(set.mask[J])));
        else
            return rest;
    }
}

// Every 16-byte load that L describes, from p.
template <class L, ULONG J = 0>
ZX_KERNEL_STEP void LoadAll(__m128i* loads, const UCHAR* p) {
    if constexpr (J < L::Count) {
        loads[J] = Load16(p + L::Offset(J));
        LoadAll<L, J + 1>(loads, p);
    }
}

// Vector V of a capture block from source S (a fold's second channel is
// source 1).
template <class Shape, ULONG S, ULONG V>
struct CapturePick {
    static constexpr const auto& Set() { return TablesOf<Shape>.shuffle[S][V]; }
};

template <ULONG W, class Shape, ULONG Mode, ULONG V = 0>
ZX_KERNEL_STEP void CaptureVectors(UCHAR* __restrict b, const __m128i* loads) {
    if constexpr (V < Shape::Vectors) {
        const __m128i flip = LoadMask(TablesOf<Shape>.flip[V]);
        __m128i converted = _mm_xor_si128(ShuffleOr<CapturePick<Shape, 0, V>>(loads), flip);
        if constexpr (Mode == CAPTURE_FOLD)
            converted = Mean<W>(converted, _mm_xor_si128(ShuffleOr<CapturePick<Shape, 1, V>>(loads), flip));
        UCHAR* p = b + 16 * V;
        if constexpr (Mode == CAPTURE_AVERAGE || !Shape::Full) {
            __m128i old = Load16(p);
            if constexpr (Mode == CAPTURE_AVERAGE) converted = Mean<W>(old, converted);
            if constexpr (!Shape::Full) {
                const __m128i keep = LoadMask(TablesOf<Shape>.keep[V]);
                converted = _mm_or_si128(_mm_and_si128(old, keep), _mm_andnot_si128(keep, converted));
            }
        }
        Store16(p, converted);
        CaptureVectors<W, Shape, Mode, V + 1>(b, loads);
    }
}

template <ULONG W, ULONG S, ULONG Mode>
ZX_TARGET_SSSE3 ULONG CaptureBlocks(UCHAR* at, const UCHAR* device, ULONG n) {
    using Shape = CaptureShape<W, S, Mode>;
    constexpr ULONG K = Shape::K;
    const ULONG limit = Shape::Full ? n : (n ? n - 1 : 0);
    if (limit < K) return 0;
    // Two blocks a round while two fit, then one more if it does.
    const ULONG blocks = limit / K;
    UCHAR* b = at;
    const UCHAR* d = device;
    __m128i loads[2][Shape::L::Count];
    for (ULONG round = 0; round < blocks / 2; round++) {
        LoadAll<typename Shape::L>(loads[0], d);
        LoadAll<typename Shape::L>(loads[1], d + K * DeviceStep);
        CaptureVectors<W, Shape, Mode>(b, loads[0]);
        CaptureVectors<W, Shape, Mode>(b + K * S, loads[1]);
        b += 2 * K * S;
        d += 2 * K * DeviceStep;
    }
    if (blocks % 2) {
        LoadAll<typename Shape::L>(loads[0], d);
        CaptureVectors<W, Shape, Mode>(b, loads[0]);
    }
    return blocks * K;
}

// Width 3 averages: the samples have no lanes of their own, so a block's
// client and device samples are spread into 32-bit lanes (in the top three
// bytes), averaged there and gathered back. The mean of a x 256 and b x 256
// toward minus infinity has the mean of a and b in its top three bytes.
template <ULONG S, ULONG Mode>
struct Average3Shape {
    static constexpr ULONG K = S == 3 ? 16 : 8;  // frames per block: 48 client bytes
    static constexpr ULONG Lanes = K / 4;         // vectors of four lanes
    static constexpr ULONG Vectors = 3;           // client vectors
    static constexpr ULONG ClientSpan = (K - 1) * S + 3;
    static constexpr ULONG DeviceSpan = Mode == CAPTURE_FOLD ? K * DeviceStep : K * DeviceStep - 3;
    using C = Loads<ClientSpan>;
    using D = Loads<DeviceSpan>;
    static constexpr bool Full = S == 3;

    struct Tables {
        ShuffleSet<C::Count> client[Lanes];     // client samples into lanes
        ShuffleSet<D::Count> device[2][Lanes];  // device samples (source 1: a fold's channel 1)
        ShuffleSet<Lanes> back[Vectors];        // lanes back into client bytes
        Mask16 keep[Vectors];
    };
    static constexpr Tables Make() {
        Tables t{};
        for (ULONG l = 0; l < Lanes; l++) {
            t.client[l].Clear();
            t.device[0][l].Clear();
            t.device[1][l].Clear();
            for (ULONG b = 0; b < 16; b++) {
                if (b % 4 == 0) continue;  // the lane's low byte stays 0
                const ULONG frame = 4 * l + b / 4, q = b % 4 - 1;
                t.client[l].template Take<C>(b, frame * S + q);
                for (ULONG s = 0; s < (Mode == CAPTURE_FOLD ? 2u : 1u); s++)
                    t.device[s][l].template Take<D>(b, frame * DeviceStep + 3 * s + q);
            }
        }
        for (ULONG v = 0; v < Vectors; v++) {
            t.back[v].Clear();
            for (ULONG b = 0; b < 16; b++) {
                const ULONG p = 16 * v + b, frame = p / S, q = p % S;
                t.keep[v].b[b] = q < 3 ? 0 : 0xFF;
                if (q < 3) t.back[v].template Take<Registers<Lanes>>(b, 16 * (frame / 4) + 4 * (frame % 4) + q + 1);
            }
        }
        return t;
    }
};

template <class Shape, ULONG L>
struct ClientLanePick {
    static constexpr const auto& Set() { return TablesOf<Shape>.client[L]; }
};
template <class Shape, ULONG Source, ULONG L>
struct DeviceLanePick {
    static constexpr const auto& Set() { return TablesOf<Shape>.device[Source][L]; }
};
template <class Shape, ULONG V>
struct BackPick {
    static constexpr const auto& Set() { return TablesOf<Shape>.back[V]; }
};

// The means of every lane vector of the block.
template <class Shape, ULONG Mode, ULONG L = 0>
ZX_KERNEL_STEP void MeanLanes(__m128i* means, const __m128i* client, const __m128i* device) {
    if constexpr (L < Shape::Lanes) {
        const __m128i first = Mode == CAPTURE_FOLD ? ShuffleOr<DeviceLanePick<Shape, 0, L>>(device)
                                                   : ShuffleOr<ClientLanePick<Shape, L>>(client);
        const __m128i second = ShuffleOr<DeviceLanePick<Shape, Mode == CAPTURE_FOLD ? 1 : 0, L>>(device);
        means[L] = Mean<4>(first, second);
        MeanLanes<Shape, Mode, L + 1>(means, client, device);
    }
}

template <class Shape, ULONG V = 0>
ZX_KERNEL_STEP void StoreAverage3(UCHAR* __restrict b, const __m128i* means) {
    if constexpr (V < Shape::Vectors) {
        __m128i out = ShuffleOr<BackPick<Shape, V>>(means);
        // The bytes between the run's samples stay as they are.
        if constexpr (!Shape::Full)
            out = _mm_or_si128(_mm_and_si128(Load16(b + 16 * V), LoadMask(TablesOf<Shape>.keep[V])), out);
        Store16(b + 16 * V, out);
        StoreAverage3<Shape, V + 1>(b, means);
    }
}

template <ULONG S, ULONG Mode>
ZX_TARGET_SSSE3 ULONG Average3Blocks(UCHAR* at, const UCHAR* device, ULONG n) {
    using Shape = Average3Shape<S, Mode>;
    constexpr ULONG K = Shape::K;
    const ULONG limit = Shape::Full ? n : (n ? n - 1 : 0);
    ULONG i = 0;
    for (; i + K <= limit; i += K) {
        UCHAR* b = at + SIZE_T(i) * S;
        __m128i client[Shape::C::Count], deviceLoads[Shape::D::Count], means[Shape::Lanes];
        if constexpr (Mode != CAPTURE_FOLD) LoadAll<typename Shape::C>(client, b);
        LoadAll<typename Shape::D>(deviceLoads, device + SIZE_T(i) * DeviceStep);
        MeanLanes<Shape, Mode>(means, client, deviceLoads);
        StoreAverage3<Shape>(b, means);
    }
    return i;
}

// Width 3 in a stereo client has the device's own layout: one channel is a
// masked blend of 16-byte vectors, SSE2 alone; both channels are a copy.
ULONG Capture3InStereoBlend(UCHAR* at, const UCHAR* device, ULONG n) {
    // 8 frames, 48 bytes, three vectors; the pattern of three bytes ours,
    // three kept repeats every 6 bytes.
    alignas(16) static const UCHAR keepBytes[48] = {
        0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF,
        0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    const __m128i keep[3] = {Load16(keepBytes), Load16(keepBytes + 16), Load16(keepBytes + 32)};
    ULONG i = 0;
    // The block's last vector reaches three bytes past the run's last
    // sample, into the next frame.
    for (; i + 8 < n; i += 8) {
        UCHAR* b = at + SIZE_T(i) * 6;
        const UCHAR* d = device + SIZE_T(i) * 6;
        for (ULONG v = 0; v < 3; v++) {
            __m128i old = Load16(b + 16 * v);
            Store16(b + 16 * v,
                    _mm_or_si128(_mm_and_si128(old, keep[v]), _mm_andnot_si128(keep[v], Load16(d + 16 * v))));
        }
    }
    return i;
}

ULONG Capture3StereoCopy(UCHAR* at, const UCHAR* device, ULONG n) {
    RtlCopyMemory(at, device, SIZE_T(n) * 6);
    return n;
}

// ---------------------------------------------------------------------------
// Playback: a client buffer of width W, stride S into one or two
// accumulators.

template <ULONG W, ULONG S, ULONG Channels>
struct PlaybackShape {
    static constexpr ULONG SpanOf(ULONG k) { return (k - 1) * S + Channels * W; }
    static constexpr ULONG K0 = 16 / Gcd(S, 16) < 4 ? 4 : 16 / Gcd(S, 16);
    static constexpr ULONG K = SpanOf(K0) >= 16 ? K0 : 2 * K0;  // samples per block, a multiple of 4
    static constexpr ULONG Span = SpanOf(K);  // client bytes a block reads
    using L = Loads<Span>;
    static constexpr ULONG Vectors = K / 4;  // per channel

    struct Tables {
        ShuffleSet<L::Count> shuffle[Channels][Vectors];
    };
    static constexpr Tables Make() {
        Tables t{};
        for (ULONG c = 0; c < Channels; c++) {
            for (ULONG v = 0; v < Vectors; v++) {
                t.shuffle[c][v].Clear();
                for (ULONG b = 0; b < 16; b++) {
                    const int from = LaneByte(W, b % 4);
                    if (from >= 0) t.shuffle[c][v].template Take<L>(b, (4 * v + b / 4) * S + c * W + ULONG(from));
                }
            }
        }
        return t;
    }
};

template <class Shape, ULONG C, ULONG V>
struct PlaybackPick {
    static constexpr const auto& Set() { return TablesOf<Shape>.shuffle[C][V]; }
};

template <ULONG W, class Shape, ULONG Channels, bool Add, ULONG C = 0, ULONG V = 0>
ZX_KERNEL_STEP void PlaybackVectors(LONG* a0, LONG* a1, const __m128i* loads) {
    if constexpr (C < Channels) {
        if constexpr (V == Shape::Vectors) {
            PlaybackVectors<W, Shape, Channels, Add, C + 1, 0>(a0, a1, loads);
        } else {
            __m128i r = ShuffleOr<PlaybackPick<Shape, C, V>>(loads);
            // Width 1 carries the offset 128 in the lane's top byte.
            if constexpr (W == 1) r = _mm_xor_si128(r, _mm_set1_epi32(LONG(0x80000000u)));
            r = _mm_srai_epi32(r, 8);
            LONG* a = (C == 0 ? a0 : a1) + 4 * V;
            if constexpr (Add) r = _mm_add_epi32(r, Load16(a));
            Store16(a, r);
            PlaybackVectors<W, Shape, Channels, Add, C, V + 1>(a0, a1, loads);
        }
    }
}

template <ULONG W, ULONG S, ULONG Channels, bool Add>
ZX_TARGET_SSSE3 ULONG PlaybackBlocks(LONG* accumulator0, LONG* accumulator1, const UCHAR* at, ULONG n) {
    using Shape = PlaybackShape<W, S, Channels>;
    constexpr ULONG K = Shape::K;
    const ULONG blocks = n / K;
    LONG* a0 = accumulator0;
    LONG* a1 = Channels == 2 ? accumulator1 : accumulator0;
    const UCHAR* b = at;
    // The client bytes are loaded once a block, before any accumulator store
    // (which the compiler must assume could reach them).
    __m128i loads[2][Shape::L::Count];
    for (ULONG round = 0; round < blocks / 2; round++) {
        LoadAll<typename Shape::L>(loads[0], b);
        LoadAll<typename Shape::L>(loads[1], b + K * S);
        PlaybackVectors<W, Shape, Channels, Add>(a0, a1, loads[0]);
        PlaybackVectors<W, Shape, Channels, Add>(a0 + K, a1 + K, loads[1]);
        a0 += 2 * K;
        a1 += 2 * K;
        b += 2 * K * S;
    }
    if (blocks % 2) {
        LoadAll<typename Shape::L>(loads[0], b);
        PlaybackVectors<W, Shape, Channels, Add>(a0, a1, loads[0]);
    }
    return blocks * K;
}

// ---------------------------------------------------------------------------
// Clamp and pack: four frames of two channels at a time, 24 bytes.

inline __m128i ClampSse2(__m128i v) {
    const __m128i high = _mm_set1_epi32(0x7FFFFF), low = _mm_set1_epi32(-0x800000);
    __m128i above = _mm_cmpgt_epi32(v, high);
    v = _mm_or_si128(_mm_andnot_si128(above, v), _mm_and_si128(above, high));
    __m128i below = _mm_cmplt_epi32(v, low);
    return _mm_or_si128(_mm_andnot_si128(below, v), _mm_and_si128(below, low));
}

// Four 32-bit lanes to their low three bytes, in bytes 0 to 11.
inline __m128i Squeeze24Sse2(__m128i v) {
    const __m128i lowLane = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
    const __m128i highLane = _mm_set_epi32(0xFFFFFF, 0, 0xFFFFFF, 0);
    // Each 64-bit half: lane 0's bytes, then lane 1's right after them.
    __m128i q = _mm_or_si128(_mm_and_si128(v, lowLane), _mm_srli_epi64(_mm_and_si128(v, highLane), 8));
    const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
    return _mm_or_si128(_mm_and_si128(q, lowHalf), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
}

// Frames j to j + 3 from clamped channel vectors a and b.
inline void StorePackedSse2(UCHAR* out, __m128i a, __m128i b) {
    __m128i first = Squeeze24Sse2(_mm_unpacklo_epi32(a, b));   // frames 0 and 1: 12 bytes
    __m128i second = Squeeze24Sse2(_mm_unpackhi_epi32(a, b));  // frames 2 and 3
    Store16(out, _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(second, 4));
}

ULONG PackSse2(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG n) {
    ULONG j = 0;
    for (; j + 4 <= n; j += 4)
        StorePackedSse2(frames + SIZE_T(j) * 6, ClampSse2(Load16(accumulator0 + j)), ClampSse2(Load16(accumulator1 + j)));
    return j;
}

// With byte shuffles: the three low bytes of each lane of the interleaved
// frames, 16 bytes and 8 bytes.
ZX_TARGET_SSSE3 inline void StorePackedSsse3(UCHAR* out, __m128i a, __m128i b) {
    __m128i first = _mm_unpacklo_epi32(a, b), second = _mm_unpackhi_epi32(a, b);
    const __m128i firstBytes = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i secondBytes = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4);
    const __m128i restBytes = _mm_setr_epi8(5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    Store16(out, _mm_or_si128(_mm_shuffle_epi8(first, firstBytes), _mm_shuffle_epi8(second, secondBytes)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(second, restBytes));
}

ZX_TARGET_SSSE3 ULONG PackSsse3(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG n) {
    ULONG j = 0;
    for (; j + 4 <= n; j += 4)
        StorePackedSsse3(frames + SIZE_T(j) * 6, ClampSse2(Load16(accumulator0 + j)),
                         ClampSse2(Load16(accumulator1 + j)));
    return j;
}

ZX_TARGET_SSE41 ULONG PackSse41(UCHAR* frames, const LONG* accumulator0, const LONG* accumulator1, ULONG n) {
    const __m128i high = _mm_set1_epi32(0x7FFFFF), low = _mm_set1_epi32(-0x800000);
    ULONG j = 0;
    for (; j + 4 <= n; j += 4) {
        __m128i a = _mm_max_epi32(_mm_min_epi32(Load16(accumulator0 + j), high), low);
        __m128i b = _mm_max_epi32(_mm_min_epi32(Load16(accumulator1 + j), high), low);
        StorePackedSsse3(frames + SIZE_T(j) * 6, a, b);
    }
    return j;
}

// ---------------------------------------------------------------------------
// Selection.

template <ULONG W>
CaptureKernel CaptureFor(ULONG mode, ULONG stride) {
    if constexpr (W == 3) {
        if (mode == CAPTURE_AVERAGE && stride == 3) return Average3Blocks<3, CAPTURE_AVERAGE>;
        if (mode == CAPTURE_AVERAGE && stride == 6) return Average3Blocks<6, CAPTURE_AVERAGE>;
        if (mode == CAPTURE_FOLD && stride == 3) return Average3Blocks<3, CAPTURE_FOLD>;
    } else {
        if (mode == CAPTURE_AVERAGE && stride == W) return CaptureBlocks<W, W, CAPTURE_AVERAGE>;
        if (mode == CAPTURE_AVERAGE && stride == 2 * W) return CaptureBlocks<W, 2 * W, CAPTURE_AVERAGE>;
        if (mode == CAPTURE_FOLD && stride == W) return CaptureBlocks<W, W, CAPTURE_FOLD>;
    }
    if (mode == CAPTURE_COPY && stride == W) return CaptureBlocks<W, W, CAPTURE_COPY>;
    if (mode == CAPTURE_COPY && stride == 2 * W) return CaptureBlocks<W, 2 * W, CAPTURE_COPY>;
    if (mode == CAPTURE_STEREO_COPY && stride == 2 * W) return CaptureBlocks<W, 2 * W, CAPTURE_STEREO_COPY>;
    return nullptr;
}

template <ULONG W, bool Add>
PlaybackKernel PlaybackFor(bool stereo, ULONG stride) {
    if (stereo) return stride == 2 * W ? PlaybackBlocks<W, 2 * W, 2, Add> : nullptr;
    // One channel of 32-bit samples is a shift of whole words, which the
    // compiler's vector code of the scalar loop does with fewer steps.
    if (W == 4) return nullptr;
    if (stride == W) return PlaybackBlocks<W, W, 1, Add>;
    if (stride == 2 * W) return PlaybackBlocks<W, 2 * W, 1, Add>;
    return nullptr;
}

template <bool Add>
PlaybackKernel PlaybackFor(ULONG width, bool stereo, ULONG stride) {
    switch (width) {
    case 1: return PlaybackFor<1, Add>(stereo, stride);
    case 2: return PlaybackFor<2, Add>(stereo, stride);
    case 3: return PlaybackFor<3, Add>(stereo, stride);
    case 4: return PlaybackFor<4, Add>(stereo, stride);
    default: return nullptr;
    }
}

}  // namespace

CaptureKernel SelectCaptureKernel(ULONG level, ULONG mode, ULONG width, ULONG stride, ULONG deviceStep) {
    if (level < SAMPLE_CONVERTERS_SSE2 || deviceStep != DeviceStep) return nullptr;
    if (width == 3 && stride == 6 && mode == CAPTURE_COPY) return Capture3InStereoBlend;
    if (width == 3 && stride == 6 && mode == CAPTURE_STEREO_COPY) return Capture3StereoCopy;
    if (level < SAMPLE_CONVERTERS_SSSE3) return nullptr;
    switch (width) {
    case 1: return CaptureFor<1>(mode, stride);
    case 2: return CaptureFor<2>(mode, stride);
    case 3: return CaptureFor<3>(mode, stride);
    case 4: return CaptureFor<4>(mode, stride);
    default: return nullptr;
    }
}

PlaybackKernel SelectPlaybackKernel(ULONG level, bool add, bool stereo, ULONG width, ULONG stride) {
    if (level < SAMPLE_CONVERTERS_SSSE3) return nullptr;
    return add ? PlaybackFor<true>(width, stereo, stride) : PlaybackFor<false>(width, stereo, stride);
}

PackKernel SelectPackKernel(ULONG level) {
    if (level >= SAMPLE_CONVERTERS_SSE41) return PackSse41;
    if (level >= SAMPLE_CONVERTERS_SSSE3) return PackSsse3;
    if (level >= SAMPLE_CONVERTERS_SSE2) return PackSse2;
    return nullptr;
}

#else

// Outside x64 the scalar code does everything.
CaptureKernel SelectCaptureKernel(ULONG, ULONG, ULONG, ULONG, ULONG) { return nullptr; }
PlaybackKernel SelectPlaybackKernel(ULONG, bool, bool, ULONG, ULONG) { return nullptr; }
PackKernel SelectPackKernel(ULONG) { return nullptr; }

#endif
