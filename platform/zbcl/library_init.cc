// zbcl_init: the library is ready once OpenSSL is up and the self tests pass.
// A separate unit so that test doubles can replace this one entry.
#include <openssl/crypto.h>

#include <string>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/library.h"
#include "platform/zbcl/zbcl.h"

ZBCL_API int zbcl_init(const char* /*libraryPath*/, char* error, int errorSize) {
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    zbcl::WriteError(error, errorSize, "OpenSSL could not be initialised");
    return zbcl::kCryptoFailure;
  }
  zbcl::SetStatus(ZBCL_STATE_POST);
  // A failed self test leaves the library loaded in the error state, where it
  // makes no context: the status line tells why.
  if (!zbcl::SelfTestsPass()) {
    zbcl::SetStatus(ZBCL_STATE_ERROR);
  } else {
    zbcl::SetStatus(zbcl::FipsMode() ? ZBCL_STATE_FIPS : ZBCL_STATE_LOADED);
  }
  return zbcl::kOk;
}
