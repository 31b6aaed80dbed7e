// Shell libraries: the folders a "*.library-ms" description lists.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::EnumLibraryFolders(const wchar_t*, const std::string&,
                                                 NoCaseStringMultimap*) {
  return NotBuiltYet("WellKnownFolderImpl::EnumLibraryFolders");
}

CHxError WellKnownFolderImpl::ExtractFolderPathFromLibrary(const std::wstring&, const std::string&,
                                                           NoCaseStringMultimap*) {
  return NotBuiltYet("WellKnownFolderImpl::ExtractFolderPathFromLibrary");
}
