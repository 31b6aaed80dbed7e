// The strong forms over their real engine and keys: the AES-256 key wrap
// under a key string, the instance key and the machine key.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zbdatacrypt/zbc_machine_seal.h"
#include "common/zbdatacrypt/zbpassword_keys.h"
#include "platform/os/machine_keys.h"
#include "platform/os/secure_memory.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

// The product-wide key, above the instances. Tests write the machine key, the focus name and the
// form switch here, while store_ holds the values of one instance.
constexpr char kFamilyKey[] = "SOFTWARE\\Zembrik Systems\\Solmira";

// Two lower-case digits for each byte, high half first: 0xD0 gives "d0". Results are compared with
// stored texts character for character, so the case of the digits matters.
std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// What a peer writes: RFC 3394 over AES-256 keyed by SHA-256 of the key
// bytes, on the plain bytes padded with p bytes of value p (1..8).
std::string PeerStored(char form, const std::string& keyBytes, const std::string& plain) {
  unsigned char key[32];
  // Hashing takes the length from size(), so zero bytes inside the key string count, and a key
  // string of another length still gives the 32 bytes AES-256 needs.
  SHA256(reinterpret_cast<const unsigned char*>(keyBytes.data()), keyBytes.size(), key);
  std::string padded = plain;
  // A full block is padded too: 15 bytes get one byte of 1, while 8 bytes get eight bytes of 8.
  // The last byte can therefore be read as the count to strip, and an empty text still becomes one
  // 8-byte block.
  const size_t pad = 8 - plain.size() % 8;
  padded.append(pad, static_cast<char>(pad));
  // The wrap puts out 8 bytes more than it takes in, for its integrity value: 16 padded bytes
  // become 24.
  std::vector<unsigned char> out(padded.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP wants wrap ciphers allowed by this flag before the init call, so the order of these two
  // steps matters.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0;
  int m = 0;
  // The null IV selects the default check value of RFC 3394. Unwrapping verifies that value, which
  // is how a wrong key or a changed byte is noticed.
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, key, nullptr));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n,
                                 reinterpret_cast<const unsigned char*>(padded.data()),
                                 static_cast<int>(padded.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &m));
  EVP_CIPHER_CTX_free(ctx);
  // One form character and two digits per wrapped byte: 24 wrapped bytes give 49 characters.
  return std::string(1, form) + Hex(out.data(), static_cast<size_t>(n + m));
}

// The key string that form '3' uses when the caller names none. It is exactly 38 bytes and is
// returned with its length, not as a C string. The read also makes the key file when there is none
// yet, which the test of the refused key file relies on.
std::string KeyString() {
  std::string key(38, '\0');
  EXPECT_EQ(0u, zb::os::ReadMachineKey(zb::os::MachineKey::kPasswordKeyString, key.data(), 38));
  return key;
}

// Runs ZBPassword over its real engine, with keys kept in a test environment. The key caches
// belong to the process and not to an object, so they are emptied before and after each test; a
// key left by an earlier test would otherwise hide one that is missing or damaged here.
class StrongFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { zbpwd::ResetKeyCachesForTesting(); }
  void TearDown() override { zbpwd::ResetKeyCachesForTesting(); }

  // Keeps `key` as the instance key, in form '3' as an installer would.
  void InstallV5Key(const ZbcBucket& key) {
    // The key becomes a hex text so that it can be encrypted like a password, and the null key
    // string selects the built-in one. A failed ASSERT below leaves this helper alone; the calling
    // test goes on.
    const std::string hex = Zbc::wrapKeyToHex(key, false);
    ZBPassword p;
    secure_string stored;
    ASSERT_EQ(1, p.encryptStrong(secure_string(hex.c_str()), stored, nullptr));
    // Writing and reading form '5' both get their key from this value, so tests of that form
    // install it first.
    ASSERT_EQ(1, store_.setString("Zbd", "sZbPwdV5EncKey", stored.c_str()));
  }

  // Declared ahead of store_, so the environment is set up before the store object is built and is
  // still there when that object is destroyed.
  zbtest::TestEnv env_;
  ZBPlatformInfo store_;
  // The 32 characters are the key bytes themselves, not hex for 16 bytes.
  const ZbcBucket v5Key_ = ZbcBucket("0123456789abcdef0123456789abcdef", 32);
};

// Writes `plain` with a fresh object and returns the stored text without its terminator. Forms
// other than '3' and '5' go to encryptV8. Form '5' needs the instance key installed first, while
// form '8' makes its machine key on first use.
std::string Encrypt(char form, const std::string& plain) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  int done = form == '3'   ? p.encrypt(plain.c_str(), out, &len)
             : form == '5' ? p.encryptV5(plain.c_str(), out, &len)
                           : p.encryptV8(plain.c_str(), out, &len);
  EXPECT_EQ(1, done) << form << std::hex << " error " << p.getLastError();
  // The version is the form character as a number, so '8' reads back as 0x38. With the machine
  // form switched off, asking for '8' would fail here.
  EXPECT_EQ(static_cast<unsigned long>(form), p.getEncryptVersion());
  // On success len counts the terminating zero. After a failure len is not used, since len - 1
  // would wrap round if it were 0.
  return done == 1 ? std::string(out, len - 1) : std::string();
}

// 20 bytes of UTF-8: six letters of 2 bytes, a space, one character of 3 bytes and one of 4. Byte
// counts and character counts therefore differ.
const std::string kNonAscii =
    "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xE2\x82\xAC\xF0\x9F\x94\x91";
const std::wstring kNonAsciiWide = L"\u043F\u0430\u0440\u043E\u043B\u044C \u20AC\U0001F511";

TEST_F(StrongFormsTest, EveryFormRoundTripsNarrowAndWide) {
  InstallV5Key(v5Key_);
  struct Case {
    std::string plain;
    size_t storedLength;
  };
  // The stored length is 1 + 16 * (n / 8 + 2). One byte pads to 8, wraps to 16 and gives 33
  // characters; "12345678" gains a whole padding block and gives 49; the 20 bytes of kNonAscii pad
  // to 24 and give 65; 511 bytes give 1041.
  const Case cases[] = {
      {"", 33},
      {"a", 33},
      {"12345678", 49},
      {kNonAscii, 1 + 2 * 8 * (kNonAscii.size() / 8 + 2)},
      {std::string(511, 'x'), 1041},
  };
  for (char form : {'3', '5', '8'}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(1, form) + " of " + std::to_string(c.plain.size()) + " bytes");
      const std::string stored = Encrypt(form, c.plain);
      EXPECT_EQ(c.storedLength, stored.size());
      // Deterministic: the key wrap has no random part.
      EXPECT_EQ(stored, Encrypt(form, c.plain));

      ZBPassword reader;
      char narrow[ZBPassword::kMaxPlain + 1];
      unsigned len = sizeof(narrow);
      ASSERT_EQ(1, reader.decrypt(stored.c_str(), narrow, &len))
          << std::hex << reader.getLastError();
      EXPECT_EQ(c.plain, std::string(narrow, len - 1));
      // decrypt has left the text in `reader`, so this compares with what the object now holds.
      EXPECT_EQ(1, reader.comparePwd(c.plain.c_str()));
      // The comparison text is written in form '3' whatever form is under test, because
      // compareEncPwd refuses a form '8' argument.
      EXPECT_EQ(1, reader.compareEncPwd(Encrypt('3', c.plain).c_str()));

      wchar_t wide[ZBPassword::kMaxPlain + 1];
      // The wide calls count wchar_t, terminator included, so sizeof(wide) would claim more room
      // than there is.
      len = ZBPassword::kMaxPlain + 1;
      ASSERT_EQ(1, reader.decrypt(stored.c_str(), wide, &len));
      secure_string back;
      ASSERT_EQ(1, reader.decrypt(secure_string(stored.c_str()), back));
      EXPECT_EQ(c.plain, std::string(back.c_str(), back.size()));
    }
  }
}

TEST_F(StrongFormsTest, WideTextsAreTheUtf8BytesAWindowsPeerWraps) {
  InstallV5Key(v5Key_);
  const std::string key = KeyString();
  // Equal texts show that the built-in key string is used as its 38 raw bytes, and that the
  // padding, the hash and the digit case agree with an independent wrap.
  EXPECT_EQ(PeerStored('3', key, kNonAscii), Encrypt('3', kNonAscii));
  // (OpenSSL's wrap takes two half blocks or more.)
  EXPECT_EQ(PeerStored('3', "caller's key", "secret password"), [] {
    ZBPassword p;
    char out[64];
    // 15 bytes pad to 16, wrap to 24 and give 49 characters, which with the terminator fits the
    // 64.
    unsigned len = sizeof(out);
    EXPECT_EQ(1, p.encryptStrong("secret password", out, &len, "caller's key"));
    return std::string(out);
  }());

  for (char form : {'3', '5', '8'}) {
    SCOPED_TRACE(form);
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(out);
    // The wide overloads of the same three calls that Encrypt makes with narrow text; both routes
    // must give one stored text.
    const int done = form == '3'   ? p.encrypt(kNonAsciiWide.c_str(), out, &len)
                     : form == '5' ? p.encryptV5(kNonAsciiWide.c_str(), out, &len)
                                   : p.encryptV8(kNonAsciiWide.c_str(), out, &len);
    ASSERT_EQ(1, done);
    EXPECT_EQ(Encrypt(form, kNonAscii), std::string(out));
    // The wide text is kept as its UTF-8 bytes.
    EXPECT_EQ(kNonAscii.size() + 1, p.getPwdSize());

    wchar_t wide[ZBPassword::kMaxPlain + 1];
    len = ZBPassword::kMaxPlain + 1;
    ZBPassword reader;
    ASSERT_EQ(1, reader.decrypt(out, wide, &len));
    EXPECT_EQ(kNonAsciiWide, std::wstring(wide, len - 1));
  }

  // 511 UTF-16 units pass whole; the wide read keeps every one.
  const std::wstring longest(511, L'w');
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  // Each 'w' is one byte in UTF-8, so the text is also 511 bytes long and stays within the narrow
  // bound.
  ASSERT_EQ(1, p.encryptV8(longest.c_str(), out, &len));
  wchar_t wide[ZBPassword::kMaxPlain + 1];
  len = ZBPassword::kMaxPlain + 1;
  // Without a stored text as argument, decrypt reads the one the object kept from encryptV8.
  ASSERT_EQ(1, p.decrypt(wide, &len));
  EXPECT_EQ(longest, std::wstring(wide, len - 1));
}

TEST_F(StrongFormsTest, KeyStringsAndDamagedTexts) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  ASSERT_EQ(1, p.encryptStrong("secret", out, &len, "mine"));
  const std::string mine = out;

  // The caller's key string reads it; the built-in one does not.
  ZBPassword reader;
  char plain[ZBPassword::kMaxPlain + 1];
  len = sizeof(plain);
  EXPECT_EQ(1, reader.decrypt(mine.c_str(), plain, &len, "mine"));
  EXPECT_STREQ("secret", plain);
  secure_string back;
  // This overload is given no key string and so uses the built-in one. The text itself is sound;
  // the unwrap fails on its integrity value.
  EXPECT_EQ(0, reader.decrypt(secure_string(mine.c_str()), back));
  EXPECT_EQ(kZbPwdErrDecrypt, reader.getLastError());

  const std::string good = Encrypt('3', "secret");
  std::string flipped = good;
  // Position 10 is the low half of the fifth wrapped byte, after the form character. The text
  // stays valid hex of the right length, so the integrity check alone can catch the change.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The stored text has 33 characters. The others are 15 bytes, which is no multiple of 8, an odd
  // number of digits, and two characters that are not hex. They share one error code, so a caller
  // cannot tell the kinds of damage apart.
  for (const std::string& bad :
       {flipped, good.substr(0, 31), good + "0", good.substr(0, 20) + "zz" + good.substr(22)}) {
    SCOPED_TRACE(bad);
    // len is both input and output, and a refused read can leave 0 in it, so it is set again
    // before each call.
    len = sizeof(plain);
    EXPECT_EQ(0, reader.decrypt(bad.c_str(), plain, &len));
    EXPECT_EQ(kZbPwdErrDecrypt, reader.getLastError());
    EXPECT_EQ(0, reader.decrypt(secure_string(bad.c_str()), back));
    EXPECT_EQ(kZbPwdErrDecrypt, reader.getLastError());
  }
  // Texts longer than any writer makes.
  EXPECT_EQ(0, reader.decrypt(secure_string(std::string(70000, '3').c_str()), back));
  EXPECT_EQ(kZbPwdErrStoredTooLong, reader.getLastError());
  secure_string wrapped;
  EXPECT_EQ(0, p.encryptStrong(secure_string(std::string(16384, 'x').c_str()), wrapped, nullptr));
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  // Its stored text would pass the limit every reader holds stored texts to.
  EXPECT_EQ(0, p.encryptStrong(secure_string(std::string(16383, 'x').c_str()), wrapped, nullptr));
  // 16383 bytes pad to 16384 and wrap to 16392, which makes 32785 characters with the form
  // character. The plain text is refused at writing so that no text is stored that could not be
  // read back.
  EXPECT_EQ(kZbPwdErrPlainTooLong, p.getLastError());
  EXPECT_EQ(0, p.decrypt(secure_string(std::string(70000, '3').c_str()), back));
}

TEST_F(StrongFormsTest, InstanceKeyFaults) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  ZbcBucket key;
  // No key.
  EXPECT_EQ(0, p.getV5EncKey(key));
  EXPECT_EQ(kZbPwdErrNoKey, p.getLastError());
  EXPECT_EQ(0, p.encryptV5("secret", out, &len));
  EXPECT_EQ(kZbPwdErrNoKey, p.getLastError());

  InstallV5Key(v5Key_);
  ASSERT_EQ(1, p.getV5EncKey(key));
  EXPECT_EQ(v5Key_, key);
  // Made while the key is good. It serves below as the text that can no longer be read and as one
  // of the bad key values.
  const std::string written = Encrypt('5', "secret");

  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      // A key kept under a key string it cannot be read with: an error,
      // never an empty key that encrypts.
      {"undecryptable",
       [] {
         ZBPassword q;
         char text[128];
         unsigned n = sizeof(text);
         EXPECT_EQ(1, q.encryptStrong("00", text, &n, "another key string"));
         return std::string(text);
       }()},
      // Kept in its own form: refused, not recursed into.
      {"form 5", written},
      {"not a key blob", Encrypt('3', "not hex")},
      {"an empty plain text", Encrypt('3', "")},
  };
  // The key caches are not reset between cases although the good key has already been read, so the
  // getter has to notice that the stored value changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, store_.setString("Zbd", "sZbPwdV5EncKey", c.value.c_str()));
    EXPECT_EQ(0, p.getV5EncKey(key));
    EXPECT_EQ(kZbPwdErrBadKey, p.getLastError());
    len = sizeof(out);
    EXPECT_EQ(0, p.encryptV5("secret", out, &len));
    EXPECT_EQ(kZbPwdErrBadKey, p.getLastError());
    secure_string sealed;
    EXPECT_EQ(0, p.encryptV5(secure_string("secret"), sealed));
    // The secure overload leaves nothing in the output that a caller could take for a stored text.
    EXPECT_TRUE(sealed.empty());
    ZBPassword reader;
    char plain[ZBPassword::kMaxPlain + 1];
    len = sizeof(plain);
    EXPECT_EQ(0, reader.decrypt(written.c_str(), plain, &len));
    EXPECT_EQ(kZbPwdErrBadKey, reader.getLastError());
  }
}

TEST_F(StrongFormsTest, InstanceKeyOfTheFocusNamedInTheProduct) {
  // With no focus in the environment, the child below starts without an instance and has to find
  // the key through the name kept for the product.
  env_.SetEnv("SOLMIRA_FOCUS", "");
  ZBPlatformInfo other(std::string("Instance007"));
  const std::string hex = Zbc::wrapKeyToHex(v5Key_, false);
  ZBPassword p;
  secure_string stored;
  ASSERT_EQ(1, p.encryptStrong(secure_string(hex.c_str()), stored, nullptr));
  ASSERT_EQ(1, other.setString("Zbd", "sZbPwdV5EncKey", stored.c_str()));
  ASSERT_TRUE(store_.setRegString(kFamilyKey, "sZBPasswordFocus", "Instance007"));
  ZbcBucket key;
  // A process without an instance: checked in a child, so that this
  // process keeps its focus.
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              ZBPI_Focus::resetFromEnvironment();
              ZBPassword q;
              ZbcBucket k;
              // Each return value marks one step, so a failing run shows in the parent which check
              // did not hold.
              if (q.getV5EncKey(k) != 1) return 1;
              if (k != v5Key_) return 2;
              // A name that is not one path component never reaches a key path.
              ZBPlatformInfo s;
              if (!s.setRegString(kFamilyKey, "sZBPasswordFocus", "..\\Instance007")) return 3;
              // The key was read well a moment ago. The changed name must still be refused, not
              // answered with the earlier key.
              if (q.getV5EncKey(k) != 0 || q.getLastError() != kZbPwdErrBadArgument) return 4;
              return 0;
            }));
}

TEST_F(StrongFormsTest, MachineKeyIsMadeOnceAndCopiedIntoTheInstance) {
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  // Reading makes nothing.
  const std::string before = zbtest::DumpStoreKey();
  // Shaped like a short password of form '8': the form character and 16 bytes in hex. The missing
  // key is reported before the content matters.
  const std::string someText = "8" + std::string(32, '0');
  EXPECT_EQ(0, p.decrypt(someText.c_str(), out, &len));
  EXPECT_EQ(kZbPwdErrNoKey, p.getLastError());
  EXPECT_EQ(before, zbtest::DumpStoreKey());

  // The first write of form '8' makes the machine key and stores it, sealed, both for the product
  // and in the instance.
  const std::string stored = Encrypt('8', "secret");
  std::string atFamily;
  std::string inInstance;
  ASSERT_TRUE(store_.getRegStringFromAbsPath(kFamilyKey, "GlobalMiscProp", &atFamily));
  ASSERT_EQ(1, store_.getString("Zbd", "GlobalMiscProp", &inInstance));
  EXPECT_EQ(atFamily, inInstance);
  // A nonce, the 32 sealed bytes and the tag.
  EXPECT_EQ(2u * (12 + 32 + 16), atFamily.size());
  // The opened key is held where core dumps do not reach.
  const void* held = zbpwd::HeldMachineKeyForTesting();
  ASSERT_NE(nullptr, held);
  EXPECT_TRUE(zb::os::SecretPages::ExcludedFromDumps(held));
  const std::string zeros(32, '\0');
  EXPECT_NE(0, std::memcmp(held, zeros.data(), zeros.size()));

  // Another process (no cache) reads the same key from the store; one found
  // only under the product is copied into the instance.
  ASSERT_EQ(1, store_.deleteField("Zbd", "GlobalMiscProp"));
  EXPECT_EQ(0, zbtest::RunInChild([&] {
              // A cached key that came over from the parent would make the read succeed without
              // touching the store, and nothing would be copied.
              zbpwd::ResetKeyCachesForTesting();
              ZBPassword q;
              char plain[ZBPassword::kMaxPlain + 1];
              unsigned n = sizeof(plain);
              if (q.decrypt(stored.c_str(), plain, &n) != 1) return 1;
              if (std::string(plain) != "secret") return 2;
              return 0;
            }));
  std::string copied;
  // The parent only looks after the child has ended, so the value can have come back only through
  // the child's decrypt.
  EXPECT_EQ(1, store_.getString("Zbd", "GlobalMiscProp", &copied));
  EXPECT_EQ(atFamily, copied);
  std::string still;
  ASSERT_TRUE(store_.getRegStringFromAbsPath(kFamilyKey, "GlobalMiscProp", &still));
  EXPECT_EQ(atFamily, still);
}

TEST_F(StrongFormsTest, MachineKeyFaults) {
  ZbcBucket shortKey;
  // Sealed correctly but only 16 bytes long: it opens, and is then refused for its length, hence
  // kZbPwdErrBadKey and not kZbPwdErrProtect.
  ASSERT_EQ(0u, zbc::SealForMachine(ZbcBucket("0123456789abcdef", 16), &shortKey));
  ZbcBucket whole;
  ASSERT_EQ(0u, zbc::SealForMachine(ZbcBucket(std::string(32, 'k').c_str(), 32), &whole));
  std::string tampered = Zbc::bin2hex(whole);
  // Digit 30 belongs to byte 15, past the 12 bytes of the nonce and so inside the sealed key. It
  // remains valid hex, and opening it fails on the tag.
  tampered[30] = tampered[30] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string text;
    uint32_t code;
  } cases[] = {
      {"16 bytes", Zbc::bin2hex(shortKey), kZbPwdErrBadKey},
      {"another machine's", Zbc::bin2hex(Zbc::getRand(60)), kZbPwdErrProtect},
      {"altered", tampered, kZbPwdErrProtect},
      {"too short to be sealed", "00ff", kZbPwdErrProtect},
      {"not hex", "xyz", kZbPwdErrBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case ends with a good key in use, which would otherwise still be cached when the next
    // bad one is stored.
    zbpwd::ResetKeyCachesForTesting();
    ASSERT_TRUE(store_.setRegString(kFamilyKey, "GlobalMiscProp", c.text.c_str()));
    // The same bad text goes to both places, so that neither copy can stand in for the other.
    ASSERT_EQ(1, store_.setString("Zbd", "GlobalMiscProp", c.text.c_str()));
    ZBPassword p;
    char out[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(out);
    EXPECT_EQ(0, p.encryptV8("secret", out, &len));
    EXPECT_EQ(c.code, p.getLastError());
    // Nothing was cached: a good key put back is used at once.
    ASSERT_TRUE(store_.setRegString(kFamilyKey, "GlobalMiscProp", Zbc::bin2hex(whole).c_str()));
    ASSERT_EQ(1, store_.setString("Zbd", "GlobalMiscProp", Zbc::bin2hex(whole).c_str()));
    len = sizeof(out);
    EXPECT_EQ(1, p.encryptV8("secret", out, &len));
  }
}

// The machine key file refused (its folder others may write: it is then
// neither made nor read) is told apart from a key missing from a file that
// predates it.
TEST_F(StrongFormsTest, ARefusedKeyFileIsToldApartFromAMissingKey) {
  const std::string open = env_.Path("open");
  std::filesystem::create_directory(open);
  // Set explicitly, because the umask may have removed the write bits when the folder was created.
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  env_.SetEnv("SOLMIRA_KEYS", open + "/keys");
  ZBPassword p;
  char out[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(out);
  // Form '3' takes its built-in key string from the same file, so a refused file stops it as well.
  EXPECT_EQ(0, p.encrypt("secret", out, &len));
  EXPECT_EQ(kZbPwdErrKeyException, p.getLastError());
  len = sizeof(out);
  EXPECT_EQ(0, p.encryptV8("secret", out, &len));
  EXPECT_EQ(kZbPwdErrKeyException, p.getLastError());
  EXPECT_FALSE(std::filesystem::exists(open + "/keys"));

  // A file of every key but the machine secret.
  const std::string keys = env_.Path("older-keys");
  env_.SetEnv("SOLMIRA_KEYS", keys);
  (void)KeyString();  // makes the file
  std::string text;
  {
    std::ifstream in(keys);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 asks whether the line starts with the name; such lines are dropped
      // and the rest are kept.
      if (line.rfind("machine_secret", 0) != 0) text += line + "\n";
    }
  }
  std::filesystem::remove(keys);
  std::ofstream(keys) << text;
  // A new file takes its mode from the umask. Owner-only access leaves the absent line as the one
  // thing wrong with this file.
  ASSERT_EQ(0, chmod(keys.c_str(), 0600));
  len = sizeof(out);
  EXPECT_EQ(1, p.encrypt("secret", out, &len)) << "form '3' needs no machine secret";
  len = sizeof(out);
  EXPECT_EQ(0, p.encryptV8("secret", out, &len));
  EXPECT_EQ(kZbPwdErrNoKey, p.getLastError());
}

TEST_F(StrongFormsTest, MachineFormSwitch) {
  // The instance's switch wins over the product's: 0 over 1 gives '3', 1 over 0 gives '8'. With no
  // value the machine form is on, and a chatter flag of 1 turns it off by itself.
  struct Case {
    const char* name;
    int atRoot;    // -1: no value
    int atFamily;  // -1: no value
    int chatter;   // -1: no value
    char form;
  } cases[] = {
      {"no values", -1, -1, -1, '8'},        {"off at the instance", 0, 1, -1, '3'},
      {"on at the instance", 1, 0, -1, '8'}, {"off for the product", -1, 0, -1, '3'},
      {"chatter", -1, -1, 1, '3'},           {"chatter cleared", -1, -1, 0, '8'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, as values set by an earlier one would still be found; the
    // caches are then emptied because they hold the switch too.
    zbtest::TestEnv env;
    zbpwd::ResetKeyCachesForTesting();
    ZBPlatformInfo store;
    if (c.atRoot >= 0) {
      ASSERT_EQ(1, store.setNumber("", "CryptUseV8Encryption", c.atRoot));
    }
    if (c.atFamily >= 0) {
      ASSERT_TRUE(store.setRegInt(kFamilyKey, "CryptUseV8Encryption", c.atFamily));
    }
    if (c.chatter >= 0) {
      ASSERT_EQ(1, store.setNumber("Session", "nChatterFlag", c.chatter));
    }
    EXPECT_EQ(c.form == '8', ZBPassword::isV8EncryptionEnabled());
    const std::string stored = Encrypt(c.form, "secret");
    EXPECT_EQ(c.form, stored[0]);
  }
  // The chatter flag is read until it is first found other than 1; the
  // switch is then read once and kept.
  zbtest::TestEnv env;
  zbpwd::ResetKeyCachesForTesting();
  ZBPlatformInfo store;
  ASSERT_EQ(1, store.setNumber("Session", "nChatterFlag", 1));
  EXPECT_FALSE(ZBPassword::isV8EncryptionEnabled());
  EXPECT_FALSE(ZBPassword::isV8EncryptionEnabled());
  ASSERT_EQ(1, store.setNumber("Session", "nChatterFlag", 0));
  EXPECT_TRUE(ZBPassword::isV8EncryptionEnabled());
  ASSERT_EQ(1, store.setNumber("Session", "nChatterFlag", 1));
  ASSERT_EQ(1, store.setNumber("", "CryptUseV8Encryption", 0));
  // Either change would turn the machine form off had the switch not been kept already. It holds
  // until the caches are reset.
  EXPECT_TRUE(ZBPassword::isV8EncryptionEnabled());
}

TEST_F(StrongFormsTest, ConversionsAndReEncryptions) {
  InstallV5Key(v5Key_);
  const std::string plain = kNonAscii;
  // Indexed by form: 0 is '3', 1 is '5' and 2 is '8'. As the wrap has no random part, a conversion
  // can be checked by comparing whole texts.
  const std::string texts[] = {Encrypt('3', plain), Encrypt('5', plain), Encrypt('8', plain)};
  ZBPassword p;
  for (const std::string& from : texts) {
    SCOPED_TRACE(from.substr(0, 1));
    secure_string out;
    ASSERT_EQ(1, p.ConvertToV3(secure_string(from.c_str()), out));
    EXPECT_EQ(texts[0], std::string(out.c_str()));
    ASSERT_EQ(1, p.ConvertToV5(secure_string(from.c_str()), out));
    EXPECT_EQ(texts[1], std::string(out.c_str()));
    ASSERT_EQ(1, p.ConvertToV8(secure_string(from.c_str()), out));
    EXPECT_EQ(texts[2], std::string(out.c_str()));
    secure_string untouched("kept");
    EXPECT_EQ(0, p.ConvertToASM(secure_string(from.c_str()), untouched));
    // The refused conversion does not clear its output, unlike a failed secure encryption.
    EXPECT_EQ("kept", std::string(untouched.c_str()));

    char buffer[ZBPassword::kMaxStored + 1];
    unsigned len = sizeof(buffer);
    ASSERT_EQ(1, p.ConvertToV3(from.c_str(), buffer, &len));
    EXPECT_EQ(texts[0], std::string(buffer));
    len = sizeof(buffer);
    ASSERT_EQ(1, p.ConvertToV8(from.c_str(), buffer, &len));
    EXPECT_EQ(texts[2], std::string(buffer));

    // getEncPwd re-encrypts in the version asked and leaves the object.
    ZBPassword held;
    len = sizeof(buffer);
    ASSERT_EQ(1, held.decrypt(from.c_str(), buffer, &len));
    // The three forms wrap the same 20 bytes and differ in key and first character, so they have
    // one length: 65 characters and the terminator, 66.
    const size_t size = texts[0].size() + 1;
    for (unsigned long version :
         {ZBPassword::kVersion1, ZBPassword::kVersion2, ZBPassword::kVersion3,
          ZBPassword::kVersion5, ZBPassword::kVersion8}) {
      EXPECT_EQ(size, held.getEncPwdSize(version));
      len = sizeof(buffer);
      ASSERT_EQ(1, held.getEncPwd(buffer, &len, version));
      // Versions 1 and 2 are never written here; a request for them yields form '3'.
      const char form = version == ZBPassword::kVersion5   ? '5'
                        : version == ZBPassword::kVersion8 ? '8'
                                                           : '3';
      EXPECT_EQ(texts[form == '3' ? 0 : form == '5' ? 1 : 2], std::string(buffer));
    }
    EXPECT_EQ(from.size() + 1, held.getEncPwdSize(ZBPassword::kVersionAsStored));
  }
  // A secure text already in the target form is copied as it stands; the
  // buffer conversion re-wraps it and so finds the damage.
  const std::string damaged = "8zz" + texts[2].substr(3);
  secure_string out;
  EXPECT_EQ(1, p.ConvertToV8(secure_string(damaged.c_str()), out));
  // Copying looks at the form character alone, so success does not prove that the text can be
  // read.
  EXPECT_EQ(damaged, std::string(out.c_str()));
  char buffer[ZBPassword::kMaxStored + 1];
  unsigned len = sizeof(buffer);
  EXPECT_EQ(0, p.ConvertToV8(damaged.c_str(), buffer, &len));
  EXPECT_EQ(kZbPwdErrDecrypt, p.getLastError());
}

}  // namespace
