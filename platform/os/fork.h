// The fork service: what a forked child must know and redo.
//
// - ForkGeneration() is bumped in every forked child, so state cached before
//   a fork (thread ids, descriptors shared with the parent) can tell it is
//   stale.
// - CurrentThreadId() is the caller's kernel thread id without a system call
//   each time, and right in a forked child.
// - AddForkHandlers registers callbacks run around every fork() of the
//   process, in pthread_atfork's order: prepare callbacks in reverse order of
//   registration, parent and child callbacks in order. In the child the
//   generation is bumped before any child callback runs.
//
// The service registers its one pthread_atfork handler on first use of any of
// these functions, never at load time; a facility that caches per-process
// state calls one of them before it caches anything. Every function is
// thread-safe; callbacks run in the forking thread (in the child: its only
// thread) and must not register further callbacks.
#pragma once

#include <cstdint>

namespace zb::os {

uint32_t ForkGeneration();

int32_t CurrentThreadId();

using ForkCallback = void (*)();

// Any callback may be null. False when the table (16 entries) is full.
bool AddForkHandlers(ForkCallback prepare, ForkCallback parent, ForkCallback child);

}  // namespace zb::os
