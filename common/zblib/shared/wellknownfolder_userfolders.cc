// Monikers expanded into the shell folders of every profile.
//
// A user's folders are user-controlled text: a folder counts only when it is
// reached without following a link (the user could swap one while we run as
// root), and nothing here opens a file inside it.
#include <cstring>
#include <vector>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/profiles.h"
#include "platform/os/registry_hives.h"
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

namespace {

// The helpers in this file log under this name too, so their messages appear to come from
// EnumUserFolders.
constexpr char kFn[] = "WellKnownFolderImpl::EnumUserFolders";
constexpr char kNtAuthority[] = "NT AUTHORITY";
// Commas separate the sub-paths, since names such as "Internet Explorer" hold spaces. Each source
// line but the last must keep its comma inside the quotes, or the adjacent literals merge two
// sub-paths into one.
constexpr char kAppDataFirst[] =
    "Microsoft\\SystemCertificates,Microsoft\\Outlook,Microsoft\\Windows\\AccountPictures,"
    "Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar,Mozilla\\Firefox,"
    "Microsoft\\Office,Microsoft\\PowerPoint,Microsoft\\Stationery,Microsoft\\Signatures,"
    "Microsoft\\UProof";
constexpr char kAppDataSecond[] = "Microsoft\\Windows\\Cookies,Microsoft\\Network";
constexpr char kLocalAppDataFirst[] =
    "Microsoft\\Media Player,Microsoft\\Internet Explorer\\Quick Launch,"
    "Microsoft\\Internet Explorer,Microsoft\\Outlook,Microsoft\\Windows\\Shell,AccountPictures,"
    "DesktopSettings,Google\\Chrome,MicrosoftEdge,Mozilla\\Firefox";
constexpr char kLocalAppDataSecond[] =
    "Microsoft\\Feeds,Microsoft\\Feeds Cache,Microsoft\\Windows\\History";
constexpr char kProgramData[] = "Zembrik\\Holmtide\\WlanSettings";
constexpr uint32_t kValueBytes = 1024;

// Sub-paths keep the product's names; on this system their parts are
// joined with "/".
std::string ToFileSeparators(std::string text) {
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  return text;
}

// A backward search from position 0 can match only at the start, so the rest of the text isn't
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct ProcessFolders {
  std::string profile, appData, localAppData, system, commonAppData;
};

// A failed lookup is logged and the others still run, so one missing folder doesn't stop the
// enumeration. The %APPDATA% and %LOCALAPPDATA% branches test for empty strings before they use
// these values.
ProcessFolders ReadProcessFolders() {
  ProcessFolders f;
  if (!zb::os::ProcessShellFolder(40, &f.profile))
    WKF_LOG(0, kFn, "Failed to get current user profile path");
  if (!zb::os::ProcessShellFolder(26, &f.appData))
    WKF_LOG(0, kFn, "Failed to get current user appdata folder path");
  if (!zb::os::ProcessShellFolder(28, &f.localAppData))
    WKF_LOG(0, kFn, "Failed to get current user local appdata folder path");
  if (!zb::os::ProcessShellFolder(37, &f.system))
    WKF_LOG(0, kFn, "Failed to get system folder path");
  if (!zb::os::ProcessShellFolder(35, &f.commonAppData))
    WKF_LOG(0, kFn, "Failed to get common appdata folder path");
  return f;
}

// The desktop setting `name` of the user: under HKEY_USERS when the user's
// hive is there, else from the hive loaded under HKEY_LOCAL_MACHINE.
std::string ReadDesktopSetting(const std::string& sid, const std::string& profilePath,
                               const char* name, bool& hiveLoaded) {
  // A hive loaded by hand gets the SID as its key name, so this one path fits both HKEY_USERS and
  // HKEY_LOCAL_MACHINE.
  const std::string keyPath = sid + "\\Control Panel\\Desktop";
  zb::os::RegKey key;
  const uint32_t rc = key.Open(HKEY_USERS, keyPath, KEY_READ);
  if (rc == ERROR_SUCCESS) {
    // The extra byte lies outside the size given to the query, so a value that fills all 1024
    // bytes still ends in a zero.
    std::vector<char> buffer(kValueBytes + 1, '\0');
    uint32_t size = kValueBytes;
    uint32_t type = 0;
    const uint32_t read = key.QueryValue(name, &type, buffer.data(), &size);
    // A value that doesn't exist is a normal case and gives an empty string without a log line.
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
      if (std::strcmp(name, "Wallpaper") == 0) {
        WKF_LOG(5, kFn, "Registry read error, key=[%s], error=[%d]", keyPath.c_str(),
                static_cast<int>(read));
      } else {
        WKF_LOG(5, kFn, "Registry read error, key=[%s], error=[%u]", keyPath.c_str(), read);
      }
      return {};
    }
    return read == ERROR_SUCCESS ? std::string(buffer.data()) : std::string();
  }
  // Only an absent key leads to loading the hive. Another failure, such as denied access, gives an
  // empty string.
  if (rc != ERROR_FILE_NOT_FOUND) return {};
  // The flag is already true when the hive was loaded earlier for this profile, for instance by
  // the other desktop setting, and a second load under the same SID is skipped.
  if (!hiveLoaded) {
    std::string hive = profilePath;
    FXPath::Append(hive, "NTUSER.DAT");
    const uint32_t load = zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive);
    if (load != ERROR_SUCCESS) {
      WKF_LOG(-1, kFn, "RegLoadKeyW failed, Path=[%s], error=%u", hive.c_str(), load);
      return {};
    }
    // Leaves the unloading to EnumUserFolders, which does it once after the last moniker of the
    // profile.
    hiveLoaded = true;
  }
  // The query is told of 2000 of the 2048 bytes, so zeros remain behind the value and end the
  // returned string.
  std::vector<char> buffer(2048, '\0');
  uint32_t size = 2000;
  uint32_t type = REG_EXPAND_SZ;
  bool missing = false;
  if (zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, keyPath, KEY_READ, name, &type, buffer.data(),
                                &size, &missing) != ERROR_SUCCESS)
    return {};
  return buffer.data();
}

}  // namespace

// Appends to output without clearing it, so several lists can collect in one settings list. Only
// the piece has its separators changed; base is used as given. With base "/p", the list
// "Microsoft\Office,Mozilla\Firefox" adds "/p/Microsoft/Office" and "/p/Mozilla/Firefox".
CHxError WellKnownFolderImpl::AddDelimiterSeperatedPathToList(const std::string& list,
                                                              const std::string& base,
                                                              const std::string& delimiter,
                                                              std::list<std::string>& output) {
  std::list<std::string> pieces;
  FXString::Split(list, delimiter, pieces, 0);
  // An empty piece would name the base folder itself.
  for (const std::string& piece : pieces)
    if (!piece.empty()) output.push_back(base + "/" + ToFileSeparators(piece));
  return CHxError::Success();
}

// Walks the profiles and, for each, the requested monikers. results is keyed by moniker and
// gathers the folders of different users under it; tokens is keyed by account and moniker, as in
// "CORP\ann\%Desktop%", which keeps users apart. Only a failure to list the profiles returns an
// error: a profile whose registry handles can't be had is passed over, and a folder that the plain
// lookup can't resolve yields no entry.
CHxError WellKnownFolderImpl::EnumUserFolders(const NoCaseStringMap& monikers,
                                              NoCaseStringMultimap& results,
                                              NoCaseStringMultimap& tokens) {
  NoCaseStringMap sidToPath, sidToAccount;
  CHxError error = EnumUserProfilePathsRegistry(sidToPath, sidToAccount);
  if (error.IsError()) {
    error.Push(FXCodeLocation("wellknownfolder", kFn, __LINE__));
    return error;
  }
  const ProcessFolders self = ReadProcessFolders();
  // Built once before the loop, as it comes from the process and is the same for every profile.
  std::string systemSettings = self.system;
  FXPath::Append(systemSettings, "Config");
  FXPath::Append(systemSettings, "HT_SYSTEM");

  for (const auto& [sid, profilePath] : sidToPath) {
    const std::string& account = sidToAccount[sid];
    // "CORP\ann" gives "ann"; an account without a backslash is used whole.
    const size_t slash = account.find('\\');
    const std::string userName = slash == std::string::npos ? account : account.substr(slash + 1);
    WKF_LOG(2, kFn, "SID=%s, UserName=%s, Path=%s", sid.c_str(), account.c_str(),
            profilePath.c_str());
    // The branches below use one test or the other. For "NT AUTHORITY\SYSTEM" both are false,
    // while a name that holds the text further in passes only the first. Both are case-sensitive.
    const bool notStartingNt = !StartsWith(account, kNtAuthority);
    const bool notContainingNt = account.find(kNtAuthority) == std::string::npos;
    std::list<std::string> settings;
    bool hiveLoaded = false;
    auto_reg_key shellFolders, userShellFolders;
    auto record = [&](const std::string& moniker, const std::string& folder) {
      results.emplace(moniker, folder);
      tokens.emplace(account + "\\" + moniker, folder);
    };

    // 0 means success. The clean-up stands outside this block, so a hive flagged as loaded is
    // unloaded even when this call fails.
    if (LoadUserProfileFoldersRegistryHandles(sid, profilePath, account, hiveLoaded, shellFolders,
                                              userShellFolders) == 0) {
      for (const auto& [moniker, valueName] : monikers) {
        if (moniker == "%Home%" && !m_private->m_profilesDirectory.empty() &&
            FXString::FindString(profilePath.c_str(), m_private->m_profilesDirectory.c_str(),
                                 true) != nullptr)
          record(moniker, profilePath);
        if (moniker == "%SYSTEM%" && notStartingNt) {
          settings.push_back(systemSettings);
          record(moniker, systemSettings);
          continue;
        }
        if (moniker == "%PROGRAMDATA%") {
          AddDelimiterSeperatedPathToList(kProgramData, self.commonAppData, ",", settings);
          record(moniker, self.commonAppData);
          continue;
        }
        if (moniker == "%FAVORITES%" && notStartingNt) {
          std::string favorites = profilePath;
          FXPath::Append(favorites, "Favorites");
          settings.push_back(favorites);
          record(moniker, favorites);
          continue;
        }
        const bool appData = moniker == "%APPDATA%";
        const bool localAppData = moniker == "%LOCALAPPDATA%";
        // If the process's own folders are unknown there is nothing to rebase, and the moniker
        // goes on to the plain lookup at the end of the loop.
        if ((appData || localAppData) && notContainingNt && !self.profile.empty() &&
            !(appData ? self.appData : self.localAppData).empty()) {
          std::string folder = appData ? self.appData : self.localAppData;
          // Moves the process's own folder into this user's profile: with "/u/svc" as the process
          // profile and "/u/ann" as this one, "/u/svc/AppData/Roaming" becomes
          // "/u/ann/AppData/Roaming".
          FXString::ReplaceLeft(folder, self.profile, profilePath);
          FXString::ReplaceAll(folder, "Default User", userName, 0);
          record(moniker, folder);
          AddDelimiterSeperatedPathToList(appData ? kAppDataFirst : kLocalAppDataFirst, folder, ",",
                                          settings);
          AddDelimiterSeperatedPathToList(appData ? kAppDataSecond : kLocalAppDataSecond, folder,
                                          ",", settings);
          continue;
        }
        if (moniker == "%NTUSER%" && notContainingNt) {
          // Put at the front, so the profile path leads the list whatever order the monikers come
          // in.
          settings.push_front(profilePath);
          const std::string copy = profilePath + "/" + userName + "_NTUSER.DAT";
          settings.push_back(copy);
          record(moniker, copy);
          continue;
        }
        if ((moniker == "%SCRSAVER%" || moniker == "%WALLPAPER%") && notContainingNt) {
          const std::string value = ReadDesktopSetting(
              sid, profilePath, moniker == "%SCRSAVER%" ? "SCRNSAVE.EXE" : "Wallpaper", hiveLoaded);
          // An unset or unreadable setting is left out, since an empty path could leave a stray
          // separator in the joined value.
          if (!value.empty()) {
            settings.push_back(value);
            record(moniker, value);
          }
          continue;
        }
        // The plain lookup of the value name.
        std::vector<wchar_t> buffer(1024, L'\0');
        if (!QueryUserProfileFolderPath(shellFolders, userShellFolders,
                                        FXString::ToWstring(valueName), profilePath, buffer.data(),
                                        1024))
          continue;
        const std::string folder = FXString::ToString(buffer.data());
        // The looked-up path comes from the user's registry keys, so it must pass the link check
        // before it is recorded or searched for libraries.
        if (!zb::os::IsFolderNoFollow(profilePath, folder)) continue;
        if (moniker == "%Libraries%") {
          // Receives results but not tokens, so this branch passes on no per-account entry for
          // libraries.
          EnumLibraryFolders(buffer.data(), moniker, &results);
          continue;
        }
        record(moniker, folder);
      }
    }
    // Windows refuses to unload a hive while a key in it is open, so both handles are closed
    // first.
    shellFolders.reset();
    userShellFolders.reset();
    if (hiveLoaded) {
      (void)zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid);
      hiveLoaded = false;
    }
    if (!settings.empty() && notContainingNt) {
      std::string joined;
      // Paths "a" and "b" become "a::PATH::b". The separator is written only once joined has text,
      // so none stands at the front.
      for (const std::string& path : settings) {
        if (!joined.empty()) joined += "::PATH::";
        joined += path;
      }
      tokens.emplace(account + "\\%UserSettings%", joined);
    }
  }
  return CHxError::Success();
}
