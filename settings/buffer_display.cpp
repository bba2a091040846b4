/*
 * Turns a buffer-size level, a sample rate and the smaller-buffer mode into the figures the dialog
 * shows, and cuts trims to what the level allows. Nothing here keeps state. Levels pass through
 * ClampLevel before they index the two tables, so an out-of-range level still gives a valid entry.
 */
#include "buffer_display.h"

namespace {

// Indexed by the buffer-size level 0 to 9, as the kernel driver's tables.
const LONG MsPerTransfer[BUFFER_SIZE_INDEX_MAX + 1] = {1, 1, 1, 1, 2, 2, 3, 4, 5, 6};
const LONG PrimeTransferCount[BUFFER_SIZE_INDEX_MAX + 1] = {2, 3, 4, 5, 3, 4, 4, 4, 5, 7};

LONG RoundUpTo(LONG value, LONG multiple) {
    return value % multiple == 0 ? value : (value + multiple) / multiple * multiple;
}

// The kernel driver's base frames of one 1-ms transfer set for the rate.
LONG BaseFrames(LONG rate, bool smaller) {
    // Up to 192000 Hz the base is a fixed, even multiple of 16. Above that it is computed: 384000
    // Hz in smaller mode gives 9216000 / 10000, rounded up to 922, then to 928.
    if (rate <= 44100) return smaller ? 96 : 144;
    if (rate <= 48000) return smaller ? 112 : 160;
    if (rate <= 88200) return smaller ? 208 : 288;
    if (rate <= 96000) return smaller ? 224 : 320;
    if (rate <= 192000) return smaller ? 464 : 672;
    const LONG perMs = smaller ? 24 : 34;
    return RoundUpTo((perMs * rate + 9999) / 10000, 16);
}

}  // namespace

int ClampLevel(LONG level) {
    if (level < 0) return 0;
    if (level > LONG(BUFFER_SIZE_INDEX_MAX)) return BUFFER_SIZE_INDEX_MAX;
    return level;
}

LONG LevelMsPerTransfer(LONG level) { return MsPerTransfer[ClampLevel(level)]; }

LONG LevelPrimeTransferCount(LONG level) { return PrimeTransferCount[ClampLevel(level)]; }

LONG TrimLimitMs(LONG level) {
    const int k = ClampLevel(level);
    return MsPerTransfer[k] * PrimeTransferCount[k];
}

void ApplyTrimLimits(SettingsRecord& record) {
    // The level is unsigned: any value above 9 counts as 9.
    const ULONG level = record.bufSize2 > BUFFER_SIZE_INDEX_MAX ? BUFFER_SIZE_INDEX_MAX : record.bufSize2;
    const LONG limit = TrimLimitMs(LONG(level));
    auto limitTrim = [limit](ULONG enabled, LONG& ms) {
        if (!enabled) ms = 0;
        else if (ms > limit) ms = limit;
        else if (ms < -limit) ms = -limit;
    };
    limitTrim(record.trimAEnabled, record.trimAMs);
    limitTrim(record.trimBEnabled, record.trimBMs);
}

LONG AsioBufferFrames(LONG units, LONG rate, bool smaller, LONG level) {
    LONG frames = BaseFrames(rate, smaller) * MsPerTransfer[ClampLevel(level)];
    LONG factor;
    switch (units) {
    case 0:
    case 1: factor = 2; break;
    case 2: factor = 3; break;
    case 3: factor = 4; break;
    case 4: factor = 5; break;
    default: return frames;
    }
    // The factor counts halves, so 0 or 1 unit leaves the size as it is. Two units at 44100 Hz,
    // normal mode, level 0 give 144 * 3 / 2 = 216, rounded up to 224.
    frames = frames * factor / 2;
    return RoundUpTo(frames, 16);
}

PerformanceMarks PerformanceMarksFor(int rangeMax, int position, bool smaller) {
    const int stability = position + 1 + (smaller ? 0 : 1);
    return {rangeMax + 3 - stability, stability};
}
