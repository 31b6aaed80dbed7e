// What the crypto classes over libzbcl share: making a library context and
// reading why an entry failed. Private to the crypto layer.
#pragma once

#include <string>

#include "shared/zbdatacrypt/zbc_zbcl.h"

namespace zbcrypt {

// The library's text for the last failure on `context` ("" when it has none).
std::string LibraryReason(void* context);

// A new context from a family's init entry (the address of its pointer in
// Zbcl, read once the library is bound: Zbcl::init comes first and throws
// when it cannot bind); null, and the library's text in *reason, when the
// entry refuses.
void* NewLibraryContext(const ZbclCtxInitFn* init, std::string* reason);

}  // namespace zbcrypt
