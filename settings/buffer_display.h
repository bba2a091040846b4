// What the settings dialog computes from the settings and the units, apart
// from any window: the level tables, the trim limits, the ASIO buffer size
// an ASIO host is offered, and the two rows of marks.
#pragma once

#include <windows.h>

#include "public/settings_record.h"

// The program's copies of the kernel driver's level tables: the length of
// one transfer in ms and the transfers primed at a level (clamped to 0 ... 9).
LONG LevelMsPerTransfer(LONG level);
LONG LevelPrimeTransferCount(LONG level);

// A level brought into 0 to 9.
int ClampLevel(LONG level);

// The longest trim at a level, in ms: one transfer times the transfers
// primed (2, 3, 4, 5, 6, 8, 12, 16, 25 and 42 ms for levels 0 to 9).
LONG TrimLimitMs(LONG level);
// A disabled trim becomes 0; an enabled one is clamped to -L ... L for the
// record's level.
void ApplyTrimLimits(SettingsRecord& record);

// The ASIO buffer size in frames for `units` units at `rate` Hz: the
// kernel driver's base frames for the rate and mode, times the level's
// transfer length, scaled by the unit count as the ASIO driver scales its
// preferred size (and rounded up to a multiple of 16). A negative count or
// one above 4 leaves the size unscaled.
LONG AsioBufferFrames(LONG units, LONG rate, bool smaller, LONG level);

// The marks of the indicator rows for a slider at `position` of 0 ...
// `rangeMax`: stability grows with the position (one more in the normal
// mode), real time shrinks by as much; the two add up to rangeMax + 3.
struct PerformanceMarks {
    int realTime;
    int stability;
};
PerformanceMarks PerformanceMarksFor(int rangeMax, int position, bool smaller);
