/*
 * Checks the utility functions for switches, durations, time stamps, field splitting, text, line
 * reading, directories, memory and network shares. Many of these functions write into a buffer of
 * the caller or cut the text in place, so the tables hold constant texts and each splitting case
 * works on its own copy. Tests that touch files or the time zone go through a TestEnv, which gives
 * them the paths they use. The expected values also fix the edge results: null pointers, counts of
 * zero or less, and bytes outside ASCII.
 */
#include "shared/zblib/zbutilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

// The fields of one Parse or QuickParse call; null slots as "<null>".
std::vector<std::string> Fields(char** fields, int slots) {
  std::vector<std::string> out;
  for (int i = 0; i < slots; ++i) out.push_back(fields[i] != nullptr ? fields[i] : "<null>");
  return out;
}

// A switch must match as a whole, so -nofork2 is not -nofork, while letter case does not matter.
// The search includes index 0: -FORK is found there in the second array. A negative count finds
// nothing.
TEST(ZbUtilitiesTest, Switches) {
  const char* args[] = {"prog", "-Fork", "-nofork2"};
  EXPECT_EQ(CheckFork(3, args), 1);
  EXPECT_EQ(CheckNoFork(3, args), 0);
  const char* upper[] = {"-FORK", "-NOFORK"};
  EXPECT_EQ(CheckFork(2, upper), 1);
  EXPECT_EQ(CheckNoFork(2, upper), 1);
  EXPECT_EQ(CheckFork(-1, upper), 0);
  EXPECT_EQ(Clone("x"), -1);
}

// Both forms print hours, minutes and seconds: 3725 is 1 hour, 2 minutes and 5 seconds. The first
// pads the hours with blanks to six places, the second with zeros to two, and larger hours such as
// 100 are not cut. At -1 the hours and minutes come out 0 and the seconds print as an unsigned
// 32-bit number.
TEST(ZbUtilitiesTest, Durations) {
  char buffer[33];
  struct Case {
    int64_t seconds;
    const char* wide;
    const char* constant;
  } cases[] = {
      {0, "     0:00:00", "00:00:00"},
      {3725, "     1:02:05", "01:02:05"},
      {360000, "   100:00:00", "100:00:00"},
      {-1, "     0:00:4294967295", "00:00:4294967295"},
  };
  for (const Case& c : cases) {
    // Both calls return text held in the same buffer, so each result is compared before the next
    // call overwrites it.
    EXPECT_STREQ(ZbDuration(c.seconds, buffer), c.wide) << c.seconds;
    EXPECT_STREQ(ZbDurationConstantWidth(c.seconds, buffer), c.constant) << c.seconds;
  }
  EXPECT_EQ(ZbDuration(5, nullptr), nullptr);
}

TEST(ZbUtilitiesTest, TimeStamps) {
  zbtest::TestEnv env;
  // Local time would otherwise depend on the machine's zone, and the expected hours with it.
  env.SetEnv("TZ", "UTC0");
  char buffer[64];
  const int64_t when = 1764925503;  // 2025-12-05 09:05:03 UTC
  EXPECT_STREQ(ZbTime(static_cast<int32_t>(when), buffer, 0, false), "2025/12/05 09:05:03 ");
  // This moment lies beyond the range of a signed 32-bit time, which the Big form takes in full.
  EXPECT_STREQ(ZbTimeBig(4102444800 + 59, buffer, 0, true), "2100/01/01 00:00:59 ");
  // Twenty blanks are as wide as the fixed form with its trailing space, so a zero or negative
  // time still fills its column.
  const std::string blank(20, ' ');
  EXPECT_EQ(ZbTime(0, buffer, 0, false), blank);
  EXPECT_EQ(ZbTimeBig(-5, buffer, 0x0409, true), blank);
  EXPECT_EQ(ZbTime(5, nullptr, 0, false), nullptr);

  // Locale forms: the locale's own short date, or its order with fixed
  // pictures; the time in 24 hours, padded to eight places.
  struct Case {
    uint32_t lcid;
    bool own;
    const char* text;
  } cases[] = {
      {0x0409, true, "12/5/2025 09:05:03 "},                                             // en-US
      {0x0409, false, "12/05/2025 09:05:03 "}, {0x0407, true, "05.12.2025 09:05:03 "},   // de-DE
      {0x0407, false, "05/12/2025 09:05:03 "}, {0x0411, false, "2025/12/05 09:05:03 "},  // ja-JP
  };
  for (const Case& c : cases) {
    // With own false the order of day, month and year follows the locale but the separators are
    // slashes: German gives 05/12/2025 instead of 05.12.2025.
    EXPECT_STREQ(ZbTimeBig(when, buffer, c.lcid, c.own), c.text) << std::hex << c.lcid;
  }
  // An id that names no locale: no date, no time.
  EXPECT_EQ(ZbTimeBig(when, buffer, 0xFFFFF, false), blank);
}

// The fields point into the line itself. Blanks, tabs, commas and the byte 0xE9 all separate, and
// quotes hold a field together. When the slots run out, the last one takes the rest uncut: with
// two slots, a,"b c",d leaves b c",d in the second, without its opening quote but with the closing
// one. A count of zero or less finds nothing.
TEST(ZbUtilitiesTest, ParseSplitsInPlace) {
  struct Case {
    std::string line;
    int count;
    std::vector<std::string> fields;
    int found;
  } cases[] = {
      {"one\ttwo,three  four", 5, {"one", "two", "three", "four", "<null>"}, 4},
      {"a,\"b c\",d", 3, {"a", "b c", "d"}, 3},
      {"a,\"b c\",d", 2, {"a", "b c\",d"}, 2},
      {"\"\" x", 3, {"", "x", "<null>"}, 2},
      {"caf\xe9s ok", 4, {"caf", "s", "ok", "<null>"}, 3},
      {"a b", 0, {}, 0},
      {"a b", -2, {}, 0},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    char* fields[8] = {};
    const int found = Parse(line.data(), fields, c.count);
    EXPECT_EQ(found, c.found) << c.line;
    EXPECT_EQ(Fields(fields, std::max(c.count, 0)), c.fields) << c.line;
  }
}

// The separator may be longer than one character and matches in any letter case. An empty piece at
// the end is stored but not counted: A::B:: fills three slots and returns 2. With two slots
// a;b;c;d returns 2, and the second slot keeps b;c;d.
TEST(ZbUtilitiesTest, QuickParseSplitsAtASeparator) {
  struct Case {
    std::string line, separator;
    int count;
    std::vector<std::string> fields;
    int found;
  } cases[] = {
      {"A::B::", "::", 5, {"A", "B", ""}, 2},
      {"xABy", "ab", 5, {"x", "y"}, 2},
      {"a;b;c;d", ";", 2, {"a", "b;c;d"}, 2},
      {"whole", ";", 1, {"whole"}, 1},
      // With one slot the buffer is the field, whatever it holds.
      {"", ";", 1, {""}, 1},
      {"a;", ";", 1, {"a;"}, 1},
      {";", ";", 1, {";"}, 1},
      {"", ";", 3, {""}, 0},
      {";", ";", 3, {"", ""}, 1},
      {"a;b", ";", 0, {}, 0},
      {"a;b", ";", -1, {}, 0},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    char* fields[8] = {};
    const int found = QuickParse(line.data(), c.separator.c_str(), fields, c.count);
    EXPECT_EQ(found, c.found) << c.line;
    // Compares just the slots that the row lists; what later slots hold is not part of this check.
    EXPECT_EQ(Fields(fields, static_cast<int>(c.fields.size())), c.fields) << c.line;
  }
}

// Strcasecmp has an order of its own: an empty text comes after a non-empty one, yet ab comes
// before abc. A null on either side gives -1, so swapping the arguments does not always flip the
// sign. The byte 0xE9 sorts below a, as a negative signed char would.
TEST(ZbUtilitiesTest, TextHelpers) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } compares[] = {{"", "a", 1},      {"a", "", -1}, {"ab", "AB", 0},    {"ab", "abc", -1},
                  {"abc", "ab", 1},  {"", "", 0},   {nullptr, "a", -1}, {"a", nullptr, -1},
                  {"\xe9", "a", -1}, {"b", "A", 1}};
  for (const Case& c : compares) {
    EXPECT_EQ(Strcasecmp(c.a, c.b), c.result)
        << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
  // The text to find comes first and the text to search second; the result is a zero-based
  // position, or -1.
  EXPECT_EQ(Instr("lo", "hello"), 3);
  EXPECT_EQ(Instr("x", "hello"), -1);
  char upper[] = "abc-\xe9z";
  // Letters change in place, and a byte outside ASCII stays as it is.
  EXPECT_STREQ(Upper(upper), "ABC-\xe9Z");
  char left[] = " \t\r x y ";
  EXPECT_STREQ(ltrim(left), "x y ");
  // trim works on the end alone: the leading blanks stay. It also drops the two bytes of the
  // accented letter, because it cuts back to the last printable ASCII character.
  char right[] = "  word caf\xc3\xa9\r\n";
  EXPECT_STREQ(trim(right), "  word caf");
  EXPECT_EQ(trim(nullptr), nullptr);
}

TEST(ZbUtilitiesTest, ReadALineAlwaysTerminates) {
  zbtest::TestEnv env;
  std::ofstream(env.Path("lines"), std::ios::binary) << "first line\nsecond\nno end at all";
  const int fd = open(env.Path("lines").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[64];
  // Filling the buffer with x makes a missing terminator visible, since the comparison would run
  // on into the x bytes.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_TRUE(myReadALine(fd, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "first line");
  ASSERT_TRUE(myReadALine(fd, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "second");
  // A line longer than the buffer comes terminated, in pieces.
  char small[6];
  std::memset(small, 'x', sizeof small);
  ASSERT_TRUE(myReadALine(fd, small, sizeof small));
  // Six bytes hold five characters and the terminator. The file position stays right behind those
  // five, so the next call goes on with the sixth.
  EXPECT_STREQ(small, "no en");
  ASSERT_TRUE(myReadALine(fd, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "d at all");
  // The last piece had no line end and still counted as a line; just now, with nothing left, does
  // the call fail.
  EXPECT_FALSE(myReadALine(fd, buffer, sizeof buffer));
  EXPECT_FALSE(myReadALine(fd, buffer, -4));
  EXPECT_FALSE(myReadALine(fd, buffer, 0));
  EXPECT_FALSE(myReadALine(-1, buffer, sizeof buffer));
  close(fd);
}

TEST(ZbUtilitiesTest, ReadALineFromAPipeKeepsTheLine) {
  // A pipe cannot move back: the line still comes, and the bytes after it
  // are gone.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const char text[] = "first\nsecond\n";
  ASSERT_EQ(write(ends[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  // With the write end still open, the second read would wait for more bytes instead of seeing the
  // end.
  close(ends[1]);
  char buffer[64];
  EXPECT_TRUE(myReadALine(ends[0], buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "first");
  // The first call had already taken the second line out of the pipe while it looked for the line
  // end.
  EXPECT_FALSE(myReadALine(ends[0], buffer, sizeof buffer));
  close(ends[0]);
}

TEST(ZbUtilitiesTest, MkDirMakesTheParentsOnly) {
  zbtest::TestEnv env;
  // What follows the last slash is taken as a file name and not created. A path that ends in a
  // slash, as below, has all its parts made.
  myMkDir((env.Path("a/b c/\xc3\xa9/file.txt")).c_str());
  EXPECT_TRUE(std::filesystem::is_directory(env.Path("a/b c/\xc3\xa9")));
  EXPECT_FALSE(std::filesystem::exists(env.Path("a/b c/\xc3\xa9/file.txt")));
  myMkDir((env.Path("d") + "/").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(env.Path("d")));
  // Too long: nothing is made, not even a cut version of it.
  const std::string longPath = env.Path("long/") + std::string(1100, 'x') + "/f";
  myMkDir(longPath.c_str());
  // The parent named long would be harmless to make on its own; its absence shows that the length
  // is checked before the first directory is made.
  EXPECT_FALSE(std::filesystem::exists(env.Path("long")));
  myMkDir(nullptr);
}

TEST(ZbUtilitiesTest, AllocatorAndShares) {
  void* memory = myMalloc(0);
  EXPECT_NE(memory, nullptr);
  myFree(memory);
  myFree(nullptr);
  // Out of memory ends the process; it never hands back null.
  const int status = zbtest::RunInChild([] {
    const rlimit limit{64u << 20, 64u << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 99;
    return myMalloc(~0u) == nullptr ? 42 : 43;
  });
  EXPECT_NE(status, 0);
  EXPECT_NE(status, 42);
  EXPECT_NE(status, 43);
  EXPECT_NE(status, 99);
  char share[] = "\\\\server\\share";
  char user[] = "user";
  char password[] = "secret";
  // A well-formed share gives the not supported code, and a null one gives the invalid parameter
  // code, so the argument is checked first.
  EXPECT_EQ(ConnectToUNCPathA(share, user, password), static_cast<int>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ConnectToUNCPathA(nullptr, user, password), static_cast<int>(ERROR_INVALID_PARAMETER));
  wchar_t wide[] = L"\\\\server\\share";
  EXPECT_EQ(DisconnectUNCPathW(wide), static_cast<int>(ERROR_NOT_SUPPORTED));
}

}  // namespace
