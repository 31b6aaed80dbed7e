// The legacy stored forms '1' and '2' over the real scrambling and the key
// file's tables: round trips, the text layout a peer reads, damaged and
// overrunning texts, and a generator of its own.
#include "common/zbdatacrypt/zbpassword_legacy.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "tests/support/test_env.h"

namespace {

using zbpwd::LegacyTables;

// UTF-8: 2-byte, 3-byte and 4-byte (a surrogate pair in UTF-16) characters.
const std::string kNonAscii = "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91";

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0u, zbpwd::LoadLegacyTables(&tables_)); }

  std::string Write(char form, const std::string& plain) {
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(out);
    EXPECT_EQ(1, p.encryptWithVersion(plain.c_str(), out, &len, form))
        << std::hex << p.getLastError();
    EXPECT_EQ(static_cast<unsigned long>(form), p.getEncryptVersion());
    return std::string(out);
  }

  // A stored text made here: form, key symbols of `keyPair`, `hex` under K.
  std::string Make(char form, const std::string& keyPair, uint32_t key, const std::string& hex) {
    secure_string out(1, form);
    EXPECT_EQ(0u, zbpwd::LegacyEncode(tables_, keyPair, 0, &out));
    EXPECT_EQ(0u, zbpwd::LegacyEncode(tables_, hex, key, &out));
    return std::string(out.c_str());
  }

  // The hex digits a stored text's body spells, in upper case.
  std::string BodyHex(const std::string& stored) {
    secure_string key, body;
    EXPECT_EQ(0u, zbpwd::LegacyDecode(tables_, stored.substr(1, 2), 0, false, &key));
    const long index = zbpwd::LegacyPairValue(key);
    EXPECT_EQ(0u, zbpwd::LegacyDecode(tables_, stored.substr(3), index, true, &body));
    return std::string(body.c_str());
  }

  zbtest::TestEnv env_;
  LegacyTables tables_{};
};

std::string Hex(const std::string& bytes) {
  secure_string hex;
  zbpwd::LegacyAppendHex(bytes, &hex);
  return std::string(hex.c_str());
}

// Reads `stored` narrow and wide: the code of each, and the texts.
struct Read {
  int narrowDone, wideDone;
  unsigned long narrowError, wideError;
  std::string narrow;
  std::wstring wide;
};

Read ReadBoth(const std::string& stored) {
  Read r{};
  ZBPassword p;
  char out[ZBPassword::kMaxPlain + 1];
  unsigned len = sizeof(out);
  r.narrowDone = p.decrypt(stored.c_str(), out, &len);
  r.narrowError = p.getLastError();
  if (r.narrowDone) r.narrow.assign(out, len - 1);
  ZBPassword q;
  wchar_t wout[ZBPassword::kMaxPlain + 1];
  unsigned wlen = ZBPassword::kMaxPlain + 1;
  r.wideDone = q.decrypt(stored.c_str(), wout, &wlen);
  r.wideError = q.getLastError();
  if (r.wideDone) r.wide.assign(wout, wlen - 1);
  return r;
}

TEST_F(LegacyTest, BothFormsRoundTripAndSpellTheBytesAPeerReads) {
  const std::vector<std::string> plains = {
      "",
      "a",
      "Secret-Pass:word;",
      std::string(511, 'x'),
      kNonAscii,
      Repeat("\xC3\xA9", 255),  // 255 UTF-16 units in 510 UTF-8 bytes
  };
  for (char form : {'1', '2'}) {
    for (const std::string& plain : plains) {
      SCOPED_TRACE(std::string(1, form) + " / " + std::to_string(plain.size()) + " bytes");
      const std::string stored = Write(form, plain);
      const auto units = zb::os::Utf8ToUtf16(plain);
      if (plain.empty()) {
        EXPECT_EQ(std::string(1, form), stored);
      } else {
        // Form '1' spells the UTF-8 bytes, form '2' the UTF-16LE bytes.
        const std::string bytes = form == '1' ? plain : zb::os::Utf8ToUtf16LeBytes(plain);
        EXPECT_EQ(3 + 2 * bytes.size(), stored.size());
        EXPECT_EQ(Hex(bytes), BodyHex(stored));
      }
      for (unsigned char c : stored) EXPECT_TRUE(c >= 0x21 && c <= 0x7e && c != '-') << int(c);

      const Read r = ReadBoth(stored);
      ASSERT_EQ(1, r.narrowDone) << std::hex << r.narrowError;
      ASSERT_EQ(1, r.wideDone) << std::hex << r.wideError;
      EXPECT_EQ(plain, r.narrow);
      EXPECT_EQ(zb::os::Utf8ToWide(plain), r.wide);
    }
  }
}

TEST_F(LegacyTest, WritesDifferAndAllRead) {
  // Many hex letters: each takes a case of its own draw. The key and the
  // cases follow from one of the table's 61 words, so two writes can match
  // by chance; twenty cannot all match.
  const std::string plain = "JKLMNO jklmno ZzZz";
  for (char form : {'1', '2'}) {
    std::set<std::string> texts;
    for (int i = 0; i < 20; ++i) {
      const std::string text = Write(form, plain);
      EXPECT_EQ(plain, ReadBoth(text).narrow);
      texts.insert(text);
    }
    EXPECT_GT(texts.size(), 1u) << "form " << form;
  }
}

TEST_F(LegacyTest, LetterCaseDashesAndKeyPositionsReadAsTheyShould) {
  // A letter and its lower-case twin spell the same digit; the key is what
  // strtol reads from the two key symbols.
  struct Case {
    const char* what;
    std::string stored;
    std::string plain;
  } cases[] = {
      {"digits", Make('1', "07", 7, "4142"), "AB"},
      {"letters in lower case", Make('1', "07", 7, "4a4b4c"), "JKL"},
      {"letters in drawn case", Make('1', "07", 7, "4A4B4C"), "JKL"},
      {"key in lower case", Make('1', "2b", 0x2B, "61"), "a"},
      {"key 61 acts as 0", Make('1', "3D", 0, "7a"), "z"},
      {"key digits stop at ':'", Make('1', ":5", 0, "41"), "A"},
      {"odd last digit alone", Make('1', "00", 0, "414"), "A\x04"},
      {"three characters: empty", Make('2', "10", 16, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = ReadBoth(c.stored);
    EXPECT_EQ(1, r.narrowDone) << std::hex << r.narrowError;
    EXPECT_EQ(c.plain, r.narrow);
  }
  // Dashes anywhere in the body are skipped.
  std::string dashed = Make('1', "07", 7, "4142");
  dashed.insert(5, "-");
  dashed.insert(4, "--");
  dashed += "-";
  EXPECT_EQ("AB", ReadBoth(dashed).narrow);
}

TEST_F(LegacyTest, DamagedAndOverrunningTextsAreRefused) {
  std::string badChar = Write('1', "abc");
  badChar[4] = '\x80';
  std::string dashKey = Write('1', "abc");
  dashKey[1] = '-';
  struct Case {
    const char* what;
    std::string stored;
    unsigned long narrow, wide;  // 0: reads
  } cases[] = {
      {"two characters", Write('1', "abc").substr(0, 2), kZbPwdErrDecrypt, kZbPwdErrDecrypt},
      {"a character of no symbol", badChar, kZbPwdErrDecrypt, kZbPwdErrDecrypt},
      {"a raw dash as key symbol", dashKey, kZbPwdErrDecrypt, kZbPwdErrDecrypt},
      {"key 62", Make('1', "3E", 0, "41"), kZbPwdErrDecrypt, kZbPwdErrDecrypt},
      {"key -1", Make('1', "-1", 0, "41"), kZbPwdErrDecrypt, kZbPwdErrDecrypt},
      {"form 1 of 512 bytes", Make('1', "05", 5, Repeat("41", 512)), kZbPwdErrPlainTooLong,
       kZbPwdErrPlainTooLong},
      {"form 1 of 511 bytes and a digit", Make('1', "05", 5, Repeat("41", 511) + "4"),
       kZbPwdErrPlainTooLong, kZbPwdErrPlainTooLong},
      {"form 2 of 511 units and a digit", Make('2', "05", 5, Repeat("4100", 511) + "4"),
       kZbPwdErrPlainTooLong, kZbPwdErrPlainTooLong},
      // 400 units of U+20AC read wide, but their UTF-8 form is 1200 bytes.
      {"form 2 too long as UTF-8", Make('2', "05", 5, Repeat("AC20", 400)), kZbPwdErrPlainTooLong,
       0},
      {"another form character", "9" + Write('1', "abc").substr(1), kZbPwdErrForm, kZbPwdErrForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = ReadBoth(c.stored);
    EXPECT_EQ(c.narrow == 0, r.narrowDone == 1);
    if (c.narrow != 0) {
      EXPECT_EQ(c.narrow, r.narrowError);
    }
    EXPECT_EQ(c.wide == 0, r.wideDone == 1);
    if (c.wide != 0) {
      EXPECT_EQ(c.wide, r.wideError);
    }
  }
  // A one-character text of any form is the empty password.
  ZBPassword p;
  char out[4] = "###";
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.decrypt("1", out, &len));
  EXPECT_EQ(1u, len);
  EXPECT_STREQ("", out);
}

TEST_F(LegacyTest, WriterRefusalsAndSizes) {
  ZBPassword p;
  unsigned len = 0;
  EXPECT_EQ(0, p.encryptWithVersion(std::string(512, 'x').c_str(), nullptr, &len, '1'));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  EXPECT_EQ(0, p.encryptWithVersion(nullptr, nullptr, &len, '2'));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  // A size query still writes the text; a short buffer keeps it too.
  len = 0;
  ASSERT_EQ(1, p.encryptWithVersion("abcd", nullptr, &len, '2'));
  EXPECT_EQ(1u + 2 + 16 + 1, len);
  char small[4];
  len = sizeof(small);
  EXPECT_EQ(0, p.encryptWithVersion("abcd", small, &len, '1'));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  EXPECT_EQ(1u + 2 + 8 + 1, len);
  char out[16];
  len = sizeof(out);
  EXPECT_EQ(1, p.decrypt(out, &len));
  EXPECT_STREQ("abcd", out);
}

TEST_F(LegacyTest, TheGeneratorIsPrivate) {
  std::srand(4242);
  std::vector<int> expected;
  for (int i = 0; i < 8; ++i) expected.push_back(std::rand());
  std::srand(4242);
  Write('1', "ABCDEF");
  Write('2', "abcdef");
  ZBPassword p;
  p.createEncryptKey();
  char out[64];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.networkEncrypt("FEDCBA", out, &len, ZBPassword::kVersion1 | 7));
  std::vector<int> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(std::rand());
  EXPECT_EQ(expected, seen);
}

TEST_F(LegacyTest, NoFailureLineCarriesAPassword) {
  ZBPassword p(1);
  const std::string stored = Write('1', "hunter2");
  testing::internal::CaptureStdout();
  unsigned len = 2;
  char out[2];
  EXPECT_EQ(0, p.decrypt(stored.c_str(), out, &len));
  len = sizeof(out);
  EXPECT_EQ(0, p.encryptWithVersion("hunter2", out, &len, '1'));
  EXPECT_EQ(0, p.putNetworkEncPwd("\x80hunter2", ZBPassword::kVersion1));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("Error"));
  EXPECT_EQ(std::string::npos, printed.find("hunter2"));
  EXPECT_EQ(std::string::npos, printed.find(stored.substr(1)));
}

}  // namespace
