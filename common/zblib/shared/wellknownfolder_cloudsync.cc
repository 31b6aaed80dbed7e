// Dropbox, OneDrive and wallet folders of every profile.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::FindDropBoxes(std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::FindDropBoxes");
}

CHxError WellKnownFolderImpl::FindOneDrivePaths(std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::FindOneDrivePaths");
}

CHxError WellKnownFolderImpl::FindCryptoWalletPaths(std::vector<std::string>&) {
  return NotBuiltYet("WellKnownFolderImpl::FindCryptoWalletPaths");
}

long WellKnownFolderImpl::ReadOneDriveRegistry(zb::os::RegHive, const std::string&,
                                               std::vector<std::string>&) {
  return wkf_internal::kErrorCallNotImplemented;
}

long WellKnownFolderImpl::ReadOneDrivePersonalAndBusinessPaths(zb::os::RegHive, const std::string&,
                                                               std::vector<std::string>&) {
  return wkf_internal::kErrorCallNotImplemented;
}

long WellKnownFolderImpl::ReadOneDriveAllAccountsKeys(zb::os::RegHive, const std::string&,
                                                      std::vector<std::string>&) {
  return wkf_internal::kErrorCallNotImplemented;
}

long WellKnownFolderImpl::ReadOneDriveUserFolder(auto_reg_key&, const std::string&, std::string&) {
  return wkf_internal::kErrorCallNotImplemented;
}

long WellKnownFolderImpl::GetCryptoWalletPathForUser(zb::os::RegHive, const std::string&,
                                                     std::vector<std::string>&) {
  return wkf_internal::kErrorCallNotImplemented;
}

bool GetDropBoxDataPath(const char*, std::string&) { return false; }
