/*
 * Runs four readers of the focus and product type against one writer that changes both 20,000
 * times and resets them from the environment every 1,000 rounds. Readers only count mismatches in
 * a shared atomic, and the test judges the total once every thread has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/zbfocus/zbpi_focus.h"
#include "support/test_env.h"

namespace {

// Readers keep using the texts they got while a writer replaces them: every
// text read must be whole and one of the values ever set.
TEST(ZbpiFocusMtTest, ReadersSeeWholeValuesWhileSettersRun) {
  zbtest::TestEnv env;
  // The first name must stay listed, since a reset brings it back.
  const std::vector<std::string> values = {"Instance001", "Instance002", "LongerInstanceName003"};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&]() {
      std::vector<const char*> kept;
      while (!stop.load()) {
        const char* focus = ZBPI_Focus::getFocus();
        kept.push_back(focus);
        // Rechecking at most 64 earlier pointers catches a text freed or overwritten after it was
        // handed out.
        if (kept.size() > 64) kept.erase(kept.begin());
        for (const char* text : kept) {
          bool known = false;
          for (const auto& v : values) known = known || std::strcmp(text, v.c_str()) == 0;
          if (!known) ++bad;
        }
        const ZEMBRIK_PRODUCT_TYPE type = ZBPI_Focus::getProductType();
        if (type != ZEMBRIK_PRODUCT_TYPE_SOLMIRA && type != ZEMBRIK_PRODUCT_TYPE_REPORTING) ++bad;
      }
    });
  }
  std::thread writer([&]() {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(ZBPI_Focus::setFocus(values[i % values.size()].c_str()));
      ZBPI_Focus::setProductType(i % 2 ? ZEMBRIK_PRODUCT_TYPE_REPORTING
                                       : ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
      if (i % 1000 == 0) ZBPI_Focus::resetFromEnvironment();
    }
    stop = true;
  });
  // The writer goes first because the readers loop until it sets the stop flag.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
