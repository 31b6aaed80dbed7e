// The processors this process may run on, as a 32-bit mask (bit n:
// processor n), the width of the Windows masks the product stores.
//
// Linux keeps the set per thread; the process's mask is the calling thread's,
// and setting it sets every thread of the process (threads started later
// inherit it from their creator).
#pragma once

#include <cstdint>

namespace zb::os {

// The process's mask and the mask of every online processor. Returns 0 or a
// Windows error number.
[[nodiscard]] uint32_t GetProcessAffinityMask(uint32_t* process, uint32_t* system);
// Restricts every thread of the process to `mask`. Returns 0 or a Windows
// error number (ERROR_INVALID_PARAMETER for a mask without an online
// processor).
[[nodiscard]] uint32_t SetProcessAffinityMask(uint32_t mask);

}  // namespace zb::os
