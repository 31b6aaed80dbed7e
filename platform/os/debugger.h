// Whether a debugger follows this process, and a break into it.
//
// A debugger here is a tracer (ptrace): gdb, strace or anything that attached
// to the process. Both calls are safe from any thread.
#pragma once

namespace zb::os {

// True when a tracer is attached to the process (TracerPid of
// /proc/self/status is not 0).
bool IsDebuggerPresent();
// Stops in the debugger (SIGTRAP). Without one the signal's default ends the
// process, as an unhandled breakpoint does; callers test IsDebuggerPresent
// first.
void DebugBreak();

}  // namespace zb::os
