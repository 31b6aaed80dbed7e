// Google Drive and iCloud Drive folders of every profile.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::GetGoogleDrivePath(const NoCaseStringMultimap&,
                                                 std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::GetGoogleDrivePath");
}

void WellKnownFolderImpl::GetICloudDrivePath(const NoCaseStringMultimap&,
                                             std::vector<std::string>&) {}
