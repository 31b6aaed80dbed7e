// A number that moves whenever a process-wide focus value may have changed
// (a setter ran, the values were loaded or reset): a reader that keeps
// something derived from them compares one word instead of every value.
// Read it before the values it derives from.
#pragma once

#include <cstdint>

namespace zbfocus {

uint64_t FocusGeneration();

}  // namespace zbfocus
