// VM and client names taken from a command line, and the shortened count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/zblib/vmargsadjust.h"

namespace {

// Builds VMArgsAdjust objects over made-up command lines and checks the names they hold, the
// missing flags and the count the constructor leaves behind. Each row of the first test becomes
// writable strings, then an argv array, then one object, and the strings are overwritten before
// the names are read. The second test follows the names through a move and a copy.
TEST(VMArgsAdjustTest, TakesNamesAndShortensTrailingPairs) {
  struct Case {
    std::vector<std::string> args;  // the program included
    bool client;
    int count;
    const char* vm;  // null: missing
    const char* cn;
  };
  // The order of the pairs matters: six words ending in -cn C1 -vm VM1 come down to 2, the same
  // pairs the other way round only to 4. Without the client flag -cn is an ordinary word, so a -vm
  // pair in front of it stays counted and 6 remains.
  const Case cases[] = {
      {{"prog", "x"}, true, 2, nullptr, nullptr},
      {{"prog", "-vm", "VM1"}, true, 1, "VM1", nullptr},
      {{"prog", "-vm", "VM1"}, false, 1, "VM1", nullptr},
      {{"prog", "a", "-cn", "C1", "-vm", "VM1"}, true, 2, "VM1", "C1"},
      {{"prog", "a", "-vm", "VM1", "-cn", "C1"}, true, 4, "VM1", "C1"},
      {{"prog", "a", "-vm", "VM1", "-cn", "C1"}, false, 6, "VM1", nullptr},
      {{"prog", "a", "-cn", "C1"}, false, 4, nullptr, nullptr},
      {{"prog", "a", "-VM", "VM1"}, true, 4, nullptr, nullptr},
      {{"prog", "a", "b", "-cn"}, true, 4, nullptr, nullptr},
      {{"prog", "a", "b", "-vm"}, true, 4, nullptr, nullptr},
      {{"prog", "-vm", "V1", "a", "-vm", "V2"}, true, 4, "V2", nullptr},
      {{"prog", "-vm", "V1", "-vm", "V2", "x"}, true, 6, "V1", nullptr},
      // The word taken as the client name is still read as "-vm".
      {{"prog", "-cn", "-vm", "V1", "x"}, true, 5, "V1", "-vm"},
      {{"-vm", "V1", "x"}, true, 3, "V1", nullptr},
      {{"prog", "-vm", ""}, true, 1, "", nullptr},
      {{"prog", "-cn", "C1", "-vm", "V1"}, true, 1, "V1", "C1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = c.args;
    std::vector<char*> argv;
    // These pointers lead into texts, so no string may be added or grow while argv is in use.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    int count = static_cast<int>(c.args.size());
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.client ? " client" : ""));
    VMArgsAdjust adjust(count, argv.data(), c.client);
    // The names are copies: the caller's texts may change afterwards.
    for (auto& text : texts) text.assign(text.size(), '#');
    EXPECT_EQ(count, c.count);
    // An empty name still counts as given: -vm followed by "" is not missing.
    EXPECT_EQ(adjust.vmNameMissing(), c.vm == nullptr);
    EXPECT_STREQ(adjust.getName(), c.vm ? c.vm : "**FatalError**");
    EXPECT_EQ(adjust.clientNameMissing(), c.cn == nullptr);
    EXPECT_STREQ(adjust.getClientName(), c.cn ? c.cn : "**FatalError**");
  }
}

TEST(VMArgsAdjustTest, CopiesKeepEverything) {
  std::string texts[] = {"prog", "-cn", "C1", "-vm", "V1"};
  char* argv[] = {texts[0].data(), texts[1].data(), texts[2].data(),
                  texts[3].data(), texts[4].data(), nullptr};
  int count = 5;
  VMArgsAdjust adjust(count, argv, true);
  VMArgsAdjust moved(std::move(adjust));
  VMArgsAdjust assigned = moved;
  EXPECT_STREQ(assigned.getName(), "V1");
  EXPECT_STREQ(assigned.getClientName(), "C1");
  EXPECT_FALSE(assigned.clientNameMissing());
  int none = 0;
  // With a count of zero the argument array may be null.
  VMArgsAdjust empty(none, nullptr, true);
  EXPECT_TRUE(empty.vmNameMissing());
}

}  // namespace
