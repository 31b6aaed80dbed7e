// Signed tokens: malformed, expired (in 64-bit time) and well-formed tokens
// over stand-in signature libraries (accept, deny, an entry missing, none at
// all, one others may write), and the real libzbsiglib over OpenSSL with a
// key made here, as an issuer would sign.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbsiglib_binding.h"
#include "platform/hxutils/hx_time.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

const std::string kFixtures = std::string(TEST_BINARY_DIR) + "/fixtures/zbsiglib";
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

std::atomic<int64_t> g_now{kNow};
int64_t FakeClock() { return hx::kUnixEpochAsFileTime + g_now.load() * hx::kTicksPerSecond; }

// "S001" + the length of the expiry field + the field + the signature hex.
std::string Token(const std::string& expiry, const std::string& signatureHex = "00") {
  char length[8];
  std::snprintf(length, sizeof(length), "%02zu", expiry.size());
  return "S001" + std::string(length) + expiry + signatureHex;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hx::SetClockForTesting(&FakeClock);
    g_now = kNow;
    zbpwd::ResetSignatureLibraryForTesting();
    UseLibrary("accept");
  }
  void TearDown() override {
    zbpwd::ResetSignatureLibraryForTesting();
    hx::SetClockForTesting(nullptr);
  }
  void UseLibrary(const std::string& fixture) {
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("Base", "dBASEHOME",
                                                (kFixtures + "/" + fixture).c_str()));
  }
  // result, valid, last error
  std::tuple<int, bool, uint32_t> Verify(const std::string& token,
                                         const std::string& data = "data") {
    ZBPassword p;
    bool valid = true;
    const int result = p.verify(secure_string(data), secure_string(token), valid);
    return {result, valid, p.getLastError()};
  }

  zbtest::TestEnv env_;
};

TEST_F(TokenTest, MalformedTokensAreRefused) {
  struct Case {
    std::string token;
    uint32_t code;
  };
  const std::string later = std::to_string(kNow + 60);
  const Case cases[] = {
      {"", kZbPwdErrBadArgument},
      {"S00", kZbPwdErrBadArgument},
      {"X001" + later, kZbPwdErrBadArgument},
      {"S002" + later, kZbPwdErrTokenVersion},
      {"S001", kZbPwdErrBadArgument},
      {"S0011", kZbPwdErrBadArgument},
      {"S001ab" + later, kZbPwdErrBadArgument},               // length of two letters
      {"S001-1" + later, kZbPwdErrBadArgument},               // a negative length
      {"S00100" + later, kZbPwdErrBadArgument},               // an empty expiry field
      {"S00110x" + later, kZbPwdErrBadArgument},              // no digit in the field
      {"S00130" + later, kZbPwdErrBadArgument},               // the field runs past the end
      {Token("99999999999999999999"), kZbPwdErrBadArgument},  // over 64 bits
      {Token(later, "0g"), kZbPwdErrEncrypt},                 // bad signature hex
      {Token(later, "abc"), kZbPwdErrEncrypt},                // odd count of digits
  };
  for (const Case& c : cases) {
    const auto [result, valid, code] = Verify(c.token);
    EXPECT_EQ(0, result) << c.token;
    EXPECT_FALSE(valid) << c.token;
    EXPECT_EQ(c.code, code) << c.token;
  }
}

TEST_F(TokenTest, ExpiryIsComparedInWholeSixtyFourBitSeconds) {
  struct Case {
    int64_t expiry;
    bool expired;
  };
  const Case cases[] = {
      {kNow, false},  // the current second is still valid
      {kNow + 1, false},
      {kNow - 1, true},
      {0, true},
      {-5, true},
      // Low 32 bits 1: a 32-bit comparison would call this long expired.
      {(int64_t{1} << 32) + 1, false},
      // Low 32 bits 2,000,000,000: a 32-bit comparison would call this valid.
      {2000000000 - (int64_t{1} << 32), true},
  };
  for (const Case& c : cases) {
    const auto [result, valid, code] = Verify(Token(std::to_string(c.expiry)));
    EXPECT_EQ(c.expired ? 0 : 1, result) << c.expiry;
    EXPECT_EQ(!c.expired, valid) << c.expiry;
    EXPECT_EQ(c.expired ? kZbPwdErrTokenExpired : 0u, code) << c.expiry;
  }
  // After 2038 the clock itself no longer fits 32 bits.
  g_now = (int64_t{1} << 31) + 100;
  EXPECT_EQ(0, std::get<0>(Verify(Token(std::to_string(kNow)))));
  EXPECT_EQ(1, std::get<0>(Verify(Token(std::to_string(g_now + 1)))));
}

TEST_F(TokenTest, ExpiredTokenFailsBeforeTheLibraryIsLoaded) {
  UseLibrary("no-such-folder");
  EXPECT_EQ(kZbPwdErrTokenExpired, std::get<2>(Verify(Token(std::to_string(kNow - 10)))));
}

TEST_F(TokenTest, FieldsReadAsTheRunTimeReadsNumbers) {
  // Leading blanks and a sign are taken; digits end at the first other
  // character, which still belongs to the signed field.
  EXPECT_EQ(1, std::get<0>(Verify(Token(" +" + std::to_string(kNow + 1)))));
  EXPECT_EQ(1, std::get<0>(Verify(Token(std::to_string(kNow + 1) + "z"))));
  // An empty signature is still handed to the library.
  EXPECT_EQ(1, std::get<0>(Verify(Token(std::to_string(kNow + 1), ""))));
}

TEST_F(TokenTest, DenyingLibraryGivesOneWithValidFalseAndKeepsTheLastError) {
  UseLibrary("deny");
  ZBPassword p;
  bool valid = true;
  ASSERT_EQ(0, p.verify(secure_string("data"), secure_string("S00"), valid));
  ASSERT_EQ(kZbPwdErrBadArgument, p.getLastError());
  valid = true;
  EXPECT_EQ(1,
            p.verify(secure_string("data"), secure_string(Token(std::to_string(kNow + 5))), valid));
  EXPECT_FALSE(valid);
  EXPECT_EQ(kZbPwdErrBadArgument, p.getLastError());
}

TEST_F(TokenTest, UnusableLibraryFailsAndIsTriedAgainAtTheNextCall) {
  const std::string token = Token(std::to_string(kNow + 60));
  // An empty folder, a library without the entry, one in a folder anyone may
  // write (whoever could replace it would decide which tokens pass).
  const std::string open = env_.Path("open");
  std::filesystem::create_directory(open);
  std::filesystem::copy_file(kFixtures + "/accept/libzbsiglib.so", open + "/libzbsiglib.so");
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  std::filesystem::create_directory(env_.Path("empty"));
  for (const std::string& folder :
       {env_.Path("empty"), kFixtures + "/missing", open, kFixtures + "/missing"}) {
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("Base", "dBASEHOME", folder.c_str()));
    const auto [result, valid, code] = Verify(token);
    EXPECT_EQ(0, result) << folder;
    EXPECT_FALSE(valid) << folder;
    EXPECT_EQ(kZbPwdErrProtect, code) << folder;
  }
  UseLibrary("accept");
  const auto [result, valid, code] = Verify(token);
  EXPECT_EQ(1, result);
  EXPECT_TRUE(valid);
  // Once bound, the library stays: another home folder changes nothing.
  UseLibrary("deny");
  EXPECT_TRUE(std::get<1>(Verify(token)));
}

// --- The real libzbsiglib -----------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string HexUpper(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The issuer's side: the signature hex over SHA-512(data + expiry field).
std::string Sign(EVP_PKEY* key, const std::string& data, const std::string& expiry) {
  const std::string message = data + expiry;
  unsigned char digest[64];
  SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
  EXPECT_EQ(1, EVP_PKEY_sign_init(context.get()));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha512()));
  size_t length = 0;
  EXPECT_EQ(1, EVP_PKEY_sign(context.get(), nullptr, &length, digest, sizeof(digest)));
  std::string signature(length, '\0');
  EXPECT_EQ(1, EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                             &length, digest, sizeof(digest)));
  return HexUpper(reinterpret_cast<const unsigned char*>(signature.data()), length);
}

void WritePublicKey(EVP_PKEY* key, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(1, PEM_write_PUBKEY(file, key));
  std::fclose(file);
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
}

class RealSignatureLibraryTest : public TokenTest,
                                 public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // No home folder: the library beside libtarrowby.so.
    ZBPlatformInfo(0, 0).deleteField("Base", "dBASEHOME");
    key_.reset(std::string(GetParam()) == "RSA"
                   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key_);
    keyFile_ = env_.Path("signer.pem");
    WritePublicKey(key_.get(), keyFile_);
    env_.SetEnv("SOLMIRA_SIGNATURE_KEY", keyFile_);
  }
  KeyPtr key_;
  std::string keyFile_;
};

TEST_P(RealSignatureLibraryTest, AcceptsWhatTheIssuerSignedAndNothingElse) {
  const std::string expiry = std::to_string(kNow + 3600);
  const std::string signature = Sign(key_.get(), "backup-job-42", expiry);
  const auto [result, valid, code] = Verify(Token(expiry, signature), "backup-job-42");
  EXPECT_EQ(1, result);
  EXPECT_TRUE(valid);
  EXPECT_EQ(0u, code);

  // Other data, another expiry, a damaged signature: checked, not valid.
  EXPECT_FALSE(std::get<1>(Verify(Token(expiry, signature), "backup-job-43")));
  EXPECT_FALSE(std::get<1>(Verify(Token(std::to_string(kNow + 3601), signature), "backup-job-42")));
  std::string damaged = signature;
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(std::get<1>(Verify(Token(expiry, damaged), "backup-job-42")));
  EXPECT_EQ(1, std::get<0>(Verify(Token(expiry, damaged), "backup-job-42")));

  // A key file that others may write is not trusted; a missing one neither.
  ASSERT_EQ(0, chmod(keyFile_.c_str(), 0666));
  EXPECT_FALSE(std::get<1>(Verify(Token(expiry, signature), "backup-job-42")));
  env_.SetEnv("SOLMIRA_SIGNATURE_KEY", env_.Path("none.pem"));
  EXPECT_FALSE(std::get<1>(Verify(Token(expiry, signature), "backup-job-42")));
}

TEST_P(RealSignatureLibraryTest, AnotherIssuersSignatureIsNotValid) {
  KeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const std::string expiry = std::to_string(kNow + 60);
  EXPECT_FALSE(std::get<1>(Verify(Token(expiry, Sign(other.get(), "d", expiry)), "d")));
}

// The key is read only from a regular file under folders only root or this
// user may write; a FIFO in its place fails at once instead of holding every
// check (the check runs in a child that a hang would end).
TEST_P(RealSignatureLibraryTest, KeyFileMustBeARegularFileUnderTrustedFolders) {
  const std::string expiry = std::to_string(kNow + 3600);
  const std::string token = Token(expiry, Sign(key_.get(), "job", expiry));
  const std::string open = env_.Path("open");
  std::filesystem::create_directory(open);
  std::filesystem::copy_file(keyFile_, open + "/signer.pem");
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  const std::string fifo = env_.Path("fifo.pem");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  for (const std::string& path : {open + "/signer.pem", fifo}) {
    env_.SetEnv("SOLMIRA_SIGNATURE_KEY", path);
    EXPECT_EQ(0, zbtest::RunInChild([&] {
                alarm(60);
                const auto [result, valid, code] = Verify(token, "job");
                return result == 1 && !valid ? 0 : 1;
              }))
        << path;
  }
  env_.SetEnv("SOLMIRA_SIGNATURE_KEY", keyFile_);
  EXPECT_TRUE(std::get<1>(Verify(token, "job")));
}

// A process that set no instance reads no instance setting: the library
// beside libtarrowby.so checks the token (that read would stop the process).
TEST_P(RealSignatureLibraryTest, ProcessWithoutAnInstanceUsesTheLibraryFolder) {
  const std::string expiry = std::to_string(kNow + 3600);
  const std::string token = Token(expiry, Sign(key_.get(), "job", expiry));
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              ZBPI_Focus::setFocus(nullptr);
              zbpwd::ResetSignatureLibraryForTesting();
              const auto [result, valid, code] = Verify(token, "job");
              return result == 1 && valid ? 0 : 1;
            }));
}

INSTANTIATE_TEST_SUITE_P(Keys, RealSignatureLibraryTest, ::testing::Values("EC", "RSA"));

}  // namespace
