// The plain length each form and path leaves in the object (getPwdSize), over
// the real engines: bytes of the UTF-8 form, except that form '2' as written
// or read wide counts UTF-16 units; and an intact text too long for a
// character buffer, refused as too long.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbpassword.h"
#include "tests/support/test_env.h"

namespace {

// "päss € 🔑": 14 UTF-8 bytes, 9 UTF-16 units, 8 wchar_t.
const std::string kPlain = "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91";
const std::wstring kWide = L"p\u00e4ss \u20ac \U0001F511";
constexpr unsigned kBytes = 14 + 1;
constexpr unsigned kUnits = 9 + 1;
constexpr unsigned long kKey1 = ZBPassword::kVersion1 | 3;
constexpr unsigned long kKey2 = ZBPassword::kVersion2 | 58;

class PasswordSizes : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

std::string Written(char version) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.encryptWithVersion(kPlain.c_str(), out, &len, version));
  return out;
}

std::string Network(unsigned long key) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  EXPECT_EQ(1, p.networkEncrypt(kPlain.c_str(), out, &len, key));
  return out;
}

TEST_F(PasswordSizes, PlainLengthByFormAndPath) {
  const std::string form1 = Written('1'), form2 = Written('2'), form3 = Written('3');
  const std::string net1 = Network(kKey1), net2 = Network(kKey2);
  char text[ZBPassword::kMaxStored + 1];
  char narrow[ZBPassword::kMaxPlain + 1];
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  struct Case {
    const char* label;
    std::function<int(ZBPassword&)> call;
    unsigned size;
  } cases[] = {
      {"write form 1",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encryptWithVersion(kPlain.c_str(), text, &len, '1');
       },
       kBytes},
      {"write form 2",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encryptWithVersion(kPlain.c_str(), text, &len, '2');
       },
       kUnits},
      {"write form 3",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encrypt(kPlain.c_str(), text, &len);
       },
       kBytes},
      {"write form 3 from wide text",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encrypt(kWide.c_str(), text, &len);
       },
       kBytes},
      {"write form 8 (or 3)",
       [&](ZBPassword& p) {
         unsigned len = sizeof(text);
         return p.encryptV8(kPlain.c_str(), text, &len);
       },
       kBytes},
      {"read form 1 narrow",
       [&](ZBPassword& p) {
         unsigned len = sizeof(narrow);
         return p.decrypt(form1.c_str(), narrow, &len);
       },
       kBytes},
      {"read form 1 wide",
       [&](ZBPassword& p) {
         unsigned len = ZBPassword::kMaxPlain + 1;
         return p.decrypt(form1.c_str(), wide, &len);
       },
       kUnits},
      {"read form 2 narrow",
       [&](ZBPassword& p) {
         unsigned len = sizeof(narrow);
         return p.decrypt(form2.c_str(), narrow, &len);
       },
       kBytes},
      {"read form 2 wide",
       [&](ZBPassword& p) {
         unsigned len = ZBPassword::kMaxPlain + 1;
         return p.decrypt(form2.c_str(), wide, &len);
       },
       kUnits},
      {"read form 3 narrow",
       [&](ZBPassword& p) {
         unsigned len = sizeof(narrow);
         return p.decrypt(form3.c_str(), narrow, &len);
       },
       kBytes},
      {"put form 1", [&](ZBPassword& p) { return p.putEncPwd(form1.c_str()); }, kBytes},
      {"put form 2", [&](ZBPassword& p) { return p.putEncPwd(form2.c_str()); }, kUnits},
      {"put form 3", [&](ZBPassword& p) { return p.putEncPwd(form3.c_str()); }, kBytes},
      {"put network, key 1", [&](ZBPassword& p) { return p.putNetworkEncPwd(net1.c_str(), kKey1); },
       kBytes},
      {"put network, key 2", [&](ZBPassword& p) { return p.putNetworkEncPwd(net2.c_str(), kKey2); },
       kBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZBPassword p;
    ASSERT_EQ(1, c.call(p)) << std::hex << p.getLastError();
    EXPECT_EQ(c.size, p.getPwdSize());
  }

  // A caller that sizes a narrow buffer from getPwdSize gets one that holds
  // the password.
  ZBPassword p;
  ASSERT_EQ(1, p.putNetworkEncPwd(net2.c_str(), kKey2));
  std::string buffer(p.getPwdSize(), '#');
  unsigned len = p.getPwdSize();
  ASSERT_EQ(1, p.decrypt(buffer.data(), &len)) << std::hex << p.getLastError();
  EXPECT_EQ(kPlain, buffer.c_str());
}

TEST_F(PasswordSizes, TooLongForABufferIsToldAsTooLong) {
  // An intact form-'3' text of 600 bytes (a secure string holds it) and a
  // form-'2' network text whose UTF-8 form is over 511 bytes.
  ZBPassword writer;
  secure_string stored;
  ASSERT_EQ(1, writer.encryptStrong(secure_string(600, 'a'), stored, nullptr));
  char narrow[ZBPassword::kMaxPlain + 1];
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  ZBPassword p;
  unsigned len = sizeof(narrow);
  EXPECT_EQ(0, p.decrypt(stored.c_str(), narrow, &len));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  len = ZBPassword::kMaxPlain + 1;
  EXPECT_EQ(0, p.decrypt(stored.c_str(), wide, &len));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  EXPECT_EQ(0, p.putEncPwd(stored.c_str()));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());

  const std::wstring cjk(200, L'\u5bc6');  // 200 units, 600 UTF-8 bytes
  char text[ZBPassword::kMaxStored + 1];
  len = sizeof(text);
  ASSERT_EQ(1, writer.networkEncrypt(cjk.c_str(), text, &len, kKey2));
  EXPECT_EQ(0, p.putNetworkEncPwd(text, kKey2));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
}

TEST_F(PasswordSizes, StoredTextOverTheLimitIsRefusedWhateverItsForm) {
  // The wrapped forms, the legacy form and an unknown one: the length is
  // looked at before the form, so every form tells the same "too long".
  for (const char form : {'3', '5', '8', '1', 'X'}) {
    for (const size_t length : {ZBPassword::kMaxStored, ZBPassword::kMaxStored + 1}) {
      SCOPED_TRACE(std::string(1, form) + " " + std::to_string(length));
      const secure_string stored = secure_string(1, form) + secure_string(length - 1, '0');
      const bool tooLong = length > ZBPassword::kMaxStored;
      ZBPassword p;
      secure_string plain;
      EXPECT_EQ(0, p.decrypt(stored, plain));
      EXPECT_EQ(tooLong, p.getLastError() == kZbPwdErrStoredTooLong)
          << std::hex << p.getLastError();
      secure_wstring wide;
      EXPECT_EQ(0, p.decrypt(stored, wide));
      EXPECT_EQ(tooLong, p.getLastError() == kZbPwdErrStoredTooLong)
          << std::hex << p.getLastError();
      zbpassword_string held;
      held.assign(stored);
      EXPECT_TRUE(held.decryptSecureString().empty());
      EXPECT_EQ(tooLong, held.error == kZbPwdErrStoredTooLong) << std::hex << held.error;
    }
  }
}

// A secure-string writer never hands out a stored text that no reader takes:
// the longest plain text whose wrapped text fits the stored-text limit
// (1007 bytes: 1 + 2 * 1016 characters) is written and read back, one byte
// more is refused as too long, with nothing written.
TEST_F(PasswordSizes, SecureWritersMakeOnlyTextsTheReadersTake) {
  const std::function<int(ZBPassword&, const secure_string&, secure_string&)> writers[] = {
      [](ZBPassword& p, const secure_string& plain, secure_string& out) {
        return p.encryptStrong(plain, out, nullptr);
      },
      [](ZBPassword& p, const secure_string& plain, secure_string& out) {
        return p.encryptV8(plain, out);
      },
  };
  for (const auto& write : writers) {
    for (const size_t length : {size_t{1007}, size_t{1008}, size_t{16383}}) {
      SCOPED_TRACE(length);
      const bool fits = length == 1007;
      ZBPassword p;
      secure_string stored = "left over";
      EXPECT_EQ(fits ? 1 : 0, write(p, secure_string(length, 'a'), stored));
      if (!fits) {
        EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
        EXPECT_TRUE(stored.empty());
        continue;
      }
      EXPECT_EQ(ZBPassword::kMaxStored - 15, stored.size());
      secure_string plain;
      EXPECT_EQ(1, p.decrypt(stored, plain));
      EXPECT_EQ(secure_string(length, 'a'), plain);
    }
  }
}

}  // namespace
