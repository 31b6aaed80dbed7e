// Helpers shared by the sources of WellKnownFolderImpl.
#pragma once

#include <cstdint>

#include "platform/hxutils/hx_error.h"
#include "platform/hxutils/hx_logwriter.h"

namespace wkf_internal {

inline constexpr uint32_t kErrorCallNotImplemented = 120;

// The answer of a member whose resolution is not built yet.
inline CHxError NotBuiltYet(const char* function) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation("wellknownfolder", function, 0),
                                 kErrorCallNotImplemented);
}

}  // namespace wkf_internal

// A line through the process-wide log writer, when there is one and its
// debug level asks for it (a level -1 line always).
#define WKF_LOG(level, function, ...)                                            \
  do {                                                                           \
    if (auto wkf_writer_ = g_ptrLogWriter.load();                                \
        wkf_writer_ && ((level) < 0 || wkf_writer_->GetDebugLevel() >= (level))) \
      wkf_writer_->Log((level), (function), __LINE__, 0, nullptr, __VA_ARGS__);  \
  } while (0)
