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
#include <string>

#include <set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/hxutils/hx_error.h"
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

  // Resolution into path lists is not built yet: both return 0 (failure)
  // and leave the list as it was.
  unsigned int GetPaths(std::list<CWellKnownFolderInfo>& paths) override;
  unsigned int GetPaths(std::vector<std::string>& paths) override;
  bool AddContent(const std::string& item) override;
  using WellKnownFolder::AddContent;
  // Account lookup is not built yet: ERROR_CALL_NOT_IMPLEMENTED.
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

 private:
  boost::shared_ptr<WellKnownFolderImplPrivate> m_private;
};
