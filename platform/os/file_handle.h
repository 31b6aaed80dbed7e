// Raw file handles (descriptors) shared with the utility layer's auto_handle.
#pragma once

#include <cstdint>

namespace zb::os {

// Windows' DuplicateHandle for an open file within the process: `*out` gets a
// second descriptor of the same open file (same access and position), not
// inherited by child programs. Returns a Windows error number (0 = success;
// ERROR_INVALID_HANDLE for a descriptor that is not open), also set as the
// last error on failure; `*out` is untouched then.
[[nodiscard]] uint32_t DuplicateFileHandle(int fd, int* out);

}  // namespace zb::os
