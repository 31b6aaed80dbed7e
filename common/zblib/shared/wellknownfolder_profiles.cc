// Profiles of the machine, their accounts and their shell-folder keys.
// Not built yet: each member gives the answer of a failure.
#include "shared/zblib/wellknownfolder.h"
#include "wellknownfolder_internal.h"

using wkf_internal::NotBuiltYet;

CHxError WellKnownFolderImpl::EnumUserProfilePathsRegistry(NoCaseStringMap&, NoCaseStringMap&) {
  return NotBuiltYet("WellKnownFolderImpl::EnumUserProfilePathsRegistry");
}

CHxError WellKnownFolderImpl::GetUserProfileFolderReg(const std::string&, std::string&) {
  return NotBuiltYet("WellKnownFolderImpl::GetUserProfileFolderReg");
}

CHxError WellKnownFolderImpl::GetAccountNameFromSid(const std::string&, std::string&) {
  return NotBuiltYet("WellKnownFolderImpl::GetAccountNameFromSid");
}

unsigned long WellKnownFolderImpl::LoadUserProfileFoldersRegistryHandles(const std::string&,
                                                                         const std::string&,
                                                                         const std::string&, bool&,
                                                                         auto_reg_key&,
                                                                         auto_reg_key&) {
  return wkf_internal::kErrorCallNotImplemented;
}

unsigned long WellKnownFolderImpl::OpenUserProfileFolders(const std::wstring&, const std::string&,
                                                          const std::string&, bool&,
                                                          auto_reg_key&) {
  return wkf_internal::kErrorCallNotImplemented;
}

bool WellKnownFolderImpl::QueryUserProfileFolderPath(auto_reg_key&, auto_reg_key&,
                                                     const std::wstring&, const std::string&,
                                                     wchar_t*, unsigned long) {
  return false;
}

bool WellKnownFolderImpl::ExpandUserProfilePath(const std::string&, wchar_t*, unsigned long) {
  return false;
}
