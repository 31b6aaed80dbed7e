// The layer's one poll loop, shared by process.cc (sockets, pidfds),
// child.cc (a child's pidfd) and the store's way watch (its inotify queue);
// not for code above the layer.
#pragma once

#include <cstddef>
#include <cstdint>

struct pollfd;  // <poll.h>, which the callers include

namespace zb::os {

// A wait in milliseconds as poll takes it: 0xFFFFFFFF (INFINITE) is no
// limit, anything longer than poll can say is its longest.
int PollTimeout(uint32_t timeout_ms);

// poll, a wait a signal interrupts started again with the whole time: the
// number of entries with events, 0 when the time ran out, -1 with errno set.
int PollRestarting(struct pollfd* entries, size_t count, int timeout);

}  // namespace zb::os
