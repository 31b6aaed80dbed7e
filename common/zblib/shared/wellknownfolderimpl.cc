// WellKnownFolderImpl: moniker tables, account filter and lookup mode.
// Profile, shell-folder and path-list resolution build on these.
#include <cstring>

#include <boost/make_shared.hpp>

#include "platform/hxutils/hx_logwriter.h"
#include "shared/zblib/wellknownfolder.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr uint32_t kErrorNotFound = 1168;

// Value name of the Downloads known folder under the shell-folder keys.
constexpr const char* kDownloadsValueName = "{374DE290-123F-4565-9164-39C4925E467B}";

// Left is the moniker, right the registry value name the constructor pairs with it. A new moniker
// needs a row in kDisplayNameRows as well, or GetDisplayNameForMoniker fails for it.
const char* const kRegValueRows[][2] = {
    {"%Desktop%", "Desktop"},       {"%Downloads%", kDownloadsValueName},
    {"%Documents%", "Personal"},    {"%Music%", "My Music"},
    {"%Pictures%", "My Pictures"},  {"%Videos%", "My Video"},
    {"%Home%", "ProfileImagePath"}, {"%Libraries%", "{1B3EA5DC-B587-4786-B4EF-BD1DC332AEAE}"},
    {"%NTUSER%", "NTUSER"},         {"%WALLPAPER%", "WALLPAPER"},
    {"%SCRSAVER%", "SCRSAVER"},     {"%FAVORITES%", "FAVORITES"},
    {"%APPDATA%", "APPDATA"},       {"%LOCALAPPDATA%", "LOCAL_APPDATA"},
    {"%SYSTEM%", "SYSTEM"},         {"%PROGRAMDATA%", "PROGRAMDATA"},
};

// Covers every moniker of kRegValueRows and adds some without a registry value, such as the cloud
// drives and %UserSettings%, which EnumUserFolders joins together itself.
const char* const kDisplayNameRows[][2] = {
    {"%Desktop%", "Desktop"},
    {"%Downloads%", "Downloads"},
    {"%Documents%", "Documents"},
    {"%Music%", "Music"},
    {"%Pictures%", "Pictures"},
    {"%Videos%", "Videos"},
    {"%Home%", "Home"},
    {"%Libraries%", "Libraries"},
    {"%Dropbox%", "Dropbox"},
    {"%OneDrive%", "OneDrive"},
    {"%LINTORDRIVE%", "Lintor Drive"},
    {"%iCloudDrive%", "iCloud Drive"},
    {"%GoogleDrive%", "Google Drive"},
    {"%NFS_OBJSTORE%", "NFS OBJSTORE"},
    {"%NTUSER%", "NTUSER"},
    {"%WALLPAPER%", "Wallpaper"},
    {"%SCRSAVER%", "Screensaver"},
    {"%FAVORITES%", "Favorites"},
    {"%APPDATA%", "AppData"},
    {"%LOCALAPPDATA%", "Local AppData"},
    {"%SYSTEM%", "System"},
    {"%PROGRAMDATA%", "Program Data"},
    {"%UserSettings%", "User Settings"},
};

// Only ASCII letters are folded, whatever the locale, so the bytes of UTF-8 sequences compare
// unchanged. Going through unsigned char keeps bytes above 127 positive, so the order is the same
// whether or not char is signed.
unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// The first differing folded byte decides; if there is none, the shorter string comes first. "Ab"
// against "aBC" is equal for two bytes and then gives -1, while "Ab" against "aB" gives 0.
int CompareNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = Fold(a[i]) - Fold(b[i]);
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Keys that differ only in ASCII case count as one key in a container ordered by this, so "%home%"
// finds "%Home%".
bool less_nocase_cmp::operator()(const std::string& a, const std::string& b) const {
  return CompareNoCase(a, b) < 0;
}

// m_private must exist first, as the steps in the body store into it. A display-name failure is
// logged, not thrown, and construction goes on to read the lookup mode.
WellKnownFolderImpl::WellKnownFolderImpl()
    : m_private(boost::make_shared<WellKnownFolderImplPrivate>()) {
  for (const auto& row : kRegValueRows) m_private->m_monikerToRegValueMap.emplace(row[0], row[1]);
  CHxError error = BuildDisplayName();
  if (error.IsError()) {
    if (auto writer = g_ptrLogWriter.load())
      writer->Log(-1, "WellKnownFolderImpl::WellKnownFolderImpl", __LINE__, 0, nullptr,
                  "Unable to get the display name for the monikers. Error [%s]",
                  error.AsString().c_str());
  }
  LoadUserShellFolderLookupSetting();
}

WellKnownFolderImpl::~WellKnownFolderImpl() = default;

bool WellKnownFolderImpl::AddContent(const std::string& item) {
  return WellKnownFolder::AddContent(item);
}

// For an unknown moniker, name keeps its former value, so check the error before using it.
CHxError WellKnownFolderImpl::GetDisplayNameForMoniker(const std::string& moniker,
                                                       std::string& name) {
  const auto& names = m_private->m_monikerToDisplayNameMap;
  auto it = names.find(moniker);
  if (it == names.end())
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION("WellKnownFolderImpl::GetDisplayNameForMoniker"), kErrorNotFound,
        "Unable to find the display name, Moniker=[%s]", moniker.c_str());
  name = it->second;
  return CHxError::Success();
}

void WellKnownFolderImpl::Initialize() {}

// Replaces the stored list. ShouldProfileBeBackedUp compares against the list it is handed, not
// this one.
void WellKnownFolderImpl::SetListOfProfilesToBackup(const std::list<std::string>& accounts) {
  m_private->m_listOfProfilesToBackup = accounts;
}

void WellKnownFolderImpl::SetSubclientId(unsigned long id) {
  m_private->m_subclientId = static_cast<uint32_t>(id);
}

// An empty list means no filter. The whole account name must match apart from ASCII case: the
// entry "corp\Ann" matches "CORP\ann", but plain "ann" doesn't.
bool WellKnownFolderImpl::ShouldProfileBeBackedUp(const std::string& account,
                                                  const std::list<std::string>& accounts) {
  if (accounts.empty()) return true;
  for (const std::string& entry : accounts) {
    if (CompareNoCase(account, entry) == 0) return true;
  }
  return false;
}

// S-1-5-21 begins the SIDs of local and domain accounts, S-1-12-1 those of cloud directory
// accounts. Built-in service accounts such as S-1-5-18 contain neither and give false.
bool WellKnownFolderImpl::IsNormalUser(const std::string& sid) {
  return sid.find("S-1-5-21") != std::string::npos || sid.find("S-1-12-1") != std::string::npos;
}

NoCaseStringMap& WellKnownFolderImpl::GetSidToUserNameMap() {
  return m_private->m_sidToUserNameMap;
}

void WellKnownFolderImpl::LoadUserShellFolderLookupSetting() {
  uint32_t value = 1;
  ZBPlatformInfo store;
  // Any result but 1 counts as no setting, and the default is put back in case the call changed
  // value.
  if (store.getNumber("FileSystemAgent", "nEnableUserShellFolderLookup", &value) != 1) value = 1;
  const auto mode = static_cast<int32_t>(value);
  const char* line = nullptr;
  switch (mode) {
    case 0:
      line = "User Shell Folders lookup is not enabled.";
      break;
    case 1:
      line = "User Shell Folders lookup is enabled only for normal users.";
      break;
    case 2:
      line = "User Shell Folders lookup is enabled for all users.";
      break;
    default:
      break;
  }
  // A mode outside 0 to 2 gives no message but is still stored, and IsUserShellFolderLookupEnabled
  // then treats it as off.
  if (line != nullptr) {
    if (auto writer = g_ptrLogWriter.load(); writer && writer->GetDebugLevel() >= 1)
      writer->Log(1, "WellKnownFolderImpl::LoadUserShellFolderLookupSetting", __LINE__, 0, nullptr,
                  "%s", line);
  }
  m_private->m_userShellFolderLookup = mode;
}

// In mode 1, S-1-5-18 gives false; in mode 2 it gives true.
bool WellKnownFolderImpl::IsUserShellFolderLookupEnabled(const std::string& sid) {
  switch (m_private->m_userShellFolderLookup) {
    case 1:
      return IsNormalUser(sid);
    case 2:
      return true;
    default:
      return false;
  }
}

CHxError WellKnownFolderImpl::BuildDisplayName() {
  for (const auto& row : kDisplayNameRows)
    m_private->m_monikerToDisplayNameMap.emplace(row[0], row[1]);
  return CHxError::Success();
}
