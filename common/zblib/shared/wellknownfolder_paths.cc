// Content monikers turned into a pruned list of real folders.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

unsigned int WellKnownFolderImpl::GetPaths(std::list<CWellKnownFolderInfo>&) { return 0; }

unsigned int WellKnownFolderImpl::GetPaths(std::vector<std::string>&) { return 0; }

void WellKnownFolder::EnumerateLogFolders(std::vector<std::string>&) {}

CHxError WellKnownFolderImpl::GetNonDefaultMonikers(std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::GetNonDefaultMonikers");
}

std::vector<std::string> WellKnownFolder::expandMonikers(const std::vector<std::string>&) {
  return {};
}

std::list<std::string> WellKnownFolder::expandMonikers(const std::list<std::string>&) { return {}; }
