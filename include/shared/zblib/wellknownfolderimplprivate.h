// The state a WellKnownFolderImpl shares with its copies: moniker tables,
// account filter, lookup mode and the results of resolution.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

// Orders keys comparing ASCII letters without regard to case, so monikers,
// SIDs and user tokens match however they are spelled. Paths are never keys
// of such a map: two folders that differ only in case are different folders.
struct less_nocase_cmp {
  bool operator()(const std::string& a, const std::string& b) const;
};

using NoCaseStringMap = std::map<std::string, std::string, less_nocase_cmp>;
using NoCaseStringMultimap = std::multimap<std::string, std::string, less_nocase_cmp>;

struct WellKnownFolderImplPrivate {
  // SID text to account text; kept for derived classes.
  NoCaseStringMap m_sidToUserNameMap;
  // Moniker to the value name under a user's shell-folder keys.
  NoCaseStringMap m_monikerToRegValueMap;
  // Moniker to the name shown for it.
  NoCaseStringMap m_monikerToDisplayNameMap;
  // User token ("HQ\user1\%Desktop%") to path; grows with every resolution.
  NoCaseStringMultimap m_userTokenToPathsMap;
  uint32_t m_subclientId = 0;
  // Accounts whose profiles are backed up; empty means every account.
  std::list<std::string> m_listOfProfilesToBackup;
  // Parent folder of most profiles, filled by the profile enumeration.
  std::string m_profilesDirectory;
  // User Shell Folders lookup: 0 off, 1 normal users only, 2 all users.
  int32_t m_userShellFolderLookup = 1;
};
