// Profiles of the machine, their accounts and their shell-folder keys.
//
// The profile list is the store's ProfileList key when the store has one;
// otherwise it is presented from the account database (root and the login
// accounts with their homes). A user's shell-folder keys are read under
// HKEY_USERS when stored there, else from the user's hive loaded under
// HKEY_LOCAL_MACHINE (platform/os/registry_hives.h presents the XDG folders
// there).
#include <cwchar>
#include <vector>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/accounts.h"
#include "platform/os/credentials.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

namespace {

// Lists the machine's profiles by SID, with home and account name, and reads folder paths from
// each user's shell-folder keys. EnumUserProfilePathsRegistry collects the SIDs, asks
// GetUserProfileFolderReg and GetAccountNameFromSid about each, and leaves out a profile when
// either fails or the account is not to be backed up. For one profile,
// LoadUserProfileFoldersRegistryHandles has to open the keys before QueryUserProfileFolderPath can
// read and expand a value from them. The caller's `hiveLoaded` flag runs through both opens, so a
// hive already loaded is not loaded again.
constexpr char kFile[] = "wellknownfolder";
// The trailing backslash lets GetUserProfileFolderReg append a SID directly to form the profile's
// own key.
constexpr char kProfileListKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr char kShellFoldersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char kUserShellFoldersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidSid = 1337;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kValueBytes = 2048;
constexpr char kSystemSid[] = "S-1-5-18";

FXCodeLocation Here(const char* function, uint32_t line) {
  return FXCodeLocation(kFile, function, line);
}

// A string value of `key` read into a zero-filled buffer of kValueBytes: the
// text up to its first zero. A Win32 code.
uint32_t ReadText(const zb::os::RegKey& key, const char* name, std::string* text) {
  // The extra byte stays zero, so a value that fills all 2048 bytes without a terminator still
  // ends inside the buffer.
  std::vector<char> buffer(kValueBytes + 1, '\0');
  uint32_t size = kValueBytes;
  uint32_t type = 0;
  const uint32_t rc = key.QueryValue(name, &type, buffer.data(), &size);
  if (rc != ERROR_SUCCESS) return rc;
  *text = buffer.data();
  return ERROR_SUCCESS;
}

// The expanded value, or none when it does not fit the 1023 characters the
// expansion is given.
bool Expand(const std::string& text, std::string* out) {
  std::string expanded = zb::os::ExpandEnvironmentText(text);
  // A text of 1023 characters passes and one of 1024 does not. On false `out` is untouched, so the
  // caller's earlier value stands.
  if (FXString::ToWstring(expanded).size() > 1023) return false;
  *out = std::move(expanded);
  return true;
}

// The profile list as the account database gives it, when the store has none.
const zb::os::AccountProfile* FindPresented(const std::vector<zb::os::AccountProfile>& profiles,
                                            const std::string& sid) {
  // The result points into the caller's vector, which has to outlive its use.
  for (const auto& p : profiles)
    if (FXString::EqualsNoCase(p.sid, sid)) return &p;
  return nullptr;
}

// Characters of `text` in UTF-16 units.
size_t Utf16Units(const std::wstring& text) {
  size_t n = 0;
  // A wchar_t here can hold a whole code point, while UTF-16 needs two units above 0xFFFF: "a"
  // followed by U+1F600 is two elements but three units.
  for (const wchar_t ch : text) n += static_cast<uint32_t>(ch) > 0xFFFF ? 2 : 1;
  return n;
}

// Reads `name` of `key` as RegQueryValueExW would into `buffer` of `bytes`
// bytes (counted in UTF-16 units): true when it fits with its terminator.
bool ReadFolderValue(const zb::os::RegKey& key, const std::wstring& name, wchar_t* buffer,
                     unsigned long bytes) {
  std::vector<char> narrow(64 * 1024 + 1, '\0');
  uint32_t size = 64 * 1024;
  uint32_t type = 0;
  if (key.QueryValue(FXString::ToString(name), &type, narrow.data(), &size) != ERROR_SUCCESS)
    return false;
  // An empty value counts as not found, which lets QueryUserProfileFolderPath fall back to the
  // other key.
  if (size == 0) return false;
  const std::wstring wide = FXString::ToWstring(narrow.data());
  // With `bytes` at 2048, 1023 units and the terminator make exactly 2048 and fit; 1024 units make
  // 2050 and are refused.
  if (wide.empty() || (Utf16Units(wide) + 1) * 2 > bytes) return false;
  // Whole wchar_t elements are copied although `bytes` counts two per unit, so `buffer` must have
  // room for `bytes` / 2 elements. It is written on success alone, and a failed read leaves it as
  // it was.
  wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return true;
}

}  // namespace

// Failing to open or read the list fails the call, while trouble with a single profile just leaves
// that profile out. The maps are not cleared first: entries under other SIDs remain.
CHxError WellKnownFolderImpl::EnumUserProfilePathsRegistry(NoCaseStringMap& sidToPath,
                                                           NoCaseStringMap& sidToAccount) {
  static constexpr char kFn[] = "WellKnownFolderImpl::EnumUserProfilePathsRegistry";
  std::vector<std::string> sids;
  std::string directory;
  zb::os::RegKey list;
  uint32_t rc = list.Open(HKEY_LOCAL_MACHINE, kProfileListKey, KEY_READ);
  // A missing key is the one case that turns to the account database. Any other open error is
  // returned, so a list that exists but cannot be read is not replaced by a different set of
  // profiles.
  if (rc == ERROR_FILE_NOT_FOUND) {
    const auto profiles = zb::os::AccountProfiles();
    for (const auto& p : profiles) sids.push_back(p.sid);
    directory = zb::os::ProfilesParentFolder(profiles);
  } else if (rc != ERROR_SUCCESS) {
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), rc, "RegOpenKeyExW failed, Key=%s",
                                   kProfileListKey);
  } else {
    zb::os::RegKeyInfo info;
    rc = list.QueryInfo(&info);
    if (rc != ERROR_SUCCESS)
      return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), rc, "RegQueryInfoKeyW failed, Key=%s",
                                     kProfileListKey);
    std::string stored;
    rc = ReadText(list, "ProfilesDirectory", &stored);
    if (rc != ERROR_SUCCESS)
      return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), rc,
                                     "RegQueryValueExW failed, Key=%s, Value=ProfilesDirectory",
                                     kProfileListKey);
    // When the stored text does not fit after expansion, the directory of an earlier run stays in
    // use.
    if (!Expand(stored, &directory)) directory = m_private->m_profilesDirectory;
    for (uint32_t i = 0; i < info.subkeys; ++i) {
      std::string name;
      // The count was taken once above, so an index that can no longer be read is passed over.
      if (list.EnumKey(i, &name) == ERROR_SUCCESS) sids.push_back(name);
    }
  }
  m_private->m_profilesDirectory = directory;

  for (const std::string& sid : sids) {
    std::string path;
    if (GetUserProfileFolderReg(sid, path).IsError()) continue;
    std::string account;
    CHxError error = GetAccountNameFromSid(sid, account);
    if (error.IsError()) {
      WKF_LOG(1, kFn,
              "GetAccountNameFromSid failed, unable to obtain user name, SID=[%s], error=%s",
              sid.c_str(), error.AsString().c_str());
      continue;
    }
    // The check needs the account name, so it comes after the SID has been resolved.
    if (!ShouldProfileBeBackedUp(account, m_private->m_listOfProfilesToBackup)) {
      WKF_LOG(0, kFn, "The user [%s] with SID [%s] doesnt have privileges to backup [%s]",
              account.c_str(), sid.c_str(), path.c_str());
      continue;
    }
    // Both maps are filled together and last, so a SID accepted here has a home and an account
    // name alike.
    sidToPath[sid] = path;
    sidToAccount[sid] = account;
  }
  return CHxError::Success();
}

CHxError WellKnownFolderImpl::GetUserProfileFolderReg(const std::string& sid,
                                                      std::string& profilePath) {
  static constexpr char kFn[] = "WellKnownFolderImpl::GetUserProfileFolderReg";
  if (sid.empty())
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), kErrorInvalidParameter,
                                   "User SID is empty");
  const std::string keyPath = kProfileListKey + sid;
  zb::os::RegKey key;
  uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ);
  if (rc == ERROR_FILE_NOT_FOUND) {
    zb::os::RegKey list;
    // The second open tells two cases apart: no profile list at all, where the account database
    // answers, and a list without this SID. In the latter `rc` still says "not found" and is
    // reported below, as it is when the accounts do not know the SID either.
    if (list.Open(HKEY_LOCAL_MACHINE, kProfileListKey, KEY_READ) == ERROR_FILE_NOT_FOUND) {
      const auto profiles = zb::os::AccountProfiles();
      if (const auto* p = FindPresented(profiles, sid)) {
        profilePath = p->home;
        return CHxError::Success();
      }
    }
  }
  if (rc != ERROR_SUCCESS)
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), rc, "RegOpenKeyExW failed, Key=%s",
                                   keyPath.c_str());
  std::string stored;
  rc = ReadText(key, "ProfileImagePath", &stored);
  if (rc != ERROR_SUCCESS)
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), rc,
                                   "RegQueryValueExW failed, Key=%s, Value=ProfileImagePath",
                                   keyPath.c_str());
  Expand(stored, &profilePath);
  return CHxError::Success();
}

CHxError WellKnownFolderImpl::GetAccountNameFromSid(const std::string& sid, std::string& account) {
  static constexpr char kFn[] = "WellKnownFolderImpl::GetAccountNameFromSid";
  uint32_t id = 0;
  bool isGroup = false;
  if (!zb::os::IdOfSid(sid, &id, &isGroup))
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), kErrorInvalidSid,
                                   "ConvertStringSidToSidA failed, SID=[%s]", sid.c_str());
  std::string name;
  if (isGroup || !zb::os::AccountNameOf(id, &name))
    return FXErrorUtil::ErrorWin32(Here(kFn, __LINE__), kErrorNoneMapped,
                                   "LookupAccountSidW failed, SID=[%s]", sid.c_str());
  // Root is the SYSTEM account, as Windows names it.
  account = FXString::EqualsNoCase(sid, kSystemSid) ? std::string("NT AUTHORITY\\SYSTEM")
                                                    : zb::os::MachineName() + "\\" + name;
  return CHxError::Success();
}

// A failure on the first key is logged and does not stop the second. `hiveLoaded` must be false
// for a user whose hive is not loaded yet; when it comes back true, the hive is left loaded under
// HKEY_LOCAL_MACHINE and the caller knows it from the flag.
unsigned long WellKnownFolderImpl::LoadUserProfileFoldersRegistryHandles(
    const std::string& sid, const std::string& profilePath, const std::string& account,
    bool& hiveLoaded, auto_reg_key& shellFolders, auto_reg_key& userShellFolders) {
  static constexpr char kFn[] = "WellKnownFolderImpl::LoadUserProfileFoldersRegistryHandles";
  // The path begins with the SID because both roots hold the user's hive under that name, so one
  // path serves either.
  unsigned long rc = OpenUserProfileFolders(FXString::ToWstring(sid + "\\" + kShellFoldersKey), sid,
                                            profilePath, hiveLoaded, shellFolders);
  if (rc != 0)
    WKF_LOG(-1, kFn, "Could not open Shell Folders registry for user [%s]. Error=[%lu]",
            account.c_str(), rc);
  if (IsUserShellFolderLookupEnabled(sid)) {
    // This result replaces the first one, so the returned code is that of the last key tried. A
    // caller that needs to know about each key has to look at the handles.
    rc = OpenUserProfileFolders(FXString::ToWstring(sid + "\\" + kUserShellFoldersKey), sid,
                                profilePath, hiveLoaded, userShellFolders);
    if (rc != 0)
      WKF_LOG(-1, kFn, "Could not open User Shell Folders registry for user [%s]. Error=[%lu]",
              account.c_str(), rc);
  }
  return rc;
}

unsigned long WellKnownFolderImpl::OpenUserProfileFolders(const std::wstring& subkey,
                                                          const std::string& sid,
                                                          const std::string& profilePath,
                                                          bool& hiveLoaded, auto_reg_key& key) {
  static constexpr char kFn[] = "WellKnownFolderImpl::OpenUserProfileFolders";
  const std::string path = FXString::ToString(subkey);
  // Drops a key left from an earlier use, so the handle never answers for another user.
  key.reset();
  uint32_t rc = key.get().Open(HKEY_USERS, path, KEY_READ);
  // Success and every error but "not found" end here; the hive is loaded just when the user has no
  // such key under HKEY_USERS.
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  // When the Shell Folders call has loaded the hive, the User Shell Folders call skips this and
  // opens its key directly.
  if (!hiveLoaded) {
    std::string hive = profilePath;
    FXPath::Append(hive, "NTUSER.DAT");
    // Loading it under the SID is what makes the same `path` valid below HKEY_LOCAL_MACHINE.
    rc = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive);
    if (rc != ERROR_SUCCESS) {
      WKF_LOG(-1, kFn, "RegLoadKeyW failed, SID=%s, Path=%s, error=%u", sid.c_str(),
              profilePath.c_str(), rc);
      return rc;
    }
    // Set after a successful load alone, so a failed attempt is tried again for the next key.
    hiveLoaded = true;
  }
  return key.get().Open(HKEY_LOCAL_MACHINE, path, KEY_READ);
}

bool WellKnownFolderImpl::QueryUserProfileFolderPath(auto_reg_key& shellFolders,
                                                     auto_reg_key& userShellFolders,
                                                     const std::wstring& valueName,
                                                     const std::string& profilePath,
                                                     wchar_t* buffer, unsigned long bufferBytes) {
  if (!shellFolders.valid() && !userShellFolders.valid()) return false;
  // User Shell Folders goes first and Shell Folders fills in when the value is missing there,
  // empty or too long.
  bool found = userShellFolders.valid() &&
               ReadFolderValue(userShellFolders.get(), valueName, buffer, bufferBytes);
  if (!found) {
    if (!shellFolders.valid()) return false;
    if (!ReadFolderValue(shellFolders.get(), valueName, buffer, bufferBytes)) return false;
  }
  // `buffer` must have at least 1024 elements whatever `bufferBytes` says, because the expansion
  // is given that capacity and writes up to it.
  return ExpandUserProfilePath(profilePath, buffer, 1024);
}

bool WellKnownFolderImpl::ExpandUserProfilePath(const std::string& profilePath, wchar_t* buffer,
                                                unsigned long capacity) {
  static constexpr char kFn[] = "WellKnownFolderImpl::ExpandUserProfilePath";
  std::string text = FXString::ToString(buffer);
  // For the profile /home/user1, "%USERPROFILE%/Desktop" becomes "/home/user1/Desktop". A result
  // other than 0 or 1 is taken as a failure and leaves `buffer` as read.
  const int replaced = FXString::ReplaceAll(text, "%USERPROFILE%", profilePath, 0);
  if (replaced != 0 && replaced != 1) {
    WKF_LOG(-1, kFn, "Failed to expand user profile path [%s]", profilePath.c_str());
    return false;
  }
  const std::wstring wide = FXString::ToWstring(text);
  // Equal length is refused too, as the terminator needs an element: at a capacity of 1024, 1023
  // characters are the most that fit.
  if (wide.size() >= capacity) {
    WKF_LOG(-1, kFn, "Expanded user profile path [%s] is too big.", text.c_str());
    return false;
  }
  // wcsncpy fills the rest of the capacity with zeros. The check above guarantees at least one, so
  // the text ends inside the buffer.
  wcsncpy(buffer, wide.c_str(), capacity);
  return true;
}
