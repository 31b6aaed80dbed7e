/*
 * Checks how ZBPI_Focus takes its values from environment variables, how setters override them
 * until the next reset, and how a forced stop ends the process. The values are static state shared
 * by the tests, so those that read or set them begin with a TestEnv. Texts are compared as
 * strings, while the lifetime check keeps a raw pointer across a later set.
 */
#include "platform/zbfocus/zbpi_focus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

TEST(ZbpiFocusTest, ReadsTheEnvironment) {
  struct Row {
    const char* variable;
    const char* value;  // null: unset
    // A plain function pointer is enough because the lambdas below capture nothing; numbers become
    // text so that one column serves every getter.
    std::string (*read)();
    std::string expected;
  };
  auto focus = []() { return std::string(ZBPI_Focus::getFocus()); };
  auto remote = []() { return std::string(ZBPI_Focus::getRemoteToviCellFocus()); };
  auto client = []() { return std::string(ZBPI_Focus::getFocusClientName(false)); };
  auto pseudo = []() { return std::string(ZBPI_Focus::getFocusPseudoClientName()); };
  auto type = []() { return std::to_string(ZBPI_Focus::getProductType()); };
  auto service = []() { return std::to_string(ZBPI_Focus::AmIAService()); };
  // Names holding a slash, a backslash or two dots in a row read as empty, even "a..b", which is
  // no parent folder. A product type must be a number to its end, so "3x" falls back to 1 just as
  // "two" does.
  const Row rows[] = {
      {"SOLMIRA_FOCUS", "Instance002", focus, "Instance002"},
      {"SOLMIRA_FOCUS", nullptr, focus, ""},
      {"SOLMIRA_FOCUS", "", focus, ""},
      {"SOLMIRA_FOCUS", "..", focus, ""},
      {"SOLMIRA_FOCUS", "Inst/001", focus, ""},
      {"SOLMIRA_FOCUS", "Inst\\001", focus, ""},
      {"SOLMIRA_FOCUS", "a..b", focus, ""},
      {"SOLMIRA_PRODUCT_TYPE", "3", type, "3"},
      {"SOLMIRA_PRODUCT_TYPE", "2", type, "2"},
      {"SOLMIRA_PRODUCT_TYPE", nullptr, type, "1"},
      {"SOLMIRA_PRODUCT_TYPE", "two", type, "1"},
      {"SOLMIRA_PRODUCT_TYPE", "3x", type, "1"},
      {"SOLMIRA_REMOTE_FOCUS", "RemoteCell", remote, "RemoteCell"},
      {"SOLMIRA_REMOTE_FOCUS", nullptr, remote, ""},
      {"SOLMIRA_REMOTE_FOCUS", "../x", remote, ""},
      {"SOLMIRA_CLIENT_NAME", "client7", client, "client7"},
      {"SOLMIRA_PSEUDO_CLIENT_NAME", "pseudo7", pseudo, "pseudo7"},
      {"SOLMIRA_IS_SERVICE", "1", service, "1"},
      {"SOLMIRA_IS_SERVICE", "yes", service, "1"},
      {"SOLMIRA_IS_SERVICE", "0", service, "0"},
      {"SOLMIRA_IS_SERVICE", nullptr, service, "0"},
  };
  for (const Row& row : rows) {
    // The null check is needed here, as appending a null pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(row.variable) + "=" + (row.value ? row.value : "(unset)"));
    zbtest::TestEnv env;
    if (row.value) {
      env.SetEnv(row.variable, row.value);
    } else {
      env.SetEnv(row.variable, "");
      // Removing the variable makes this row test an absent value, which the row with "" does not
      // cover.
      unsetenv(row.variable);
    }
    // The reset has to follow the change of the variable, because it is what loads the new value.
    ZBPI_Focus::resetFromEnvironment();
    EXPECT_EQ(row.read(), row.expected);
  }
  EXPECT_STREQ(ZBPI_Focus::getProductName(), "Solmira");
}

TEST(ZbpiFocusTest, SettersAndPointerLifetime) {
  zbtest::TestEnv env;
  // Kept across the next set: replacing the focus must neither free nor rewrite this text.
  const char* first = ZBPI_Focus::getFocus();
  EXPECT_STREQ(first, "Instance001");

  EXPECT_TRUE(ZBPI_Focus::setFocus("Instance009"));
  EXPECT_STREQ(ZBPI_Focus::getFocus(), "Instance009");
  EXPECT_STREQ(first, "Instance001") << "a text handed out earlier stays readable";

  for (const char* bad : {"..", "a/b", "a\\b", "x..y"}) {
    EXPECT_FALSE(ZBPI_Focus::setFocus(bad)) << bad;
    // A refused name leaves the previous focus in place instead of clearing it.
    EXPECT_STREQ(ZBPI_Focus::getFocus(), "Instance009");
  }
  // Null is accepted, unlike a malformed name, and empties the focus.
  EXPECT_TRUE(ZBPI_Focus::setFocus(nullptr));
  EXPECT_STREQ(ZBPI_Focus::getFocus(), "");

  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE);
  EXPECT_EQ(ZBPI_Focus::getProductType(), ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE);
  ZBPI_Focus::setRemoteToviCellFocus("Cell2");
  EXPECT_STREQ(ZBPI_Focus::getRemoteToviCellFocus(), "Cell2");
  ZBPI_Focus::setRemoteToviCellFocus("../Cell3");
  // The refusal shows only in the value that stayed.
  EXPECT_STREQ(ZBPI_Focus::getRemoteToviCellFocus(), "Cell2");

  // The client name falls back to the pseudo name only when asked to.
  ZBPI_Focus::setFocusPseudoClientName("pseudo");
  EXPECT_STREQ(ZBPI_Focus::getFocusClientName(false), "");
  EXPECT_STREQ(ZBPI_Focus::getFocusClientName(true), "pseudo");
  ZBPI_Focus::setFocusClientName("real");
  // A real name wins even when the fallback is allowed.
  EXPECT_STREQ(ZBPI_Focus::getFocusClientName(true), "real");
  ZBPI_Focus::setIsService(true);
  EXPECT_NE(ZBPI_Focus::AmIAService(), 0);

  // Back to the environment.
  ZBPI_Focus::resetFromEnvironment();
  EXPECT_STREQ(ZBPI_Focus::getFocus(), "Instance001");
  EXPECT_EQ(ZBPI_Focus::getProductType(), ZEMBRIK_PRODUCT_TYPE_SOLMIRA);
  // Asking with the fallback shows that the reset dropped both the real and the pseudo name.
  EXPECT_STREQ(ZBPI_Focus::getFocusClientName(true), "");
}

TEST(ZbpiFocusDeathTest, CrashStopsTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ZBPI_Focus::doCrashThisProcess(true, "no focus for key path"),
               "forced stop.*no focus for key path");
  // The process must end with false as well, and a null reason is replaced by a fixed text.
  EXPECT_DEATH(ZBPI_Focus::doCrashThisProcess(false, nullptr), "no reason given");
}

}  // namespace
