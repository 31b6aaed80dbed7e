/*
 * Checks conversion between UTF-8 and UTF-16, both through caller-owned buffers and through string
 * outputs. The buffer functions take pointers to the source and target positions and advance them
 * on success, so the distance moved gives the converted length. Strict conversion refuses bad
 * input and leaves positions and output alone, while kLenientConversion substitutes U+FFFD and
 * succeeds.
 */
#include "platform/hxutils/fx_utf.h"

#include <gtest/gtest.h>

#include "platform/os/winerror.h"

namespace {

TEST(FxUtfTest, BufferRoundTripIncludingAstral) {
  const std::string text = "salt-\xC3\xA9-\xF0\x9F\x98\x80";  // é (1 unit), U+1F600 (2 units)
  // As many units as the text has bytes is always room enough.
  std::u16string buffer(text.size(), u'\0');
  const char* source = text.data();
  char16_t* target = buffer.data();
  ASSERT_FALSE(FXUTF::ConvertUTF8ToUTF16(&source, text.data() + text.size(), &target,
                                         buffer.data() + buffer.size(), 0)
                   .IsError());
  EXPECT_EQ(source, text.data() + text.size());
  // target now points just past the last unit written, so it serves as the end of the result. The
  // 12 bytes became 5 + 1 + 1 + 2 = 9 units.
  const std::u16string units(buffer.data(), target);
  EXPECT_EQ(units, u"salt-\u00E9-\U0001F600");
  EXPECT_EQ(units.size(), 9u);

  std::string back(text.size(), '\0');
  const char16_t* from = units.data();
  char* to = back.data();
  ASSERT_FALSE(FXUTF::ConvertUTF16ToUTF8(&from, units.data() + units.size(), &to,
                                         back.data() + back.size(), 0)
                   .IsError());
  EXPECT_EQ(std::string(back.data(), to), text);
}

TEST(FxUtfTest, InvalidInputStrictAndLenient) {
  // The second entry begins with a valid "a" before the broken sequence, so it shows that a
  // failure does not keep the part already converted.
  const char* bad[] = {"\xFF", "a\xC3", "\xED\xA0\x80" /* surrogate */, "\xC0\xAF" /* overlong */,
                       "\xF4\x90\x80\x80" /* above U+10FFFF */};
  for (const char* text : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const std::string input(text);
    std::u16string buffer(16, u'x');
    const char* source = input.data();
    char16_t* target = buffer.data();
    const CHxError e = FXUTF::ConvertUTF8ToUTF16(&source, input.data() + input.size(), &target,
                                                 buffer.data() + buffer.size(), 0);
    EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_INVALID_DATA));
    EXPECT_EQ(source, input.data());  // nothing consumed
    EXPECT_EQ(target, buffer.data());
    EXPECT_EQ(buffer, std::u16string(16, u'x'));

    std::u16string lenient;
    ASSERT_FALSE(FXUTF::UTF8ToUTF16(input, lenient, FXUTF::kLenientConversion).IsError());
    EXPECT_NE(lenient.find(u'\uFFFD'), std::u16string::npos);
  }

  std::string out = "untouched";
  // 0xD800 is a high surrogate with no low surrogate behind it, which has no UTF-8 form.
  const std::u16string lone{u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_TRUE(FXUTF::UTF16ToUTF8(lone, out).IsError());
  EXPECT_EQ(out, "untouched");
  ASSERT_FALSE(FXUTF::UTF16ToUTF8(lone, out, FXUTF::kLenientConversion).IsError());
  // The lone surrogate becomes the three bytes of U+FFFD. The literal is split because "b" is a
  // hex digit and would otherwise be read as part of \xBD.
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(FxUtfTest, SmallTargetIsRefused) {
  const std::string text = "\xF0\x9F\x98\x80";  // needs two units
  char16_t one[1] = {u'x'};
  const char* source = text.data();
  char16_t* target = one;
  // The character needs a surrogate pair and there is room for one unit, so the call must fail
  // without writing the first half.
  const CHxError e =
      FXUTF::ConvertUTF8ToUTF16(&source, text.data() + text.size(), &target, one + 1, 0);
  EXPECT_TRUE(FXErrorUtil::IsWin32(e, ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(target, one);
  EXPECT_EQ(one[0], u'x');

  const char* empty = "";
  target = one;
  // Passing one as both start and end gives a target with no room, which is enough for empty
  // input. A null source pointer is an error even so.
  EXPECT_FALSE(FXUTF::ConvertUTF8ToUTF16(&empty, empty, &target, one, 0).IsError());
  EXPECT_TRUE(FXUTF::ConvertUTF8ToUTF16(nullptr, empty, &target, one, 0).IsError());
}

}  // namespace
