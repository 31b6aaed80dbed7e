// Helpers shared by the sources of WellKnownFolderImpl.
#pragma once

#include <cstdint>

#include "platform/hxutils/hx_error.h"

namespace wkf_internal {

inline constexpr uint32_t kErrorCallNotImplemented = 120;

// The answer of a member whose resolution is not built yet.
inline CHxError NotBuiltYet(const char* function) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation("wellknownfolder", function, 0),
                                 kErrorCallNotImplemented);
}

}  // namespace wkf_internal
