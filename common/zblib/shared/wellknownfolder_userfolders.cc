// Monikers expanded into the shell folders of every profile.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::EnumUserFolders(const NoCaseStringMap&, NoCaseStringMultimap&,
                                              NoCaseStringMultimap&) {
  return NotBuiltYet("WellKnownFolderImpl::EnumUserFolders");
}

CHxError WellKnownFolderImpl::AddDelimiterSeperatedPathToList(const std::string&,
                                                              const std::string&,
                                                              const std::string&,
                                                              std::list<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::AddDelimiterSeperatedPathToList");
}
