// Network passwords: encrypt keys, the converters and the bridges to the
// stored text, over the real scrambling; the conversion of a legacy text to
// the strong form over a stand-in engine.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "platform/os/utf.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "tests/support/test_env.h"

namespace {

constexpr unsigned long kKey1 = ZBPassword::kVersion1 | 0x17;
constexpr unsigned long kKey2 = ZBPassword::kVersion2 | 0x2C;
const std::string kNonAscii = "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91";

class NetworkTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

std::string Encrypt(const std::string& plain, unsigned long key) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.networkEncrypt(plain.c_str(), out, &len, key)) << std::hex << p.getLastError();
  EXPECT_EQ(std::string(out).size() + 1, len);
  return out;
}

std::string EncryptWide(const std::wstring& plain, unsigned long key) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.networkEncrypt(plain.c_str(), out, &len, key)) << std::hex << p.getLastError();
  return out;
}

// 0 and the text, or the error.
std::pair<unsigned long, std::string> Decrypt(const std::string& text, unsigned long key) {
  ZBPassword p;
  char out[ZBPassword::kMaxPlain + 1];
  unsigned len = sizeof(out);
  if (p.networkDecrypt(text.c_str(), out, &len, key) == 0) return {p.getLastError(), ""};
  return {0, std::string(out, len - 1)};
}

std::pair<unsigned long, std::wstring> DecryptWide(const std::string& text, unsigned long key) {
  ZBPassword p;
  wchar_t out[ZBPassword::kMaxPlain + 1];
  unsigned len = ZBPassword::kMaxPlain + 1;
  if (p.networkDecrypt(text.c_str(), out, &len, key) == 0) return {p.getLastError(), L""};
  return {0, std::wstring(out, len - 1)};
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(NetworkTest, TextsRoundTripUnderBothKeyForms) {
  const std::vector<std::string> plains = {
      "", "a", "ABCDEF-abcdef", std::string(511, 'x'), kNonAscii, Repeat("\xC3\xA9", 255)};
  for (unsigned long key : {kKey1, kKey2, ZBPassword::kVersion1 | 61, ZBPassword::kVersion2}) {
    for (const std::string& plain : plains) {
      SCOPED_TRACE(std::to_string(key) + " / " + std::to_string(plain.size()) + " bytes");
      const std::wstring wide = zb::os::Utf8ToWide(plain);
      const bool units = key >> 24 == '2';
      const std::string text = Encrypt(plain, key);
      EXPECT_EQ(2 * (units ? zb::os::Utf8ToUtf16(plain).size() * 2 : plain.size()), text.size());
      EXPECT_EQ(text.size(), EncryptWide(wide, key).size());
      EXPECT_EQ(std::make_pair(0ul, plain), Decrypt(text, key));
      EXPECT_EQ(std::make_pair(0ul, wide), DecryptWide(text, key));
      EXPECT_EQ(std::make_pair(0ul, plain), Decrypt(EncryptWide(wide, key), key));
      // Bits 8-23 are never read.
      EXPECT_EQ(std::make_pair(0ul, plain), Decrypt(text, key | 0xABCD00));
    }
  }
  // Index 61 substitutes as 0 does.
  EXPECT_EQ("secret",
            Decrypt(Encrypt("secret", ZBPassword::kVersion1 | 61), ZBPassword::kVersion1).second);
}

TEST_F(NetworkTest, RefusedKeysArgumentsAndTexts) {
  const std::string good = Encrypt("secret", kKey1);
  std::string bad = good;
  bad[2] = '\x80';
  struct Case {
    const char* what;
    std::string text;
    unsigned long key;
    unsigned long error;
  } cases[] = {
      {"version '3'", good, ZBPassword::kVersion3 | 0x17, kZbPwdErrBadKey},
      {"index 62", good, ZBPassword::kVersion1 | 62, kZbPwdErrBadKey},
      {"a character of no symbol", bad, kKey1, kZbPwdErrDecrypt},
      {"1024 characters under '1'", std::string(1024, good[0]), kKey1, kZbPwdErrPlainTooLong},
      {"1023 characters under '1'", Encrypt(std::string(511, 'q'), kKey1) + good[0], kKey1,
       kZbPwdErrPlainTooLong},
      {"2048 characters under '2'", std::string(2048, good[0]), kKey2, kZbPwdErrPlainTooLong},
      {"2046 characters under '2'",
       Encrypt(std::string(511, 'q'), kKey2) + Encrypt("a", kKey2).substr(0, 2), kKey2,
       kZbPwdErrPlainTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error, Decrypt(c.text, c.key).first);
    EXPECT_EQ(c.error, DecryptWide(c.text, c.key).first);
    ZBPassword p;
    EXPECT_EQ(0, p.putNetworkEncPwd(c.text.c_str(), c.key));
    EXPECT_EQ(c.error, p.getLastError());
  }
  ZBPassword p;
  char out[8];
  unsigned len = sizeof(out);
  EXPECT_EQ(0, p.networkEncrypt("abc", out, &len, ZBPassword::kVersion5));
  EXPECT_EQ(kZbPwdErrBadKey, p.getLastError());
  EXPECT_EQ(0, p.networkEncrypt(std::string(512, 'x').c_str(), nullptr, &len, kKey1));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  EXPECT_EQ(0, p.networkEncrypt("abcd", out, &len, kKey1));  // needs 9
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  EXPECT_EQ(9u, len);
  // A '2' key carries UTF-16 units: a narrow text that is not UTF-8 would
  // travel as replacement characters, so it is refused; a '1' key takes its
  // bytes as they are.
  len = sizeof(out);
  EXPECT_EQ(0, p.networkEncrypt("\x08\x8a", nullptr, &len, kKey2));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  EXPECT_EQ(std::make_pair(0ul, std::string("\x08\x8a")),
            Decrypt(Encrypt("\x08\x8a", kKey1), kKey1));
  EXPECT_EQ(0, p.networkDecrypt(nullptr, out, &len, kKey1));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  len = 3;
  EXPECT_EQ(0, p.networkDecrypt(good.c_str(), out, &len, kKey1));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  EXPECT_EQ(7u, len);
  // A '1' key carries a wide text's UTF-8 form: 300 units of 3 bytes are
  // too many; under a '2' key they fit, and read back wide but not narrow.
  const std::wstring euros(300, L'\u20AC');
  EXPECT_EQ(0, p.networkEncrypt(euros.c_str(), nullptr, &len, kKey1));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  const std::string text = EncryptWide(euros, kKey2);
  EXPECT_EQ(std::make_pair(0ul, euros), DecryptWide(text, kKey2));
  EXPECT_EQ(kZbPwdErrPlainTooLong, Decrypt(text, kKey2).first);
}

TEST_F(NetworkTest, KeysAndVersions) {
  ZBPassword p;
  EXPECT_EQ(0x32u, p.createEncryptKey() >> 24);
  EXPECT_EQ(0, p.setEncryptVersion(0x33));
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
  EXPECT_EQ(0x32u, p.getEncryptVersion());
  EXPECT_EQ(1, p.setEncryptVersion('1'));
  for (int i = 0; i < 20; ++i) {
    const unsigned long key = p.createEncryptKey();
    EXPECT_EQ(0x31u, key >> 24);
    EXPECT_LE(key & 0xFFFFFF, 60u);
    EXPECT_EQ(1, p.validateEncryptKey(key));
  }
  EXPECT_EQ(1, p.validateEncryptKey(ZBPassword::kVersion2 | 0xFFFF00 | 61));
  EXPECT_EQ(0, p.validateEncryptKey(0x31000000 | 62));
  EXPECT_EQ(kZbPwdErrBadKey, p.getLastError());
}

TEST_F(NetworkTest, BridgesCarryStoredTextsBothWays) {
  const std::vector<std::string> plains = {"a", std::string(511, 'y'), kNonAscii, "ABCDEF"};
  for (char form : {'1', '2'}) {
    for (const std::string& plain : plains) {
      SCOPED_TRACE(std::string(1, form) + " / " + std::to_string(plain.size()) + " bytes");
      ZBPassword writer;
      unsigned len = 0;
      ASSERT_EQ(1, writer.encryptWithVersion(plain.c_str(), nullptr, &len, form));
      char body[ZBPassword::kMaxStored + 1];
      len = sizeof(body);
      unsigned long key = 0;
      ASSERT_EQ(1, writer.getNetworkEncPwd(body, &len, &key)) << std::hex << writer.getLastError();
      EXPECT_EQ(static_cast<unsigned long>(form), key >> 24);
      EXPECT_EQ(std::string(body).size() + 1, len);
      EXPECT_EQ(plain, Decrypt(body, key).second);

      ZBPassword reader;
      ASSERT_EQ(1, reader.putNetworkEncPwd(body, key)) << std::hex << reader.getLastError();
      char out[ZBPassword::kMaxPlain + 1];
      len = sizeof(out);
      ASSERT_EQ(1, reader.decrypt(out, &len)) << std::hex << reader.getLastError();
      EXPECT_EQ(plain, std::string(out));
      unsigned long again = 0;
      char body2[ZBPassword::kMaxStored + 1];
      len = sizeof(body2);
      ASSERT_EQ(1, reader.getNetworkEncPwd(body2, &len, &again));
      EXPECT_EQ(key, again);
      EXPECT_STREQ(body, body2);
    }
  }
  // Under a '2' key the object takes what a narrow buffer holds: 255 units of
  // two UTF-8 bytes pass whole, 256 are too long.
  const std::wstring wide(255, L'\u00E9');
  ZBPassword p;
  ASSERT_EQ(1, p.putNetworkEncPwd(EncryptWide(wide, kKey2).c_str(), kKey2));
  EXPECT_EQ(511u, p.getPwdSize());
  wchar_t wout[ZBPassword::kMaxPlain + 1];
  unsigned wlen = ZBPassword::kMaxPlain + 1;
  ASSERT_EQ(1, p.decrypt(wout, &wlen)) << std::hex << p.getLastError();
  EXPECT_EQ(wide, std::wstring(wout));
  EXPECT_EQ(0, p.putNetworkEncPwd(EncryptWide(wide + L'\u00E9', kKey2).c_str(), kKey2));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
}

TEST_F(NetworkTest, BridgeEdgesAndFailuresLeaveTheObject) {
  ZBPassword p;
  ASSERT_EQ(1, p.putNetworkEncPwd("", kKey2));
  EXPECT_EQ(1u, p.getPwdSize());
  EXPECT_EQ(4u, p.getEncPwdSize(ZBPassword::kVersionAsStored));
  char out[8] = "###";
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.decrypt(out, &len));
  EXPECT_STREQ("", out);
  const unsigned long version = p.getEncryptVersion();

  // A refused text leaves the object whole.
  char before[16];
  len = sizeof(before);
  ASSERT_EQ(1, p.getEncPwd(before, &len, ZBPassword::kVersionAsStored));
  EXPECT_EQ(0, p.putNetworkEncPwd("\x01\x02", kKey1));
  EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
  EXPECT_EQ(0, p.putNetworkEncPwd(nullptr, kKey1));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  char after[16];
  len = sizeof(after);
  ASSERT_EQ(1, p.getEncPwd(after, &len, ZBPassword::kVersionAsStored));
  EXPECT_STREQ(before, after);
  EXPECT_EQ(version, p.getEncryptVersion());

  // A one-character legacy text has no key; other forms have no body.
  unsigned long key = 0;
  len = sizeof(out);
  EXPECT_EQ(1, p.decrypt("1", out, &len));
  EXPECT_EQ(0, p.getNetworkEncPwd(nullptr, &len, &key));
  EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
  ZBPassword empty;
  EXPECT_EQ(0, empty.getNetworkEncPwd(nullptr, &len, &key));
  EXPECT_EQ(kZbPwdErrForm, empty.getLastError());
  EXPECT_EQ(0, empty.getNetworkEncPwd(nullptr, nullptr, &key));
  EXPECT_EQ(kZbPwdErrBadArgument, empty.getLastError());
}

// Stand-in for the strong engine: form, then the plain bytes as they are.
class PlainStrong final : public zbpwd::FormFamily {
 public:
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->assign(1, form);
    stored->append(plain.data(), plain.size());
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    plain->assign(stored.data() + 1, stored.size() - 1);
    return 0;
  }
};

TEST_F(NetworkTest, LegacyTextsConvertToTheStrongForm) {
  PlainStrong strong;
  zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, &strong);
  ZBPassword p;
  unsigned len = 0;
  ASSERT_EQ(1, p.putNetworkEncPwd(Encrypt(kNonAscii, kKey2).c_str(), kKey2));
  char out[ZBPassword::kMaxStored + 1];
  len = sizeof(out);
  EXPECT_EQ(1, p.getEncPwd(out, &len, ZBPassword::kVersion3)) << std::hex << p.getLastError();
  EXPECT_EQ("3" + kNonAscii, std::string(out));
  // Version '3' is the strong writer, with its own bound.
  len = sizeof(out);
  EXPECT_EQ(1, p.encryptWithVersion("abc", out, &len, '3'));
  EXPECT_STREQ("3abc", out);
  EXPECT_EQ(0, p.getNetworkEncPwd(nullptr, &len, nullptr));
  unsigned long key = 0;
  EXPECT_EQ(0, p.getNetworkEncPwd(nullptr, &len, &key));
  EXPECT_EQ(kZbPwdErrForm, p.getLastError());
  zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, nullptr);
}

// A writer that converts a text before storing it (UTF-8 to UTF-16 units for
// form '2' and '2' keys, wide text to UTF-8 everywhere) refuses a text that is
// no Unicode: converted, it would become replacement characters, and another
// password than the caller's would be stored and reported as written. Texts
// stored as their bytes (form '1', '1' keys, the strong forms from narrow
// text) keep them.
TEST_F(NetworkTest, NoWriterStoresATextItWouldChange) {
  const std::string invalid[] = {"\xFF", "ab\xC3", std::string(300, '\xFF'), "\xED\xA0\x80"};
  const std::wstring notUnicode[] = {std::wstring{L'a', wchar_t(0xD800), L'b'},
                                     std::wstring{wchar_t(0xDFFF)},
                                     std::wstring{wchar_t(0x110000)}};
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = 0;
  struct Row {
    const char* what;
    std::function<int(ZBPassword&)> write;
  };
  std::vector<Row> rows;
  for (const std::string& text : invalid) {
    rows.push_back({"form 2", [&text, &out, &len](ZBPassword& p) {
                      len = sizeof(out);
                      return p.encryptWithVersion(text.c_str(), out, &len, '2');
                    }});
  }
  for (const std::wstring& text : notUnicode) {
    rows.push_back({"wide strong", [&text, &out, &len](ZBPassword& p) {
                      len = sizeof(out);
                      return p.encrypt(text.c_str(), out, &len);
                    }});
    for (const unsigned long key : {kKey1, kKey2}) {
      rows.push_back({"wide network", [&text, &out, &len, key](ZBPassword& p) {
                        len = sizeof(out);
                        return p.networkEncrypt(text.c_str(), out, &len, key);
                      }});
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZBPassword p;
    EXPECT_EQ(0, row.write(p));
    EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  }
  // Bytes stored as they are read back as they were.
  for (const std::string& text : invalid) {
    ZBPassword p;
    len = sizeof(out);
    ASSERT_EQ(1, p.encryptWithVersion(text.c_str(), out, &len, '1'));
    EXPECT_EQ(1, p.comparePwd(text.c_str()));
    len = sizeof(out);
    ASSERT_EQ(1, p.encrypt(text.c_str(), out, &len));
    EXPECT_EQ(1, p.comparePwd(text.c_str()));
  }
}

// The network text under a '2' key of index 0x17 and the stored form '2'
// text of the lone surrogate U+D861 (bytes 61 D8), as a peer may send them.
const unsigned long kLoneKey = ZBPassword::kVersion2 | 0x17;
std::string LoneSurrogateNetwork() { return Encrypt("a\xD8", kKey1); }
std::string LoneSurrogate() {
  ZBPassword lone;
  EXPECT_EQ(1, lone.putNetworkEncPwd(LoneSurrogateNetwork().c_str(), kLoneKey));
  char text[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(text);
  EXPECT_EQ(1, lone.getEncPwd(text, &len, 0xFFFFFFFF));
  return text;
}

// Two stored texts, or a stored text and a plain one, are the same password
// only when they are equal in the form the text keeps (bytes, or UTF-16 units
// for form '2'): bytes that are no UTF-8 all read as U+FFFD, and a lone
// surrogate reads narrow as U+FFFD too, so comparing after a conversion made
// different passwords equal.
TEST_F(NetworkTest, ComparisonsNeverMeetThroughAConversion) {
  auto stored = [](const std::string& plain, char form) {
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(out);
    EXPECT_EQ(1, p.encryptWithVersion(plain.c_str(), out, &len, form)) << form;
    return std::string(out);
  };
  const std::string surrogate = LoneSurrogate();
  const std::string fffd = "\xEF\xBF\xBD", umlaut = "p\xC3\xA4ss";

  struct Row {
    const char* what;
    std::function<int(ZBPassword&)> compare;
    bool same;
  };
  // putEncPwd proves a text by a read the lone surrogate cannot pass: that
  // one is held as a peer's network text is.
  auto held = [&surrogate](const std::string& text) {
    ZBPassword p;
    if (text == surrogate) {
      EXPECT_EQ(1, p.putNetworkEncPwd(LoneSurrogateNetwork().c_str(), kLoneKey));
    } else {
      EXPECT_EQ(1, p.putEncPwd(text.c_str())) << std::hex << p.getLastError();
    }
    return p;
  };
  const std::string ff = stored("\xFF", '1'), fe = stored("\xFE", '1');
  const std::vector<std::pair<Row, std::string>> rows = {
      {{"form 1 bytes FF and FE", [&](ZBPassword& p) { return p.compareEncPwd(fe.c_str()); },
        false},
       ff},
      {{"form 1 byte FF and U+FFFD",
        [&](ZBPassword& p) { return p.compareEncPwd(stored(fffd, '1').c_str()); }, false},
       ff},
      {{"wide U+FFFD against byte FF", [](ZBPassword& p) { return p.comparePwd(L"\uFFFD"); },
        false},
       ff},
      {{"narrow U+FFFD against a lone surrogate",
        [&](ZBPassword& p) { return p.comparePwd(fffd.c_str()); }, false},
       surrogate},
      {{"form 3 U+FFFD against a lone surrogate",
        [&](ZBPassword& p) { return p.compareEncPwd(stored(fffd, '3').c_str()); }, false},
       surrogate},
      {{"validatePassword of U+FFFD against a lone surrogate",
        [&](ZBPassword& p) { return p.validatePassword(fffd, surrogate, ""); }, false},
       surrogate},
      {{"form 1 and form 2 of one text",
        [&](ZBPassword& p) { return p.compareEncPwd(stored(umlaut, '2').c_str()); }, true},
       stored(umlaut, '1')},
      {{"wide against form 1", [](ZBPassword& p) { return p.comparePwd(L"p\u00E4ss"); }, true},
       stored(umlaut, '1')},
      {{"byte FF against itself", [](ZBPassword& p) { return p.comparePwd("\xFF"); }, true}, ff},
      {{"validatePassword against form 2",
        [&](ZBPassword& p) { return p.validatePassword(umlaut, stored(umlaut, '2'), ""); }, true},
       stored(umlaut, '3')},
  };
  for (const auto& [row, own] : rows) {
    SCOPED_TRACE(row.what);
    ZBPassword p = held(own);
    EXPECT_EQ(row.same ? 1 : 0, row.compare(p));
    if (!row.same && std::string(row.what).rfind("validate", 0) != 0) {
      EXPECT_EQ(kZbPwdErrMismatch, p.getLastError());
    }
  }
}

// A reader hands back the password stored or fails: units that are no UTF-16
// (a lone surrogate) have no UTF-8 or wide form, bytes that are no UTF-8 no
// wide form, and U+FFFD in their place would be another password. Every
// conversion to another form reads, so it refuses them too.
TEST_F(NetworkTest, ReadersRefuseWhatTheirFormCannotHold) {
  const std::string stored = LoneSurrogate();
  const std::string network = LoneSurrogateNetwork();
  char ff[ZBPassword::kMaxStored + 1];
  unsigned ffLen = sizeof(ff);
  ZBPassword writer;
  ASSERT_EQ(1, writer.encryptWithVersion("\xFF", ff, &ffLen, '1'));
  const std::string ffNetwork = Encrypt("\xFF", kKey1);
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  struct Row {
    const char* what;
    std::function<int(ZBPassword&)> read;
  };
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = 0;
  const secure_string secureStored(stored.c_str()), secureFf(ff);
  secure_string plain;
  secure_wstring widePlain;
  const Row rows[] = {
      {"decrypt", [&](ZBPassword& p) { return p.decrypt(stored.c_str(), out, &len); }},
      {"secure decrypt", [&](ZBPassword& p) { return p.decrypt(secureStored, plain); }},
      {"getEncPwd to form 3",
       [&](ZBPassword& p) {
         EXPECT_EQ(1, p.putNetworkEncPwd(network.c_str(), kLoneKey));
         return p.getEncPwd(out, &len, ZBPassword::kVersion3);
       }},
      {"ConvertToV3", [&](ZBPassword& p) { return p.ConvertToV3(stored.c_str(), out, &len); }},
      {"secure ConvertToV3", [&](ZBPassword& p) { return p.ConvertToV3(secureStored, plain); }},
      {"networkDecrypt",
       [&](ZBPassword& p) { return p.networkDecrypt(network.c_str(), out, &len, kLoneKey); }},
      {"wide decrypt", [&](ZBPassword& p) { return p.decrypt(stored.c_str(), wide, &len); }},
      {"wide networkDecrypt",
       [&](ZBPassword& p) { return p.networkDecrypt(network.c_str(), wide, &len, kLoneKey); }},
      {"wide decrypt of byte FF", [&](ZBPassword& p) { return p.decrypt(ff, wide, &len); }},
      {"secure wide decrypt of byte FF",
       [&](ZBPassword& p) { return p.decrypt(secureFf, widePlain); }},
      {"wide networkDecrypt of byte FF",
       [&](ZBPassword& p) { return p.networkDecrypt(ffNetwork.c_str(), wide, &len, kKey1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZBPassword p;
    len = ZBPassword::kMaxPlain + 1;  // what both buffers hold
    EXPECT_EQ(0, row.read(p));
    EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
  }
  // Byte FF reads narrow as itself.
  ZBPassword p;
  len = sizeof(out);
  ASSERT_EQ(1, p.decrypt(ff, out, &len));
  EXPECT_EQ("\xFF", std::string(out));
}

}  // namespace
