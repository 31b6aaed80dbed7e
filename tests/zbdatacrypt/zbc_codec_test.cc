// The codecs of Zbc (hex, CRC-32, rsync, copySmallBytes) and the wiping
// secure strings.
#include "shared/zbdatacrypt/zbc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/zbexception.h"

namespace {

// ZbcBucket converts to a vector by itself, and the returned copy lets EXPECT_EQ compare and print
// plain vectors.
std::vector<unsigned char> Bytes(const ZbcBucket& b) { return b; }

TEST(ZbcCodecTest, Hex2BinCases) {
  const std::string even = "Cannot convert hex to bin: Input string does not have an even length.";
  const std::string illegal = "Cannot convert hex to bin: Illegal character encountered.";
  struct Case {
    const char* text;
    std::vector<unsigned char> bytes;
    std::string error;  // empty: no error
  } cases[] = {
      {"0A0b\r\n", {0x0a, 0x0b}, ""},
      {"00abFF \t\v\f", {0x00, 0xab, 0xff}, ""},
      {" 0A0b\r\n", {}, illegal},
      {"0a 0b", {}, illegal},
      {"0x", {}, illegal},
      {"abc", {}, even},
      {"   ", {}, ""},
      {"", {}, ""},
      {nullptr, {}, ""},
  };
  // Trailing white space is dropped before the digits are judged, so blanks alone decode to
  // nothing, while a leading or inner blank is illegal. "0a 0b" has five characters yet reports
  // the illegal one, so that error wins over the odd length.
  for (const Case& c : cases) {
    const std::string name = c.text ? c.text : "(null)";
    try {
      const ZbcBucket b = Zbc::hex2bin(c.text);
      // Reached when nothing was thrown: a case that expects an error fails here because its text
      // is not empty.
      EXPECT_EQ(c.error, "") << name;
      EXPECT_EQ(Bytes(b), c.bytes) << name;
    } catch (const ZbException& e) {
      EXPECT_EQ(e.getMessage(), c.error) << name;
      EXPECT_STREQ(e.getFuncName(), "Zbc::hex2bin");
      EXPECT_STREQ(e.getFileName(), "zbc");
    }
  }
}

TEST(ZbcCodecTest, Bin2HexAndBackForEveryByte) {
  const unsigned char sample[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(Zbc::bin2hex(sample, 3), "00abff");
  EXPECT_EQ(Zbc::bin2hex(nullptr, 3), "");
  EXPECT_EQ(Zbc::bin2hex(sample, -1), "");
  EXPECT_EQ(Zbc::bin2hex_s(sample, 0), "");

  ZbcBucket all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  const std::string hex = Zbc::bin2hex(all);
  const secure_basic_string<char> hex_s = Zbc::bin2hex_s(all);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(std::string(hex_s.c_str()), hex);
  EXPECT_TRUE(Zbc::hex2bin(hex.c_str()) == all);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(Zbc::hex2bin(upper.c_str()) == all);
}

TEST(ZbcCodecTest, Crc32UpdatesTheCallersRegister) {
  uint32_t reg = 0xFFFFFFFF;
  // The register is neither preset nor inverted by crc32: the caller starts it at all ones and
  // complements the result to get the standard check value for these nine digits.
  Zbc::crc32("123456789", 9, &reg);
  EXPECT_EQ(~reg, 0xCBF43926u);

  uint32_t pieces = 0xFFFFFFFF;
  Zbc::crc32("1234", 4, &pieces);
  Zbc::crc32("56789", 5, &pieces);
  EXPECT_EQ(pieces, reg);

  uint32_t untouched = 0x12345678;
  Zbc::crc32("abc", 0, &untouched);
  Zbc::crc32("abc", -1, &untouched);
  EXPECT_EQ(untouched, 0x12345678u);
}

TEST(ZbcCodecTest, RsyncSumsAndRolls) {
  // The low half is the byte sum, 97+98+99 = 294 = 0x126; the high half weights the bytes 3, 2, 1:
  // 291+196+99 = 586 = 0x24A. Rolling 'a' out and 'd' in gives 294-97+100 = 297 and 586-3*97+297 =
  // 592, the sums of "bcd".
  EXPECT_EQ(Zbc::rsync("abc", 3), 0x024A0126u);
  EXPECT_EQ(Zbc::rsync("bcd", 3), 0x02500129u);
  EXPECT_EQ(Zbc::rsyncRoll(Zbc::rsync("abc", 3), 3, 'a', 'd'), 0x02500129u);
  EXPECT_EQ(Zbc::rsyncUpdate(Zbc::rsync("ab", 2), "c", 1), 0x024A0126u);
  EXPECT_EQ(Zbc::rsyncUpdate(0x11112222, "abc", 0), 0x11112222u);

  // Rolling through a long text agrees with summing each window afresh,
  // including wrap-around of both halves.
  std::string text(5000, '\0');
  // Since 131 is odd, 256 steps in a row yield all byte values, so a 1024-byte window sums to
  // 4*32640 = 130560 and overflows the low 16 bits.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + 7);
  const int window = 1024;
  uint32_t sum = Zbc::rsync(text.data(), window);
  for (size_t i = 1; i + window <= text.size(); ++i) {
    sum = Zbc::rsyncRoll(sum, window, static_cast<unsigned char>(text[i - 1]),
                         static_cast<unsigned char>(text[i + window - 1]));
    ASSERT_EQ(sum, Zbc::rsync(text.data() + i, window)) << i;
  }
}

TEST(ZbcCodecTest, CopySmallBytesCopiesOneToEight) {
  for (int count : {-1, 0, 1, 5, 8, 9}) {
    char out[16];
    // The dots show any byte written past the count; counts outside 1 to 8 must leave all sixteen.
    std::memset(out, '.', sizeof(out));
    copySmallBytes(out, "abcdefghijklmnop", count);
    const int copied = (count >= 1 && count <= 8) ? count : 0;
    EXPECT_EQ(std::string(out, 16),
              std::string("abcdefghijklmnop", copied) + std::string(16 - copied, '.'))
        << count;
  }
}

TEST(SecureStringTest, BehavesAsAStringAndWipesItsOwnBuffer) {
  secure_string s("pass");
  s += "word";
  s.append(100, 'x');  // grows onto the heap; the old buffer goes through the wipe
  EXPECT_EQ(s.size(), 108u);
  EXPECT_EQ(std::strncmp(s.c_str(), "password", 8), 0);
  secure_string copy = s;
  EXPECT_TRUE(copy == s);
  secure_string moved = std::move(copy);
  EXPECT_TRUE(moved == s);
  const secure_wstring w(L"wide");
  EXPECT_EQ(w.size(), 4u);

  // A short secret lives inside the object: after destruction it is gone.
  alignas(secure_string) unsigned char room[sizeof(secure_string)];
  // The string is built in a plain byte array so that its storage can still be searched after the
  // destructor has run; seven characters fit the short-string buffer.
  auto* inside = new (room) secure_string("hunter2");
  inside->~secure_basic_string();
  EXPECT_EQ(std::search(room, room + sizeof(room), "hunter2", "hunter2" + 7), room + sizeof(room));
}

}  // namespace
