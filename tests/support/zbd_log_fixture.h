// A test whose process log ("zbd") goes to "<test folder>/logs", set through
// the test's own store, with readers of what it received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace zbtest {

class ZbdLogTest : public ::testing::Test {
 protected:
  ZbdLogTest() = default;
  // Stores "zbd_DEBUGLEVEL" = `debugLevel` before the log starts.
  explicit ZbdLogTest(uint32_t debugLevel) : debugLevel_(debugLevel) {}

  void SetUp() override;
  void TearDown() override;

  // The body lines of the zbd log files so far (the writer flushed first).
  std::vector<std::string> LogLines();
  // How many of them hold `part`.
  int Count(const std::string& part);

  TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  std::string logs_;

 private:
  std::optional<uint32_t> debugLevel_;
};

}  // namespace zbtest
