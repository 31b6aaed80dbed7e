// The store handle's further typed values over a real store file: 64-bit
// numbers, lists, trimmed strings, multi-strings, folders and value sets.
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

using namespace std::string_literals;

// Checks the handle's typed reads and writes against the raw bytes in the store, both working on
// this one key. The raw helpers take the full path, while the handle reaches the same key as "Sec"
// or "~Sec", so a change to the path here must still match what the handle resolves. Most tests
// write through one side and read through the other, and prefill results so that an untouched
// output shows up.
constexpr char kSec[] = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Sec";

// The data holds the stored bytes with their terminating zeros, so comparisons can check the exact
// form. After a failed read it stays empty.
struct Raw {
  uint32_t rc = 0;
  uint32_t type = 0;
  std::string data;
};

// The result code is returned rather than asserted. Callers compare the type or the data with
// non-empty expectations, so a failed read surfaces there as a mismatch.
Raw ReadRaw(const std::string& name) {
  Raw raw;
  std::vector<char> buf(1 << 20);
  uint32_t size = static_cast<uint32_t>(buf.size());
  bool key_missing = false;
  raw.rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, kSec, KEY_READ, name, &raw.type,
                                     buf.data(), &size, &key_missing);
  // The size now holds the bytes read, not the capacity. Assigning by length keeps embedded zeros,
  // which multi-strings need.
  if (raw.rc == ERROR_SUCCESS) raw.data.assign(buf.data(), size);
  return raw;
}

// Writes the bytes as given, so the caller must include any terminating zero. That is what lets
// tests store unterminated or wrongly typed values. ASSERT_EQ needs a void function, and its
// failure leaves this helper but not the calling test.
void WriteRaw(const std::string& name, uint32_t type, const std::string& data) {
  bool at_create = false;
  ASSERT_EQ(ERROR_SUCCESS,
            zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, kSec, KEY_ALL_ACCESS, name, type,
                                    data.data(), static_cast<uint32_t>(data.size()), &at_create));
}

// Every key and value of the hive as text, to show that nothing changed.
std::string DumpStore() { return zbtest::DumpStoreKey(); }

// Lowest byte first, as the store's numbers are laid out: Le(5, 4) gives 05 00 00 00. The count
// must not exceed 8, since a shift by 64 or more bits is undefined.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

class ValuesTest : public testing::Test {
 protected:
  // Declared before the handle, so it is built first and destroyed last. Keep this order.
  zbtest::TestEnv env;
  ZBPlatformInfo pi{0, 0};
};

// --- 64-bit numbers -------------------------------------------------------------------

TEST_F(ValuesTest, LongLongRoundTripsEveryValueExactly) {
  // The values sit on the 32-bit and signed 64-bit limits. 2^63 + 12345 would also expose a detour
  // through double, which cannot hold it exactly.
  const uint64_t values[] = {0,
                             1,
                             42,
                             UINT32_MAX,
                             uint64_t{INT64_MAX},
                             uint64_t{1} << 63,
                             (uint64_t{1} << 63) + 12345,
                             UINT64_MAX};
  for (const uint64_t v : values) {
    SCOPED_TRACE(v);
    ASSERT_EQ(1, pi.setLongLong("Sec", "qNum", v));
    const Raw raw = ReadRaw("qNum");
    EXPECT_EQ(static_cast<uint32_t>(REG_SZ), raw.type);
    // The number is stored as decimal text with one zero, so 42 takes three bytes.
    EXPECT_EQ(std::to_string(v) + '\0', raw.data);
    // 7 is not among the tested values, so a read that reports success without writing its result
    // fails.
    uint64_t got = 7;
    EXPECT_EQ(1, pi.getLongLong("Sec", "qNum", &got));
    EXPECT_EQ(v, got);
    uint64_t by_ref = 7;
    // The overloads taking std::string use a value name of their own, so this read cannot succeed
    // on what setLongLong stored.
    EXPECT_EQ(1, pi.setValue(std::string("Sec"), std::string("qRef"), v));
    EXPECT_EQ(1, pi.getValue(std::string("Sec"), std::string("qRef"), by_ref));
    EXPECT_EQ(v, by_ref);
  }
}

TEST_F(ValuesTest, LongLongParsesTextAsAnUnsignedNumber) {
  struct Row {
    std::string text;
    uint64_t expected;
  };
  // Leading blanks, tabs and a plus sign are skipped, and parsing stops at the first non-digit. A
  // negative number wraps modulo 2^64: -9223372036854775807 becomes 2^64 - (2^63 - 1) = 2^63 + 1.
  // The two signs saturate at different ends, positive text at UINT64_MAX and negative text at
  // 2^63.
  const Row rows[] = {
      {" 42abc", 42},
      {"abc", 0},
      {"", 0},
      {"\t+7", 7},
      {"-1", UINT64_MAX},
      {"-2", UINT64_MAX - 1},
      {"18446744073709551615", UINT64_MAX},
      {"9223372036854775808", uint64_t{1} << 63},
      {"18446744073709551616", UINT64_MAX},  // beyond the range saturates
      // Negative numbers keep their sign down to -2^63 and stay there.
      {"-9223372036854775807", (uint64_t{1} << 63) + 1},
      {"-9223372036854775808", uint64_t{1} << 63},
      {"-9223372036854775809", uint64_t{1} << 63},
      {"-18446744073709551615", uint64_t{1} << 63},
      {"-18446744073709551616", uint64_t{1} << 63},
      {" -99999999999999999999999", uint64_t{1} << 63},
      {"000000000000000000000000012", 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    WriteRaw("qText", REG_SZ, row.text + '\0');
    uint64_t got = 99;
    // Text without digits still counts as a successful read, so a caller cannot tell "abc" from a
    // stored 0 by the result.
    EXPECT_EQ(1, pi.getLongLong("Sec", "qText", &got));
    EXPECT_EQ(row.expected, got);
  }
  uint64_t untouched = 99;
  // A missing value is different from an unparsable one: the call returns 0, sets -3 and leaves
  // the caller's number alone.
  EXPECT_EQ(0, pi.getLongLong("Sec", "qNone", &untouched));
  EXPECT_EQ(-3, pi.getRegError());
  EXPECT_EQ(99u, untouched);
}

// --- Lists and trimmed strings ------------------------------------------------------------

TEST_F(ValuesTest, StringListSplitsAtEachDelimiterInTurn) {
  const std::vector<std::string> dashes = {"--"};
  // An empty delimiter list is not the same as a null pointer: null selects the built-in
  // delimiters, empty disables the split.
  const std::vector<std::string> none;
  struct Row {
    std::string text;
    const std::vector<std::string>* delimiters;
    std::vector<std::string> expected;
  };
  // With the built-in delimiters a comma, semicolon, space, colon or bar splits, and empty pieces
  // are dropped, so "a,,b" gives two items. A list passed in replaces the built-in one, which is
  // why "y,z" stays whole in the "--" row.
  const Row rows[] = {
      {"p,q;r s", nullptr, {"p", "q", "r", "s"}},
      {"a:b|c", nullptr, {"a", "b", "c"}},
      {"whole", nullptr, {"whole"}},
      {"a,,b", nullptr, {"a", "b"}},
      {"x--y,z", &dashes, {"x", "y,z"}},
      {"kept", &none, {"before"}},  // no delimiter: the items stay as they were
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(1, pi.setString("Sec", "sList", row.text.c_str()));
    // The earlier item shows that a successful split replaces the contents instead of appending to
    // them.
    std::vector<std::string> items = {"before"};
    EXPECT_EQ(1, pi.getStringList("Sec", "sList", items, row.delimiters));
    EXPECT_EQ(row.expected, items);
  }
  std::vector<std::string> items = {"before"};
  EXPECT_EQ(0, pi.getStringList("Sec", "sNone", items, nullptr));
  EXPECT_EQ(-3, pi.getRegError());
  EXPECT_EQ(std::vector<std::string>{"before"}, items);
}

TEST_F(ValuesTest, StringTrimRemovesBlanksAndTabsOnly) {
  // Trimming touches the ends alone, so the blank between x and y stays, and a newline at an end
  // stops it. Text of nothing but blanks becomes empty and is still a success.
  const std::pair<std::string, std::string> rows[] = {
      {"  \t x y \t ", "x y"}, {" \t \t", ""}, {"", ""}, {"\nx\n", "\nx\n"}};
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    ASSERT_EQ(1, pi.setString("Sec", "sTrim", text.c_str()));
    std::string got = "old";
    EXPECT_EQ(1, pi.getStringTrim("Sec", "sTrim", &got));
    EXPECT_EQ(expected, got);
  }
}

// --- Multi-strings --------------------------------------------------------------------------

TEST_F(ValuesTest, MultiStringRoundTripsBytesExactly) {
  // The s suffix keeps the embedded zeros; a plain literal converted to std::string would end at
  // the first one. "a\0\0"s is three bytes: the letter, its terminator and the end of the list.
  const std::string rows[] = {
      "\0"s,          // empty list
      "a\0\0"s,       // one member
      "b\0a\0\0"s,    // order kept
      "a\0\0b\0\0"s,  // an empty member inside
      std::string(5000, 'm') + "\0x\0\0"s,
  };
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(bytes.size());
    ASSERT_EQ(1, pi.setMultiString("Sec", "mList", bytes.data(), static_cast<int>(bytes.size())));
    // The ten spare bytes make the capacity differ from the data size, so the check below proves
    // that the call replaced the size with the true count.
    std::vector<char> buf(bytes.size() + 10, '#');
    int size = static_cast<int>(buf.size());
    EXPECT_EQ(1, pi.getMultiString("Sec", "mList", buf.data(), &size));
    EXPECT_EQ(static_cast<int>(bytes.size()), size);
    EXPECT_EQ(bytes, std::string(buf.data(), static_cast<size_t>(size)));
    EXPECT_EQ(static_cast<uint32_t>(REG_MULTI_SZ), ReadRaw("mList").type);
  }
  // Size 0 writes the first string alone.
  ASSERT_EQ(1, pi.setMultiString("Sec", "mFirst", "one", 0));
  // The length is taken from the text itself, and two zeros are added: one ends the string, the
  // other ends the list.
  EXPECT_EQ("one\0\0"s, ReadRaw("mFirst").data);
}

TEST_F(ValuesTest, MultiStringReadReportsSizesAndTypes) {
  const std::string forty = std::string(38, 'x') + "\0\0"s;
  WriteRaw("mForty", REG_MULTI_SZ, forty);
  WriteRaw("sText", REG_SZ, "text\0"s);
  // Each size is below the 40 bytes stored, down from 39, which is short by a single byte. The
  // call fails with -4 but reports 40, so a caller can allocate that much and try again.
  for (const int small : {0, 1, 16, 39}) {
    SCOPED_TRACE(small);
    char buf[40];
    std::memset(buf, '#', sizeof(buf));
    int size = small;
    EXPECT_EQ(0, pi.getMultiString("Sec", "mForty", buf, &size));
    EXPECT_EQ(-4, pi.getRegError());
    EXPECT_EQ(40, size);
  }
  char buf[64];
  int size = sizeof(buf);
  EXPECT_EQ(0, pi.getMultiString("Sec", "sText", buf, &size));
  EXPECT_EQ(-1, pi.getRegError());
  // Even on a type mismatch the size is updated to the stored length, four letters and a zero. It
  // must therefore be set again before the next call.
  EXPECT_EQ(5, size);
  EXPECT_EQ("Field sText in key ~Sec is not a REG_MULTI_SZ string.", pi.getLastErrorMsg());
  size = sizeof(buf);
  EXPECT_EQ(0, pi.getMultiString("Sec", "mNone", buf, &size));
  EXPECT_EQ(-3, pi.getRegError());
}

TEST_F(ValuesTest, MultiStringToSetStopsAtTheEmptyMemberAndTheSize) {
  struct Row {
    std::string bytes;
    int size;
    std::set<std::string> expected;
  };
  // The size bounds the walk even inside a member: with size 2, "abc" yields "ab". Members are
  // added to what the set already holds, and duplicates collapse.
  const Row rows[] = {
      {"b\0a\0\0"s, 5, {"a", "b", "kept"}},
      {"a\0\0b\0\0"s, 6, {"a", "kept"}},  // the list ends at its empty member
      {"a\0a\0\0"s, 5, {"a", "kept"}},
      {"abc\0def"s, 7, {"abc", "def", "kept"}},  // no zero before the size: cut there
      {"abc\0def\0\0"s, 2, {"ab", "kept"}},
      {"x\0\0"s, 0, {"kept"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    std::set<std::string> set = {"kept"};
    ZBPlatformInfo::FromMultiSZStringToSet(row.bytes.data(), row.size, set);
    EXPECT_EQ(row.expected, set);
  }
  std::set<std::string> set = {"kept"};
  // A null pointer is accepted and adds nothing, even with a non-zero size.
  ZBPlatformInfo::FromMultiSZStringToSet(nullptr, 10, set);
  EXPECT_EQ(std::set<std::string>{"kept"}, set);
}

TEST_F(ValuesTest, SetToMultiStringNeverWritesBeyondTheBuffer) {
  struct Row {
    std::set<std::string> set;
    int capacity;
    std::string expected;  // the bytes of the buffer that the call may write
    // The size goes in as the capacity and comes out as the bytes needed, whether or not they fit.
    int size;
  };
  // Each member costs its length plus one, and the list one more zero: "a" and "b" need 2 + 2 + 1
  // = 5 bytes, "abc" needs 4 + 1 = 5. Members come out in set order, not as listed. Spare capacity
  // is filled with zeros, as the row with 8 bytes shows.
  const Row rows[] = {
      {{"b", "a"}, 8, "a\0b\0\0\0\0\0"s, 5},
      {{"b", "a"}, 5, "a\0b\0\0"s, 5},
      {{}, 1, "\0"s, 1},
      {{"b", "a"}, 4, "\0###"s, 5},  // too small: an empty list and the size needed
      {{"abc"}, 1, "\0"s, 5},
      {{"abc"}, 0, ""s, 5},
      {{}, 0, ""s, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    // Eight guard bytes follow the stated capacity. They must still be '#' afterwards, which
    // catches a write past the end even when the capacity is 0.
    std::string buf(static_cast<size_t>(row.capacity) + 8, '#');
    int size = row.capacity;
    ZBPlatformInfo::FromSetToMultiSZString(row.set, buf.data(), &size);
    EXPECT_EQ(row.size, size);
    EXPECT_EQ(row.expected, buf.substr(0, static_cast<size_t>(row.capacity)));
    EXPECT_EQ(std::string(8, '#'), buf.substr(static_cast<size_t>(row.capacity)));
  }
  // The round trip through the store.
  const std::set<std::string> set = {"one", "two", "three"};
  char out[64];
  int size = sizeof(out);
  ZBPlatformInfo::FromSetToMultiSZString(set, out, &size);
  // The size is now the 15 bytes used (4 + 6 + 4 + 1), not the 64 of the buffer, so the unused
  // tail is not stored.
  ASSERT_EQ(1, pi.setMultiString("Sec", "mSet", out, size));
  char in[64];
  int got = sizeof(in);
  ASSERT_EQ(1, pi.getMultiString("Sec", "mSet", in, &got));
  std::set<std::string> back;
  ZBPlatformInfo::FromMultiSZStringToSet(in, got, back);
  EXPECT_EQ(set, back);
}

// --- Folders ----------------------------------------------------------------------------------

TEST_F(ValuesTest, DirectoryKeepsReferencesAndBoundsTheStringForm) {
  // The reference is stored and read back unexpanded. With 0 as the last argument the whole text
  // is written, followed by one zero.
  ASSERT_EQ(1, pi.setDirectory("Sec", "dTemp", "%TEMP%\\x", 0));
  EXPECT_EQ(static_cast<uint32_t>(REG_EXPAND_SZ), ReadRaw("dTemp").type);
  EXPECT_EQ("%TEMP%\\x\0"s, ReadRaw("dTemp").data);
  std::string dir;
  EXPECT_EQ(1, pi.getDirectory("Sec", "dTemp", &dir));
  EXPECT_EQ("%TEMP%\\x", dir);

  struct Row {
    uint32_t type;
    std::string data;
    int result;
    int reg_error;
    std::string text;
  };
  // The string form holds up to 1024 characters, not counting the terminator: 1024 plus a zero
  // succeeds, 1025 fails with -4 and leaves the old text. A missing terminator is tolerated, and a
  // multi-string yields its first member.
  const Row rows[] = {
      {REG_SZ, "plain\0"s, 1, 0, "plain"},
      {REG_MULTI_SZ, "first\0second\0\0"s, 1, 0, "first"},
      {REG_SZ, std::string(1024, 'd') + '\0', 1, 0, std::string(1024, 'd')},
      {REG_SZ, std::string(1025, 'd') + '\0', 0, -4, "old"},
      {REG_SZ, "no zero"s, 1, 0, "no zero"},
      {REG_DWORD, Le(5, 4), 0, -1, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data.substr(0, 10));
    WriteRaw("dRow", row.type, row.data);
    std::string got = "old";
    EXPECT_EQ(row.result, pi.getDirectory("Sec", "dRow", &got));
    EXPECT_EQ(row.reg_error, pi.getRegError());
    EXPECT_EQ(row.text, got);
  }
  // The message belongs to the last call made, so the number row must stay last in the table.
  EXPECT_EQ("Field dRow in key ~Sec is not a string.", pi.getLastErrorMsg());
}

// --- Value sets ---------------------------------------------------------------------------------

TEST_F(ValuesTest, RegValuesGivesEveryTextValueOfAnySize) {
  const std::string long_name(2000, 'n');
  const std::string big(5000, 'b');
  // Binary data has no text form here, so this value is absent from the expected map.
  WriteRaw("xBin", REG_BINARY, "\x01\x02"s);
  WriteRaw("nSeven", REG_DWORD, Le(7, 4));
  WriteRaw("nHigh", REG_DWORD, Le(0xFFFFFFFFu, 4));
  // 64-bit numbers are shown as signed and 32-bit ones as unsigned: all bits set reads "-1" here
  // but "4294967295" for nHigh.
  WriteRaw("qMinus", REG_QWORD, Le(UINT64_MAX, 8));
  WriteRaw("mMulti", REG_MULTI_SZ, "m1\0m2\0\0"s);
  WriteRaw("dExp", REG_EXPAND_SZ, "%X%\0"s);
  WriteRaw(long_name, REG_SZ, big + '\0');
  // The stale entry must vanish, because a successful read replaces the map. The failed read
  // further down leaves it as it was.
  std::map<std::string, std::string> values = {{"stale", "x"}};
  ASSERT_TRUE(pi.getRegValues("~Sec", &values));
  const std::map<std::string, std::string> expected = {{"nSeven", "7"},  {"nHigh", "4294967295"},
                                                       {"qMinus", "-1"}, {"mMulti", "m1"},
                                                       {"dExp", "%X%"},  {long_name, big}};
  EXPECT_EQ(expected, values);
  ASSERT_TRUE(pi.getRegValues(kSec, &values));  // an absolute path
  EXPECT_EQ(expected, values);

  EXPECT_FALSE(pi.getRegValues("~NoSuch", &values));
  EXPECT_EQ(-2, pi.getRegError());
  EXPECT_EQ(expected, values);
}

TEST_F(ValuesTest, ValueListAppendsStringAndNumberTexts) {
  WriteRaw("sOne", REG_SZ, "one\0"s);
  WriteRaw("mSkip", REG_MULTI_SZ, "m\0\0"s);
  WriteRaw("nTwo", REG_DWORD, Le(2, 4));
  WriteRaw("dSkip", REG_EXPAND_SZ, "d\0"s);
  WriteRaw("qThree", REG_QWORD, Le(3, 8));
  WriteRaw("sBig", REG_SZ, std::string(3000, 'b') + '\0');
  // The order is that in which the values were written, not that of their names, so adding or
  // moving a write above changes this list. Multi-strings and expandable strings are skipped,
  // although getRegValues includes them.
  const std::vector<std::string> expected = {"held", "one", "2", "3", std::string(3000, 'b')};
  // The three spellings must reach the same key, with or without the leading tilde or a trailing
  // backslash.
  for (const std::string section : {"Sec", "~Sec", "Sec\\"}) {
    SCOPED_TRACE(section);
    // The held item stays in front: this read appends, unlike getStringList, which replaces.
    std::list<std::string> list = {"held"};
    EXPECT_EQ(1, pi.getValue(section, list));
    EXPECT_EQ(expected, std::vector<std::string>(list.begin(), list.end()));
    std::vector<std::string> vec = {"held"};
    EXPECT_EQ(1, pi.getValue(section, vec));
    EXPECT_EQ(expected, vec);
  }
  std::vector<std::string> vec = {"held"};
  // An empty section is an argument error, -1, while a well-formed name without a key gives -2.
  // Neither touches the vector.
  EXPECT_EQ(0, pi.getValue(std::string(), vec));
  EXPECT_EQ(-1, pi.getRegError());
  EXPECT_EQ("Invalid arguments.", pi.getLastErrorMsg());
  EXPECT_EQ(0, pi.getValue(std::string("NoSuch"), vec));
  EXPECT_EQ(-2, pi.getRegError());
  EXPECT_EQ(std::vector<std::string>{"held"}, vec);
}

// --- Bad input ----------------------------------------------------------------------------------

TEST_F(ValuesTest, BadInputIsAClearErrorAndChangesNothing) {
  // Real values stand behind these names, so a null result or buffer is refused for itself and not
  // because the value is missing.
  WriteRaw("mForty", REG_MULTI_SZ, std::string(38, 'x') + "\0\0"s);
  WriteRaw("sText", REG_SZ, "text\0"s);
  uint64_t q = 0;
  std::string s;
  std::vector<std::string> items;
  std::map<std::string, std::string> map;
  char buf[8] = {};
  int size = 0;
  struct Row {
    const char* label;
    // Calls that return bool are mapped to 1 or 0 so that one check serves all rows. The lambdas
    // capture by reference and share the size, so a row that depends on it sets it first.
    std::function<int()> op;
    int reg_error;
  };
  const Row rows[] = {
      {"64-bit read, null name", [&] { return pi.getLongLong("Sec", nullptr, &q); }, -1},
      {"64-bit read, empty name", [&] { return pi.getLongLong("Sec", "", &q); }, -1},
      {"64-bit read, null result", [&] { return pi.getLongLong("Sec", "sText", nullptr); }, -1},
      {"64-bit write, null name", [&] { return pi.setLongLong("Sec", nullptr, 1); }, -1},
      {"64-bit write, empty name", [&] { return pi.setLongLong(nullptr, "", 1); }, -1},
      {"list, null name", [&] { return pi.getStringList("Sec", nullptr, items, nullptr); }, -1},
      {"trim, empty name", [&] { return pi.getStringTrim("Sec", "", &s); }, -1},
      {"trim, null result", [&] { return pi.getStringTrim("Sec", "sText", nullptr); }, -1},
      {"multi read, null name", [&] { return pi.getMultiString("Sec", nullptr, buf, &size); }, -1},
      {"multi read, null size", [&] { return pi.getMultiString("Sec", "mForty", buf, nullptr); },
       -1},
      {"multi read, null buffer",
       [&] {
         // A valid size leaves the null buffer as the one bad argument.
         size = 8;
         return pi.getMultiString("Sec", "mForty", nullptr, &size);
       },
       -1},
      {"multi read, negative size",
       [&] {
         size = -1;
         return pi.getMultiString("Sec", "mForty", buf, &size);
       },
       -1},
      {"multi read, size 0",
       [&] {
         size = 0;
         const int r = pi.getMultiString("Sec", "mForty", buf, &size);
         // The size check is folded into the result: if the needed 40 bytes are not reported, 99
         // comes back and the comparison with 0 fails.
         return size == 40 ? r : 99;
       },
       -4},
      {"multi read, size 1",
       [&] {
         size = 1;
         const int r = pi.getMultiString("Sec", "mForty", buf, &size);
         return size == 40 ? r : 99;
       },
       -4},
      {"multi write, empty name", [&] { return pi.setMultiString("Sec", "", "a\0", 3); }, -1},
      {"multi write, null data", [&] { return pi.setMultiString("Sec", "mX", nullptr, 3); }, -1},
      {"folder read, empty name", [&] { return pi.getDirectory("Sec", "", &s); }, -1},
      {"folder read, size 1",
       [&] {
         // One byte cannot hold "text" and its zero. This overload fills a caller's buffer, so it
         // can run short where the string form would not.
         size = 1;
         return pi.getDirectory("Sec", "sText", buf, &size);
       },
       -4},
      {"folder write, null name", [&] { return pi.setDirectory("Sec", nullptr, "d", 0); }, -1},
      {"folder write, null text", [&] { return pi.setDirectory("Sec", "dX", nullptr, 0); }, -1},
      {"value set, null path", [&] { return pi.getRegValues(nullptr, &map) ? 1 : 0; }, -1},
      {"value set, empty path", [&] { return pi.getRegValues("", &map) ? 1 : 0; }, -1},
      {"value set, null map", [&] { return pi.getRegValues("~Sec", nullptr) ? 1 : 0; }, -1},
      {"value set, \"..\" key", [&] { return pi.getRegValues("~Sec\\..", &map) ? 1 : 0; }, -2},
      {"value list, \"..\" section", [&] { return pi.getValue(std::string("Sec/.."), items); }, -2},
  };
  // Taken after the setup writes, so any later difference comes from a row.
  const std::string before = DumpStore();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ZBPlatformInfo handle(0, 0);
    // Resets the error code and message, so a row cannot pass on what the previous one left. The
    // lambdas refer to pi, so the fresh handle has to be copied into it.
    pi = handle;
    EXPECT_EQ(0, row.op());
    EXPECT_EQ(row.reg_error, pi.getRegError());
    if (row.reg_error == -1) {
      EXPECT_NE(std::string::npos, pi.getLastErrorMsg().find("Invalid arguments"));
    } else {
      // The codes -2 and -4 come without a message, so callers must look at the code.
      EXPECT_EQ("", pi.getLastErrorMsg());
    }
    // Compared inside the loop, so that a change to the store is reported under the label of the
    // row that caused it.
    EXPECT_EQ(before, DumpStore());
  }
}

}  // namespace
