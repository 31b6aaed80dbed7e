// The subclient overlay and the feature cache over a real store file.
#include "shared/zblib/zbsubclientinfo.h"

#include <list>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// Checks that a subclient reads a section through a layer of its own, and that feature answers are
// kept by name. Tests write through `store` and read through an overlay or cache object, or the
// other way round, so both sides must reach the same data. `env` is declared before `store`, so it
// is set up first and torn down last.
class OverlayTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env;
  ZBPlatformInfo store{0, 0};
};

TEST_F(OverlayTest, SubclientsInheritTheSectionAndKeepTheirOwn) {
  ASSERT_EQ(1, store.setNumber("S", "n", 5));
  ZBSubclientInfo seven(7), eight(8);
  uint32_t n = 0;
  ASSERT_EQ(1, seven.getValue("S", "n", n));
  EXPECT_EQ(5u, n);
  ASSERT_EQ(1, seven.setValue("S", "n", 9u));
  ASSERT_EQ(1, seven.getValue("S", "n", n));
  EXPECT_EQ(9u, n);
  ASSERT_EQ(1, eight.getValue("S", "n", n));
  EXPECT_EQ(5u, n);
  uint32_t stored = 0;
  ASSERT_EQ(1, store.getNumber("S", "n", &stored));
  EXPECT_EQ(5u, stored);
  // The layer is a sub-section named ".sc-" plus the id, so subclient 7 writes to S\.sc-7 and
  // leaves the 5 in S alone.
  ASSERT_EQ(1, store.getNumber("S\\.sc-7", "n", &stored));
  EXPECT_EQ(9u, stored);

  ZBSubclientInfo negative(-3);
  // 1 << 40 has no bits set in its low 32, so a value cut to 32 bits would come back as 0.
  ASSERT_EQ(1, negative.setValue("S", "big", uint64_t{1} << 40));
  uint64_t big = 0;
  ASSERT_EQ(1, negative.getValue("S", "big", big));
  EXPECT_EQ(uint64_t{1} << 40, big);
  std::string text;
  ASSERT_EQ(1, store.getString("S\\.sc--3", "big", &text));
  EXPECT_EQ("1099511627776", text);
}

// A default is written only when neither layer holds the value, and then
// into the sub-section: the section's later values still reach others.
TEST_F(OverlayTest, ReadWithDefaultKeepsInheriting) {
  ASSERT_EQ(1, store.setString("S", "t", "section"));
  ZBSubclientInfo sub(7);
  std::string value;
  ASSERT_EQ(1, sub.getValue("S", "t", value, "default"));
  EXPECT_EQ("section", value);
  std::string raw;
  // An inherited value must not be copied down: a copy here would hide the later "changed" from
  // this subclient.
  EXPECT_EQ(0, store.getString("S\\.sc-7", "t", &raw));
  ASSERT_EQ(1, store.setString("S", "t", "changed"));
  ASSERT_EQ(1, sub.getValue("S", "t", value, "default"));
  EXPECT_EQ("changed", value);

  ASSERT_EQ(1, sub.getValue("S", "missing", value, "default"));
  EXPECT_EQ("default", value);
  ASSERT_EQ(1, store.getString("S\\.sc-7", "missing", &raw));
  EXPECT_EQ(0, store.getString("S", "missing", &raw));
  EXPECT_EQ(0, sub.getValue("S", "other", value));
}

TEST_F(OverlayTest, Booleans) {
  ZBSubclientInfo sub(1);
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"Y", true},     {"y", true},    {"1", true}, {"true", true}, {"TRUE", true},
               {"True", false}, {"yes", false}, {"", false}, {"N", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(1, store.setString("S\\.sc-1", "b", c.text));
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails the
    // row.
    bool value = !c.expected;
    EXPECT_EQ(1, sub.getValue("S", "b", value));
    EXPECT_EQ(c.expected, value);
  }
  bool value = true;
  // A missing value returns 0 but still overwrites the output with false.
  EXPECT_EQ(0, sub.getValue("S", "none", value));
  EXPECT_FALSE(value);
  ASSERT_EQ(1, sub.setValue("S", "w", true));
  std::string raw;
  ASSERT_EQ(1, store.getString("S\\.sc-1", "w", &raw));
  EXPECT_EQ("Y", raw);
}

TEST_F(OverlayTest, DeleteAndSubKeysTouchTheRightLayer) {
  ASSERT_EQ(1, store.setString("S", "t", "section"));
  ZBSubclientInfo sub(2);
  // Delete looks only in the sub-section, so the section's value is neither returned nor removed.
  EXPECT_EQ("", sub.deleteValue("S", "t"));
  std::string raw;
  EXPECT_EQ(1, store.getString("S", "t", &raw));
  ASSERT_EQ(1, sub.setValue("S", "t", std::string("mine")));
  EXPECT_EQ("mine", sub.deleteValue("S", "t"));
  EXPECT_EQ(0, store.getString("S\\.sc-2", "t", &raw));

  std::list<std::string> keys{"kept"};
  EXPECT_FALSE(sub.getSubKeys("S", nullptr));
  ASSERT_TRUE(store.createRegKey("~S\\.sc-2\\inner"));
  ASSERT_TRUE(store.createRegKey("~S\\plain"));
  EXPECT_TRUE(sub.getSubKeys("S", &keys));
  // Keys are appended to what the list holds: first the sub-section's, then the section's, where
  // .sc-2 is itself a key.
  EXPECT_EQ((std::list<std::string>{"kept", "inner", ".sc-2", "plain"}), keys);
  std::list<std::string> none;
  EXPECT_TRUE(sub.getSubKeys("Nothing", &none));
  EXPECT_TRUE(none.empty());
}

TEST_F(OverlayTest, FeatureAnswersAreKeptUntilAskedAgain) {
  ZbFeatureCache cache("Instance001");
  ASSERT_EQ(1, store.setNumber("Features", "F", 1));
  EXPECT_TRUE(cache.IsFeatureEnabled("F"));
  ASSERT_EQ(1, store.setNumber("Features", "F", 0));
  // The store now says 0, but the first answer is still served.
  EXPECT_TRUE(cache.IsFeatureEnabled("F"));
  EXPECT_FALSE(cache.IsFeatureEnabled("f"));  // another name: read now (none)
  EXPECT_FALSE(cache.IsFeatureEnabledUpdated("F"));
  ASSERT_EQ(1, store.setNumber("Features", "F", 1));
  // The updated read also replaced the kept answer, so the new 1 stays unseen until the refresh.
  EXPECT_FALSE(cache.IsFeatureEnabled("F"));
  cache.RefreshCache();
  EXPECT_TRUE(cache.IsFeatureEnabled("F"));
}

}  // namespace
