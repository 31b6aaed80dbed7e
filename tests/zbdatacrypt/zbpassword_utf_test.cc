// The password layer's UTF-8 and wide-text conversions: results and counts as
// the Windows conversions give them, the missing count of a short buffer, and
// replacement of invalid input.
#include <algorithm>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbmodule.h"

namespace {

// "päss 🔑": 6 wide characters, 10 UTF-8 bytes.
const char kText[] = "p\xC3\xA4ss \xF0\x9F\x94\x91";
// Six units only where wchar_t holds 32 bits; with 16-bit units the key symbol would take a
// surrogate pair, and the expected counts below would each grow by one.
const wchar_t kWide[] = L"p\u00e4ss \U0001F511";

TEST(PasswordUtf, Utf8ToWideBufferResults) {
  struct Case {
    const char* label;
    const char* utf8;
    int capacity;
    // Units needed with the terminator, or capacity minus that need when short: ten letters need
    // 11, so capacity 4 gives 4 - 11 = -7. Empty and null input give 0, not 1.
    int result;
    const wchar_t* written;  // null: the buffer is not touched
  } cases[] = {
      {"fits", "abcdefghij", 11, 11, L"abcdefghij"},
      {"room to spare", "abcdefghij", 20, 11, L"abcdefghij"},
      {"seven missing", "abcdefghij", 4, -7, L"abc"},
      {"one missing", "abcdefghij", 10, -1, L"abcdefghi"},
      {"non-ASCII", kText, 7, 7, kWide},
      {"non-ASCII, short", kText, 3, -4, L"p\u00e4"},
      {"invalid byte", "a\xFFz", 4, 4, L"a\uFFFDz"},
      {"empty", "", 4, 0, L""},
      {"null", nullptr, 4, 0, L""},
      {"size query", "abcdefghij", 0, 11, nullptr},
      {"negative capacity", "abcdefghij", -5, 11, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wchar_t out[24];
    // No expected text contains '#', so one that survives marks a unit the call did not write.
    std::fill(std::begin(out), std::end(out), L'#');
    EXPECT_EQ(c.result, zbUtf8ToWideBufferArg(out, c.utf8, c.capacity));
    // Leaving here also keeps capacities 0 and -5 away from the index checks below.
    if (c.written == nullptr) {
      EXPECT_EQ(L'#', out[0]);
      continue;
    }
    EXPECT_EQ(std::wstring(c.written), std::wstring(out));
    if (c.result != 0) {
      // With capacity 20 the text ends at index 10, yet index 19 must be zero as well.
      EXPECT_EQ(L'\0', out[c.capacity - 1]) << "the last unit ends the text";
    }
    EXPECT_EQ(L'#', out[c.capacity]) << "nothing past the buffer";
  }
  EXPECT_EQ(11, zbUtf8ToWideBuffer(nullptr, "abcdefghij", 4)) << "a null buffer asks the size";
}

TEST(PasswordUtf, StandardStringConversions) {
  std::wstring wide = L"old";
  EXPECT_EQ(7, zbUtf8ToWideString(&wide, kText));
  EXPECT_EQ(kWide, wide);
  // Two bytes of a three-byte sequence become one U+FFFD, and the terminator makes 2. The source
  // comes first in this call.
  EXPECT_EQ(2, zbUtf8ToWideStringArg("\xE2\x82", &wide)) << "a cut sequence is replaced";
  EXPECT_EQ(L"\uFFFD", wide);
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    // Refilled each round, so an empty result proves the call cleared the string.
    wide = L"old";
    EXPECT_EQ(0, zbUtf8ToWideString(&wide, empty));
    EXPECT_EQ(L"", wide);
  }
  std::string narrow;
  EXPECT_EQ(11, zbWideToUtf8StringArg(&narrow, kWide));
  EXPECT_EQ(kText, narrow);
  EXPECT_EQ(0, zbWideToUtf8StringArg(&narrow, L""));
  EXPECT_EQ("", narrow);
}

TEST(PasswordUtf, SecureStringConversions) {
  EXPECT_TRUE(ZBPassword::UTF8StringToWideString(secure_string()).empty());
  EXPECT_TRUE(ZBPassword::WideStringToUTF8String(secure_wstring()).empty());
  const secure_wstring wide = ZBPassword::UTF8StringToWideString(secure_string(kText));
  EXPECT_EQ(kWide, std::wstring(wide.c_str()));
  EXPECT_EQ(kText, std::string(ZBPassword::WideStringToUTF8String(wide).c_str()));
  // The whole text converts, an embedded zero too; invalid input is replaced.
  const secure_string embedded("a\0b", 3);
  // The size leaves out the terminator, unlike the counts returned above.
  EXPECT_EQ(3u, ZBPassword::UTF8StringToWideString(embedded).size());
  // Half a surrogate pair is no character on its own, so it must come out as U+FFFD, three bytes
  // in UTF-8.
  const secure_wstring lone(1, static_cast<wchar_t>(0xD800));
  EXPECT_STREQ("\xEF\xBF\xBD", ZBPassword::WideStringToUTF8String(lone).c_str());
}

}  // namespace
