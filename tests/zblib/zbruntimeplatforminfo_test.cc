// Run-time overrides in front of a real store: which read an override
// answers, the fall-back to the store, the read forms and the dump.
#include "shared/zblib/zbruntimeplatforminfo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using RPI = ZBRuntimePlatformInfo;

// Each test has its own store and its own default log ("zbd"), and starts and
// ends with empty tables.
class OverrideTest : public testing::Test {
 protected:
  void SetUp() override {
    env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("machine"));
    ASSERT_TRUE(
        EvDebug().initialize(EvDebug::getLogId("zbd"), 0, env.Path("log").c_str(), false, ""));
    RPI::clear();
    // What the store holds. The store reads "Base" as "~Base"; the tables do not.
    ZBPlatformInfo pi(0, 0);
    // The stored values differ from what the tests push under the same names, so a result tells
    // which side answered: 7 against 5, "stored" against "pushed", false against true.
    ASSERT_EQ(1, pi.setNumber("~Base", "nX", 7));
    ASSERT_EQ(1, pi.setString("~Base", "sName", "stored"));
    ASSERT_EQ(1, pi.setBoolean("~Base", "bOn", false));
    ASSERT_EQ(1, pi.setString("~Base", "sList", "a,b;c"));
  }
  void TearDown() override {
    RPI::clear();
    EvDebug::CleanupFileHandleList();
  }

  // The lines of this dump, without their heads.
  std::vector<std::string> DumpLines() {
    // Makes the dump itself, then reads the whole log file again and keeps what lies past seen_.
    // Log lines without the dump marker are dropped, and the kept ones start at the marker.
    RPI::dump();
    const std::vector<std::string> body = zbtest::BodyLines(env.Path("log") + "/zbd.log");
    std::vector<std::string> out;
    for (size_t i = seen_; i < body.size(); ++i) {
      const std::string& line = body[i];
      const std::string_view rest = zbtest::AfterHead(line);
      const size_t at = rest.find("ZBRuntimePlatformInfo::dump");
      if (at != std::string_view::npos) out.emplace_back(rest.substr(at));
    }
    // Counts the dropped lines as well, since seen_ is an index into the whole body; the next call
    // then returns its own dump alone.
    seen_ = body.size();
    return out;
  }

  zbtest::TestEnv env;
  size_t seen_ = 0;
};

enum class Kind { Boolean, Number, String };

// One read and what it must give; `value` is the text of the result (1/0 for
// a boolean), unused when the read fails; a failed read leaves the store's
// register error in the object.
struct ReadRow {
  const char* what;
  Kind kind;
  const char* section;
  const char* name;
  int rc;
  std::string value;
  // The -1 row asks for a string under a name that the store holds as a number, which is a
  // different error from a name it lacks.
  int regError = -3;  // of a failed read: value missing
};

// Turns each kind of read into text so that one table can hold all three; a failed read becomes
// "<failed>", whatever the output variable holds.
std::string Read(RPI& rpi, const ReadRow& row) {
  switch (row.kind) {
    case Kind::Boolean: {
      bool b = false;
      return rpi.getBoolean(row.section, row.name, b) ? std::to_string(b ? 1 : 0) : "<failed>";
    }
    case Kind::Number: {
      int n = 0;
      return rpi.getNumber(row.section, row.name, n) ? std::to_string(n) : "<failed>";
    }
    case Kind::String: {
      std::string s;
      return rpi.getString(row.section, row.name, s) ? s : "<failed>";
    }
  }
  return "<bad kind>";
}

void CheckReads(const std::vector<ReadRow>& rows) {
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A new object for each row, so the register error checked below comes from this row's read
    // and not from an earlier one.
    RPI rpi;
    const std::string got = Read(rpi, row);
    if (row.rc == 1) {
      EXPECT_EQ(row.value, got);
    } else {
      EXPECT_EQ("<failed>", got);
      EXPECT_EQ(row.regError, rpi.getStore().getRegError());
    }
  }
}

void PushOverrides() {
  // Pushed without the "~", so a read of "Base" gives 5 while "~Base" misses the table and gets
  // the store's 7.
  RPI::overrideNumber("Base", "nX", 5);
  RPI::overrideString("~Base", "sName", "pushed");
  RPI::overrideBoolean("~Base", "bOn", true);
  // Same key as a number and a boolean read below: must not answer them.
  RPI::overrideString("~Base", "nOther", "123");
  // If strings could answer boolean reads, this "0" would compete with the true pushed above; the
  // read is expected to give 1.
  RPI::overrideString("~Base", "bOn", "0");
  // Overrides exist without a store value behind them.
  RPI::overrideNumber("~Base", "nOnlyPushed", -4);
}

TEST_F(OverrideTest, OverridesBeatTheStoreAndMissesFallBackToIt) {
  PushOverrides();
  CheckReads({
      {"number override, spelled as pushed", Kind::Number, "Base", "nX", 1, "5"},
      {"the \"~\" spelling is another key", Kind::Number, "~Base", "nX", 1, "7"},
      {"string override", Kind::String, "~Base", "sName", 1, "pushed"},
      {"boolean override over a false store value", Kind::Boolean, "~Base", "bOn", 1, "1"},
      {"override names are case sensitive, the store's are not", Kind::String, "~Base", "SNAME", 1,
       "stored"},
      {"override without a store value", Kind::Number, "~Base", "nOnlyPushed", 1, "-4"},
      {"a string override never answers a number read", Kind::Number, "~Base", "nOther", 0, ""},
      {"nor a boolean read", Kind::Boolean, "~Base", "nOther", 0, ""},
      {"a number override never answers a string read", Kind::String, "Base", "nX", 0, "", -1},
      {"miss on both falls back and fails", Kind::String, "~Base", "sMissing", 0, ""},
      {"untouched value comes from the store", Kind::String, "~Base", "sList", 1, "a,b;c"},
  });
}

// "Base" now reads 7, because the store takes it as "~Base", and nOnlyPushed fails because nothing
// lies behind its override.
TEST_F(OverrideTest, AfterClearEveryReadGoesToTheStore) {
  PushOverrides();
  RPI::clear();
  CheckReads({
      {"number", Kind::Number, "Base", "nX", 1, "7"},
      {"string", Kind::String, "~Base", "sName", 1, "stored"},
      {"boolean", Kind::Boolean, "~Base", "bOn", 1, "0"},
      {"only pushed", Kind::Number, "~Base", "nOnlyPushed", 0, ""},
  });
}

TEST_F(OverrideTest, PushingAKeyAgainReplacesItsValue) {
  RPI::overrideBoolean("~Base", "bOn", true);
  RPI::overrideBoolean("~Base", "bOn", false);
  RPI::overrideString("~Base", "sName", "first");
  RPI::overrideString("~Base", "sName", "second");
  CheckReads({
      {"boolean keeps the second", Kind::Boolean, "~Base", "bOn", 1, "0"},
      {"string keeps the second", Kind::String, "~Base", "sName", 1, "second"},
  });
  const std::vector<std::string> lines = DumpLines();
  // std::count compares whole lines, so the key must appear exactly once with the value 0 and
  // nothing after it.
  EXPECT_EQ(1,
            std::count(lines.begin(), lines.end(), "ZBRuntimePlatformInfo::dump [~Base/bOn]=[0]"))
      << testing::PrintToString(lines);
}

// One pushed -1 is read through each integer type: unsigned int gives 0xFFFFFFFF, long keeps the
// sign, and unsigned long gets only the low 32 bits set.
TEST_F(OverrideTest, NumberFormsAndNullOutputs) {
  RPI::overrideNumber("~Base", "nNeg", -1);
  RPI rpi;
  unsigned int u = 0;
  long l = 0;
  unsigned long ul = 0;
  ASSERT_EQ(1, rpi.getNumber("~Base", "nNeg", u));
  ASSERT_EQ(1, rpi.getNumber("~Base", "nNeg", l));
  ASSERT_EQ(1, rpi.getNumber("~Base", "nNeg", ul));
  EXPECT_EQ(0xFFFFFFFFu, u);
  EXPECT_EQ(-1L, l);
  EXPECT_EQ(0xFFFFFFFFul, ul);  // the 32-bit pattern, not sign-extended to 64 bits
  // nX has no override in this test, so the pointer form is seen falling back to the store as
  // well.
  ASSERT_EQ(1, rpi.getNumber("~Base", "nX", &l));
  EXPECT_EQ(7L, l);

  // A failed read leaves the caller's value alone.
  l = 42;
  EXPECT_EQ(0, rpi.getNumber("~Base", "nMissing", &l));
  EXPECT_EQ(42L, l);

  // The values asked for all exist, as overrides or in the store, so the null output alone makes
  // these reads fail. The casts choose the overload, which a bare nullptr would leave ambiguous.
  EXPECT_EQ(0, rpi.getBoolean("~Base", "bOn", static_cast<bool*>(nullptr)));
  EXPECT_EQ(0, rpi.getNumber("~Base", "nNeg", static_cast<int*>(nullptr)));
  EXPECT_EQ(0, rpi.getNumber("~Base", "nNeg", static_cast<unsigned long*>(nullptr)));
  EXPECT_EQ(0, rpi.getString("~Base", "sName", static_cast<std::string*>(nullptr)));
  EXPECT_EQ(0, rpi.getStringTrim("~Base", "sName", static_cast<std::string*>(nullptr)));
  int length = 10;
  // A length of 10 would hold "stored" and its terminator, so the null buffer is what fails here.
  EXPECT_EQ(0, rpi.getString("~Base", "sName", nullptr, &length));
  char buffer[10];
  EXPECT_EQ(0, rpi.getString("~Base", "sName", buffer, static_cast<int*>(nullptr)));
}

TEST_F(OverrideTest, BufferFormNeedsRoomForTheTerminator) {
  RPI::overrideString("~Base", "sName", "pushed");  // 6 characters
  struct Row {
    int length;
    int rc;
    int lengthAfter;
  } rows[] = {{0, 0, 0}, {1, 0, 1}, {6, 0, 6}, {7, 1, 7}, {64, 1, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    RPI rpi;
    char buffer[64];
    // The fill shows that a failed read leaves the start of the buffer untouched, without even an
    // empty string written there.
    std::memset(buffer, 'x', sizeof(buffer));
    int length = row.length;
    EXPECT_EQ(row.rc, rpi.getString("~Base", "sName", buffer, &length));
    EXPECT_EQ(row.lengthAfter, length);
    if (row.rc == 1) {
      EXPECT_STREQ("pushed", buffer);
    } else {
      EXPECT_EQ('x', buffer[0]);
    }
  }
  // The by-value form gives no length back.
  RPI rpi;
  char small[8];
  // The limit is the number passed, not the array's size: 7 is just enough, and 6 fails although
  // the array has 8 bytes.
  EXPECT_EQ(1, rpi.getString("~Base", "sName", small, 7));
  EXPECT_STREQ("pushed", small);
  EXPECT_EQ(0, rpi.getString("~Base", "sName", small, 6));
}

TEST_F(OverrideTest, TrimAndListReadOverridesLikeStoreValues) {
  RPI::overrideString("~Base", "sPadded", "  padded text\t");
  RPI::overrideString("~Base", "sItems", "p,q;r s");
  RPI rpi;
  std::string text;
  ASSERT_EQ(1, rpi.getStringTrim("~Base", "sPadded", text));
  // Spaces and tabs go from the ends only; the space between the words stays.
  EXPECT_EQ("padded text", text);

  struct Row {
    const char* what;
    const char* name;
    const std::vector<std::string>* delimiters;
    std::vector<std::string> items;
  };
  const std::vector<std::string> commaOnly = {","};
  const std::vector<std::string> none;
  // The default delimiters cut "p,q;r s" at the comma, the semicolon and the space, giving four
  // items, while the comma alone gives two. A null pointer means the defaults, but an empty list
  // is a successful read that leaves the output as it was.
  const Row rows[] = {
      {"default delimiters", "sItems", nullptr, {"p", "q", "r", "s"}},
      {"given delimiters", "sItems", &commaOnly, {"p", "q;r s"}},
      {"store value, defaults", "sList", nullptr, {"a", "b", "c"}},
      {"empty list keeps the items", "sItems", &none, {"kept"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starting with an item in the list shows that a split replaces the contents and doesn't
    // append to them.
    std::vector<std::string> items = {"kept"};
    EXPECT_EQ(1, rpi.getStringList("~Base", row.name, items, row.delimiters));
    EXPECT_EQ(row.items, items);
  }
  std::vector<std::string> items = {"kept"};
  EXPECT_EQ(0, rpi.getStringList("~Base", "sMissing", items, nullptr));
  EXPECT_EQ(std::vector<std::string>{"kept"}, items);
}

TEST_F(OverrideTest, DumpWritesEveryOverrideButNoPasswordText) {
  // With empty tables the heading is still written. This first call also moves seen_ past it, so
  // the count further down covers the second dump alone.
  EXPECT_EQ(std::vector<std::string>{"ZBRuntimePlatformInfo::dump Dumping additional settings "
                                     "overriden from TS"},
            DumpLines());

  RPI::overrideBoolean("~Base", "bOn", true);
  RPI::overrideNumber("~Base", "nX", -3);
  RPI::overrideString("~Base", "sName", "visible");
  RPI::overrideString("~Base", "pTSNETPWD", "secret-one");
  // A section holding "/" still hides a password pushed under it.
  RPI::overrideString("~Base/sub", "pCntInfo", "secret-two");
  {
    // A host may fill the table by hand; the value name still tells.
    ZbCriticalSectionLock hold(&RPI::c_mapLock);
    // Writes the joined "section/name" key straight into the table, past overrideString, so the
    // dump has only the key to tell that this value is a password. Whoever touches the table
    // directly holds c_mapLock.
    RPI::c_stringMap["~Base/pByHand"] = "secret-three";
  }
  const std::vector<std::string> lines = DumpLines();
  std::string all;
  // The newline added to each line lets the checks below match up to the line's end, so "[1]"
  // can't be followed by more text.
  for (const std::string& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  EXPECT_TRUE(zbtest::Contains(all, "dump Dumping additional settings overriden from TS\n"));
  EXPECT_TRUE(zbtest::Contains(all, "[~Base/bOn]=[1]\n"));
  EXPECT_TRUE(zbtest::Contains(all, "[~Base/nX]=[-3]\n"));
  EXPECT_TRUE(zbtest::Contains(all, "[~Base/sName]=[visible]\n"));
  // Only the key and the opening bracket are checked, which leaves open what the dump shows in
  // place of the password.
  EXPECT_TRUE(zbtest::Contains(all, "[~Base/pTSNETPWD]=["));
  EXPECT_TRUE(zbtest::Contains(all, "[~Base/sub/pCntInfo]=["));
  EXPECT_FALSE(zbtest::Contains(all, "secret"));
  // One heading and six overrides: bOn, nX, sName, pTSNETPWD, pCntInfo and pByHand. A password's
  // line is kept, with its value hidden.
  EXPECT_EQ(7u, lines.size());
}

// Every value the store keeps as a password stays out of the dump, whatever
// its type letter, section or case.
TEST_F(OverrideTest, DumpHidesEverySavedPasswordOfTheStore) {
  struct Row {
    const char* section;
    const char* name;
  };
  // The first two rows are the same value with and without "~" and in different case. Many of the
  // names don't begin with "p", so hiding by type letter alone would fail here.
  const Row rows[] = {
      {"Database", "sSQLAccess"},
      {"~Database", "SSQLACCESS"},
      {"VeloAgent", "Lukspassphrase"},
      {"FileSystemAgent", "sRegisterLocaluser"},
      {"FileSystemAgent", "sREGISTERMEUSER"},
      {"Machines\\client1", "dJOBRESULTSDIR_Password"},
      {"Machines\\client1", "sINDEXINGPASSWORD"},
      {"DuderOzido\\MountPath0", "Pass"},
      {"Session", "pCntInfo"},
      {"Database", "pMETRICSAccess"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Every value begins with "secret", so one search of the whole dump finds a leak from any row.
    RPI::overrideString(row.section, row.name, "secret-" + std::to_string(n++));
  }
  {
    ZbCriticalSectionLock hold(&RPI::c_mapLock);
    // The same value name as a pushed row, but with "/" inside the section instead of a backslash,
    // as a table filled by hand may spell it.
    RPI::c_stringMap["Machines/client2/dJOBRESULTSDIR_Password"] = "secret-by-hand";
  }
  // An ordinary setting in the same section, with a name that starts like sSQLAccess; it must stay
  // readable, so a dump that hid everything would fail.
  RPI::overrideString("Database", "sSQLServer", "shown");
  const std::vector<std::string> lines = DumpLines();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  for (const Row& row : rows) {
    EXPECT_TRUE(zbtest::Contains(all, std::string("[") + row.section + "/" + row.name + "]=["))
        << row.name;
  }
  EXPECT_TRUE(zbtest::Contains(all, "[Database/sSQLServer]=[shown]\n"));
  EXPECT_FALSE(zbtest::Contains(all, "secret"));
}

TEST_F(OverrideTest, ObjectsShareTheTablesAndCopyTheirStore) {
  RPI first;
  // Pushed after `first` was made and before it is copied and moved: both new objects see it
  // because the tables are static and belong to no single object.
  RPI::overrideString("~Base", "sName", "pushed");
  RPI copy(first);
  RPI moved(std::move(first));
  std::string a, b;
  EXPECT_EQ(1, copy.getString("~Base", "sName", a));
  EXPECT_EQ(1, moved.getString("~Base", "sName", b));
  EXPECT_EQ("pushed", a);
  EXPECT_EQ("pushed", b);
  // Fixes the default delimiters and their order. The extra parentheses keep the macro from taking
  // the commas inside the braces as argument separators.
  EXPECT_EQ((std::vector<std::string>{",", ";", " ", ":", "|"}), RPI::c_defaultDelimiters);
}

}  // namespace
