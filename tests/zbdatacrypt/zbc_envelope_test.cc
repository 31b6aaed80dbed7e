// Envelopes: the CRC-32 envelope's two layouts taken apart with a second
// cipher, round trips, wrong keys, and stored envelopes damaged every way a
// store or a wire can damage them (each bit, each truncation, the sealed
// length bits): always an error, never a crash or a wrong answer. Then the
// password, pass-phrase, data-key and tag-data forms over it.
#include "shared/zbdatacrypt/zbc_envelope.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_rsa.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(int length, int seed = 1) {
  Bytes b(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i * 37 + seed);
  return b;
}

ZbcBucket Bucket(const Bytes& b) { return ZbcBucket(b.data(), static_cast<int>(b.size())); }

// Returns the register as it stands, without the final complement of the usual CRC-32; that raw
// value is what the envelopes carry.
uint32_t Crc(const void* data, size_t n) {
  uint32_t reg = 0xffffffffu;
  Zbc::crc32(data, static_cast<int>(n), &reg);
  return reg;
}
Bytes CrcBytes(const void* data, size_t n) {
  const uint32_t c = Crc(data, n);
  return {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
          static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
}

// The function and message of the exception `act` throws ("none" if none).
std::string Thrown(const std::function<void()>& act) {
  // WrongKey is caught here too, as a ZbException. Any other exception passes through and fails
  // the calling test.
  try {
    act();
  } catch (const ZbException& e) {
    return std::string(e.getFuncName()) + ": " + e.getMessage();
  }
  return "none";
}

// Holds two Blowfish ciphers with different 12-byte keys: Seal and Open work with key_, while
// other_ stands for a reader with the wrong key. env_ is declared first, so it is set up before
// the ciphers and outlives them.
class Envelope : public ::testing::Test {
 protected:
  Envelope() {
    key_.setKey("envelope key", 12);
    other_.setKey("another key!", 12);
  }

  Bytes Seal(const Bytes& plain) {
    // Sixteen spare bytes cover the worst case: a length that is a multiple of 8 from 16 up grows
    // by a CRC block and the sealed IV, as 16 becomes 32.
    Bytes out(plain.size() + 16, 0xee);
    const int n =
        Zbc::encryptTagData(plain.data(), out.data(), static_cast<int>(plain.size()), key_);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Opens with `key_`: the plain data, or throws.
  Bytes Open(const Bytes& sealed) {
    Bytes out(sealed.size() + 1, 0xee);
    const int n =
        Zbc::decryptTagData(sealed.data(), out.data(), static_cast<int>(sealed.size()), key_);
    EXPECT_LE(n, static_cast<int>(sealed.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // The envelope's IV as the reader sees it.
  Bytes SealedIv(const Bytes& sealed) {
    Bytes iv(8);
    // The IV travels as the last 8 bytes of the envelope, encrypted as a single ECB block under
    // the same key as the data.
    key_.decECB(sealed.data() + sealed.size() - 8, iv.data(), 8);
    return iv;
  }

  zbtest::TestEnv env_;
  ZbcBlowfish key_;
  ZbcBlowfish other_;
};

TEST_F(Envelope, SizesRoundTripsAndWrongKeys) {
  struct Case {
    int length;
    int sealed;
  };
  // The sealed size is the length rounded up to 8, plus 8 for the IV; multiples of 8 other than 8
  // itself need one more block for the CRC. So 15 gives 16+8 = 24, 16 gives 16+8+8 = 32, and 8
  // stays at 16 because its CRC fits in the IV.
  const Case cases[] = {{1, 16},  {7, 16},  {8, 16},  {12, 24}, {15, 24},  {16, 32},
                        {17, 32}, {24, 40}, {31, 40}, {33, 48}, {200, 216}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = Pattern(c.length);
    const Bytes sealed = Seal(plain);
    ASSERT_EQ(static_cast<int>(sealed.size()), c.sealed);
    EXPECT_EQ(Open(sealed), plain);
    EXPECT_NE(Seal(plain), sealed);  // a fresh IV each time

    Bytes out(sealed.size(), 0);
    EXPECT_EQ(Thrown([&] {
                Zbc::decryptTagData(sealed.data(), out.data(), static_cast<int>(sealed.size()),
                                    other_);
              }),
              "Zbc::decryptDataWithCRC32: Failed to decrypt data: wrong decryption key.");
    // What the wrong key decrypted does not stay behind.
    EXPECT_EQ(out, Bytes(sealed.size(), 0));
  }
}

TEST_F(Envelope, WrongKeyIsAZbExceptionWithoutFile) {
  const Bytes sealed = Seal(Pattern(5));
  Bytes out(sealed.size());
  try {
    Zbc::decryptTagData(sealed.data(), out.data(), static_cast<int>(sealed.size()), other_);
    FAIL() << "no exception";
  } catch (const Zbc::WrongKey& e) {
    EXPECT_STREQ(e.getFileName(), "unknown");
    EXPECT_EQ(e.getLineNum(), -1);
    EXPECT_EQ(e.getErrno(), -1);
    const Zbc::WrongKey copy(e);
    EXPECT_STREQ(copy.getMessage(), e.getMessage());
  }
}

// The layouts as a peer writes and reads them, checked with a cipher of the
// same key outside the envelope code.
TEST_F(Envelope, LayoutsCarryTheLengthAndTheCrcWhereTheFormatSays) {
  // Layout B, 12 bytes: r = 4, the whole CRC in the last block.
  {
    const Bytes plain = Pattern(12);
    const Bytes sealed = Seal(plain);
    const Bytes iv = SealedIv(sealed);
    // The low three bits of the IV's last byte hold the length modulo 8: 12 mod 8 = 4, which
    // leaves 4 bytes of the second block for the CRC.
    EXPECT_EQ(iv[7] & 7, 4);
    ZbcBlowfish reader;
    reader.setKey("envelope key", 12);
    reader.setIV(iv.data(), 8);
    Bytes d(16);
    reader.decCBC61(sealed.data(), d.data(), 16);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), plain);
    EXPECT_EQ(Bytes(d.begin() + 12, d.end()), CrcBytes(plain.data(), 12));
  }
  // Layout B, 15 bytes: r = 7, k = 1: X0 in the block, X1..X3 at the IV's front.
  {
    const Bytes plain = Pattern(15);
    const Bytes sealed = Seal(plain);
    const Bytes iv = SealedIv(sealed);
    const Bytes crc = CrcBytes(plain.data(), 15);
    // 15 mod 8 = 7 leaves one byte in the last block. It takes X0, and the other three CRC bytes
    // must be in the IV before the data is enciphered, since the reader decrypts with that same
    // IV.
    EXPECT_EQ(iv[7] & 7, 7);
    EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 3), Bytes(crc.begin() + 1, crc.end()));
    ZbcBlowfish reader;
    reader.setKey("envelope key", 12);
    reader.setIV(iv.data(), 8);
    Bytes d(16);
    reader.decCBC61(sealed.data(), d.data(), 16);
    EXPECT_EQ(d[15], crc[0]);
  }
  // Layout B, 8 bytes: the CRC wholly in the IV.
  {
    const Bytes plain = Pattern(8);
    const Bytes iv = SealedIv(Seal(plain));
    // 8 mod 8 = 0 with no free byte in the block, so all four CRC bytes sit at the IV's front and
    // the envelope needs just 16 bytes.
    EXPECT_EQ(iv[7] & 7, 0);
    EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 4), CrcBytes(plain.data(), 8));
  }
  // Layout A, 16 bytes: a block of the CRC and the IV's first half.
  {
    const Bytes plain = Pattern(16);
    const Bytes sealed = Seal(plain);
    const Bytes iv = SealedIv(sealed);
    // The bits are 0 here as for 8 bytes; the two envelopes differ in size, 32 bytes against 16,
    // and in where the CRC sits.
    EXPECT_EQ(iv[7] & 7, 0);
    ZbcBlowfish reader;
    reader.setKey("envelope key", 12);
    reader.setIV(iv.data(), 8);
    Bytes d(24);
    reader.decCBC61(sealed.data(), d.data(), 24);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 16), plain);
    EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 20), CrcBytes(plain.data(), 16));
    EXPECT_EQ(Bytes(d.begin() + 20, d.end()), Bytes(iv.begin(), iv.begin() + 4));
  }
}

TEST_F(Envelope, BadArgumentsAndShapes) {
  Bytes buf(64, 0);
  // A null source or a zero length returns 0 before the output pointer is looked at, so these
  // calls pass with a null output.
  EXPECT_EQ(Zbc::encryptTagData(nullptr, nullptr, 5, key_), 0);
  EXPECT_EQ(Zbc::encryptTagData(buf.data(), nullptr, 0, key_), 0);
  EXPECT_EQ(Zbc::decryptTagData(nullptr, nullptr, 16, key_), 0);
  EXPECT_EQ(Zbc::decryptTagData(buf.data(), nullptr, 0, key_), 0);
  EXPECT_EQ(Thrown([&] { Zbc::encryptTagData(buf.data(), nullptr, 5, key_); }),
            "Zbc::encryptDataWithCRC32: Cannot encrypt data: Output buffer is a NULL pointer.");
  EXPECT_EQ(Thrown([&] { Zbc::encryptTagData(buf.data(), buf.data(), -3, key_); }),
            "Zbc::encryptDataWithCRC32: Cannot encrypt data: invalid data length.");
  const struct {
    int length;
    const char* message;
  } shapes[] = {
      {15, "Cannot decrypt data: length is not a multiple of 8."},
      {-7, "Cannot decrypt data: length is not a multiple of 8."},
      {8, "Cannot decrypt data: too short (must be at least 16 bytes long)."},
      {-8, "Cannot decrypt data: too short (must be at least 16 bytes long)."},
  };
  // Divisibility is judged before size: -7 fails the first test, while -8 is a multiple of 8 and
  // so is reported as too short.
  for (const auto& s : shapes) {
    EXPECT_EQ(Thrown([&] { Zbc::decryptTagData(buf.data(), buf.data(), s.length, key_); }),
              std::string("Zbc::decryptDataWithCRC32: ") + s.message)
        << s.length;
  }
  EXPECT_EQ(Thrown([&] { Zbc::decryptTagData(buf.data(), nullptr, 15, key_); }),
            "Zbc::decryptDataWithCRC32: Cannot decrypt data: Output buffer is a NULL pointer.");
}

TEST_F(Envelope, SealingInPlaceAndOpeningInPlace) {
  for (int length : {5, 8, 16, 21}) {
    const Bytes plain = Pattern(length);
    Bytes buf(static_cast<size_t>(length) + 16);
    std::memcpy(buf.data(), plain.data(), plain.size());
    const int n = Zbc::encryptTagData(buf.data(), buf.data(), length, key_);
    EXPECT_EQ(Zbc::decryptTagData(buf.data(), buf.data(), n, key_), length);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length), plain);
  }
}

// A stored envelope damaged in any one bit, cut at any length, or with its
// sealed length bits set to any other value: an error every time. (A CRC-32
// lets one damaged envelope in 2^32 through; these few thousand do not.)
TEST_F(Envelope, DamagedEnvelopesAreErrorsNeverAnswers) {
  for (int length : {1, 7, 8, 9, 12, 15, 16, 17, 24, 40}) {
    SCOPED_TRACE(length);
    const Bytes plain = Pattern(length, length);
    const Bytes sealed = Seal(plain);
    // A ZbException ends the check with success; an answer is a failure even when its bytes happen
    // to equal the plain text, because the damage must be noticed.
    auto expectError = [&](const Bytes& damaged, const std::string& what) {
      if (damaged.empty()) return;  // nothing sealed, nothing opened
      Bytes opened;
      try {
        opened = Open(damaged);
      } catch (const ZbException&) {
        return;
      }
      ADD_FAILURE() << what << " opened as " << opened.size() << " bytes";
    };
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      Bytes damaged = sealed;
      damaged[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      expectError(damaged, "bit " + std::to_string(bit));
    }
    // Cuts that leave no multiple of 8 fail on shape alone; those on a block boundary with 16
    // bytes or more left are whole blocks and have to be caught by the checks on the content. A
    // cut at the end makes a data block stand where the IV is expected.
    for (size_t cut = 1; cut < sealed.size(); ++cut) {
      expectError(Bytes(sealed.begin(), sealed.begin() + cut), "cut " + std::to_string(cut));
      expectError(Bytes(sealed.begin() + cut, sealed.end()), "front cut " + std::to_string(cut));
    }
    // The length bits are sealed in the IV: reseal it with each other value.
    const Bytes iv = SealedIv(sealed);
    for (int r = 0; r < 8; ++r) {
      if (r == (iv[7] & 7)) continue;
      Bytes forged_iv = iv;
      // Just the three length bits change: for 12 bytes the true 4 is replaced in turn by 0 to 3
      // and 5 to 7. Sealing the result again with key_ means the fault has to show in the content.
      forged_iv[7] = static_cast<unsigned char>((iv[7] & ~7) | r);
      Bytes damaged = sealed;
      key_.encECB(forged_iv.data(), damaged.data() + damaged.size() - 8, 8);
      expectError(damaged, "length bits " + std::to_string(r));
    }
    // Extra blocks in front of or behind a sound envelope.
    Bytes longer = Pattern(8, 3);
    longer.insert(longer.end(), sealed.begin(), sealed.end());
    expectError(longer, "a block in front");
  }
}

TEST_F(Envelope, NetworkEnvelope) {
  // Empty data returns an empty bucket before the password is examined, so a null password is no
  // error here; one byte is enough to reach that check.
  EXPECT_EQ(Zbc::netEncrypt(ZbcBucket(), nullptr).getSize(), 0);
  EXPECT_EQ(Zbc::netDecrypt(ZbcBucket(), nullptr).getSize(), 0);
  const ZbcBucket one(Bytes{7});
  EXPECT_EQ(Thrown([&] { Zbc::netEncrypt(one, ""); }),
            "Zbc::netEncrypt: Cannot encrypt data for network transit: NULL or empty password.");
  EXPECT_EQ(Thrown([&] { Zbc::netDecrypt(one, nullptr); }),
            "Zbc::netDecrypt: Cannot decrypt network data: NULL or empty network password.");

  const ZbcBucket data = Bucket(Pattern(300));  // a shared block, not inline
  const ZbcBucket sealed = Zbc::netEncrypt(data, "s3cret");
  EXPECT_EQ(sealed.getSize(), 312);  // 300 rounded up to 8, plus 8
  EXPECT_EQ(Zbc::netDecrypt(sealed, "s3cret"), data);
  EXPECT_THROW(Zbc::netDecrypt(sealed, "s3creT"), Zbc::WrongKey);

  // The key is the MD5 of the password: a Blowfish keyed so opens it.
  ZbcBlowfish byHand;
  // The digest goes straight in as the key, so a peer that has the password and the same Blowfish
  // envelope can read the data. The 312 sealed bytes give back 300.
  byHand.setKey(Zbc::md5("s3cret", 6));
  Bytes out(static_cast<size_t>(sealed.getSize()));
  EXPECT_EQ(Zbc::decryptTagData(sealed.getData(), out.data(), sealed.getSize(), byHand), 300);
}

// The default pass phrase of the machine key file.
std::string DefaultPassPhrase(const std::string& keyFile) {
  std::ifstream in(keyFile);
  std::string line;
  while (std::getline(in, line)) {
    const std::string name = "rsa_key_pass_phrase";
    // The prefix match takes the first line that starts with the name; the value is everything
    // after the first '=', less leading blanks. Trailing characters stay, so the caller's test for
    // 116 digits also catches stray ones.
    if (line.compare(0, name.size(), name) != 0) continue;
    std::string value = line.substr(line.find('=') + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return "";
}

TEST_F(Envelope, PrivateKeyEnvelopeAndTheDefaultPassPhrase) {
  const ZbcBucket key = Bucket(Pattern(600));
  EXPECT_EQ(Zbc::encryptRSAPriKey(ZbcBucket(), "x").getSize(), 0);
  EXPECT_EQ(Zbc::decryptRSAPriKey(ZbcBucket(), "x").getSize(), 0);
  // Nothing sealed proves no pass phrase.
  EXPECT_FALSE(Zbc::validatePassPhrase(ZbcBucket(), "anything"));

  // Null and empty both select the default phrase, so each opens what the other sealed.
  const ZbcBucket byNull = Zbc::encryptRSAPriKey(key, nullptr);
  const ZbcBucket byEmpty = Zbc::encryptRSAPriKey(key, "");
  EXPECT_EQ(Zbc::decryptRSAPriKey(byNull, ""), key);
  EXPECT_EQ(Zbc::decryptRSAPriKey(byEmpty, nullptr), key);
  EXPECT_TRUE(Zbc::validatePassPhrase(byNull, nullptr));
  EXPECT_FALSE(Zbc::validatePassPhrase(byNull, "other phrase"));

  // The default is the machine's: 116 hex digits of its key file, and an
  // operator who copies another machine's file reads that machine's keys.
  const std::string phrase = DefaultPassPhrase(env_.Path("keys"));
  ASSERT_EQ(phrase.size(), 116u);
  EXPECT_EQ(phrase.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Zbc::decryptRSAPriKey(byNull, phrase.c_str()), key);

  const ZbcBucket sealed = Zbc::encryptRSAPriKey(key, "my phrase");
  EXPECT_TRUE(Zbc::validatePassPhrase(sealed, "my phrase"));
  // Null means the default phrase here as well, which differs from the one used to seal, so the
  // answer is false and not an error.
  EXPECT_FALSE(Zbc::validatePassPhrase(sealed, nullptr));
  EXPECT_THROW(Zbc::decryptRSAPriKey(sealed, "My phrase"), Zbc::WrongKey);
  // Other failures are not an answer about the pass phrase.
  EXPECT_THROW(Zbc::validatePassPhrase(ZbcBucket(Bytes(12, 1)), "my phrase"), ZbException);
}

TEST_F(Envelope, UntrustedKeyFileIsAnErrorThatNamesNoKey) {
  std::ofstream(env_.Path("open-keys"))
      << "rsa_key_pass_phrase = " << std::string(116, 'a') << "\n";
  // Mode 0644 lets group and others read the file, which is the condition under test; it is set
  // explicitly because the umask could give another one.
  ASSERT_EQ(chmod(env_.Path("open-keys").c_str(), 0644), 0);
  env_.SetEnv("SOLMIRA_KEYS", env_.Path("open-keys"));
  // A null phrase is what makes the call read the key file.
  const std::string text = Thrown([&] { Zbc::encryptRSAPriKey(Bucket(Pattern(9)), nullptr); });
  EXPECT_EQ(text.rfind("Zbc::encryptRSAPriKey: Cannot read the default pass phrase: ", 0), 0u)
      << text;
  // The phrase itself must stay out of the message, since error texts may end up in logs.
  EXPECT_EQ(text.find(std::string(116, 'a')), std::string::npos);
}

// Adds one 1024-bit RSA key pair, made once for the suite because key generation is slow, and kept
// both as DER and in the other encoding. The tests share the four buckets and so must not change
// them.
class DataKey : public Envelope {
 protected:
  static void SetUpTestSuite() {
    ZbcRSA rsa;
    rsa.genKeyPair(1024);
    pubDer_ = new ZbcBucket(rsa.getPubKey(true));
    priDer_ = new ZbcBucket(rsa.getPriKey(true));
    pubRaw_ = new ZbcBucket(rsa.getPubKey(false));
    priRaw_ = new ZbcBucket(rsa.getPriKey(false));
  }
  static void TearDownTestSuite() {
    delete pubDer_;
    delete priDer_;
    delete pubRaw_;
    delete priRaw_;
  }
  static inline ZbcBucket* pubDer_;
  static inline ZbcBucket* priDer_;
  static inline ZbcBucket* pubRaw_;
  static inline ZbcBucket* priRaw_;
};

TEST_F(DataKey, RoundTripsInBothKeyEncodings) {
  const ZbcBucket dataKey = Bucket(Pattern(32));
  for (bool der : {true, false}) {
    const ZbcBucket sealed = Zbc::encryptDataKey(dataKey, der ? *pubDer_ : *pubRaw_, der);
    EXPECT_EQ(sealed.getSize(), 128);
    EXPECT_EQ(Zbc::decryptDataKey(sealed, der ? *priDer_ : *priRaw_, der), dataKey);
  }
  // The largest key one block takes, and the empty key.
  const ZbcBucket largest = Bucket(Pattern(128 - 15));
  // Of the 15 bytes taken from the block, 4 hold the CRC sealed behind the key and 11 are left for
  // the padding, so 113 bytes is the limit.
  EXPECT_EQ(Zbc::decryptDataKey(Zbc::encryptDataKey(largest, *pubDer_, true), *priDer_, true),
            largest);
  EXPECT_EQ(Zbc::decryptDataKey(Zbc::encryptDataKey(ZbcBucket(), *pubDer_, true), *priDer_, true)
                .getSize(),
            0);
}

TEST_F(DataKey, ACrcThatDiffersOrIsMissingIsAWrongKey) {
  ZbcRSA rsa;
  rsa.setPubKey(*pubDer_, true);
  Bytes plain = Pattern(20);
  Bytes crc = CrcBytes(plain.data(), plain.size());
  // Flips the lowest bit of the last CRC byte. The payload is encrypted with plain RSA, bypassing
  // encryptDataKey, so the RSA layer opens it and the CRC comparison has to refuse it.
  crc[3] ^= 1;
  Bytes forged = plain;
  forged.insert(forged.end(), crc.begin(), crc.end());
  const std::string wrong = "Zbc::decryptDataKey: Failed to decrypt data key: wrong RSA key.";
  EXPECT_EQ(Thrown([&] { Zbc::decryptDataKey(rsa.encrypt(Bucket(forged)), *priDer_, true); }),
            wrong);
  // One or three bytes cannot hold the 4-byte CRC, and such a payload must be refused before a key
  // length of 1-4 = -3 or 3-4 = -1 is put to use.
  for (int shortLength : {1, 3}) {
    EXPECT_EQ(Thrown([&] {
                Zbc::decryptDataKey(rsa.encrypt(Bucket(Pattern(shortLength))), *priDer_, true);
              }),
              wrong);
  }
  // A damaged RSA block fails inside RSA, before the CRC.
  ZbcBucket sealed = Zbc::encryptDataKey(Bucket(plain), *pubDer_, true);
  sealed[5] ^= 0x40;
  EXPECT_THROW(Zbc::decryptDataKey(sealed, *priDer_, true), ZbException);
}

class TagData : public Envelope {};

TEST_F(TagData, EveryCaseRoundTripsAndMatchesItsConstruction) {
  ZbcAES aes;
  aes.setKey(Pattern(16).data(), 16);
  ZbcBlowfish bf;
  bf.setKey("tag key", 7);
  struct Case {
    ZbcBlockCipher* cipher;
    int length;
  };
  // The lengths sit around the points where data plus 4 CRC bytes fills a block. For AES 11+4 = 15
  // falls short of 16, 12+4 fits exactly and 13+4 spills over; for Blowfish 3, 4 and 5 do the same
  // around 8.
  const Case cases[] = {{&aes, 0},  {&aes, 11}, {&aes, 12}, {&aes, 13}, {&aes, 28},
                        {&aes, 29}, {&aes, 45}, {&bf, 3},   {&bf, 4},   {&bf, 5},
                        {&bf, 12},  {&bf, 13},  {&bf, 100}};
  for (const Case& c : cases) {
    const int n = c.cipher->getBlockSize();
    SCOPED_TRACE(std::to_string(n) + "/" + std::to_string(c.length));
    Bytes plain = Pattern(c.length);
    plain.reserve(1);  // a pointer for empty text too
    // One guard byte follows each output, so a write past the data, the 4 CRC bytes or the 8 IV
    // bytes changes an 0xee.
    Bytes out(static_cast<size_t>(c.length) + 1, 0xee), crc(5, 0xee), iv(9, 0xee);
    Zbc::encryptTagData(plain.data(), out.data(), c.length, crc.data(), iv.data(), c.cipher);
    EXPECT_EQ(out.back(), 0xee);  // exactly `length` bytes
    EXPECT_EQ(crc.back(), 0xee);
    EXPECT_EQ(iv.back(), 0xee);

    // M = data + CRC under the cipher's IV (the 8 bytes, zero-extended).
    Bytes m = plain;
    const Bytes x = CrcBytes(plain.data(), plain.size());
    m.insert(m.end(), x.begin(), x.end());
    const int total = c.length + 4;
    Bytes expected(m.size());
    c.cipher->setIV(iv.data(), 8);
    // With less than one block in total there is nothing to chain: the IV is encrypted once and
    // its bytes are XORed over the message, so for 3 bytes under Blowfish 7 of the 8 stream bytes
    // are used.
    if (total < n) {
      Bytes stream(static_cast<size_t>(n));
      c.cipher->encECB(c.cipher->getIV().getData(), stream.data(), n);
      for (int i = 0; i < total; ++i) expected[i] = m[i] ^ stream[i];
    } else {
      c.cipher->encCBC(m.data(), expected.data(), total);  // one call: the same chain
    }
    // The ciphertext is one run of data plus CRC, cut in two: the first length bytes go to the
    // data buffer and the last four to the CRC buffer.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.length),
              Bytes(expected.begin(), expected.begin() + c.length));
    EXPECT_EQ(Bytes(crc.begin(), crc.begin() + 4),
              Bytes(expected.begin() + c.length, expected.end()));

    Bytes back(static_cast<size_t>(c.length) + 1, 0xee);
    Zbc::decryptTagData(out.data(), back.data(), c.length, crc.data(), iv.data(), c.cipher);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + c.length), plain);
    EXPECT_EQ(back.back(), 0xee);
  }
}

TEST_F(TagData, DamageAndWrongKeysAreErrorsAndLeaveTheOutputAlone) {
  ZbcAES aes, wrong;
  aes.setKey(Pattern(16).data(), 16);
  wrong.setKey(Pattern(16, 2).data(), 16);
  for (int length : {3, 12, 20, 40}) {
    SCOPED_TRACE(length);
    const Bytes plain = Pattern(length);
    Bytes sealed(static_cast<size_t>(length)), crc(4), iv(8);
    Zbc::encryptTagData(plain.data(), sealed.data(), length, crc.data(), iv.data(), &aes);
    // The 0x5a fill shows whether a refused call wrote to the output, which must keep its old
    // contents.
    Bytes out(static_cast<size_t>(length), 0x5a);
    EXPECT_EQ(Thrown([&] {
                Zbc::decryptTagData(sealed.data(), out.data(), length, crc.data(), iv.data(),
                                    &wrong);
              }),
              "Zbc::decryptTagData: Failed to decrypt data: wrong decryption key.");
    EXPECT_EQ(out, Bytes(static_cast<size_t>(length), 0x5a));
    // Every bit of the three parts.
    Bytes all = sealed;
    // The three parts are joined so that one loop reaches every bit; data starts at 0, the CRC at
    // length and the IV at length + 4, the offsets passed to the call below.
    all.insert(all.end(), crc.begin(), crc.end());
    all.insert(all.end(), iv.begin(), iv.end());
    for (size_t bit = 0; bit < all.size() * 8; ++bit) {
      Bytes d = all;
      d[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      EXPECT_THROW(Zbc::decryptTagData(d.data(), out.data(), length, d.data() + length,
                                       d.data() + length + 4, &aes),
                   Zbc::WrongKey)
          << "bit " << bit;
    }
  }
}

TEST_F(TagData, NullArgumentsInOrder) {
  ZbcBlowfish bf;
  bf.setKey("tag key", 7);
  unsigned char b[16] = {};
  struct Case {
    const void* in;
    void* out;
    void* crc;
    void* iv;
    ZbcBlockCipher* cipher;
    const char* what;
  };
  // Each row leaves the later arguments null too, so the message proves which pointer is checked
  // first: source, destination, CRC, IV, then cipher.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, "source pointer is NULL"},
      {b, nullptr, nullptr, nullptr, nullptr, "destination pointer is NULL"},
      {b, b, nullptr, nullptr, nullptr, "CRC32 pointer is NULL"},
      {b, b, b, nullptr, nullptr, "IV pointer is NULL"},
      {b, b, b, b, nullptr, "cipher is NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Thrown([&] { Zbc::encryptTagData(c.in, c.out, 4, c.crc, c.iv, c.cipher); }),
              std::string("Zbc::encryptTagData: Can't encrypt data: ") + c.what);
    EXPECT_EQ(Thrown([&] { Zbc::decryptTagData(c.in, c.out, 4, c.crc, c.iv, c.cipher); }),
              std::string("Zbc::decryptTagData: Can't decrypt data: ") + c.what);
  }
  EXPECT_EQ(Thrown([&] { Zbc::decryptTagData(b, b, -1, b, b, &bf); }),
            "Zbc::decryptTagData: Can't decrypt data: invalid data length");
}

}  // namespace
