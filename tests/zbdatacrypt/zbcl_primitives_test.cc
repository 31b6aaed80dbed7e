// The primitives of libzbcl through the binding's entry pointers: published
// known answers for every cipher, digest, HMAC and the Mersenne Twister, the
// shared calling contract (CBC chaining, errors, buffer-size retries) and RSA.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "support/test_env.h"
#include "tests/zbdatacrypt/zbcl_vectors.h"

namespace {

using zbcltest::Bytes;
using zbcltest::Hex;
using zbcltest::ToHex;

// Checks a cipher, hash, random-number and RSA library by calling it through a table of bound
// function pointers. Rows of entry addresses let one test body drive several algorithms: a vector
// names its row, the test opens a context, sets a key or feeds data, and compares the output as
// lowercase hex text. The pointers have to be bound before a row is dereferenced, so the fixture
// binds them ahead of each test body. State lives in the library context: the key for ciphers, the
// running digest for hashes, the stream position for the Mersenne Twister. GOST has no published
// row here and is measured against a small implementation written out below.
class ZbclPrimitives : public ::testing::Test {
 protected:
  // Runs before each test body, including the parameterized ones, whose fixtures derive from this
  // class. The entry rows hold only the addresses of the pointers, so nothing may be called
  // through them until this has run.
  void SetUp() override { Zbcl::init(); }
  zbtest::TestEnv env_;
};

// A cipher family's entries, taken when the row is used (after binding).
struct CipherEntries {
  const char* name;
  // Block length in bytes. It is the step of the ECB and CBC loops, the length of the chaining
  // block, and the unit that data lengths have to be a multiple of.
  int block;
  // A pointer to the bound function pointer, not the function itself. Its address is fixed at
  // program start, so the constant rows can be built before binding, and the (*e.init)(...) form
  // reads the current value at the time of the call.
  ZbclCtxInitFn* init;
  ZbclCtxDestroyFn* destroy;
  ZbclBytesFn* setKey;
  ZbclBlockFn* ecbEncrypt;
  ZbclBlockFn* ecbDecrypt;
  ZbclCbcFn* cbcEncrypt;
  ZbclCbcFn* cbcDecrypt;
};
// Pastes m into the names of the seven Zbcl members of a family, so a new cipher needs members
// that follow this naming. The display name is passed apart from m because "3des" could not be
// part of a C++ name that starts with it.
#define ENTRIES(name, m, block)                                                                   \
  CipherEntries {                                                                                 \
    name, block, &Zbcl::m##_init, &Zbcl::m##_destroy, &Zbcl::m##_set_key, &Zbcl::m##_ecb_encrypt, \
        &Zbcl::m##_ecb_decrypt, &Zbcl::m##_cbc_encrypt, &Zbcl::m##_cbc_decrypt                    \
  }
const CipherEntries kBlowfish = ENTRIES("blowfish", blowfish, 8);
const CipherEntries kTwofish = ENTRIES("twofish", twofish, 16);
const CipherEntries kSerpent = ENTRIES("serpent", serpent, 16);
const CipherEntries kAes = ENTRIES("aes", aes, 16);
const CipherEntries kDes = ENTRIES("des", des, 8);
const CipherEntries kDes3 = ENTRIES("3des", des3, 8);
const CipherEntries kGost = ENTRIES("gost", gost, 8);
#undef ENTRIES
// Holds pointers to the rows themselves, not copies, so a test can recognise a family by address,
// as in e == &kDes.
const CipherEntries* const kAllCiphers[] = {&kBlowfish, &kTwofish, &kSerpent, &kAes,
                                            &kDes,      &kDes3,    &kGost};

// One context of a family, destroyed when it goes.
class Context {
 public:
  // Keeps a reference to the row for the destructor, so the row has to outlive the context; the
  // rows above are namespace constants and do. A fatal ASSERT cannot be used in a constructor, so
  // a failed init is recorded with its error text and the test goes on.
  explicit Context(const CipherEntries& e) : e_(e) {
    char error[1024] = {};
    handle_ = (*e.init)(nullptr, error, sizeof(error));
    EXPECT_NE(nullptr, handle_) << error;
  }
  ~Context() { (*e_.destroy)(handle_); }
  void* get() const { return handle_; }

 private:
  const CipherEntries& e_;
  void* handle_;
};

// ECB over whole blocks, block by block through the one-block entries.
std::vector<uint8_t> Ecb(const CipherEntries& e, void* h, const std::vector<uint8_t>& in,
                         bool encrypt) {
  // The input length has to be a multiple of the block. A 24-byte message with an 8-byte block
  // takes three calls, at offsets 0, 8 and 16, and an empty input makes no call.
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i < in.size(); i += e.block) {
    const int rc =
        encrypt ? (*e.ecbEncrypt)(h, &in[i], &out[i]) : (*e.ecbDecrypt)(h, &in[i], &out[i]);
    // This function returns a value, so it cannot use a fatal ASSERT; a failing block is reported
    // and the loop continues with the next one.
    EXPECT_EQ(0, rc) << Zbcl::get_last_error(h);
  }
  return out;
}

// The key, plain and encrypted fields are hex texts. They have to be lowercase, because the
// results are compared as the text that ToHex prints, and plain and encrypted have to cover whole
// blocks.
struct CipherVector {
  const CipherEntries* cipher;
  const char* source;
  const char* key;
  const char* plain;
  const char* encrypted;
};
// Test listings name a vector by its source, not by its bytes.
void PrintTo(const CipherVector& vector, std::ostream* out) { *out << vector.source; }

// The AES rows share one plaintext and vary only the key, through 16, 24 and 32 bytes. The first
// 3DES row repeats the key of the first DES row three times, so encrypt-decrypt-encrypt collapses
// to single DES and both rows expect 95f8a5e5dd31d900. The second 3DES row has 24 bytes of text
// and so runs over three blocks.
const CipherVector kCipherVectors[] = {
    {&kAes, "FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {&kAes, "FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {&kAes, "FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {&kDes, "SP 800-17 variable plaintext", "0101010101010101", "8000000000000000",
     "95f8a5e5dd31d900"},
    {&kDes, "SP 800-17 variable key", "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {&kDes3, "SP 800-20 (K1 = K2 = K3)", "010101010101010101010101010101010101010101010101",
     "8000000000000000", "95f8a5e5dd31d900"},
    {&kDes3, "SP 800-67 example", "0123456789abcdef23456789abcdef01456789abcdef0123",
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {&kBlowfish, "Schneier's vectors, row 1", "0000000000000000", "0000000000000000",
     "4ef997456198dd78"},
    {&kBlowfish, "Schneier's vectors, row 2", "ffffffffffffffff", "ffffffffffffffff",
     "51866fd5b85ecb8a"},
    {&kBlowfish, "Schneier's vectors, row 3", "3000000000000000", "1000000000000001",
     "7d856f9a613063f2"},
    {&kBlowfish, "Schneier's set-key vectors, 24-byte key",
     "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
    {&kTwofish, "Twofish paper, 128-bit key", "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {&kTwofish, "Twofish paper, 192-bit key", "0123456789abcdeffedcba98765432100011223344556677",
     "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {&kTwofish, "Twofish paper, 256-bit key",
     "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    {&kSerpent, "NESSIE set 1 vector 0", "80000000000000000000000000000000",
     "00000000000000000000000000000000", "264e5481eff42a4606abda06c0bfda3d"},
    {&kSerpent, "NESSIE set 3 vector 0", "00000000000000000000000000000000",
     "00000000000000000000000000000000", "3620b17ae6a993d09618b8768266bae9"},
};

// Takes the binding step from ZbclPrimitives and the vector from gtest, so each row of the table
// becomes a test of its own.
class CipherKnownAnswer : public ZbclPrimitives,
                          public ::testing::WithParamInterface<CipherVector> {};

TEST_P(CipherKnownAnswer, EncryptsAndDecryptsTheVector) {
  const CipherVector& v = GetParam();
  const CipherEntries& e = *v.cipher;
  Context context(e);
  const auto key = Hex(v.key);
  // Fatal on failure, since the two comparisons below mean nothing without a key. One set-key call
  // serves both directions: the context then encrypts and decrypts without being keyed again.
  ASSERT_EQ(0, (*e.setKey)(context.get(), key.data(), static_cast<int>(key.size())))
      << Zbcl::get_last_error(context.get());
  EXPECT_EQ(v.encrypted, ToHex(Ecb(e, context.get(), Hex(v.plain), true)));
  EXPECT_EQ(v.plain, ToHex(Ecb(e, context.get(), Hex(v.encrypted), false)));
}

INSTANTIATE_TEST_SUITE_P(Vectors, CipherKnownAnswer, ::testing::ValuesIn(kCipherVectors),
                         [](const auto& info) {
                           // Test names spell 3des as des3. The comparison goes through
                           // std::string so that it looks at the characters and not at the
                           // addresses of two literals. The index keeps names unique where several
                           // rows use the same cipher, as gtest requires.
                           return std::string(info.param.cipher->name == std::string("3des")
                                                  ? "des3"
                                                  : info.param.cipher->name) +
                                  "_" + std::to_string(info.index);
                         });

// GOST 28147-89 written out from the standard with the S-boxes of the test
// parameter set (K1 on the lowest nibble), data and key as little-endian words.
class GostReference {
 public:
  // Needs a key of 32 bytes: word i comes from offset 4 * i, so the last read covers bytes 28 to
  // 31.
  explicit GostReference(const std::vector<uint8_t>& key) {
    for (int i = 0; i < 8; ++i) key_[i] = Word(&key[4 * i]);
  }
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& block) const {
    uint32_t n1 = Word(&block[0]);
    uint32_t n2 = Word(&block[4]);
    for (int round = 0; round < 32; ++round) {
      // Rounds 0 to 23 walk the key words upwards three times, and rounds 24 to 31 walk them
      // downwards: round 24 uses word 7 and round 31 uses word 0.
      const uint32_t k = round < 24 ? key_[round % 8] : key_[7 - round % 8];
      // One Feistel step. The sum n1 + k wraps modulo 2^32, which the cipher asks for and unsigned
      // arithmetic gives; the old n1 then becomes n2 unchanged.
      const uint32_t t = n2 ^ F(n1 + k);
      n2 = n1;
      n1 = t;
    }
    std::vector<uint8_t> out(8);
    Put(n2, &out[0]);  // the last round does not swap
    Put(n1, &out[4]);
    return out;
  }

 private:
  // Replaces nibble i of x by an entry of row i, then rotates the word left by 11 bits. For x = 0
  // each row gives its first entry, which makes y = 0x1d4675e4, and the rotation turns that into
  // 0x33af20ea.
  static uint32_t F(uint32_t x) {
    static const uint8_t kTestParamSet[8][16] = {
        {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
        {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
        {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
        {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
        {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
        {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
        {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
        {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12}};
    uint32_t y = 0;
    for (int i = 0; i < 8; ++i) y |= uint32_t{kTestParamSet[i][(x >> (4 * i)) & 15]} << (4 * i);
    return y << 11 | y >> 21;
  }
  // Widens each byte to 32 bits before shifting. A plain byte would be promoted to a signed int,
  // and a value of 0x80 or more moved up by 24 would reach the sign bit.
  static uint32_t Word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  // The inverse of Word: the lowest byte goes out first, so 0x33af20ea is stored as ea 20 af 33.
  static void Put(uint32_t w, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
  }
  uint32_t key_[8];
};

TEST_F(ZbclPrimitives, GostUsesTheTestParameterSet) {
  // The third key is written with a space in the middle, which has to go before decoding because
  // Hex does not skip characters; a space would be taken for a digit and shift the pairs after it.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000"},
      {"be5ec2006cff9dcf52354959f1ff0cbfe95061b5a648c10387069c25997c0672", "0df82802b741a292"},
      {"0123456789abcdeffedcba98765432100011223344556677 8899aabbccddeeff", "0102030405060708"},
  };
  // One context serves the three cases, so setting a key also has to replace the key of the case
  // before it.
  Context context(kGost);
  for (const auto& [keyText, plainText] : cases) {
    std::string compact(keyText);
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    const auto key = Hex(compact);
    ASSERT_EQ(0, Zbcl::gost_set_key(context.get(), key.data(), 32));
    const auto plain = Hex(plainText);
    const auto expected = GostReference(key).Encrypt(plain);
    EXPECT_EQ(ToHex(expected), ToHex(Ecb(kGost, context.get(), plain, true))) << compact;
    // The reference only encrypts. Decryption is checked by giving the library the reference's
    // cipher text and expecting the starting text back.
    EXPECT_EQ(plainText, ToHex(Ecb(kGost, context.get(), expected, false)));
  }
}

// SP 800-38A F.2.1 and F.2.2 (AES-128 CBC) and Schneier's Blowfish CBC vector
// (the message zero-padded to whole blocks).
TEST_F(ZbclPrimitives, CbcKnownAnswersAndTheChainAcrossCalls) {
  struct Row {
    const CipherEntries* cipher;
    const char* key;
    const char* iv;
    const char* plain;
    const char* encrypted;
  };
  const Row rows[] = {
      {&kAes, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {&kBlowfish, "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
       "37363534333231204e6f77206973207468652074696d6520666f722000000000",
       "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
  };
  for (const Row& row : rows) {
    const CipherEntries& e = *row.cipher;
    SCOPED_TRACE(e.name);
    Context context(e);
    const auto key = Hex(row.key);
    ASSERT_EQ(0, (*e.setKey)(context.get(), key.data(), static_cast<int>(key.size())));
    const auto plain = Hex(row.plain);
    const auto encrypted = Hex(row.encrypted);
    // Half of each message has to be whole blocks, or the first call would be refused. The AES row
    // gives 32 of 64 bytes and the Blowfish row 16 of 32, two blocks per call in both.
    const int half = static_cast<int>(plain.size() / 2);

    // Two calls of half the message each continue one chain.
    auto iv = Hex(row.iv);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(0, (*e.cbcEncrypt)(context.get(), plain.data(), half, out.data(), iv.data()));
    // Passes the same iv buffer on purpose. The first call has left its last cipher block there,
    // and the second call needs it to chain on; a fresh iv here would break the result from the
    // middle of the message onwards.
    ASSERT_EQ(
        0, (*e.cbcEncrypt)(context.get(), plain.data() + half, half, out.data() + half, iv.data()));
    EXPECT_EQ(row.encrypted, ToHex(out));
    EXPECT_EQ(ToHex(encrypted.data() + encrypted.size() - e.block, e.block), ToHex(iv))
        << "the chaining block ends as the last cipher block";

    // Decryption in place, in one call.
    iv = Hex(row.iv);
    // Input and output are the same buffer. Each cipher block is needed to chain the next one, so
    // the library has to keep it before writing the plain text over it. Afterwards iv holds the
    // last cipher block, just as after encryption.
    ASSERT_EQ(0, (*e.cbcDecrypt)(context.get(), out.data(), static_cast<int>(out.size()),
                                 out.data(), iv.data()));
    EXPECT_EQ(row.plain, ToHex(out));
    EXPECT_EQ(ToHex(encrypted.data() + encrypted.size() - e.block, e.block), ToHex(iv));
  }
}

// Every algorithm's CBC equals CBC built from its own one-block entry.
TEST_F(ZbclPrimitives, EveryCipherChainsAsItsBlockFunction) {
  for (const CipherEntries* e : kAllCiphers) {
    SCOPED_TRACE(e->name);
    Context context(*e);
    // DES takes exactly 8 bytes and GOST 32; the other families are all given 24, which is also
    // the full length of a three-part 3DES key.
    std::vector<uint8_t> key(e == &kDes ? 8 : e == &kGost ? 32 : 24);
    // The bytes run 0x07, 0x38, 0x69 and so on, wrapping at 256. The three parts of the 3DES key
    // begin with 0x07, 0x8f and 0x17, so they differ and the cipher does not collapse to single
    // DES.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 * i + 7);
    ASSERT_EQ(0, (*e->setKey)(context.get(), key.data(), static_cast<int>(key.size())))
        << Zbcl::get_last_error(context.get());
    std::vector<uint8_t> plain(5 * e->block);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);

    std::vector<uint8_t> expected(plain.size());
    // The expected text is built by hand: each plain block is XORed with the previous cipher
    // block, or with the 0xA5 bytes for the first one, and then sent through the one-block entry.
    std::vector<uint8_t> chain(e->block, 0xA5);
    for (size_t at = 0; at < plain.size(); at += e->block) {
      std::vector<uint8_t> x(e->block);
      for (int i = 0; i < e->block; ++i) x[i] = plain[at + i] ^ chain[i];
      ASSERT_EQ(0, (*e->ecbEncrypt)(context.get(), x.data(), &expected[at]));
      // The cipher block just made becomes the chaining value of the next round. Without this step
      // the loop would XOR each block with the starting bytes.
      chain.assign(&expected[at], &expected[at] + e->block);
    }
    std::vector<uint8_t> iv(e->block, 0xA5);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(0, (*e->cbcEncrypt)(context.get(), plain.data(), static_cast<int>(plain.size()),
                                  out.data(), iv.data()));
    EXPECT_EQ(ToHex(expected), ToHex(out));
    // Encryption has advanced iv to the last cipher block, so it is put back to the starting
    // bytes; otherwise the first decrypted block would come out wrong.
    iv.assign(e->block, 0xA5);
    std::vector<uint8_t> back(plain.size());
    // Decrypts into a separate buffer, which complements the in-place decryption of the
    // known-answer test.
    ASSERT_EQ(0, (*e->cbcDecrypt)(context.get(), out.data(), static_cast<int>(out.size()),
                                  back.data(), iv.data()));
    EXPECT_EQ(ToHex(plain), ToHex(back));
  }
}

TEST_F(ZbclPrimitives, FailuresLeaveTheirReasonOnTheContext) {
  Context aes(kAes);
  uint8_t block[16] = {};
  uint8_t out[16];
  // Has to come before any successful aes_set_key on this context, since the missing key is what
  // is being tested.
  EXPECT_NE(0, Zbcl::aes_ecb_encrypt(aes.get(), block, out)) << "no key yet";
  EXPECT_STRNE("", Zbcl::get_last_error(aes.get()));

  const uint8_t shortKey[15] = {};
  EXPECT_NE(0, Zbcl::aes_set_key(aes.get(), shortKey, 15));
  // Looks for the wording itself, so changing this message in the library means changing it here
  // too.
  EXPECT_NE(nullptr, strstr(Zbcl::get_last_error(aes.get()), "AES key refused"))
      << Zbcl::get_last_error(aes.get());

  const uint8_t key[16] = {};
  // A good key is accepted on the same context after two failures, which shows that an error does
  // not stick.
  ASSERT_EQ(0, Zbcl::aes_set_key(aes.get(), key, 16));
  uint8_t iv[16] = {};
  uint8_t data[20] = {};
  // 20 bytes are one block of 16 and 4 left over. A valid key is in place by now, so the length is
  // the only thing to refuse.
  EXPECT_NE(0, Zbcl::aes_cbc_encrypt(aes.get(), data, 20, data, iv)) << "not whole blocks";

  // A context of another family is refused, not misread.
  Context blowfish(kBlowfish);
  // The key and its length are the ones that worked above, so only the kind of context can be the
  // reason for the refusal. The next line tries the same across ciphers and hashes.
  EXPECT_NE(0, Zbcl::aes_set_key(blowfish.get(), key, 16));
  EXPECT_NE(0, Zbcl::sha256_reset(aes.get()));
}

TEST_F(ZbclPrimitives, DesWeakKeysAreKnownWithoutAKey) {
  Context des(kDes);
  // The first four keys are the weak keys of DES, under which encrypting twice gives the plain
  // text back. The next two are semi-weak: each has a partner key that undoes it. Both kinds have
  // to be reported as weak.
  const struct {
    const char* key;
    bool weak;
  } rows[] = {
      {"0101010101010101", true},  {"fefefefefefefefe", true},  {"1f1f1f1f0e0e0e0e", true},
      {"e0e0e0e0f1f1f1f1", true},  {"01fe01fe01fe01fe", true},  {"e0fee0fef1fef1fe", true},
      {"0000000000000000", true},  // parity bits do not count
      {"133457799bbcdff1", false}, {"0123456789abcdef", false},
  };
  for (const auto& row : rows) {
    const auto key = Hex(row.key);
    // Any non-zero result counts as weak, so the value is turned into a bool before the
    // comparison. The context has no key set at this point, and the question must not need one.
    EXPECT_EQ(row.weak, Zbcl::des_is_key_weak(des.get(), key.data(), 8) != 0) << row.key;
  }
  const auto weak = Hex("0101010101010101");
  // A key of the wrong length gets the answer "not weak", even though its seven bytes begin a weak
  // key.
  EXPECT_EQ(0, Zbcl::des_is_key_weak(des.get(), weak.data(), 7)) << "not a DES key";
}

// --- Hashes -------------------------------------------------------------------

struct HashEntries {
  const char* name;
  // Digest length in bytes. The tests use it to size the output buffer and to find where the
  // digest has to end.
  int size;
  ZbclCtxInitFn* init;
  ZbclCtxDestroyFn* destroy;
  ZbclBytesFn* update;
  ZbclDigestFn* final;
  // Makes a context ready for a new plain digest after final. The HMAC tests have no use for it,
  // because hmacInit starts a new computation by itself.
  ZbclHandleFn* reset;
  ZbclBytesFn* hmacInit;
  ZbclBytesFn* hmacUpdate;
  ZbclDigestFn* hmacFinal;
};
// Takes both the display name and the member prefix from s, which works here because each hash
// name is also a valid C++ name.
#define HASH(s, size)                                                                         \
  HashEntries {                                                                               \
#s, size, &Zbcl::s##_init, &Zbcl::s##_destroy, &Zbcl::s##_update, &Zbcl::s##_final,       \
        &Zbcl::s##_reset, &Zbcl::s##_hmac_init, &Zbcl::s##_hmac_update, &Zbcl::s##_hmac_final \
  }
const HashEntries kMd5 = HASH(md5, 16);
const HashEntries kSha1 = HASH(sha1, 20);
const HashEntries kSha256 = HASH(sha256, 32);
const HashEntries kSha512 = HASH(sha512, 64);
#undef HASH

struct HashVector {
  const HashEntries* hash;
  const char* source;
  std::string key;  // empty: the plain digest
  std::string message;
  const char* digest;
};
void PrintTo(const HashVector& vector, std::ostream* out) { *out << vector.source; }

// Connects the vector table, which knows nothing of the binding, to the entry rows. A new
// DigestKind needs a case here: without one its vectors would get a null row, which the test
// dereferences.
const HashEntries* EntriesOf(zbcltest::DigestKind kind) {
  switch (kind) {
    case zbcltest::DigestKind::kMd5:
      return &kMd5;
    case zbcltest::DigestKind::kSha1:
      return &kSha1;
    case zbcltest::DigestKind::kSha256:
      return &kSha256;
    case zbcltest::DigestKind::kSha512:
      return &kSha512;
  }
  return nullptr;
}

// Filled while static objects are being built. The source table is a local static inside a
// function, so it exists by the time it is read, whatever the order of initialization between
// source files.
const std::vector<HashVector> kHashVectors = [] {
  std::vector<HashVector> vectors;
  for (const zbcltest::DigestVector& v : zbcltest::PublishedDigests()) {
    vectors.push_back({EntriesOf(v.kind), v.source, v.key, v.message, v.digest});
  }
  return vectors;
}();

class HashKnownAnswer : public ZbclPrimitives, public ::testing::WithParamInterface<HashVector> {};

// Fed in two pieces, then again after a reset (or a new HMAC key) on the
// same context: each time the published value.
TEST_P(HashKnownAnswer, DigestsTheVector) {
  const HashVector& v = GetParam();
  const HashEntries& e = *v.hash;
  char error[1024] = {};
  void* h = (*e.init)(nullptr, error, sizeof(error));
  ASSERT_NE(nullptr, h) << error;
  // An empty key selects the plain digest, so this table cannot express an HMAC with an empty key.
  const bool hmac = !v.key.empty();
  // Splits unevenly so that a partial block has to be carried between updates: "abc" goes in as 1
  // and 2 bytes, a million letters as 333333 and 666667. An empty message gives two updates of
  // length 0, which have to succeed as well.
  const size_t split = v.message.size() / 3;
  for (int round = 0; round < 2; ++round) {
    if (hmac) {
      ASSERT_EQ(0, (*e.hmacInit)(h, v.key.data(), static_cast<int>(v.key.size())));
    } else if (round > 0) {
      // Only the second round resets. The first one goes straight from init to update, which shows
      // that a new context is ready for use.
      ASSERT_EQ(0, (*e.reset)(h));
    }
    ZbclBytesFn add = hmac ? *e.hmacUpdate : *e.update;
    ASSERT_EQ(0, add(h, v.message.data(), static_cast<int>(split)));
    ASSERT_EQ(0, add(h, v.message.data() + split, static_cast<int>(v.message.size() - split)));
    // Eight spare bytes of 0xEE follow the digest. They have to print as sixteen letters e
    // afterwards, so a final that writes too much shows up as a failed comparison and not as a
    // damaged heap.
    std::vector<uint8_t> digest(e.size + 8, 0xEE);
    ASSERT_EQ(0, (hmac ? *e.hmacFinal : *e.final)(h, digest.data()));
    EXPECT_EQ(v.digest, ToHex(digest.data(), e.size)) << v.source << " round " << round;
    EXPECT_EQ(std::string(16, 'e'), ToHex(digest.data() + e.size, 8)) << "nothing past the digest";
  }
  (*e.destroy)(h);
}

INSTANTIATE_TEST_SUITE_P(Vectors, HashKnownAnswer, ::testing::ValuesIn(kHashVectors),
                         [](const auto& info) {
                           return std::string(info.param.hash->name) + "_" +
                                  std::to_string(info.index);
                         });

// --- Generators ---------------------------------------------------------------

// The reference mt19937ar.c: init_by_array({0x123, 0x234, 0x345, 0x456}),
// given here as those words' little-endian bytes.
TEST_F(ZbclPrimitives, TwisterMatchesTheReferenceInitByArray) {
  char error[1024] = {};
  void* t = Zbcl::twister_init(nullptr, error, sizeof(error));
  ASSERT_NE(nullptr, t) << error;
  const auto seed = Hex("23010000340200004503000056040000");
  ASSERT_EQ(0, Zbcl::twister_seed(t, seed.data(), static_cast<int>(seed.size())));
  const uint32_t expected[] = {1067595299u, 955945823u,  477289528u, 4107218783u, 4228976476u,
                               3344332714u, 3355579695u, 227628506u, 810200273u,  2591290167u};
  // Read in uneven pieces: the output is one byte stream.
  std::vector<uint8_t> bytes(sizeof(expected));
  // The reads of 3, 30 and 7 bytes add up to the 40 bytes of ten outputs. The first ends inside
  // output 0 and the second inside output 8, so the generator has to keep unused bytes of a word
  // for the next call.
  ASSERT_EQ(0, Zbcl::twister_get(t, bytes.data(), 3));
  ASSERT_EQ(0, Zbcl::twister_get(t, bytes.data() + 3, 30));
  ASSERT_EQ(0, Zbcl::twister_get(t, bytes.data() + 33, 7));
  for (size_t i = 0; i < 10; ++i) {
    const uint32_t got = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                         uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
    EXPECT_EQ(expected[i], got) << "output " << i;
  }
  // Seeding again starts the same sequence over.
  ASSERT_EQ(0, Zbcl::twister_seed(t, seed.data(), static_cast<int>(seed.size())));
  uint32_t first = 0;
  // Reads the four bytes straight into a word, which matches the expected number on a
  // little-endian host; the loop above assembles the words byte by byte instead.
  ASSERT_EQ(0, Zbcl::twister_get(t, &first, 4));
  EXPECT_EQ(expected[0], first);
  Zbcl::twister_destroy(t);
}

// The output cannot be predicted, so there is no known answer to compare with. The test checks
// properties instead: the buffer is filled, a later request differs, and the stream does not
// repeat at the distance tried. A chance match over these lengths is negligible.
TEST_F(ZbclPrimitives, FipsGeneratorFillsAndTakesSeedMaterial) {
  char error[1024] = {};
  void* f = Zbcl::frand_init(nullptr, error, sizeof(error));
  ASSERT_NE(nullptr, f) << error;
  std::vector<uint8_t> a(100000), b(100000);  // more than one DRBG request
  ASSERT_EQ(0, Zbcl::frand_get(f, a.data(), static_cast<int>(a.size())));
  const uint8_t extra[] = "host entropy";
  // sizeof counts the terminating zero as well, so 13 bytes go in. The generator has already been
  // read from, so seed material is accepted in mid-stream too.
  ASSERT_EQ(0, Zbcl::frand_seed(f, extra, sizeof(extra)));
  ASSERT_EQ(0, Zbcl::frand_get(f, b.data(), static_cast<int>(b.size())));
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<uint8_t>(a.size(), 0), a);
  EXPECT_NE(0, memcmp(a.data(), a.data() + 50000, 32)) << "no repeating stream";
  // A request for no bytes is a success, not an error.
  EXPECT_EQ(0, Zbcl::frand_get(f, a.data(), 0));
  Zbcl::frand_destroy(f);
}

// --- RSA ----------------------------------------------------------------------

class RsaContext {
 public:
  RsaContext() {
    char error[1024] = {};
    handle_ = Zbcl::rsa_init(nullptr, error, sizeof(error));
    EXPECT_NE(nullptr, handle_) << error;
  }
  ~RsaContext() { Zbcl::rsa_destroy(handle_); }
  void* get() const { return handle_; }

  // The export protocol: 1024 bytes first, then the size the library asks for.
  std::vector<uint8_t> Export(ZbclExportFn entry, int* calls) {
    std::vector<uint8_t> buffer(1024);
    int size = 1024;
    *calls = 1;
    // size goes in as the capacity of the buffer and comes back as the length needed or written.
    // On a failure the buffer grows to the length asked for and the call is repeated; on success
    // it is cut to the length written.
    while (entry(handle_, buffer.data(), &size) != 0) {
      EXPECT_EQ(ZBCL_ERR_BUFFER_TOO_SMALL, Zbcl::get_last_errno(handle_));
      // Gives up with an empty result on any other error, or when the second call still finds the
      // buffer too small, so a library that keeps asking for more cannot loop forever. Callers
      // treat empty as failure.
      if (Zbcl::get_last_errno(handle_) != ZBCL_ERR_BUFFER_TOO_SMALL || ++*calls > 2) return {};
      buffer.resize(size);
    }
    buffer.resize(size);
    return buffer;
  }

 private:
  void* handle_;
};

TEST_F(ZbclPrimitives, RsaEncryptsSignsAndMovesKeys) {
  RsaContext pair;
  ASSERT_EQ(0, Zbcl::rsa_gen_key_pair(pair.get(), 2048)) << Zbcl::get_last_error(pair.get());
  int bits = 0;
  ASSERT_EQ(0, Zbcl::rsa_get_mod_size(pair.get(), &bits));
  EXPECT_EQ(2048, bits);

  // A 2048-bit private key does not fit 1024 bytes: one retry with the size.
  int calls = 0;
  const auto priDer = pair.Export(Zbcl::rsa_get_pri_key_der, &calls);
  EXPECT_EQ(2, calls);
  const auto pubDer = pair.Export(Zbcl::rsa_get_pub_key_der, &calls);
  EXPECT_EQ(1, calls);
  const auto priRaw = pair.Export(Zbcl::rsa_get_pri_key, &calls);
  const auto pubRaw = pair.Export(Zbcl::rsa_get_pub_key, &calls);
  // An empty vector means that Export gave up. Stopping here keeps the loads below from running on
  // missing keys.
  ASSERT_FALSE(priDer.empty() || pubDer.empty() || priRaw.empty() || pubRaw.empty());
  EXPECT_NE(priDer, priRaw);

  // Public side encrypts (245 bytes at most with padding), private decrypts.
  RsaContext pub, pri, priFromRaw;
  ASSERT_EQ(0,
            Zbcl::rsa_set_pub_key_der(pub.get(), pubDer.data(), static_cast<int>(pubDer.size())));
  ASSERT_EQ(0,
            Zbcl::rsa_set_pri_key_der(pri.get(), priDer.data(), static_cast<int>(priDer.size())));
  ASSERT_EQ(
      0, Zbcl::rsa_set_pri_key(priFromRaw.get(), priRaw.data(), static_cast<int>(priRaw.size())));
  // 245 is the most that fits: a 2048-bit modulus is 256 bytes, and PKCS#1 v1.5 encryption padding
  // takes at least 11 of them. The attempt with 246 below has to fail.
  const auto message = Bytes(std::string(245, 'm'));
  std::vector<uint8_t> encrypted(256), decrypted(256);
  int written = 0;
  ASSERT_EQ(0, Zbcl::rsa_encrypt(pub.get(), message.data(), 245, encrypted.data(), &written));
  EXPECT_EQ(256, written);
  EXPECT_NE(0, Zbcl::rsa_encrypt(pub.get(), message.data(), 246, encrypted.data(), &written));
  // Both private forms have to decrypt the same text, which proves that the DER and the raw export
  // carry the same key.
  for (void* h : {pri.get(), priFromRaw.get()}) {
    ASSERT_EQ(0, Zbcl::rsa_decrypt(h, encrypted.data(), 256, decrypted.data(), &written));
    EXPECT_EQ(245, written);
    EXPECT_EQ(0, memcmp(message.data(), decrypted.data(), 245));
  }
  EXPECT_NE(0, Zbcl::rsa_decrypt(pub.get(), encrypted.data(), 256, decrypted.data(), &written))
      << "a public key cannot decrypt";

  // Without padding a block is the whole modulus.
  ASSERT_EQ(0, Zbcl::rsa_enable_padding(pub.get(), 0));
  ASSERT_EQ(0, Zbcl::rsa_enable_padding(pri.get(), 0));
  auto raw = Bytes(std::string(256, 'r'));
  // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80, and a block
  // starting with 0x01 is smaller whatever key was generated.
  raw[0] = 0x01;  // below the modulus
  ASSERT_EQ(0, Zbcl::rsa_encrypt(pub.get(), raw.data(), 256, encrypted.data(), &written));
  ASSERT_EQ(0, Zbcl::rsa_decrypt(pri.get(), encrypted.data(), 256, decrypted.data(), &written));
  EXPECT_EQ(raw, decrypted);

  // Signatures verify with the public key alone, and only for their data.
  std::vector<uint8_t> signature(256);
  // Padding is still off on both contexts here, so signing and verifying have to work regardless
  // of that setting. The signature is as long as the modulus, 256 bytes, and one byte less is
  // refused below both as a signature and as a buffer.
  ASSERT_EQ(0, Zbcl::rsa_sign(pri.get(), "data", 4, signature.data(), 256));
  EXPECT_EQ(0, Zbcl::rsa_verify(pub.get(), "data", 4, signature.data(), 256));
  EXPECT_NE(0, Zbcl::rsa_verify(pub.get(), "date", 4, signature.data(), 256));
  EXPECT_NE(0, Zbcl::rsa_verify(pub.get(), "data", 4, signature.data(), 255));
  EXPECT_NE(0, Zbcl::rsa_sign(pri.get(), "data", 4, signature.data(), 255)) << "short buffer";

  // The raw public key is PKCS#1; it loads back.
  RsaContext pubFromRaw;
  EXPECT_EQ(
      0, Zbcl::rsa_set_pub_key(pubFromRaw.get(), pubRaw.data(), static_cast<int>(pubRaw.size())));
  // The context already holds a good key at this point, and a failed load still has to be reported
  // and leave its reason.
  EXPECT_NE(0, Zbcl::rsa_set_pub_key(pubFromRaw.get(), "junk", 4));
  EXPECT_STRNE("", Zbcl::get_last_error(pubFromRaw.get()));
}

TEST_F(ZbclPrimitives, RsaReadsPemWithAndWithoutAPassPhrase) {
  const std::string key = env_.Path("key.pem");
  const std::string locked = env_.Path("locked.pem");
  const std::string pub = env_.Path("pub.pem");
  // Needs the openssl command on the machine. The three steps are joined with &&, so a failure in
  // any of them gives a non-zero status and stops the test here. They write a plain private key,
  // the same key locked with a pass phrase, and its public half.
  ASSERT_EQ(
      0, system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key +
                 " 2>/dev/null && openssl pkey -in " + key + " -aes256 -passout pass:secret -out " +
                 locked + " && openssl pkey -in " + key + " -pubout -out " + pub)
                    .c_str()));
  // A file that cannot be opened gives an empty text, so the problem appears as a key that fails
  // to load.
  auto read = [](const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string text;
    char buffer[4096];
    size_t n;
    while (f != nullptr && (n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    if (f != nullptr) fclose(f);
    return text;
  };
  RsaContext a, b, c, d;
  // The text returned by read is a temporary. It lives until the end of the whole statement, so
  // the pointer from c_str() is valid during the call.
  EXPECT_EQ(0, Zbcl::rsa_set_pri_key_pem(a.get(), read(key).c_str(), nullptr));
  EXPECT_EQ(0, Zbcl::rsa_set_pri_key_pem(b.get(), read(locked).c_str(), "secret"));
  EXPECT_NE(0, Zbcl::rsa_set_pri_key_pem(c.get(), read(locked).c_str(), "wrong"));
  // A locked key without a pass phrase has to come back as an error. A library that asked for it
  // on the terminal would leave an unattended run waiting.
  EXPECT_NE(0, Zbcl::rsa_set_pri_key_pem(c.get(), read(locked).c_str(), nullptr))
      << "never prompts";
  EXPECT_EQ(0, Zbcl::rsa_set_pub_key_pem(d.get(), read(pub).c_str()));
  int bits = 0;
  EXPECT_EQ(0, Zbcl::rsa_get_mod_size(d.get(), &bits));
  // The size matches the key generated above, which shows that the public file was really parsed
  // and not merely accepted.
  EXPECT_EQ(1024, bits);
}

}  // namespace
