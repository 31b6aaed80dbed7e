/*
 * Answers whether one user may read or write a folder, judged by the effective rights that the
 * folder's security descriptor gives that user. Both questions go through Ask, which sets up the
 * user's client context on first use, gets the rights mask from GetAccessMask and tests it with
 * MaskGrantsRead or MaskGrantsWrite. The context is kept for later questions, while the descriptor
 * is read anew for each one.
 */
#include "shared/zblib/zbauthmgr.h"

#include <new>

#include "platform/hxutils/hx_security.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"

CAuthManager::CAuthManager(const std::string& user) : user_(user) {}

// Either the generic bit or the full set of file read bits is enough; a mask with just some of the
// file bits isn't.
bool CAuthManager::MaskGrantsRead(uint32_t mask) {
  return (mask & kGenericRead) != 0 || (mask & kFileGenericRead) == kFileGenericRead;
}

bool CAuthManager::MaskGrantsWrite(uint32_t mask) {
  return (mask & kGenericWrite) != 0 || (mask & kFileGenericWrite) == kFileGenericWrite;
}

// initialized_ is set last, so after a failure the next call starts again with a new resource
// manager.
CHxError CAuthManager::Initialize() {
  if (initialized_) return CHxError::Success();
  resourceManager_.reset(new (std::nothrow) CAuthzResourceManager());
  if (!resourceManager_) {
    EvDebug().Error("CAuthManager::Initialize", "Failed to allocate memory for resource manager.");
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CAuthManager::Initialize"), ERROR_OUTOFMEMORY);
  }
  CHxError error = resourceManager_->GetAuthzClientContextForUser(user_, clientContext_);
  if (error.IsError()) {
    error.Push(FX_CODE_LOCATION("CAuthManager::Initialize"));
    return error;
  }
  initialized_ = true;
  return CHxError::Success();
}

// Needs clientContext_, so Initialize must have succeeded first; Ask sees to that.
CHxError CAuthManager::GetAccessMask(const std::string& folder, unsigned long& mask) {
  mask = 0;
  FXSecurityDescriptor descriptor;
  if (const uint32_t rc = FXSecurity::GetNamedSecurityInfo(folder, &descriptor); rc != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CAuthManager::GetAccessMask"), rc,
                                   "GetNamedSecurityInfoW failed, FolderName=[%s]", folder.c_str());
  }
  uint32_t rights = 0;
  CHxError error = clientContext_->GetEffectiveRights(descriptor, rights);
  if (error.IsError()) {
    error.Push(FX_CODE_LOCATION("CAuthManager::GetAccessMask"));
    return error;
  }
  mask = rights;
  // The DACL text serves only the debug line, so a failed conversion doesn't fail the query.
  std::string dacl;
  (void)FXSecurity::ConvertSecurityDescriptorDACLToString(descriptor, dacl);
  EvDebug().DebugLvl("CAuthManager::GetAccessMask", 3, "FolderName=[%s], Access=[%s], Mask=[%s]",
                     folder.c_str(), dacl.c_str(), FXSecurity::AccessMaskAsString(rights).c_str());
  return CHxError::Success();
}

// hasAccess is false both for a refusal and for an error, so callers must look at the returned
// error to tell them apart. fn names the public method in the error trace and the log.
CHxError CAuthManager::Ask(const char* fn, const std::string& folder, bool write, bool& hasAccess) {
  hasAccess = false;
  if (!initialized_) {
    CHxError error = Initialize();
    if (error.IsError()) {
      error.Push(FXCodeLocation(__FILE__, fn, __LINE__));
      return error;
    }
  }
  unsigned long mask = 0;
  CHxError error = GetAccessMask(folder, mask);
  if (error.IsError()) {
    error.Push(FXCodeLocation(__FILE__, fn, __LINE__));
    return error;
  }
  const uint32_t m = static_cast<uint32_t>(mask);
  hasAccess = write ? MaskGrantsWrite(m) : MaskGrantsRead(m);
  if (write) {
    EvDebug().DebugLvl(fn, 3, "User [%s] has (%s)write access on the folder [%s]", user_.c_str(),
                       hasAccess ? "" : "no ", folder.c_str());
  } else {
    EvDebug().DebugLvl(fn, 3, "User [%s] has (%s)read access on the folder [%s]", user_.c_str(),
                       hasAccess ? "" : "no ", folder.c_str());
  }
  return CHxError::Success();
}

CHxError CAuthManager::FolderHasReadAccess(const std::string& folder, bool& hasAccess) {
  return Ask("CAuthManager::FolderHasReadAccess", folder, false, hasAccess);
}

CHxError CAuthManager::FolderHasWriteAccess(const std::string& folder, bool& hasAccess) {
  return Ask("CAuthManager::FolderHasWriteAccess", folder, true, hasAccess);
}
