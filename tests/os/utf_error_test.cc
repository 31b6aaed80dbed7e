// The UTF codec, case folding, and the errno -> Windows table.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/os/error.h"
#include "platform/os/utf.h"

namespace {

using namespace zb::os;

// Pins the text conversions between UTF-8, UTF-16 and wide strings, case folding, and the
// translation of errno into Windows codes and texts. Broken text has two outcomes: the lenient
// conversions put U+FFFD in its place and go on, while the strict ones return false. Folding
// follows neither and keeps broken bytes as they are. The last test covers the error code that
// each thread holds for itself.
struct BadUtf8 {
  const char* what;
  std::string bytes;
  std::wstring lenient;  // one U+FFFD per broken sequence
};

TEST(UtfTest, InvalidUtf8) {
  // The number of U+FFFD depends on where a sequence breaks. E6 97 is a good start cut short and
  // gives one; in E0 80 AF the 80 may not follow E0, so each of the three bytes gives its own.
  const BadUtf8 cases[] = {
      {"lone continuation", "a\x80z", L"a\uFFFDz"},
      {"truncated at end", "a\xE6\x97", L"a\uFFFD"},
      {"truncated before ASCII", "\xE6\x97z", L"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"FF byte", "\xFF", L"\uFFFD"},
  };
  for (const BadUtf8& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsValidUtf8(c.bytes));
    EXPECT_EQ(Utf8ToWide(c.bytes), c.lenient);
    std::wstring out;
    EXPECT_FALSE(Utf8ToWideStrict(c.bytes, &out));
  }
}

TEST(UtfTest, RoundTripsAndUtf16Forms) {
  const std::string text = "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";  // A é 日 U+1F600
  std::wstring wide;
  ASSERT_TRUE(Utf8ToWideStrict(text, &wide));
  EXPECT_EQ(wide, L"A\u00E9\u65E5\U0001F600");
  EXPECT_EQ(WideToUtf8(wide), text);
  const std::u16string units = Utf8ToUtf16(text);
  EXPECT_EQ(units, u"A\u00E9\u65E5\U0001F600");
  EXPECT_EQ(units.size(), 5u);  // the astral character is a surrogate pair
  EXPECT_EQ(Utf16ToUtf8(units), text);
  EXPECT_EQ(Utf16ToWide(units), wide);
  EXPECT_EQ(WideToUtf16(wide), units);
  // The explicit length keeps the zero bytes, since a plain literal would end after the A.
  EXPECT_EQ(Utf8ToUtf16LeBytes("A\xC3\xA9"), std::string("A\0\xE9\0", 4));
  EXPECT_EQ(Utf16LeBytesToUtf8(std::string("A\0\xE9\0", 4)), "A\xC3\xA9");

  // Lone surrogates and out-of-range wide values.
  const std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
  // D800 is followed by b instead of a low surrogate, and DC00 has no high one before it, so each
  // becomes one U+FFFD. The literal is split because b would be read as another hex digit of \xBD.
  EXPECT_EQ(Utf16ToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  std::string strict;
  EXPECT_FALSE(Utf16ToUtf8Strict(lone, &strict));
  // 0x110000 is one past the last code point, 0x10FFFF.
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  // An odd length leaves half a unit at the end, which turns into U+FFFD instead of being dropped.
  EXPECT_EQ(Utf16LeBytesToUtf8(std::string("A\0B", 3)), "A\xEF\xBF\xBD");
}

TEST(UtfTest, FoldCase) {
  EXPECT_EQ(FoldCase("Software\\Zembrik Systems"), "SOFTWARE\\ZEMBRIK SYSTEMS");
  EXPECT_EQ(FoldCase("\xC3\xA4rger"), "\xC3\x84RGER");          // ärger -> ÄRGER
  EXPECT_EQ(FoldCase("\xCE\xB1\xCE\xB2"), "\xCE\x91\xCE\x92");  // αβ -> ΑΒ
  EXPECT_EQ(FoldCase("\xD0\xB4\xD0\xB0"), "\xD0\x94\xD0\x90");  // да -> ДА
  EXPECT_EQ(FoldCase("a\xFF"
                     "b"),
            "A\xFF"
            "B")
      << "broken bytes are kept";
  // A NUL inside the text does not end the folding.
  EXPECT_EQ(FoldCase(std::string("a\0b", 3)), std::string("A\0B", 3));
  std::string out = "X";
  AppendFoldCase("yz", &out);
  EXPECT_EQ(out, "XYZ");
}

TEST(ErrorTest, ErrnoTableAndTexts) {
  const std::pair<int, uint32_t> rows[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EBADF, ERROR_INVALID_HANDLE},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {EOWNERDEAD, WAIT_ABANDONED},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {12345, ERROR_INVALID_FUNCTION},
  };
  // The last row has no errno name of its own: an unknown number must give ERROR_INVALID_FUNCTION,
  // not success.
  for (const auto& [err, code] : rows) EXPECT_EQ(Win32FromErrno(Errno(err)), code) << err;

  for (uint32_t code :
       {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA,
        ERROR_NO_MORE_ITEMS, ERROR_BADDB, ERROR_KEY_DELETED, ERROR_CHILD_MUST_BE_VOLATILE}) {
    const std::string text = Win32ErrorText(code);
    // This must stop the test, because for a text shorter than two characters size() - 2 would
    // wrap and substr would throw.
    ASSERT_GT(text.size(), 2u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
  }
  EXPECT_EQ(Win32ErrorText(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
  EXPECT_EQ(Win32ErrorText(0xDEADu), "");
}

TEST(ErrorTest, LastErrorIsPerThread) {
  EXPECT_EQ(SetLastErrorFromErrno(Errno(EACCES)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Starting from 99 shows that the zero checked below was really read in the new thread.
  uint32_t seen = 99;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(ERROR_BUSY);
  }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
