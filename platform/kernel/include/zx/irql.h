// IRQL checks shared by the platform's routines.
#pragma once

#include <wdm.h>

namespace zx::ke {

// For routines callable only up to `max` (PASSIVE_LEVEL for passive-only
// routines): when the calling thread runs above it, reports
// IRQL_NOT_LESS_OR_EQUAL naming the routine and returns false; the routine
// then refuses the call.
bool RequireIrqlAtMost(KIRQL max, const char* routine);

}  // namespace zx::ke
