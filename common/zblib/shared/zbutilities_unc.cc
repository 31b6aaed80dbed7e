// Network-share connections. A Windows program connects a share by its UNC
// name before it opens files there; here shares are mounted by the system's
// administrator, and a connection by name with a user's password has no
// counterpart, so the calls say so rather than pretend.
#include "platform/os/winerror.h"
#include "shared/zblib/zbutilities.h"

namespace {

template <class Char>
int Unsupported(const Char* remoteName) {
  return remoteName == nullptr || *remoteName == 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED;
}

}  // namespace

int ConnectToUNCPathA(char* remoteName, char*, char*) { return Unsupported(remoteName); }
int ConnectToUNCPathW(wchar_t* remoteName, wchar_t*, wchar_t*) { return Unsupported(remoteName); }
int DisconnectUNCPathA(char* remoteName) { return Unsupported(remoteName); }
int DisconnectUNCPathW(wchar_t* remoteName) { return Unsupported(remoteName); }
