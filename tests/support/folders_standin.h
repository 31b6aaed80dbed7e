// Stand-ins of WellKnownFolderImpl for the folder tests: one with the
// protected members opened, and one whose accounts come from a small table
// so the account database stays out of the case.
#pragma once

#include <string>

#include "shared/zblib/wellknownfolder.h"

namespace zbtest {

inline constexpr char kSid1[] = "S-1-5-21-1-2-3-1001";  // "HQ\user1"
inline constexpr char kSid2[] = "S-1-5-21-1-2-3-1002";  // "HQ\user2"

class OpenFolders : public WellKnownFolderImpl {
 public:
  using WellKnownFolderImpl::ExpandUserProfilePath;
  using WellKnownFolderImpl::GetSidToUserNameMap;
  using WellKnownFolderImpl::IsNormalUser;
  using WellKnownFolderImpl::IsUserShellFolderLookupEnabled;
  using WellKnownFolderImpl::LoadUserProfileFoldersRegistryHandles;
  using WellKnownFolderImpl::OpenUserProfileFolders;
  using WellKnownFolderImpl::QueryUserProfileFolderPath;
};

// Names kSid1, kSid2 and S-1-5-18; any other SID has no account (1332).
class TableFolders : public OpenFolders {
 public:
  CHxError GetAccountNameFromSid(const std::string& sid, std::string& account) override {
    if (sid == kSid1)
      account = "HQ\\user1";
    else if (sid == kSid2)
      account = "HQ\\user2";
    else if (sid == "S-1-5-18")
      account = "NT AUTHORITY\\SYSTEM";
    else
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("Folders"), 1332);
    return CHxError::Success();
  }
};

}  // namespace zbtest
