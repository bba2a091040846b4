// zxrun's audio check: every unit plays audio through its WaveOut1-1 with the
// Windows audio client while it records its WaveIn1-1, with the instrument's
// output looped to its input, and the run says whether each recording
// matches what was played sample for sample; when it does not, where and how
// it differs, and any dropout the render pins reported.
#pragma once

#include "run_options.h"

// Runs the check on every unit with wave subdevices and prints the outcome
// of each; returns the number of failures.
int PlayAndRecord(const RunOptions& options);
