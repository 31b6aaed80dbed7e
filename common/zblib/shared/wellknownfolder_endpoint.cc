// Sync folders of the endpoint drive.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::GetLintorDrivePaths(std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::GetLintorDrivePaths");
}
