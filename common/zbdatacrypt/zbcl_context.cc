/*
 * Makes library contexts for the crypto classes and turns the library's error text into strings
 * they can put in their exceptions.
 */
#include "common/zbdatacrypt/zbcl_context_internal.h"

namespace zbcrypt {

namespace {
constexpr int kErrorBufferSize = 1024;
}  // namespace

std::string LibraryReason(void* context) {
  const char* text = Zbcl::get_last_error(context);
  return text != nullptr ? text : "";
}

void* NewLibraryContext(const ZbclCtxInitFn* init, std::string* reason) {
  // Binding fills the pointer that init points at, so *init must not be read before this call.
  Zbcl::init();
  char error[kErrorBufferSize] = {};
  void* context = (*init)(nullptr, error, kErrorBufferSize);
  if (context == nullptr) {
    error[kErrorBufferSize - 1] = '\0';
    *reason = error;
  }
  return context;
}

}  // namespace zbcrypt
