#include "common/zblib/shared/portablemachine_identity.h"

#include "platform/os/winerror.h"

namespace zb_internal {

uint32_t LogonForBrowse(const wchar_t*, const wchar_t*, const wchar_t*, BrowseToken* token) {
  token->handle = nullptr;
  return ERROR_NOT_SUPPORTED;
}

uint32_t ImpersonateForBrowse(const BrowseToken& token) {
  return token.handle == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED;
}

void RevertAndCloseForBrowse(BrowseToken* token) { token->handle = nullptr; }

}  // namespace zb_internal
