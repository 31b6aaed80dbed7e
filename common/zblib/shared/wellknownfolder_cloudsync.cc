// Dropbox, OneDrive and wallet folders of every profile.
//
// Each user's keys are read under HKEY_USERS, else from the user's hive
// loaded for the profile and unloaded before the next one. Dropbox's
// host.db lies among the user's files: it is read without following a link
// the user could swap, and only up to a bounded size.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_base64.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

namespace {

// Three finders walk the same map of SIDs to profile paths and fill a list that they clear first.
// The OneDrive and wallet readers take the root key as a parameter, so one routine serves both
// HKEY_USERS and a loaded hive. The Dropbox search goes from the AppData value to host.db, whose
// last line is decoded into the path. Trouble with one user is logged or passed over, and the
// finders report success even then, so an empty list is the only sign that nothing was found.
constexpr char kShellFoldersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// Tried in this order until one gives a result other than ERROR_FILE_NOT_FOUND. The suffixes start
// with a backslash because they are joined straight to the SID, unlike kShellFoldersKey, where the
// caller adds it.
constexpr const char* kOneDriveKeys[] = {
    "\\SOFTWARE\\Microsoft\\SkyDrive",
    "\\SOFTWARE\\Microsoft\\OneDrive",
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SkyDrive",
};
constexpr char kBitcoinKey[] = "\\SOFTWARE\\Bitcoin\\Bitcoin-Qt";
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorFileTooLarge = 223;
constexpr uint32_t kNarrowValueBytes = 1024;  // values read as narrow text
constexpr uint32_t kWideValueChars = 1024;    // values read as wide text
// host.db holds a few short lines; anything larger is not Dropbox's.
constexpr uint64_t kHostDbLimit = 64 * 1024;
constexpr size_t kLineBytes = 1024;

// The user's hive loaded under HKEY_LOCAL_MACHINE for one profile; a load
// still held when the owner goes is dropped then.
class UserHive {
 public:
  // The hive is mounted under the SID as its name, so a key path built for HKEY_USERS also
  // resolves under HKEY_LOCAL_MACHINE. A failed load is only recorded, and callers have to ask
  // loaded() before they use the key.
  UserHive(const std::string& sid, const std::string& profilePath) : sid_(sid) {
    std::string file = profilePath;
    FXPath::Append(file, "NTUSER.DAT");
    loaded_ = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid_, file) == ERROR_SUCCESS;
  }
  // A copy would share the mounted key, and both owners would try to unload it.
  UserHive(const UserHive&) = delete;
  UserHive& operator=(const UserHive&) = delete;
  ~UserHive() { (void)Unload(); }
  bool loaded() const { return loaded_; }
  uint32_t Unload() {
    if (!loaded_) return ERROR_SUCCESS;
    // Cleared before the call, so an unload that fails is not tried again by the destructor.
    loaded_ = false;
    return zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid_);
  }

 private:
  std::string sid_;
  bool loaded_ = false;
};

// A value as text in a buffer of `capacity` units, room kept for the
// terminator: ERROR_MORE_DATA when it does not fit.
uint32_t ReadText(const zb::os::RegKey& key, const char* name, size_t capacity, bool wideUnits,
                  std::string& text) {
  // Up to 64 KiB is read whatever the capacity; the limit is applied afterwards, to the text
  // without its trailing zeros.
  std::vector<char> bytes(64 * 1024 + 1, '\0');
  uint32_t size = 64 * 1024;
  uint32_t type = 0;
  const uint32_t rc = key.QueryValue(name, &type, bytes.data(), &size);
  if (rc != ERROR_SUCCESS) return rc;
  std::string value(bytes.data(), size);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  size_t units = value.size();
  if (wideUnits) {
    units = 0;
    // A code point above 0xFFFF takes two UTF-16 units, so one letter and one emoji count as 1 + 2
    // = 3.
    for (char32_t c : FXString::ToWstring(value)) units += c > 0xFFFF ? 2 : 1;
  }
  // With a capacity of 1024, a text of 1023 units passes and one of 1024 does not. The output is
  // assigned only after this test, so on an error the caller's text is unchanged.
  if (units + 1 > capacity) return ERROR_MORE_DATA;
  text = std::move(value);
  return ERROR_SUCCESS;
}

// The difference between the first two codes matters to DropBoxPathBelow, which logs a missing
// file but stays silent on kErrorPathNotFound. An errno without a case of its own is reported as
// access denied.
uint32_t Win32FromErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EFBIG:
      return kErrorFileTooLarge;
    default:
      return kErrorAccessDenied;
  }
}

// The last line fgets would leave in a buffer of kLineBytes.
std::string LastLine(const std::string& text) {
  std::string line;
  size_t pos = 0;
  // Each pass overwrites the line, so the last piece wins and keeps its newline: "a\nb\n" gives
  // "b\n". Empty text gives an empty line.
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    // fgets keeps one byte for the terminator, so a piece holds at most 1023 bytes. A single line
    // of 2000 bytes is cut into 1023 and 977, and the 977 are returned.
    if (end - pos > kLineBytes - 1) end = pos + kLineBytes - 1;
    line = text.substr(pos, end - pos);
    pos = end;
  }
  return line;
}

// GetDropBoxDataPath with the walk starting at `profile` when the folder
// lies below it (else at "/"), no link followed.
bool DropBoxPathBelow(const std::string& profile, const std::string& appData, std::string& path) {
  static constexpr char kFn[] = "GetDropBoxDataPath";
  path.clear();
  std::string file = appData;
  FXPath::Append(file, "DropBox");
  FXPath::Append(file, "host.db");
  std::string base = "/";
  std::string relative = file;
  // The separator test keeps a profile "/home/a" from matching a file below "/home/ab". For
  // "/home/a/AppData" the base becomes "/home/a" and the relative part starts with "/AppData".
  if (!profile.empty() && file.size() > profile.size() &&
      file.compare(0, profile.size(), profile) == 0 &&
      (file[profile.size()] == '/' || profile.back() == '/')) {
    base = profile;
    relative = file.substr(profile.size());
  }
  std::string bytes;
  // Starting from "/", a path without a leading slash would be resolved against the root by
  // accident, so it counts as missing and nothing is read.
  int err = file.empty() || (base == "/" && file.front() != '/')
                ? ENOENT
                : zb::os::ReadFileBelowNoFollow(base, relative, kHostDbLimit, &bytes);
  if (err != 0) {
    uint32_t code = Win32FromErrno(err);
    if (code == ERROR_FILE_NOT_FOUND) {
      // Quiet when Dropbox's folder itself is missing.
      if (!zb::os::IsFolderNoFollow(profile, file.substr(0, file.rfind('/'))))
        code = kErrorPathNotFound;
    }
    if (code != kErrorPathNotFound)
      WKF_LOG(-1, kFn, "fopen failed, FileName=[%s], error=%u", file.c_str(), code);
    return false;
  }
  std::string decoded;
  // Undecodable content gives false without a log entry; path is still empty from the clear at the
  // top.
  if (HxBase64::Decode(LastLine(bytes), decoded).IsError()) return false;
  // Dropping zero bytes turns two-byte text into plain characters: 'C', 0, ':', 0 becomes "C:".
  // The result can be empty although true is returned, so FindDropBoxes tests for that as well.
  for (char c : decoded)
    if (c != '\0') path += c;
  return true;
}

}  // namespace

CHxError WellKnownFolderImpl::FindDropBoxes(std::vector<std::string>& paths) {
  static constexpr char kFn[] = "WellKnownFolderImpl::FindDropBoxes";
  paths.clear();
  NoCaseStringMap sidToPath, sidToAccount;
  if (EnumUserProfilePathsRegistry(sidToPath, sidToAccount).IsError()) return CHxError::Success();
  for (const auto& [sid, profilePath] : sidToPath) {
    const std::string userKey = sid + "\\" + kShellFoldersKey;
    // Stays empty unless the first open finds no key. It is declared before key, so key is
    // destroyed first when the scope ends.
    std::optional<UserHive> hive;
    auto_reg_key key;
    uint32_t rc = key.get().Open(HKEY_USERS, userKey, KEY_READ);
    // Other errors, such as access denied, leave the key invalid, and the user is passed over
    // without loading the hive.
    if (rc == ERROR_FILE_NOT_FOUND) {
      hive.emplace(sid, profilePath);
      if (hive->loaded()) rc = key.get().Open(HKEY_LOCAL_MACHINE, userKey, KEY_READ);
    }
    std::string appData;
    // The order counts: the value is read only from a valid key, and the folder is checked only
    // once appData has text.
    if (key.valid() && ReadText(key.get(), "AppData", kNarrowValueBytes, false, appData) == 0 &&
        !appData.empty() && zb::os::IsFolderNoFollow(profilePath, appData)) {
      std::string path;
      // Two users who share one Dropbox folder give one entry. The comparison is exact, so paths
      // that differ only in case are both kept.
      if (DropBoxPathBelow(profilePath, appData, path) && !path.empty() &&
          std::find(paths.begin(), paths.end(), path) == paths.end()) {
        WKF_LOG(0, kFn, "Adding drop box path [%s], UserKey=[%s], Buffer=[%s]", path.c_str(),
                userKey.c_str(), appData.c_str());
        paths.push_back(path);
      }
    }
    // Windows refuses to unload a hive while a handle into it is open, so the key has to be closed
    // before Unload.
    key.reset();
    if (hive) {
      const uint32_t unload = hive->Unload();
      if (unload != ERROR_SUCCESS)
        WKF_LOG(0, kFn, "Error %d unloading reg key [%s]", static_cast<int>(unload), sid.c_str());
    }
  }
  return CHxError::Success();
}

bool GetDropBoxDataPath(const char* appDataFolder, std::string& path) {
  // Without a profile the walk starts at "/", and a null folder is treated as empty text.
  return DropBoxPathBelow(std::string(), appDataFolder ? appDataFolder : "", path);
}

CHxError WellKnownFolderImpl::FindOneDrivePaths(std::vector<std::string>& paths) {
  static constexpr char kFn[] = "WellKnownFolderImpl::FindOneDrivePaths";
  paths.clear();
  NoCaseStringMap sidToPath, sidToAccount;
  if (EnumUserProfilePathsRegistry(sidToPath, sidToAccount).IsError()) return CHxError::Success();
  for (const auto& [sid, profilePath] : sidToPath) {
    // ERROR_FILE_NOT_FOUND implies that nothing was added for this user, so the second attempt
    // through the hive cannot repeat an entry. Success and other errors both end the work here.
    if (ReadOneDriveRegistry(HKEY_USERS, sid, paths) != ERROR_FILE_NOT_FOUND) continue;
    UserHive hive(sid, profilePath);
    if (!hive.loaded()) continue;
    ReadOneDriveRegistry(HKEY_LOCAL_MACHINE, sid, paths);
    // The keys opened by the reader were local to it and are gone by now, which the unload depends
    // on.
    const uint32_t unload = hive.Unload();
    if (unload != ERROR_SUCCESS)
      WKF_LOG(0, kFn, "Error %d unloading reg key [%s]", static_cast<int>(unload), sid.c_str());
  }
  return CHxError::Success();
}

long WellKnownFolderImpl::ReadOneDriveRegistry(zb::os::RegHive root, const std::string& userKey,
                                               std::vector<std::string>& paths) {
  static constexpr char kFn[] = "WellKnownFolderImpl::ReadOneDriveRegistry";
  // Starting as not found lets the loop reach the first key.
  long result = ERROR_FILE_NOT_FOUND;
  std::string keyPath;
  for (const char* suffix : kOneDriveKeys) {
    if (result != ERROR_FILE_NOT_FOUND) break;
    keyPath = userKey + suffix;
    zb::os::RegKey key;
    const uint32_t rc = key.Open(root, keyPath, KEY_READ);
    // This open only probes for the key; the function called next opens it again for itself.
    key.Close();
    // A key that exists but lacks UserFolder, with no usable account below it, also comes back as
    // not found, so the search moves on to the next suffix.
    result = rc == ERROR_SUCCESS ? ReadOneDrivePersonalAndBusinessPaths(root, keyPath, paths)
                                 : static_cast<long>(rc);
  }
  if (result != 0) WKF_LOG(2, kFn, "OneDrive path not present, UserKey=[%s]", keyPath.c_str());
  return result;
}

long WellKnownFolderImpl::ReadOneDrivePersonalAndBusinessPaths(zb::os::RegHive root,
                                                               const std::string& keyPath,
                                                               std::vector<std::string>& paths) {
  std::string personal;
  long result;
  {
    // The block limits the life of this key, so it is released before the account keys are opened.
    auto_reg_key key;
    result = key.get().Open(root, keyPath, KEY_READ);
    if (result == ERROR_SUCCESS) {
      result = ReadOneDriveUserFolder(key, keyPath, personal);
      if (result == ERROR_SUCCESS && !personal.empty()) paths.push_back(personal);
    }
  }
  std::vector<std::string> accounts;
  // Without a readable Accounts key the outcome of the personal folder stands.
  if (ReadOneDriveAllAccountsKeys(root, keyPath, accounts) != ERROR_SUCCESS) return result;
  for (const std::string& account : accounts) {
    auto_reg_key key;
    std::string folder;
    // An account that repeats the personal folder is left out. Accounts are not compared with each
    // other.
    if (key.get().Open(root, account, KEY_READ) == ERROR_SUCCESS &&
        ReadOneDriveUserFolder(key, account, folder) == ERROR_SUCCESS && !folder.empty() &&
        folder != personal) {
      paths.push_back(folder);
      // One account folder is enough to turn a failed personal read into success, which stops both
      // the search through the other keys and the attempt through the hive.
      result = ERROR_SUCCESS;
    }
  }
  return result;
}

long WellKnownFolderImpl::ReadOneDriveAllAccountsKeys(zb::os::RegHive root,
                                                      const std::string& keyPath,
                                                      std::vector<std::string>& accounts) {
  static constexpr char kFn[] = "WellKnownFolderImpl::ReadOneDriveAllAccountsKeys";
  accounts.clear();
  const std::string accountsKey = keyPath + "\\Accounts";
  zb::os::RegKey key;
  const uint32_t rc = key.Open(root, accountsKey, KEY_READ);
  if (rc != ERROR_SUCCESS) {
    WKF_LOG(-1, kFn, "RegOpenKeyExW failed, Key=[%s], Error=[%d]", accountsKey.c_str(),
            static_cast<int>(rc));
    return rc;
  }
  zb::os::RegKeyInfo info;
  // A failed count is taken as zero, so the first enumeration error then ends the loop.
  if (key.QueryInfo(&info) != ERROR_SUCCESS) info.subkeys = 0;
  for (uint32_t index = 0;; ++index) {
    std::string name;
    const uint32_t err = key.EnumKey(index, &name);
    if (err == ERROR_NO_MORE_ITEMS) break;
    // An overlong name is handled like a failed read, though its logged error is 0. With three
    // subkeys, failures at index 0, 1 and 2 are skipped, and one at index 3 ends the walk.
    if (err != ERROR_SUCCESS || FXString::ToWstring(name).size() >= kWideValueChars) {
      WKF_LOG(-1, kFn, "RegEnumKeyExW failed, Index=[%u], Key=[%s], Error=[%d]", index,
              accountsKey.c_str(), static_cast<int>(err));
      // A key that keeps failing (deleted meanwhile) must not hold the walk.
      if (index >= info.subkeys) break;
      continue;
    }
    // Stored as a full path below the root, so the caller can open it without knowing the parent
    // key.
    accounts.push_back(accountsKey + "\\" + name);
  }
  return ERROR_SUCCESS;
}

long WellKnownFolderImpl::ReadOneDriveUserFolder(auto_reg_key& key, const std::string& keyPath,
                                                 std::string& folder) {
  static constexpr char kFn[] = "WellKnownFolderImpl::ReadOneDriveUserFolder";
  std::string text;
  const uint32_t rc = ReadText(key.get(), "UserFolder", kWideValueChars, true, text);
  if (rc != ERROR_SUCCESS) {
    WKF_LOG(0, kFn,
            "Ignoring this hive as we couldn't query userfolder registry for [%s]. Error [%d]",
            keyPath.c_str(), static_cast<int>(rc));
    return rc;
  }
  WKF_LOG(0, kFn, "Adding skydrive path [%s], UserKey=%s", text.c_str(), keyPath.c_str());
  // An empty value also arrives here and counts as success, so callers test the folder for text
  // before they add it.
  folder = std::move(text);
  return ERROR_SUCCESS;
}

CHxError WellKnownFolderImpl::FindCryptoWalletPaths(std::vector<std::string>& paths) {
  static constexpr char kFn[] = "WellKnownFolderImpl::FindCryptoWalletPaths";
  paths.clear();
  NoCaseStringMap sidToPath, sidToAccount;
  const CHxError error = EnumUserProfilePathsRegistry(sidToPath, sidToAccount);
  if (error.IsError()) {
    WKF_LOG(0, kFn, "Error in getting user profiles, Error [%s]", error.AsString().c_str());
    return CHxError::Success();
  }
  for (const auto& [sid, profilePath] : sidToPath) {
    // A missing Bitcoin key and a missing strDataDir value give the same code, so either one leads
    // to the hive.
    if (GetCryptoWalletPathForUser(HKEY_USERS, sid, paths) != ERROR_FILE_NOT_FOUND) continue;
    UserHive hive(sid, profilePath);
    if (!hive.loaded()) continue;
    GetCryptoWalletPathForUser(HKEY_LOCAL_MACHINE, sid, paths);
    const uint32_t unload = hive.Unload();
    if (unload != ERROR_SUCCESS)
      WKF_LOG(2, kFn, "Unloading reg key [%s] failed, Error [%d]", sid.c_str(),
              static_cast<int>(unload));
  }
  return CHxError::Success();
}

long WellKnownFolderImpl::GetCryptoWalletPathForUser(zb::os::RegHive root,
                                                     const std::string& userKey,
                                                     std::vector<std::string>& paths) {
  static constexpr char kFn[] = "WellKnownFolderImpl::GetCryptoWalletPathForUser";
  const std::string keyPath = userKey + kBitcoinKey;
  zb::os::RegKey key;
  const uint32_t rc = key.Open(root, keyPath, KEY_READ);
  if (rc != ERROR_SUCCESS) {
    WKF_LOG(2, kFn, "Unable to find cryptoWallet path, UserKey [%s], Error [%d]", keyPath.c_str(),
            static_cast<int>(rc));
    return rc;
  }
  std::string dataDir;
  const uint32_t read = ReadText(key, "strDataDir", kNarrowValueBytes, false, dataDir);
  if (read != ERROR_SUCCESS || dataDir.empty()) {
    WKF_LOG(0, kFn, "Couldn't query data directory registry for [%s], Error [%d]", keyPath.c_str(),
            static_cast<int>(read));
    // For an empty value this is ERROR_SUCCESS: the setting was found, and the caller does not
    // load the hive.
    return read;
  }
  // The user may swap a name on the way for a link: only a folder reached
  // without one counts.
  if (zb::os::IsFolderNoFollow(std::string(), dataDir)) {
    // The list receives a search pattern, not a file: the data folder followed by "**" and
    // "wallet.dat". Whether a wallet exists there is not checked at this point.
    std::string pattern = dataDir;
    FXPath::Append(pattern, "**");
    FXPath::Append(pattern, "wallet.dat");
    WKF_LOG(0, kFn, "Added CryptoWallet path [%s], UserKey [%s]", pattern.c_str(), keyPath.c_str());
    paths.push_back(pattern);
  }
  // Returned even when the folder was turned down, since the value itself was read and the caller
  // should not go on to the hive.
  return ERROR_SUCCESS;
}
