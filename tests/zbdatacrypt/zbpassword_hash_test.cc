// Password hashes and validation: form "7" against OpenSSL's PBKDF2, forms
// "6" and "4" against digests computed here, the empty password and empty
// salt, reversible forms over a stand-in engine, and no secret in what a
// failure prints.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbpassword_forms.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "support/test_env.h"

namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string OpenSslPbkdf2(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                 reinterpret_cast<const unsigned char*>(salt.data()),
                                 static_cast<int>(salt.size()), 1000, EVP_sha256(), 32, out));
  return "7" + Hex(out, sizeof(out));
}

// The rounds written out with OpenSSL: HMAC-SHA256 keyed with the password,
// or plain SHA-256 when it is empty.
std::string Rounds(char form, const std::string& password, std::string first) {
  std::vector<unsigned char> u(first.begin(), first.end());
  unsigned char t[32] = {};
  for (int round = 0; round < 1000; ++round) {
    unsigned char next[32];
    unsigned length = 32;
    if (password.empty()) {
      SHA256(u.data(), u.size(), next);
    } else {
      HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), u.data(), u.size(),
           next, &length);
    }
    u.assign(next, next + 32);
    for (int i = 0; i < 32; ++i) t[i] ^= next[i];
  }
  return std::string(1, form) + Hex(t, sizeof(t));
}

// "4" + Base64 of SHA-1 over the password and the salt's UTF-16LE bytes.
std::string Sha1Form(const std::string& password, const std::string& saltUtf16Le) {
  const std::string message = password + saltUtf16Le;
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  unsigned char text[32] = {};
  EVP_EncodeBlock(text, digest, sizeof(digest));
  return "4" + std::string(reinterpret_cast<char*>(text));
}

// A reversible engine that keeps the plain text as it is: "3" + plain. A
// text holding '!' does not decrypt.
class PlainStrong final : public zbpwd::FormFamily {
 public:
  uint32_t Encrypt(char form, std::string_view plain, std::string_view,
                   secure_string* stored) const override {
    stored->assign(1, form);
    stored->append(plain);
    return 0;
  }
  uint32_t Decrypt(std::string_view stored, std::string_view, secure_string* plain) const override {
    if (stored.find('!') != std::string_view::npos) return kZbPwdErrDecrypt;
    plain->assign(stored.substr(1));
    return 0;
  }
};

class PasswordHashTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(PasswordHashTest, FormSevenIsPbkdf2HmacSha256OfTheSaltCharacters) {
  struct Case {
    std::string password, salt;
  };
  const Case cases[] = {
      {"password", "salt"},
      {"p", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"gr\xc3\xbc\xc3\x9f Gott \xe2\x82\xac", "s\xc3\xa9l"},  // UTF-8 bytes on both sides
      {std::string(511, 'x'), "ZZ"},  // longer than the SHA-256 block: the key is hashed first
      {"with\nnewline", "a salt with spaces"},
  };
  for (const Case& c : cases) {
    ZBPassword p;
    std::string hash;
    ASSERT_EQ(1, p.hashPassword(c.password, c.salt, &hash)) << c.salt;
    EXPECT_EQ(OpenSslPbkdf2(c.password, c.salt), hash) << c.salt;
    EXPECT_EQ(1, p.validatePassword(c.password, hash, c.salt)) << c.salt;
    EXPECT_EQ(0, p.validatePassword(c.password, hash, c.salt + "x")) << c.salt;
    EXPECT_EQ(0, p.validatePassword(c.password + "x", hash, c.salt)) << c.salt;
    // A mismatch is not an error.
    EXPECT_EQ(0u, p.getLastError());
  }
}

TEST_F(PasswordHashTest, MadeSaltIsSixtyFourHexDigitsAndNewEachTime) {
  ZBPassword p;
  std::string salt1, hash1, salt2, hash2;
  ASSERT_EQ(1, p.hashPassword("secret", &salt1, &hash1));
  ASSERT_EQ(1, p.hashPassword("secret", &salt2, &hash2));
  EXPECT_EQ(64u, salt1.size());
  EXPECT_EQ(std::string::npos, salt1.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(65u, hash1.size());
  EXPECT_EQ('7', hash1[0]);
  EXPECT_NE(salt1, salt2);
  EXPECT_NE(hash1, hash2);
  EXPECT_EQ(OpenSslPbkdf2("secret", salt1), hash1);
  EXPECT_EQ(1, p.validatePassword("secret", hash2, salt2));
  EXPECT_EQ(0, p.validatePassword("secret", hash1, salt2));

  std::string hash;
  EXPECT_EQ(0, p.hashPassword("secret", static_cast<std::string*>(nullptr), &hash));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
  ZBPassword q;
  EXPECT_EQ(0, q.hashPassword("secret", &salt1, nullptr));
  EXPECT_EQ(kZbPwdErrBadArgument, q.getLastError());
  ZBPassword r;
  EXPECT_EQ(0, r.hashPassword("secret", std::string("salt"), nullptr));
  EXPECT_EQ(kZbPwdErrBadArgument, r.getLastError());
}

TEST_F(PasswordHashTest, EmptyPasswordHashesWithPlainSha256Rounds) {
  ZBPassword p;
  std::string hash;
  ASSERT_EQ(1, p.hashPassword("", "salt", &hash));
  EXPECT_EQ(Rounds('7', "", std::string("salt\0\0\0\1", 8)), hash);
  EXPECT_NE(OpenSslPbkdf2("", "salt"), hash);
  EXPECT_EQ(1, p.validatePassword("", hash, "salt"));
  EXPECT_EQ(0, p.validatePassword("x", hash, "salt"));

  // An empty password never matches the hash of a real one.
  std::string real;
  ASSERT_EQ(1, p.hashPassword("secret", "salt", &real));
  EXPECT_EQ(0, p.validatePassword("", real, "salt"));
}

TEST_F(PasswordHashTest, FormSixIsTheRoundsWithoutTheBlockIndex) {
  for (const std::string password : {"secret", ""}) {
    const std::string stored = Rounds('6', password, "NaCl");
    ZBPassword p;
    EXPECT_EQ(1, p.validatePassword(password, stored, "NaCl")) << password;
    EXPECT_EQ(0, p.validatePassword(password + "!", stored, "NaCl")) << password;
    EXPECT_EQ(0, p.validatePassword(password, stored, "NaCL")) << password;
    // The form is told by its character: the same digits as form "7" fail.
    EXPECT_EQ(0, p.validatePassword(password, "7" + stored.substr(1), "NaCl")) << password;
    EXPECT_EQ(0u, p.getLastError());
  }
}

TEST_F(PasswordHashTest, FormFourIsSha1OfPasswordAndUtf16Salt) {
  struct Case {
    std::string salt, utf16le;
  };
  const Case cases[] = {
      {"abc", std::string("a\0b\0c\0", 6)},
      {"\xc3\xa9", std::string("\xe9\0", 2)},                    // U+00E9
      {"\xf0\x9f\x94\x91", std::string("\x3d\xd8\x11\xdd", 4)},  // U+1F511, a surrogate pair
  };
  for (const Case& c : cases) {
    const std::string stored = Sha1Form("pass", c.utf16le);
    ZBPassword p;
    EXPECT_EQ(1, p.validatePassword("pass", stored, c.salt)) << stored;
    EXPECT_EQ(0, p.validatePassword("Pass", stored, c.salt)) << stored;
    EXPECT_EQ(0, p.validatePassword("", stored, c.salt)) << stored;
    EXPECT_EQ(0u, p.getLastError());
  }
  // A salt that is not UTF-8 is refused with no code.
  ZBPassword p;
  EXPECT_EQ(0, p.validatePassword("pass", Sha1Form("pass", "\xff"), "\xff"));
  EXPECT_EQ(0u, p.getLastError());
}

TEST_F(PasswordHashTest, EmptySaltIsRefusedByEveryHashForm) {
  std::string seven;
  ZBPassword maker;
  ASSERT_EQ(1, maker.hashPassword("secret", "salt", &seven));
  const std::string stored[] = {seven, Rounds('6', "secret", "salt"),
                                Sha1Form("secret", std::string("s\0a\0l\0t\0", 8))};
  for (const std::string& text : stored) {
    ZBPassword p;
    EXPECT_EQ(0, p.validatePassword("secret", text, "")) << text;
    EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError()) << text;
  }
  // hashPassword refuses the salt validatePassword would refuse: a text made
  // under it could never be validated.
  ZBPassword p;
  std::string hash = "left alone";
  EXPECT_EQ(0, p.hashPassword("secret", std::string(), &hash));
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
}

class PasswordValidateReversibleTest : public PasswordHashTest {
 protected:
  void SetUp() override { zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, &strong_); }
  void TearDown() override { zbpwd::SetFamilyForTesting(zbpwd::FamilySlot::kStrong, nullptr); }
  PlainStrong strong_;
};

TEST_F(PasswordValidateReversibleTest, DecryptsAndComparesTheWholeText) {
  struct Case {
    const char* password;
    const char* stored;
    int result;
    uint32_t code;
  };
  const Case cases[] = {
      {"secret", "3secret", 1, 0},
      {"Secret", "3secret", 0, 0},
      {"", "3secret", 0, 0},  // an empty password never matches a stored one
      {"sec", "3secret", 0, 0},
      {"secret2", "3secret", 0, 0},
      {"", "1", 1, 0},              // the legacy form alone holds the empty password
      {"", "3", 0, kZbPwdErrForm},  // no other form is ever one character
      {"secret", "3sec!ret", 0, kZbPwdErrDecrypt},
      {"secret", "9secret", 0, kZbPwdErrForm},
      {"", "", 0, kZbPwdErrForm},
  };
  for (const Case& c : cases) {
    ZBPassword p;
    // The salt is not used by the reversible forms.
    EXPECT_EQ(c.result, p.validatePassword(c.password, c.stored, "any salt")) << c.stored;
    EXPECT_EQ(c.code, p.getLastError()) << c.password << " / " << c.stored;
  }
  ZBPassword p;
  EXPECT_EQ(0, p.validatePassword(std::string("secret\0x", 8), "3secret", ""));
}

TEST_F(PasswordValidateReversibleTest, FailuresPrintNoPasswordOrStoredText) {
  ZBPassword p(1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, p.validatePassword("hunter2", "9Tr0ub4dor", ""));
  EXPECT_EQ(0, p.validatePassword("hunter2", "3Tr0ub4dor!", ""));
  EXPECT_EQ(0, p.validatePassword("hunter2", "7Tr0ub4dor", ""));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("validatePassword")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("hunter2")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("Tr0ub4dor")) << printed;
}

}  // namespace
