/*
 * Pins down the text helpers of FXString and CHxString: formatting, splitting, trimming,
 * replacing, searching and conversion between UTF-8 and wide text. Most splitting tests run a
 * table of rows, with SCOPED_TRACE naming the row that failed. The same input is often run with
 * different flags or through two overloads, so that a change in one rule shows up next to the case
 * it must not affect.
 */
#include "platform/hxutils/fx_string.h"

#include <gtest/gtest.h>

#include <list>

#include "platform/hxutils/hx_string.h"
#include "platform/os/winerror.h"

namespace {

using Parts = std::vector<std::string>;

// The attribute lets the compiler check the variadic arguments (from the fourth parameter) against
// the format (the third). It sits on a separate declaration because GCC does not accept it in this
// position on a definition.
CHxError FormatCut(std::string& out, size_t max, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
CHxError FormatCut(std::string& out, size_t max, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The result is kept in a variable so that va_end runs before the return.
  CHxError e = FXString::FormatArgList(out, format, args, max);
  va_end(args);
  return e;
}

TEST(FxStringTest, FormatHasNoLengthLimit) {
  const std::string big(100000, 'a');
  const std::string out = FXString::Format("<%s>%d", big.c_str(), 7);
  EXPECT_EQ(out, "<" + big + ">7");
  EXPECT_EQ(FXString::Format("/.sc-%ld", -12L), "/.sc--12");
  EXPECT_EQ(FXString::Format("%s", ""), "");
}

TEST(FxStringTest, FormatArgListReportsTheCut) {
  std::string out;
  // A limit of 0 means no limit.
  EXPECT_FALSE(FormatCut(out, 0, "%s-%d", "abc", 42).IsError());
  EXPECT_EQ(out, "abc-42");
  // The limit counts characters without a terminator: "abc-42" has six and just fits.
  EXPECT_FALSE(FormatCut(out, 6, "%s-%d", "abc", 42).IsError());
  EXPECT_EQ(out, "abc-42");

  // A cut is reported as an error, yet the part that fits is still stored, unlike calls that leave
  // their output alone on failure.
  const CHxError cut = FormatCut(out, 4, "%s-%d", "abc", 42);
  EXPECT_TRUE(FXErrorUtil::IsWin32(cut, ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out, "abc-");

  // A cut never leaves half of a UTF-8 sequence: "é" is two bytes.
  EXPECT_TRUE(FormatCut(out, 2, "a\xC3\xA9z").IsError());
  EXPECT_EQ(out, "a");
}

TEST(FxStringTest, SplitKeepsEmptyParts) {
  struct Row {
    const char* text;
    const char* delimiter;
    Parts parts;
  };
  // N delimiters give N+1 parts, so "7..1." yields four. Two special cases: empty text gives no
  // parts at all rather than one empty part, and an empty delimiter returns the text whole.
  const Row rows[] = {
      {"11.20.5", ".", {"11", "20", "5"}},
      {"7..1.", ".", {"7", "", "1", ""}},
      {".", ".", {"", ""}},
      {"", ".", {}},
      {"no-dots", ".", {"no-dots"}},
      {"a--b-c", "--", {"a", "b-c"}},
      {"abc", "", {"abc"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FXString::Split(row.text, row.delimiter), row.parts);
    std::list<std::string> list;
    FXString::Split(row.text, row.delimiter, list, 0);
    EXPECT_EQ(Parts(list.begin(), list.end()), row.parts);
  }
}

TEST(FxStringTest, SplitArgumentsFollowsWindowsRules) {
  struct Row {
    const char* line;
    Parts args;
  };
  // The leading "p" in many rows is there because the first piece follows the program name rules,
  // and the backslash and quote rules start with the second. Compare "a""b" in both places: as the
  // first piece it gives ab, later it gives a"b.
  const Row rows[] = {
      {R"(a b c)", {"a", "b", "c"}},
      {"  a \t  b  ", {"a", "b"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(C:\dir\file x)", {R"(C:\dir\file)", "x"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},     // 2 backslashes + quote: one backslash, quote opens
      {R"(p a\"b)", {"p", R"(a"b)"}},           // 1 backslash + quote: a literal quote
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},        // 3 backslashes + quote
      {R"("" x)", {"", "x"}},                   // an empty quoted argument counts
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},  // "" inside quotes is one quote
      {R"("open end)", {"open end"}},
      {R"(x"y z"w)", {"xy zw"}},
      {"", {}},
      // The program name: backslashes are literal, quotes only group.
      {R"("C:\dir\" a)", {R"(C:\dir\)", "a"}},
      {R"(p\"q a)", {R"(p\q a)"}},
      {R"(p\\"q r" s)", {R"(p\\q r)", "s"}},
      {R"("a""b" c)", {"ab", "c"}},
      {R"("C:\Program Files\t.exe" "a b" c\"d)", {R"(C:\Program Files\t.exe)", "a b", R"(c"d)"}},
      {R"(tool\ x\"y)", {R"(tool\)", R"(x"y)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(FXString::SplitArguments(row.line), row.args);
  }
  // Text split at a delimiter has no program name: the rules hold from the
  // first piece on.
  std::vector<std::string> parts;
  // Under the program name rules the backslash would be literal and the quote would open a group
  // that swallows the comma, giving the single piece a\b,c. Here \" is a literal quote, so the
  // comma splits.
  FXString::SplitArguments(R"(a\"b,c)", ",", parts, FXString::kSplitDefault);
  EXPECT_EQ(parts, (Parts{R"(a"b)", "c"}));
}

TEST(FxStringTest, SplitArgumentsAtADelimiter) {
  struct Row {
    const char* text;
    const char* delimiter;
    uint32_t flags;
    Parts parts;
  };
  // Without kSplitKeepEmpty empty pieces are dropped: "a,,b," gives two parts, with the flag four.
  // A delimiter inside quotes does not split.
  const Row rows[] = {
      {"a,b,c", ",", 0, {"a", "b", "c"}},
      {"a,,b,", ",", 0, {"a", "b"}},
      {"a,,b,", ",", FXString::kSplitKeepEmpty, {"a", "", "b", ""}},
      {R"("x,y",z)", ",", 0, {"x,y", "z"}},
      {"one two", " ", 0, {"one", "two"}},
      {"a::b", "::", 0, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::list<std::string> parts{"kept"};
    const size_t added = FXString::SplitArguments(row.text, row.delimiter, parts, row.flags);
    // The return value counts only the pieces added, not the "kept" entry already in the list.
    EXPECT_EQ(added, row.parts.size());
    ASSERT_EQ(parts.front(), "kept");  // appends
    parts.pop_front();
    EXPECT_EQ(Parts(parts.begin(), parts.end()), row.parts);
  }
}

TEST(FxStringTest, TrimCaseAndRemoveRight) {
  EXPECT_EQ(FXString::Trim(" \t a b \t", " \t"), "a b");
  // Without a second argument the newline is trimmed too; an explicit set replaces that default,
  // as the last Trim check shows.
  EXPECT_EQ(FXString::Trim("\n x \n"), "x");
  EXPECT_EQ(FXString::Trim(" \t ", " \t"), "");
  EXPECT_EQ(FXString::Trim("\nx\n", " \t"), "\nx\n");

  // ASCII only: other UTF-8 bytes pass unchanged.
  EXPECT_EQ(FXString::ToUpper("abc-xyz \xC3\xA9"), "ABC-XYZ \xC3\xA9");
  EXPECT_EQ(FXString::ToLower("ABC \xC3\x89"), "abc \xC3\x89");

  // The size_t argument selects removal by count, which stops at an empty string when the count
  // exceeds the length. The string overload removes a matching suffix instead.
  EXPECT_EQ(FXString::RemoveRight("abcdef", size_t{2}), "abcd");
  EXPECT_EQ(FXString::RemoveRight("ab", size_t{5}), "");
  EXPECT_EQ(FXString::RemoveRight(R"(A\B\)", "\\"), R"(A\B)");
  EXPECT_EQ(FXString::RemoveRight(R"(A\B\\)", "\\"), R"(A\B\)");  // one only
  EXPECT_EQ(FXString::RemoveRight("A/B", "\\"), "A/B");
}

TEST(FxStringTest, ReplaceAndFind) {
  std::string text = "%USERPROFILE%\\x\\%userprofile%";
  // The result is a status, not a count: 1 when something was replaced, 0 when nothing matched, -1
  // for an empty search text.
  EXPECT_EQ(FXString::ReplaceAll(text, "%USERPROFILE%", "/home/u", 0), 1);
  EXPECT_EQ(text, "/home/u\\x\\%userprofile%");
  EXPECT_EQ(FXString::ReplaceAll(text, "%USERPROFILE%", "/home/v", FXString::kIgnoreCase), 1);
  EXPECT_EQ(text, "/home/u\\x\\/home/v");
  EXPECT_EQ(FXString::ReplaceAll(text, "absent", "y", 0), 0);
  EXPECT_EQ(FXString::ReplaceAll(text, "", "y", 0), -1);
  std::string grow = "aa";
  // Both letters are replaced and the result is still 1. The search must go on behind the inserted
  // text, since "aa" contains the pattern again.
  EXPECT_EQ(FXString::ReplaceAll(grow, "a", "aa", 0), 1);  // no endless loop
  EXPECT_EQ(grow, "aaaa");

  std::string left = "/home/old/AppData";
  EXPECT_TRUE(FXString::ReplaceLeft(left, "/home/old", "/home/new"));
  EXPECT_EQ(left, "/home/new/AppData");
  // "AppData" does occur in the text, but not at its start, so nothing is replaced.
  EXPECT_FALSE(FXString::ReplaceLeft(left, "AppData", "x"));

  const char* hay = "C:\\Users\\Bob";
  // The result points into the searched text itself: "C:\" takes three characters, so the match is
  // at hay + 3.
  EXPECT_EQ(FXString::FindString(hay, "users", true), hay + 3);
  EXPECT_EQ(FXString::FindString(hay, "users", false), nullptr);
  EXPECT_EQ(FXString::FindString(nullptr, "x", true), nullptr);
}

TEST(FxStringTest, WideRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € U+1F600
  const std::wstring wide = FXString::ToWstring(text);
  // wchar_t holds a full code point here, so U+1F600 is one element and not a surrogate pair.
  EXPECT_EQ(wide, (std::wstring{L'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(FXString::ToString(wide), text);
  // A byte that is not valid UTF-8 becomes U+FFFD instead of failing the conversion.
  EXPECT_EQ(FXString::ToWstring("\xFF"), std::wstring(1, 0xFFFD));
}

TEST(HxStringTest, FormatAndTokenize) {
  EXPECT_EQ(CHxString::Format("{1}.{2}.{3}", 11, 20, 5), "11.20.5");
  EXPECT_EQ(CHxString::Format("{2}-{1}-{1}", "a", std::string("b")), "b-a-a");
  // "{{" collapses to one "{", which leaves "1}}" as plain text. Placeholders without a matching
  // argument, such as {3} and {x}, stay as written.
  EXPECT_EQ(CHxString::Format("{{1}} {3} {x}", 1), "{1}} {3} {x}");
  EXPECT_EQ(CHxString(int32_t{-7}), "-7");
  EXPECT_EQ(CHxString(uint32_t{0x400}), "1024");

  const CHxString version = "11.2000.5";
  // The arguments are the two quote characters, the escape character, the delimiter and whether
  // empty tokens are kept.
  const auto pieces = version.Tokenize('"', '"', '\\', '.', false);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "2000");
  const CHxString quoted = R"("1.2".3\.4..5)";
  // The quotes protect the first dot and the backslash the one in 3\.4, and both marks are
  // removed. The ".." before 5 holds an empty token, which only the call with true returns.
  EXPECT_EQ(quoted.Tokenize('"', '"', '\\', '.', false),
            (std::vector<CHxString>{"1.2", "3.4", "5"}));
  EXPECT_EQ(quoted.Tokenize('"', '"', '\\', '.', true),
            (std::vector<CHxString>{"1.2", "3.4", "", "5"}));
}

}  // namespace
