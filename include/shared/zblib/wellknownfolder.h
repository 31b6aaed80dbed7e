// Folder monikers of a backup content list ("%Desktop%", "%APPDATA%", ...)
// and the object that resolves them into the real folders of every user
// profile of the machine.
//
// WellKnownFolder holds the 20 monikers a content list may name and the ones
// a caller added; the known-moniker test is case-sensitive. WellKnownFolderImpl
// adds the moniker tables, the account filter and the User Shell Folders
// lookup mode in a private part that copies share (see
// wellknownfolderimplprivate.h). Nothing here takes a lock: a caller that
// uses one object, or copies of it, on several threads serialises the calls.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/hxutils/fx_registry.h"
#include "platform/hxutils/hx_error.h"
#include "platform/os/registry.h"
#include "shared/zblib/wellknownfolderimplprivate.h"

// A resolved folder and the text shown for it.
class CWellKnownFolderInfo {
 public:
  std::string m_path;
  std::string m_label;
};

class WellKnownFolder {
 public:
  WellKnownFolder();
  WellKnownFolder(const WellKnownFolder&) = default;
  WellKnownFolder& operator=(const WellKnownFolder&) = default;
  virtual ~WellKnownFolder();

  // The base adds nothing and returns 0.
  virtual unsigned int GetPaths(std::list<CWellKnownFolderInfo>& paths);
  virtual unsigned int GetPaths(std::vector<std::string>& paths) = 0;
  // True for a known moniker, spelled with case, optionally after one fsep.
  virtual bool IsWellKnownFolder(const std::string& item) const;
  // Adds each item; refused ones are appended to `rejected` when given. True
  // when the content grew.
  virtual bool AddContent(const std::vector<std::string>& items,
                          std::vector<std::string>* rejected);
  // Adds a known moniker (stored without a leading fsep); false otherwise.
  virtual bool AddContent(const std::string& item);

  // The separator that may precede a moniker in a content item.
  static char fsep;

  // Path results (wellknownfolder_paths.cc).
  // Appends the log folder of every product instance of the machine.
  void EnumerateLogFolders(std::vector<std::string>& folders);
  // A whole content list in, its paths out, in one call.
  static std::vector<std::string> expandMonikers(const std::vector<std::string>& items);
  static std::list<std::string> expandMonikers(const std::list<std::string>& items);

  // Mapping file (wellknownfolder_mapping.cc): promotes or removes numbered
  // copies of the mapping file in `folder`.
  void CleanupMappingFile(const std::string& folder, int64_t number);

 protected:
  std::set<std::string> m_contentSet;
  std::set<std::string> m_wellKnownFolderSet;
};

class WellKnownFolderImpl : public WellKnownFolder {
 public:
  WellKnownFolderImpl();
  // Copies share one private part: accounts, lookup mode and results set
  // through one are seen by all. Content sets stay separate.
  WellKnownFolderImpl(const WellKnownFolderImpl&) = default;
  WellKnownFolderImpl& operator=(const WellKnownFolderImpl&) = default;
  ~WellKnownFolderImpl() override;

  // Path results (wellknownfolder_paths.cc): the number of paths afterwards,
  // 0 on failure.
  unsigned int GetPaths(std::list<CWellKnownFolderInfo>& paths) override;
  unsigned int GetPaths(std::vector<std::string>& paths) override;
  bool AddContent(const std::string& item) override;
  using WellKnownFolder::AddContent;
  // "DOMAIN\user" of a SID text, looked up afresh (wellknownfolder_profiles.cc).
  virtual CHxError GetAccountNameFromSid(const std::string& sid, std::string& account);

  // The name shown for a moniker, found without regard to case; else
  // ERROR_NOT_FOUND and `name` unchanged.
  CHxError GetDisplayNameForMoniker(const std::string& moniker, std::string& name);

  // Kept for callers; does nothing.
  void Initialize();
  // Accounts ("DOMAIN\user") whose profiles are backed up; empty means all.
  void SetListOfProfilesToBackup(const std::list<std::string>& accounts);
  void SetSubclientId(unsigned long id);
  // True when `accounts` is empty or any entry equals `account` without
  // regard to ASCII case.
  bool ShouldProfileBeBackedUp(const std::string& account, const std::list<std::string>& accounts);

  // Profiles and accounts (wellknownfolder_profiles.cc).
  // Adds one entry per backed-up profile: SID to profile path and SID to
  // account; refreshes the profiles folder.
  CHxError EnumUserProfilePathsRegistry(NoCaseStringMap& sidToPath, NoCaseStringMap& sidToAccount);
  CHxError GetUserProfileFolderReg(const std::string& sid, std::string& profilePath);

  // Per-user shell folders (wellknownfolder_userfolders.cc).
  // Expands the monikers of `monikers` for every profile into `results`
  // (moniker to path) and `tokens` (user token to path); only adds.
  CHxError EnumUserFolders(const NoCaseStringMap& monikers, NoCaseStringMultimap& results,
                           NoCaseStringMultimap& tokens);
  CHxError AddDelimiterSeperatedPathToList(const std::string& list, const std::string& base,
                                           const std::string& delimiter,
                                           std::list<std::string>& output);

  // Shell libraries (wellknownfolder_libraries.cc).
  CHxError EnumLibraryFolders(const wchar_t* librariesFolder, const std::string& moniker,
                              NoCaseStringMultimap* results);
  CHxError ExtractFolderPathFromLibrary(const std::wstring& libraryFile, const std::string& moniker,
                                        NoCaseStringMultimap* results);

  // Path results (wellknownfolder_paths.cc): the eight monikers the mapping
  // file always covers.
  CHxError GetNonDefaultMonikers(std::vector<std::string>& monikers);

  // Mapping file (wellknownfolder_mapping.cc).
  CHxError GetUserTokenToPathsMapForMapFile(NoCaseStringMultimap& tokens);
  CHxError WriteMonikerMapping(const std::string& file);
  bool GenerateUserMonikerToActualMapping(const std::string& file);
  bool GenerateUserMonikerToActualMapping(std::vector<std::string>& lines);

  // Endpoint drive sync folders (wellknownfolder_endpoint.cc).
  CHxError GetLintorDrivePaths(std::vector<std::string>& paths);

  // Cloud-sync and wallet folders (wellknownfolder_cloudsync.cc).
  CHxError FindDropBoxes(std::vector<std::string>& paths);
  CHxError FindOneDrivePaths(std::vector<std::string>& paths);
  CHxError FindCryptoWalletPaths(std::vector<std::string>& paths);
  long ReadOneDriveRegistry(zb::os::RegHive root, const std::string& userKey,
                            std::vector<std::string>& paths);
  long ReadOneDrivePersonalAndBusinessPaths(zb::os::RegHive root, const std::string& keyPath,
                                            std::vector<std::string>& paths);
  long ReadOneDriveAllAccountsKeys(zb::os::RegHive root, const std::string& keyPath,
                                   std::vector<std::string>& keys);
  long ReadOneDriveUserFolder(auto_reg_key& key, const std::string& keyPath, std::string& folder);
  long GetCryptoWalletPathForUser(zb::os::RegHive root, const std::string& userKey,
                                  std::vector<std::string>& paths);

  // Google Drive and iCloud Drive (wellknownfolder_gdrive.cc), from the
  // moniker results of EnumUserFolders.
  CHxError GetGoogleDrivePath(const NoCaseStringMultimap& results, std::vector<std::string>& paths);
  void GetICloudDrivePath(const NoCaseStringMultimap& results, std::vector<std::string>& paths);

  // The private part, for the resolution code and its tests.
  WellKnownFolderImplPrivate& Private() { return *m_private; }
  const WellKnownFolderImplPrivate& Private() const { return *m_private; }

 protected:
  // True for local, domain (S-1-5-21) and Azure AD (S-1-12-1) account SIDs.
  virtual bool IsNormalUser(const std::string& sid);
  NoCaseStringMap& GetSidToUserNameMap();
  // Reads FileSystemAgent/nEnableUserShellFolderLookup (1 when absent).
  void LoadUserShellFolderLookupSetting();
  // Mode 1: normal users only; 2: everyone; anything else: no one.
  bool IsUserShellFolderLookupEnabled(const std::string& sid);
  CHxError BuildDisplayName();

  // Profiles and accounts (wellknownfolder_profiles.cc). Codes are Win32
  // codes, 0 on success.
  unsigned long LoadUserProfileFoldersRegistryHandles(const std::string& sid,
                                                      const std::string& profilePath,
                                                      const std::string& account, bool& hiveLoaded,
                                                      auto_reg_key& shellFolders,
                                                      auto_reg_key& userShellFolders);
  unsigned long OpenUserProfileFolders(const std::wstring& subkey, const std::string& sid,
                                       const std::string& profilePath, bool& hiveLoaded,
                                       auto_reg_key& key);
  bool QueryUserProfileFolderPath(auto_reg_key& shellFolders, auto_reg_key& userShellFolders,
                                  const std::wstring& valueName, const std::string& profilePath,
                                  wchar_t* buffer, unsigned long bufferBytes);
  bool ExpandUserProfilePath(const std::string& profilePath, wchar_t* buffer,
                             unsigned long capacity);

 private:
  boost::shared_ptr<WellKnownFolderImplPrivate> m_private;
};

// The Dropbox folder recorded under an application-data folder
// (wellknownfolder_cloudsync.cc).
bool GetDropBoxDataPath(const char* appDataFolder, std::string& path);
