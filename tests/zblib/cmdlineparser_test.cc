// The command-line parser: what lands in the table, failures, lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/zblib/cmdlineparser.h"

namespace {

class Argv {
 public:
  // As the parser takes raw char pointers, the strings are stored first and are not touched
  // afterwards; adding one later could invalidate the pointers.
  explicit Argv(const std::vector<std::string>& args) : texts_{"prog"} {
    texts_.insert(texts_.end(), args.begin(), args.end());
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// "name=value" of every stored parameter, in table order.
std::string Table(CCmdLineParser& parser) {
  std::string out;
  for (const std::string& name : parser.getParamList()) {
    std::string value;
    // Checks on the way that each listed name can also be looked up, so a name without an entry
    // fails the test instead of printing as empty.
    EXPECT_TRUE(parser.getParamValue(name, value));
    out += (out.empty() ? "" : " ") + name + "=" + value;
  }
  return out;
}

TEST(CCmdLineParserTest, ParsesNamesValuesAndPositions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* table;
    const char* error;
  };
  // Positions are argv indexes, so in "-a x file" the file is position_3. '/' starts a name as '-'
  // does, but an argument with '/' can also be a value: "/out /tmp" gives out=/tmp and a parameter
  // tmp as well. One leading dash is removed, so "--long" is stored as "-long". On a repeated name
  // the first value stays and parsing fails.
  const Case cases[] = {
      {{"-a", "x", "file"}, true, "a=x position_3=file", ""},
      {{"/out", "/tmp"}, true, "out=/tmp tmp=", ""},
      {{"-v", "-w"}, true, "v= w=", ""},
      {{"-b", "-a"}, true, "a= b=", ""},
      {{"-"}, true, "=", ""},
      {{"--long", "v"}, true, "-long=v", ""},
      {{"-e", ""}, true, "e=", ""},
      {{"", "x"}, true, "position_1= position_2=x", ""},
      {{"-a", "1", "-a", "2"}, false, "a=1", "Parameter a already present"},
      {{"/out", "/out"}, false, "out=/out", "Parameter out already present"},
      {{"-x", "\"unterminated", "\xff\xfe"}, true, "position_3=\xff\xfe x=\"unterminated", ""},
      {{}, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Argv args(c.args);
    CCmdLineParser parser;
    EXPECT_EQ(parser.ParseCmdLine(args.argc(), args.argv()), c.ok);
    // Read before Table is called: Table does lookups, and a lookup can clear the error, as
    // DoesParamExists does in a later test.
    EXPECT_EQ(parser.GetErrorString(), c.error);
    EXPECT_EQ(Table(parser), c.table);
  }
}

TEST(CCmdLineParserTest, ASecondParseAddsToTheTable) {
  Argv first({"-a", "1"});
  Argv second({"-b", "2"});
  CCmdLineParser parser;
  ASSERT_TRUE(parser.ParseCmdLine(first.argc(), first.argv()));
  ASSERT_TRUE(parser.ParseCmdLine(second.argc(), second.argv()));
  EXPECT_EQ(parser.getParamCount(), 2);
  // Names from earlier calls count as present, so parsing the first vector again fails on "a" and
  // leaves both stored values as they were.
  EXPECT_FALSE(parser.ParseCmdLine(first.argc(), first.argv()));
  // The copy must carry the error text as well as the table, so it is taken right after the
  // failure and before any lookup.
  CCmdLineParser copy = parser;
  EXPECT_EQ(copy.GetErrorString(), "Parameter a already present");
  EXPECT_EQ(Table(copy), "a=1 b=2");
}

TEST(CCmdLineParserTest, LookupsByExactOrIgnoredCase) {
  // "-A" and "-a" are two parameters, since names are stored with their case. Together with "Mode"
  // that makes the count of 3 at the end.
  Argv args({"-Mode", "fast", "-A", "upper", "-a", "lower"});
  CCmdLineParser parser;
  ASSERT_TRUE(parser.ParseCmdLine(args.argc(), args.argv()));
  EXPECT_FALSE(parser.DoesParamExists("mode"));
  EXPECT_TRUE(parser.DoesParamExistsIgnoreCase("mode"));
  EXPECT_TRUE(parser.DoesParamExists("Mode"));
  // Filled with other text to show that a failed lookup empties the output instead of leaving the
  // old value in it.
  std::string value = "stale";
  EXPECT_FALSE(parser.getParamValue("mode", value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(parser.getParamValueIgnoreCase("MODE", value));
  EXPECT_EQ(value, "fast");
  // "A" sorts before "a" and is found first.
  EXPECT_TRUE(parser.getParamValueIgnoreCase("a", value));
  EXPECT_EQ(value, "upper");
  value = "stale";
  EXPECT_FALSE(parser.getParamValueIgnoreCase("none", value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(parser.getParamCount(), 3);
}

TEST(CCmdLineParserTest, NullVectorFailsAndALookupClearsTheError) {
  CCmdLineParser parser;
  EXPECT_FALSE(parser.ParseCmdLine(3, nullptr));
  EXPECT_EQ(parser.GetErrorString(), "NULL argument supplied");
  EXPECT_FALSE(parser.DoesParamExists("x"));
  EXPECT_EQ(parser.GetErrorString(), "");
  // A hole inside the vector fails the same way.
  std::string a = "-a";
  // Slot 0 is the program and slot 1 is "-a", so the null sits where the parser would look for the
  // value of "-a". A count of 4 claims that the slot is valid.
  char* holes[] = {a.data(), a.data(), nullptr, a.data()};
  EXPECT_FALSE(parser.ParseCmdLine(4, holes));
  EXPECT_EQ(parser.GetErrorString(), "NULL argument supplied");
}

TEST(CCmdLineParserTest, HugeArgumentsAreStoredWhole) {
  const std::string big(100000, 'n');
  // The same long text is used as a name, as its value and as a positional argument; being the
  // third argument, the last one is stored as position_3.
  Argv args({"-" + big, big, big});
  CCmdLineParser parser;
  ASSERT_TRUE(parser.ParseCmdLine(args.argc(), args.argv()));
  std::string value;
  EXPECT_TRUE(parser.getParamValueIgnoreCase(big, value));
  EXPECT_EQ(value, big);
  EXPECT_TRUE(parser.getParamValue("position_3", value));
  EXPECT_EQ(value.size(), big.size());
}

}  // namespace
