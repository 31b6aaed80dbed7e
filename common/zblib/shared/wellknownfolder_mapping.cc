// The moniker mapping file a restore reads.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::GetUserTokenToPathsMapForMapFile(NoCaseStringMultimap&) {
  return NotBuiltYet("WellKnownFolderImpl::GetUserTokenToPathsMapForMapFile");
}

CHxError WellKnownFolderImpl::WriteMonikerMapping(const std::string&) {
  return NotBuiltYet("WellKnownFolderImpl::WriteMonikerMapping");
}

bool WellKnownFolderImpl::GenerateUserMonikerToActualMapping(const std::string&) { return false; }

bool WellKnownFolderImpl::GenerateUserMonikerToActualMapping(std::vector<std::string>&) {
  return true;
}

void WellKnownFolder::CleanupMappingFile(const std::string&, int64_t) {}
