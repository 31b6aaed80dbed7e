// A test with its own store (zbtest::TestEnv) and helpers that write and
// delete values through a store handle of their own, never through the
// object under test. Sections are as ZBPlatformInfo takes them.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zbtest {

class StoreTest : public ::testing::Test {
 protected:
  static void SetNumber(const char* section, const char* name, uint32_t value);
  static void SetNumber(const std::string& section, const char* name, uint32_t value) {
    SetNumber(section.c_str(), name, value);
  }
  static void SetText(const char* section, const char* name, const std::string& text);
  static void SetText(const std::string& section, const char* name, const std::string& text) {
    SetText(section.c_str(), name, text);
  }
  static void Delete(const char* section, const char* name);
  static void Delete(const std::string& section, const char* name) {
    Delete(section.c_str(), name);
  }

  TestEnv env_;
};

}  // namespace zbtest
