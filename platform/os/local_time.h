// Local time that a forked child may ask for.
//
// The C library converts local time under one lock of its own (localtime_r,
// gmtime_r, mktime and tzset all take it). A thread of the parent may hold it
// when another thread forks, and in the child it then stays held for ever. So
// LocalTimeOf asks the C library only in a process that was not forked
// (ForkGeneration() is 0; a program started by exec is such a process). A
// forked child adds the offset from UTC that the parent had when it forked,
// noted by the fork service (fork.h) at every fork, and converts by arithmetic: no lock at all. A
// child that lives across a change of that offset (summer time beginning or ending) keeps the
// parent's offset until it executes a program. Thread-safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace zb::os {

// `seconds` (Unix time) in local time: every field of `out`, with tm_isdst,
// tm_gmtoff and tm_zone as the C library sets them (in a forked child, as
// they were at the fork). False when the time cannot be converted (a year
// beyond an int); `out` is then untouched.
bool LocalTimeOf(int64_t seconds, struct tm* out);

// Registers the fork service, which notes the offset at every fork, at once
// rather than on the first LocalTimeOf. Any other use of fork.h does the
// same; a process that never used it has no fork generation, and its child
// converts as the parent does.
void EnsureLocalTimeForkHandlers();

}  // namespace zb::os
