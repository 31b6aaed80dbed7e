// Reporting-network roles over a real store and a fixture plug-in: the child's
// fields through the plug-in, its failures, the lookup name, and the parent's
// cached names.
#include "shared/zblib/zbpi_tovinet.h"

#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// The child role is driven through the store: a test writes the plug-in's path and entry name,
// sets a lookup name on the child, and each getter then calls the plug-in and hands out one field
// of the record it filled. Text fields come back as new buffers that the caller must free. The
// parent role needs no plug-in; it reads its names from the ToviNet section and keeps each one
// once a read succeeds.
const std::string kPluginPath = std::string(TEST_BINARY_DIR) + "/fixtures/tovinet/libzbtovinet.so";

class ToviNetTest : public ::testing::Test {
 protected:
  // ASSERT_EQ returns only from this helper, so a failed store write is reported but the calling
  // test runs on.
  static void SetText(const char* section, const char* name, const std::string& text) {
    ZBPlatformInfo store;
    ASSERT_EQ(1, store.setString(section, name, text));
  }
  // The first value holds the library's path, the second the name of the function looked up in it;
  // a call needs both.
  static void UsePlugin(const char* entry) {
    SetText("Library", "sLNTNDYNAMIC", kPluginPath);
    SetText("Library", "sLPTNDYNAMIC", entry);
  }

  zbtest::TestEnv env_;
};

// Takes ownership of a getter's buffer and frees it with delete[]. A null becomes "?", so a failed
// getter shows up as a mismatch instead of a crash and stays distinct from an empty text, which is
// a valid answer.
template <typename Char>
std::basic_string<Char> Take(Char* text) {
  std::unique_ptr<Char[]> owned(text);
  return owned ? std::basic_string<Char>(owned.get()) : std::basic_string<Char>(1, Char('?'));
}

TEST_F(ToviNetTest, ChildFieldsComeFromThePlugin) {
  UsePlugin("zbtovinet_fill");
  ZBPI_ToviNetChild child;
  EXPECT_EQ(-1, child.getLookupMode());
  EXPECT_EQ(1, child.setLookupHvarDisplayName("child1"));
  EXPECT_EQ(L"agent-\u00e9", Take(child.getActiveAgentName()));
  // The text after the colon is the lookup name handed back, which proves that the name reached
  // the plug-in.
  EXPECT_EQ("agent.host:child1", Take(child.getActiveAgentHostName()));
  EXPECT_EQ(L"cell", Take(child.getToviCellName()));
  EXPECT_EQ("cell.host", Take(child.getToviCellHostName()));
  EXPECT_EQ(42u, child.getToviCellNumber());
  EXPECT_EQ("11.0.0", Take(child.getVersion()));
  EXPECT_EQ("s3cret", Take(child.getNetworkPassword()));
  EXPECT_EQ(1, child.getConnectionType()) << "the plug-in saw the display-name mode";
  EXPECT_EQ(1700000000ul, child.getLastRegistrationModifiedTime());
  EXPECT_EQ(1, child.isPrimaryServer());
  EXPECT_EQ(1, child.getToviNetChildActive());
  bool active = false;
  EXPECT_EQ(ZBPI_LIBRARY_CALLED, child.getToviNetChildActive(active));
  EXPECT_TRUE(active);

  // Nothing is cached: the next call sees the new lookup.
  child.setLookupHvarInterfaceName("inactive");
  // The interface-name setter switches the lookup mode to 0, and the fixture reports that mode as
  // the connection type.
  EXPECT_EQ(0, child.getConnectionType());
  EXPECT_EQ(0, child.getToviNetChildActive());
  EXPECT_EQ(ZBPI_LIBRARY_CALLED, child.getToviNetChildActive(active));
  EXPECT_FALSE(active);

  // A copy carries the lookup.
  ZBPI_ToviNetChild copy = child;
  EXPECT_EQ("agent.host:inactive", Take(copy.getActiveAgentHostName()));
}

// The plug-in call succeeds here but leaves the record as it was constructed. Texts are then empty
// buffers, not null, which is how a caller tells a blank field from a failed call.
TEST_F(ToviNetTest, UntouchedRecordGivesEmptyValues) {
  UsePlugin("zbtovinet_fill");
  ZBPI_ToviNetChild child;
  child.setLookupHvarDisplayName("untouched");
  EXPECT_EQ(L"", Take(child.getActiveAgentName()));  // a new buffer holding only the NUL
  EXPECT_EQ("", Take(child.getNetworkPassword()));
  EXPECT_EQ("", Take(child.getVersion()));
  EXPECT_EQ(0u, child.getToviCellNumber());
  EXPECT_EQ(0, child.isPrimaryServer());
  EXPECT_EQ(0, child.getToviNetChildActive());
}

TEST_F(ToviNetTest, ChildFailures) {
  struct Case {
    const char* label;
    const char* library;  // null: no value
    const char* entry;
    ZBPI_Library_Enum result;
  } cases[] = {
      {"no library value", nullptr, "zbtovinet_fill", ZBPI_LIBRARY_NOT_LOADED},
      {"library does not load", "/nonexistent/libnothing.so", "zbtovinet_fill",
       ZBPI_LIBRARY_NOT_LOADED},
      {"no such entry", kPluginPath.c_str(), "no_such_entry", ZBPI_LIBRARY_NO_ENTRY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The store keeps values between cases, so a case without a library must delete the path.
    if (c.library != nullptr) {
      SetText("Library", "sLNTNDYNAMIC", c.library);
    } else {
      ZBPlatformInfo store;
      (void)store.deleteField("Library", "sLNTNDYNAMIC");
    }
    SetText("Library", "sLPTNDYNAMIC", c.entry);
    ZBPI_ToviNetChild child;
    PlatHvarRegStruct record;
    // open only says whether the call worked, while openEx gives the reason: a library that cannot
    // be loaded and a missing entry have separate results.
    EXPECT_FALSE(child.open(record));
    EXPECT_EQ(c.result, child.openEx(record));
    EXPECT_EQ(nullptr, child.getActiveAgentName());
    EXPECT_EQ(nullptr, child.getActiveAgentHostName());
    EXPECT_EQ(nullptr, child.getToviCellName());
    EXPECT_EQ(nullptr, child.getToviCellHostName());
    EXPECT_EQ(nullptr, child.getVersion());
    EXPECT_EQ(nullptr, child.getNetworkPassword());
    EXPECT_EQ(0u, child.getToviCellNumber());
    EXPECT_EQ(0, child.getConnectionType());
    EXPECT_EQ(0u, child.getLastRegistrationModifiedTime());
    EXPECT_EQ(0, child.isPrimaryServer());
    EXPECT_EQ(0, child.getToviNetChildActive());
    // Starting from true proves that a failed call writes false to the output.
    bool active = true;
    EXPECT_EQ(c.result, child.getToviNetChildActive(active));
    EXPECT_FALSE(active);
  }
}

TEST_F(ToviNetTest, RecordWipesItsPasswordWhenFreed) {
  // The record in storage of our own, so its bytes can be looked at after it
  // is gone: the password's text must not stay behind.
  alignas(PlatHvarRegStruct) unsigned char storage[sizeof(PlatHvarRegStruct)];
  auto* record = new (storage) PlatHvarRegStruct;
  record->networkPassword.assign("pw-7Q");
  record->version = "visible";
  // The copy takes the full size of the record, so the search does not stop at the first NUL byte.
  const std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  // Without this check the test would prove nothing: a password kept on the heap would be absent
  // from these bytes before the destructor ran as well.
  ASSERT_NE(std::string::npos, bytes.find("pw-7Q")) << "held in the record itself";
  record->~PlatHvarRegStruct();
  const std::string after(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(std::string::npos, after.find("pw-7Q"));
}

TEST_F(ToviNetTest, LookupNameIsCutTo256) {
  ZBPI_ToviNetChild child;
  child.setLookupHvarDisplayName(std::string(300, 'n').c_str());
  EXPECT_EQ(std::string(256, 'n'), child.getLookupName());
  EXPECT_EQ(1, child.getLookupMode());
  // A null name is accepted and stored as empty, and the mode still changes.
  child.setLookupHvarInterfaceName(nullptr);
  EXPECT_STREQ("", child.getLookupName());
  EXPECT_EQ(0, child.getLookupMode());
}

TEST_F(ToviNetTest, ParentNamesAreCachedOnceRead) {
  ZBPI_ToviNetParent parent;
  EXPECT_STREQ("", parent.getHvarHostName());
  EXPECT_NE(0u, parent.getLastError()) << "a failure never records success";
  EXPECT_STREQ("", parent.getHvarVersion());
  EXPECT_STREQ(L"", parent.getHvarName());

  SetText("ToviNet", "sHVARHOSTNAME", "hvar.host");
  SetText("ToviNet", "sVERSION", "11.0.0");
  SetText("ToviNet", "sHVARNAME", "H\xc3\xa4var \xe2\x82\xac");  // "Hävar €" in UTF-8
  EXPECT_STREQ("hvar.host", parent.getHvarHostName()) << "read again after a failure";
  EXPECT_STREQ("11.0.0", parent.getHvarVersion());
  EXPECT_STREQ(L"H\u00e4var \u20ac", parent.getHvarName());

  SetText("ToviNet", "sHVARHOSTNAME", "changed");
  SetText("ToviNet", "sHVARNAME", "changed");
  EXPECT_STREQ("hvar.host", parent.getHvarHostName()) << "kept";
  EXPECT_STREQ(L"H\u00e4var \u20ac", parent.getHvarName());

  // The limits: 1024 characters for the host name, 1023 bytes for the name.
  SetText("ToviNet", "sHVARHOSTNAME", std::string(1024, 'h'));
  SetText("ToviNet", "sVERSION", std::string(1025, 'v'));
  SetText("ToviNet", "sHVARNAME", std::string(1024, 'n'));
  // A new parent is needed because the old one keeps its names. A text over the limit is dropped,
  // not cut: 1025 characters of version and 1024 bytes of name both give an empty answer, while a
  // host name of exactly 1024 comes back whole.
  ZBPI_ToviNetParent fresh;
  EXPECT_EQ(std::string(1024, 'h'), fresh.getHvarHostName());
  EXPECT_STREQ("", fresh.getHvarVersion());
  EXPECT_STREQ(L"", fresh.getHvarName());
}

TEST_F(ToviNetTest, RoleTypes) {
  EXPECT_EQ(ZBPI_PlatformBase::ZBPI_PLATFORM_TOVINETCHILD, ZBPI_ToviNetChild().getZBPlatformType());
  EXPECT_EQ(ZBPI_PlatformBase::ZBPI_PLATFORM_TOVINETPARENT,
            ZBPI_ToviNetParent().getZBPlatformType());
  // Both ways of constructing the SDK role must report the same type.
  EXPECT_EQ(ZBPI_PlatformBase::ZBPI_PLATFORM_HOVARINSDK, ZBPI_HovarinSDK().getZBPlatformType());
  EXPECT_EQ(ZBPI_PlatformBase::ZBPI_PLATFORM_HOVARINSDK,
            ZBPI_HovarinSDK(nullptr).getZBPlatformType());
}

}  // namespace
