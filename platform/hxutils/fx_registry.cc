/*
 * Opens, lists and deletes registry keys through zb::os::RegKey, turning a failing return code
 * into a CHxError where it arises. Wide paths become UTF-8 on the way in, and key names become
 * wide again on the way out. Results are built in locals and handed over only after the last step
 * that can fail. The GetRegKeys form that takes a path opens the key, then calls the form that
 * takes an open one.
 */
#include "platform/hxutils/fx_registry.h"

#include "platform/os/utf.h"

namespace FXRegistry {
namespace {

// Splits "A\B\C" into the parent "A\B" and the last name "C" (either
// separator); the parent is empty for a single name.
void SplitParent(const std::string& path, std::string* parent, std::string* name) {
  // Trailing separators go first, so "A\B\" splits into "A" and "B". Text made only of separators
  // ends with an empty name.
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  const size_t cut = trimmed.find_last_of("\\/");
  if (cut == std::string::npos) {
    parent->clear();
    *name = trimmed;
    return;
  }
  *parent = trimmed.substr(0, cut);
  *name = trimmed.substr(cut + 1);
}

}  // namespace

CHxError ApiRegOpenKey(auto_reg_key& key, zb::os::RegHive root, const std::wstring& path,
                       uint32_t /*options*/, uint32_t access) {
  zb::os::RegKey opened;
  const uint32_t rc = opened.Open(root, zb::os::WideToUtf8(path), access);
  if (rc != ERROR_SUCCESS)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXRegistry::ApiRegOpenKey"), rc);
  key.get() = std::move(opened);
  return CHxError::Success();
}

CHxError GetRegKeys(const auto_reg_key& key, std::vector<std::wstring>& names) {
  if (!key.valid())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXRegistry::GetRegKeys"),
                                   ERROR_INVALID_HANDLE);
  std::vector<std::wstring> found;
  // The index climbs from 0 until the store reports no more items, the normal end; another error
  // drops the names found so far.
  for (uint32_t index = 0;; ++index) {
    std::string name;
    const uint32_t rc = key.get().EnumKey(index, &name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXRegistry::GetRegKeys"), rc);
    found.push_back(zb::os::Utf8ToWide(name));
  }
  names = std::move(found);
  return CHxError::Success();
}

CHxError GetRegKeys(zb::os::RegHive root, const std::wstring& path,
                    std::vector<std::wstring>& names, uint32_t /*flags*/) {
  auto_reg_key key;
  CHxError error = ApiRegOpenKey(key, root, path, 0, KEY_READ);
  if (!error.IsError()) error = GetRegKeys(key, names);
  if (error.IsError()) error.Push(FX_CODE_LOCATION("FXRegistry::GetRegKeys"));
  return error;
}

CHxError DeleteRegKey(zb::os::RegHive root, const std::wstring& path, uint32_t /*flags*/) {
  std::string parent_path;
  std::string name;
  SplitParent(zb::os::WideToUtf8(path), &parent_path, &name);
  // Stops an empty path from reaching DeleteTree as an empty name.
  if (name.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXRegistry::DeleteRegKey"),
                                   ERROR_INVALID_PARAMETER);
  zb::os::RegKey parent;
  // A single name has no parent, so the root itself is opened. "A\B\C" opens "A\B" and deletes "C"
  // from it.
  uint32_t rc = parent_path.empty() ? parent.Open(root, "", KEY_ALL_ACCESS)
                                    : parent.Open(root, parent_path, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = parent.DeleteTree(name);
  if (rc != ERROR_SUCCESS)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXRegistry::DeleteRegKey"), rc);
  return CHxError::Success();
}

}  // namespace FXRegistry
