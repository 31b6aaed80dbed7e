/*
 * Builds a ZBPlatformInfo for each single write or delete and drops it on return.
 */
#include "support/store_test.h"

#include "shared/zblib/zbplatforminfo.h"

namespace zbtest {

void StoreTest::SetNumber(const char* section, const char* name, uint32_t value) {
  ZBPlatformInfo store;
  // A failure returns from this helper only; the calling test runs on.
  ASSERT_EQ(1, store.setNumber(section, name, value));
}

void StoreTest::SetText(const char* section, const char* name, const std::string& text) {
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.setString(section, name, text));
}

void StoreTest::Delete(const char* section, const char* name) {
  ZBPlatformInfo store;
  // The result is not checked.
  store.deleteField(section, name);
}

}  // namespace zbtest
