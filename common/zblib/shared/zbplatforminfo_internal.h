// Small helpers shared by the files of ZBPlatformInfo.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_error.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"

namespace zbpi {

inline bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// The key every product's tree lives under.
inline constexpr char kVendorKey[] = "SOFTWARE\\Zembrik Systems\\";

// ASCII comparison without regard to case; the words compared against are ASCII.
using FXString::EqualsNoCase;

// Read without a lock: a host may change the flags while the store runs.
inline uint32_t AdditionalFlags() {
  return static_cast<uint32_t>(std::atomic_ref<int32_t>(ZBPlatformInfo::Reg_Additional_Flags)
                                   .load(std::memory_order_relaxed));
}

// How an open failure reads in a report: the system text and the number, the
// short form of the utility library's Win32 errors.
inline std::string OpenFailureText(uint32_t code) {
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("ZBPlatformInfo"), code)
      .AsString(eErrorOutputShort);
}

inline bool IsStringType(uint32_t type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace zbpi
