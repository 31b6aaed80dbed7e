// Library-wide state of zbcl: its status after initialisation and the self
// tests that decide it.
#pragma once

#include "shared/zbdatacrypt/zbc_zbcl.h"

namespace zbcl {

ZBCL_STATE Status();
void SetStatus(ZBCL_STATE state);
// Known-answer checks of AES and SHA-256; false when either is wrong.
bool SelfTestsPass();
// Whether the library runs in FIPS mode (OpenSSL's FIPS provider is the default).
bool FipsMode();

}  // namespace zbcl
