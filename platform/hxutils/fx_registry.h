// FXRegistry: the utility library's registry access over the store of
// platform/os/registry.h.
//
// Paths are wide text (converted to UTF-8 for the store) with "\" between key
// names. Every failure is an error carrying the store's Windows number, so
// FXErrorUtil::IsWin32 and GetWin32 read it; the text is the system text of
// that number (no path or value data). Outputs are untouched on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"
#include "platform/os/registry.h"

// Owns one open key; closes it once, when it goes.
class auto_reg_key {
 public:
  auto_reg_key() = default;
  zb::os::RegKey& get() { return key_; }
  const zb::os::RegKey& get() const { return key_; }
  bool valid() const { return key_.valid(); }
  void reset() { key_.Close(); }

 private:
  zb::os::RegKey key_;
};

namespace FXRegistry {

// Opens `path` under `root` into `key`. The error carries the Windows number
// (FXErrorUtil::IsWin32(e, ERROR_FILE_NOT_FOUND) for a missing key).
CHxError ApiRegOpenKey(auto_reg_key& key, zb::os::RegHive root, const std::wstring& path,
                       uint32_t options, uint32_t access);
// The names of the sub-keys of `key`, in enumeration order.
CHxError GetRegKeys(const auto_reg_key& key, std::vector<std::wstring>& names);
// The same for the key `path` of `root`, opened for reading. `flags` is
// reserved (0).
CHxError GetRegKeys(zb::os::RegHive root, const std::wstring& path,
                    std::vector<std::wstring>& names, uint32_t flags = 0);
// Deletes the sub-key `path` of `root` with everything below it. `flags` is
// reserved (0). Deleting a key that is not there is ERROR_FILE_NOT_FOUND.
CHxError DeleteRegKey(zb::os::RegHive root, const std::wstring& path, uint32_t flags = 0);

}  // namespace FXRegistry
