// Small helpers shared by the files of ZBPlatformInfo.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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

// "~" + section, the key path of a section, built on the stack for the usual
// lengths (a section read is a hot road that allocates nothing).
class SectionKey {
 public:
  explicit SectionKey(const char* section) {
    if (section == nullptr) section = "";
    if (section[0] == '~') {
      text_ = section;
      return;
    }
    // One pass copies and finds the end.
    inline_[0] = '~';
    for (size_t i = 0; i + 1 < sizeof(inline_); ++i) {
      inline_[i + 1] = section[i];
      if (section[i] == '\0') {
        text_ = inline_;
        return;
      }
    }
    const size_t n = std::strlen(section);
    heap_.reset(new char[n + 2]);
    heap_[0] = '~';
    std::memcpy(heap_.get() + 1, section, n + 1);
    text_ = heap_.get();
  }
  SectionKey(const SectionKey&) = delete;
  SectionKey& operator=(const SectionKey&) = delete;
  const char* c_str() const { return text_; }

 private:
  const char* text_ = nullptr;
  std::unique_ptr<char[]> heap_;
  char inline_[128];
};

inline bool IsStringType(uint32_t type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace zbpi
