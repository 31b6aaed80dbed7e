// The seven ciphers through their classes: published known answers, Blowfish
// CBC and CBC61, the factory and names, refused keys, DES weak keys, copies
// that share one library context, and whole-block CBC by cipher.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

std::string Hex(const ZbcBucket& b) { return Zbc::bin2hex(b); }
ZbcBucket Bin(const char* hex) { return Zbc::hex2bin(hex); }

class Ciphers : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

template <class Fn>
ZbException Caught(Fn&& fn) {
  // The exception is returned by value so that a test can look at several of its fields. If
  // nothing is thrown, the failure is recorded and the test goes on.
  try {
    fn();
  } catch (const ZbException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  // Gives the caller's getters something to read after the failure has been recorded.
  return ZbException("none", "none", "none", 0, -1);
}

// All data is hex text. The row holds a maker function instead of a cipher, so each test builds
// its own object and no key or IV passes from one row to another.
struct Vector {
  const char* source;
  std::unique_ptr<ZbcBlockCipher> (*make)();
  const char* key;
  const char* plain;
  const char* encrypted;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.source; }

// Gives every cipher class a plain function of one common type, so that tables can hold its
// address.
template <class C>
std::unique_ptr<ZbcBlockCipher> Make() {
  return std::make_unique<C>();
}

// Key length picks the variant: 16, 24 and 32 bytes for the three AES rows. With three equal keys
// 3DES comes down to single DES, which is why that row repeats the DES answer 95f8a5e5dd31d900.
// Each plain text must be a multiple of the block size, since ECB would zero-pad anything else and
// the decrypted text would no longer match; the SP 800-67 row has 24 bytes, three blocks.
const Vector kVectors[] = {
    {"AES FIPS-197 C.1", &Make<ZbcAES>, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES FIPS-197 C.2", &Make<ZbcAES>, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES FIPS-197 C.3", &Make<ZbcAES>,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"DES SP 800-17 variable plaintext", &Make<ZbcDES>, "0101010101010101", "8000000000000000",
     "95f8a5e5dd31d900"},
    {"DES SP 800-17 variable key", &Make<ZbcDES>, "8001010101010101", "0000000000000000",
     "95a8d72813daa94d"},
    {"3DES SP 800-20, K1 = K2 = K3", &Make<Zbc3DES>,
     "010101010101010101010101010101010101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"3DES SP 800-67 example", &Make<Zbc3DES>, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {"Blowfish, Schneier row 1", &Make<ZbcBlowfish>, "0000000000000000", "0000000000000000",
     "4ef997456198dd78"},
    {"Blowfish, Schneier row 2", &Make<ZbcBlowfish>, "ffffffffffffffff", "ffffffffffffffff",
     "51866fd5b85ecb8a"},
    {"Blowfish, Schneier row 3", &Make<ZbcBlowfish>, "3000000000000000", "1000000000000001",
     "7d856f9a613063f2"},
    {"Blowfish, Schneier set-key, 24-byte key", &Make<ZbcBlowfish>,
     "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
    {"Twofish paper, 128-bit key", &Make<ZbcTwofish>, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"Twofish paper, 192-bit key", &Make<ZbcTwofish>,
     "0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
     "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {"Twofish paper, 256-bit key", &Make<ZbcTwofish>,
     "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    {"Serpent NESSIE set 1 vector 0", &Make<ZbcSerpent>, "80000000000000000000000000000000",
     "00000000000000000000000000000000", "264e5481eff42a4606abda06c0bfda3d"},
    {"Serpent NESSIE set 3 vector 0", &Make<ZbcSerpent>, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "3620b17ae6a993d09618b8768266bae9"},
    {"GOST test parameter set", &Make<ZbcGOST>,
     "be5ec2006cff9dcf52354959f1ff0cbfe95061b5a648c10387069c25997c0672", "0df82802b741a292",
     "07f9027df7f7df89"},
};

// Ciphers already derives from testing::Test, so the parameter comes in through
// WithParamInterface, which adds no second Test base.
class CipherKnownAnswer : public Ciphers, public ::testing::WithParamInterface<Vector> {};

TEST_P(CipherKnownAnswer, EncryptsAndDecryptsTheVector) {
  const Vector& v = GetParam();
  std::unique_ptr<ZbcBlockCipher> cipher = v.make();
  cipher->setKey(Bin(v.key));
  EXPECT_TRUE(cipher->isKeySet());
  // Decryption starts from the published cipher text, not from the output of the line above. A
  // mistake that cancels itself out in a round trip would still fail here.
  EXPECT_EQ(v.encrypted, Hex(cipher->encECB(Bin(v.plain))));
  EXPECT_EQ(v.plain, Hex(cipher->decECB(Bin(v.encrypted))));
}

// GoogleTest does not accept spaces or punctuation in test names, so the row's index is used; the
// source text still appears through PrintTo.
INSTANTIATE_TEST_SUITE_P(Published, CipherKnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::to_string(info.index); });

// Schneier's CBC vector: the 29-byte message "7654321 Now is the time for "
// with its NUL, zero-padded to 32 bytes.
TEST_F(Ciphers, BlowfishCbcVectorAndCbc61IsZeroPaddedCbc) {
  const ZbcBucket key = Bin("0123456789abcdeff0e1d2c3b4a59687");
  const ZbcBucket iv = Bin("fedcba9876543210");
  const ZbcBucket message = Bin("37363534333231204e6f77206973207468652074696d6520666f722000");
  const char* kEncrypted = "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc";
  ZbcBlowfish blowfish;
  blowfish.setKey(key);

  // encCBC would steal on a 29-byte message, so the zeros are added by hand here. resize() fills
  // the three new bytes with zero.
  ZbcBucket padded = message;
  padded.resize(32);
  blowfish.setIV(iv);
  EXPECT_EQ(kEncrypted, Hex(blowfish.encCBC(padded)));

  blowfish.setIV(iv);
  // The unpadded 29 bytes go in here and encCBC61 does the padding itself, so the output has to be
  // the same 32 bytes.
  const ZbcBucket encrypted = blowfish.encCBC61(message);
  EXPECT_EQ(kEncrypted, Hex(encrypted));
  // 48 hex digits skip 24 bytes, leaving the last 8-byte block. encCBC leaves the IV alone when
  // there is a partial tail; encCBC61 moves it even then.
  EXPECT_EQ(std::string(kEncrypted + 48), Hex(blowfish.getIV()))
      << "the IV ends as the last cipher block";

  blowfish.setIV(iv);
  // All 32 bytes come back, and nothing in them tells that the message had 29. The caller has to
  // keep the length.
  const ZbcBucket back = blowfish.decCBC61(encrypted);
  EXPECT_EQ(Hex(padded), Hex(back)) << "the padding stays";
  // Decryption also ends with the last cipher block as the IV, not the last plain block, so that a
  // following call can carry on the chain.
  EXPECT_EQ(std::string(kEncrypted + 48), Hex(blowfish.getIV()));
}

TEST_F(Ciphers, Cbc61ChainsAcrossCallsAndPadsTheTail) {
  ZbcBlowfish blowfish;
  blowfish.setKey(Bin("00112233445566778899aabbccddeeff"));
  const ZbcBucket iv = Bin("0102030405060708");
  const ZbcBucket twelve = Bin("000102030405060708090a0b");

  blowfish.setIV(iv);
  // 12 bytes of input are written as 16, so the output buffer must have room for the length
  // rounded up to a block.
  unsigned char out[16];
  EXPECT_EQ(16, blowfish.encCBC61(twelve.getData(), out, 12));
  blowfish.setIV(iv);
  // The four padding bytes show as eight zero digits after the twelve original bytes.
  EXPECT_EQ(Hex(twelve) + "00000000", Hex(blowfish.decCBC61(ZbcBucket(out, 16))));

  const ZbcBucket sixteen = Bin("000102030405060708090a0b0c0d0e0f");
  blowfish.setIV(iv);
  const std::string once = Hex(blowfish.encCBC61(sixteen));
  blowfish.setIV(iv);
  // The second call relies on the IV left by the first, so no setIV stands between them. Only the
  // last piece of a split message may have a partial block, because padding goes in at the end of
  // each call.
  std::string twice = Hex(blowfish.encCBC61(ZbcBucket(sixteen.getData(), 8)));
  twice += Hex(blowfish.encCBC61(ZbcBucket(sixteen.getData() + 8, 8)));
  EXPECT_EQ(once, twice);
  blowfish.setIV(iv);
  // On whole blocks nothing is padded or stolen, and both functions give the same bytes.
  EXPECT_EQ(once, Hex(blowfish.encCBC(sixteen)));
}

// Each step supplies just what the previous refusal asked for, which fixes the order of the
// checks: key, then IV, then length. The messages are compared as exact text.
TEST_F(Ciphers, Cbc61Refusals) {
  ZbcBlowfish blowfish;
  unsigned char buffer[16] = {};
  ZbException e = Caught([&] { blowfish.encCBC61(buffer, buffer, 8); });
  EXPECT_STREQ("ZbcBlowfish::encCBC61", e.getFuncName());
  EXPECT_STREQ("Cannot encrypt data: They key must be preset.", e.getMessage());
  EXPECT_STREQ("zbc_blowfish", e.getFileName());
  blowfish.setKey(Bin("0011223344556677"));
  e = Caught([&] { blowfish.decCBC61(buffer, buffer, 8); });
  EXPECT_STREQ("Cannot decrypt data: They IV must be preset.", e.getMessage());
  blowfish.setIV(ZbcBucket(8));
  // 12 bytes are accepted for encryption, which pads them, but cipher text always comes in whole
  // blocks and is refused otherwise.
  e = Caught([&] { blowfish.decCBC61(buffer, buffer, 12); });
  EXPECT_STREQ("Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.",
               e.getMessage());
  // Null input returns 0 before the null output is looked at, although the length is 8.
  EXPECT_EQ(0, blowfish.encCBC61(nullptr, nullptr, 8));
}

TEST_F(Ciphers, FactoryAndNamesFollowTheNumbers) {
  struct Row {
    int number;
    const char* name;
    int block;  // 0: not made
  };
  // The table runs past both ends of the known numbers and includes the gap at 7. Numbers without
  // a cipher must give the name UNKNOWN and a null pointer, not an exception.
  const Row rows[] = {{0, "UNKNOWN", 0}, {1, "Old Blowfish", 8}, {2, "Blowfish", 8},
                      {3, "AES", 16},    {4, "Serpent", 16},     {5, "Twofish", 16},
                      {6, "3DES", 8},    {7, "UNKNOWN", 0},      {8, "GOST", 8},
                      {9, "UNKNOWN", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    const auto number = static_cast<Zbc::CIPHER>(row.number);
    EXPECT_EQ(row.name, Zbc::getCipherName(number));
    // createCipher returns a raw pointer that the caller has to delete, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<ZbcBlockCipher> cipher(Zbc::createCipher(number));
    if (row.block == 0) {
      EXPECT_EQ(nullptr, cipher);
      continue;
    }
    ASSERT_NE(nullptr, cipher);
    // Numbers 1 and 2 both give 8-byte Blowfish ciphers, yet each object must report the number it
    // was made from.
    EXPECT_EQ(row.number, cipher->getCipherType());
    EXPECT_EQ(row.block, cipher->getBlockSize());
    EXPECT_FALSE(cipher->isKeySet());
  }
  // The old number must lead to a ZbcBlowfish as well; a different class would make the cast null.
  // The temporary unique_ptr deletes the object after the comparison.
  EXPECT_NE(
      nullptr,
      dynamic_cast<ZbcBlowfish*>(
          std::unique_ptr<ZbcBlockCipher>(Zbc::createCipher(Zbc::CIPHER_OLD_BLOWFISH)).get()));
}

TEST_F(Ciphers, RefusedKeyKeepsTheFlagAndNamesTheLibrarysReason) {
  struct Row {
    std::unique_ptr<ZbcBlockCipher> (*make)();
    const char* key;
    const char* function;
    const char* prefix;
    const char* file;
  };
  // The keys have lengths their ciphers do not take: 10 bytes for AES, 8 for GOST and 4 for DES.
  const Row rows[] = {
      {&Make<ZbcAES>, "00112233445566778899", "ZbcAES::setKey",
       "Failed to set AES key: ", "zbc_aes"},
      {&Make<ZbcGOST>, "0011223344556677", "ZbcGOST::setKey",
       "Failed to set GOST key: ", "zbc_gost"},
      {&Make<ZbcDES>, "00112233", "ZbcDES::setKey", "Failed to set DES key: ", "zbc_des"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    std::unique_ptr<ZbcBlockCipher> cipher = row.make();
    const ZbException e = Caught([&] { cipher->setKey(Bin(row.key)); });
    EXPECT_STREQ(row.function, e.getFuncName());
    EXPECT_STREQ(row.file, e.getFileName());
    const std::string message = e.getMessage();
    EXPECT_EQ(row.prefix, message.substr(0, std::string(row.prefix).size()));
    // The wording of the reason belongs to the library and is not pinned down; it just has to be
    // there after the prefix.
    EXPECT_GT(message.size(), std::string(row.prefix).size()) << "the library's reason follows";
    EXPECT_FALSE(cipher->isKeySet());
  }
  // A refused key leaves an accepted one in place.
  ZbcAES aes;
  aes.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  // The flag alone would not show whether the two-byte key disturbed the library's key schedule,
  // so the block encrypted afterwards must still give the answer of the first key.
  Caught([&] { aes.setKey(Bin("0011")); });
  EXPECT_TRUE(aes.isKeySet());
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a",
            Hex(aes.encECB(Bin("00112233445566778899aabbccddeeff"))));
}

// The check looks at the key passed in and needs no earlier setKey, nor does it set one: the flag
// is still false at the end. Under a weak key encrypting twice restores the plain text; semi-weak
// keys come in pairs that undo each other.
TEST_F(Ciphers, DesWeakKeysAreKnownBeforeAnyKey) {
  ZbcDES des;
  EXPECT_TRUE(des.isKeyWeak(Bin("0101010101010101")));
  EXPECT_TRUE(des.isKeyWeak(Bin("01fe01fe01fe01fe")));  // semi-weak
  EXPECT_FALSE(des.isKeyWeak(Bin("0123456789abcdef")));
  EXPECT_FALSE(des.isKeySet());
}

// A copy drives its source's library context: a key set through either
// applies to both, while each keeps its own IV. The context is released once,
// by the last holder (a second release would be seen by AddressSanitizer).
TEST_F(Ciphers, CopiesShareOneContext) {
  const ZbcBucket plain = Bin("00112233445566778899aabbccddeeff");
  const char* kFips = "69c4e0d86a7b0430d8cdb78070b4c55a";
  const ZbcBucket otherKey = Bin("ffffffffffffffffffffffffffffffff");
  // Held by pointer so that it can be destroyed in the middle of the test while its copies are
  // still in use.
  auto source = std::make_unique<ZbcAES>();
  source->setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  source->setIV(Bin("0f0e0d0c0b0a09080706050403020100"));
  ZbcAES copy(*source);
  EXPECT_TRUE(copy.isKeySet());
  EXPECT_EQ(kFips, Hex(copy.encECB(plain)));
  copy.setIV(Bin("00"));
  EXPECT_EQ("0f0e0d0c0b0a09080706050403020100", Hex(source->getIV())) << "the IV is each one's";

  // Anyone who copies a cipher in order to use a second key changes the first one too. Two
  // independent keys need two objects made separately.
  copy.setKey(otherKey);
  const std::string underOther = Hex(copy.encECB(plain));
  EXPECT_NE(kFips, underOther);
  EXPECT_EQ(underOther, Hex(source->encECB(plain))) << "the copy's key reached the source";

  ZbcAES assigned;
  assigned = *source;
  source.reset();  // the copies outlive their source
  EXPECT_EQ(underOther, Hex(assigned.encECB(plain)));
  // Self-assignment must not let go of the context before taking it again, or the next encryption
  // would run on released memory.
  assigned = assigned;
  EXPECT_EQ(underOther, Hex(assigned.encECB(plain)));
  ZbcAES fresh;
  fresh.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  assigned = fresh;  // lets go of the shared context, takes the fresh one
  EXPECT_EQ(kFips, Hex(assigned.encECB(plain)));
  // By now the source is gone and `assigned` has moved to another context, so `copy` alone holds
  // the old one, which must still be alive and carry the other key.
  EXPECT_EQ(underOther, Hex(copy.encECB(plain)));

  // A key set on a copy of an unkeyed cipher reaches the context, not the
  // source's flag.
  ZbcBlowfish unkeyed;
  ZbcBlowfish unkeyedCopy(unkeyed);
  EXPECT_FALSE(unkeyedCopy.isKeySet());
  unkeyedCopy.setKey(Bin("0000000000000000"));
  EXPECT_FALSE(unkeyed.isKeySet());
  EXPECT_EQ(8, unkeyedCopy.getBlockSize());
}

// Swaps one bound entry of zbcl for the scope.
template <class Fn>
class EntrySwap {
 public:
  // Saves the current function before replacing it. The object must be built in place: a copy
  // would put the saved function back when destroyed, while the swap is still wanted. The brace
  // lists in the array below construct each element directly.
  EntrySwap(Fn* entry, Fn replacement) : entry_(entry), saved_(*entry) { *entry = replacement; }
  // The entries are shared by the whole process, so without this the refusing functions would stay
  // in place for the tests that run later.
  ~EntrySwap() { *entry_ = saved_; }

 private:
  Fn* entry_;
  Fn saved_;
};

// A nonzero result is how a library entry reports failure, which the cipher classes turn into an
// exception. The parameters match the bound function types, and no output is written.
int RefuseRun(void*, const void*, int, void*, void*) { return 1; }
int RefuseBlock(void*, const void*, void*) { return 1; }

// Whole-block CBC runs in the library's CBC entries for Blowfish only; every
// other cipher chains its own blocks, and a failure there is its block
// failure.
TEST_F(Ciphers, WholeBlockCbcUsesTheLibrarysCbcOnlyForBlowfish) {
  ZbcAES probe;  // binds zbcl before its entries are swapped
  // Every CBC entry now fails, so a cipher that still encrypts correctly below cannot have used
  // its own. The swaps last until the end of the test, the Blowfish and final AES parts included.
  EntrySwap<ZbclCbcFn> swaps[] = {
      {&Zbcl::blowfish_cbc_encrypt, &RefuseRun}, {&Zbcl::blowfish_cbc_decrypt, &RefuseRun},
      {&Zbcl::aes_cbc_encrypt, &RefuseRun},      {&Zbcl::aes_cbc_decrypt, &RefuseRun},
      {&Zbcl::serpent_cbc_encrypt, &RefuseRun},  {&Zbcl::serpent_cbc_decrypt, &RefuseRun},
      {&Zbcl::twofish_cbc_encrypt, &RefuseRun},  {&Zbcl::twofish_cbc_decrypt, &RefuseRun},
      {&Zbcl::des3_cbc_encrypt, &RefuseRun},     {&Zbcl::des3_cbc_decrypt, &RefuseRun},
      {&Zbcl::des_cbc_encrypt, &RefuseRun},      {&Zbcl::des_cbc_decrypt, &RefuseRun},
      {&Zbcl::gost_cbc_encrypt, &RefuseRun},     {&Zbcl::gost_cbc_decrypt, &RefuseRun},
  };
  struct Row {
    std::unique_ptr<ZbcBlockCipher> (*make)();
    const char* key;
  } rows[] = {
      {&Make<ZbcAES>, "000102030405060708090a0b0c0d0e0f"},
      {&Make<ZbcSerpent>, "000102030405060708090a0b0c0d0e0f"},
      {&Make<ZbcTwofish>, "000102030405060708090a0b0c0d0e0f"},
      {&Make<Zbc3DES>, "0123456789abcdef23456789abcdef01456789abcdef0123"},
      {&Make<ZbcDES>, "0123456789abcdef"},
      {&Make<ZbcGOST>, "be5ec2006cff9dcf52354959f1ff0cbfe95061b5a648c10387069c25997c0672"},
  };
  for (const Row& row : rows) {
    std::unique_ptr<ZbcBlockCipher> cipher = row.make();
    SCOPED_TRACE(cipher->getCipherType());
    cipher->setKey(Bin(row.key));
    const int b = cipher->getBlockSize();
    // The IV is nonzero so that leaving out its XOR would change the result; with zeros such an
    // omission would go unnoticed.
    const ZbcBucket iv(std::string(b, '\x5a').c_str(), b);
    ZbcBucket message(2 * b);
    for (int i = 0; i < 2 * b; ++i) message.getData()[i] = static_cast<unsigned char>(i * 7);
    // CBC by hand: C1 = E(P1 ^ IV), C2 = E(P2 ^ C1).
    ZbcBucket first(message.getData(), b);
    // On a single whole block ECB is the bare block operation, so encECB can stand for E in the
    // formula. The ECB entries are still the real ones at this point.
    for (int i = 0; i < b; ++i) first.getData()[i] ^= iv.getData()[i];
    const ZbcBucket c1 = cipher->encECB(first);
    ZbcBucket second(message.getData() + b, b);
    for (int i = 0; i < b; ++i) second.getData()[i] ^= c1.getData()[i];
    // For a 16-byte cipher this is 64 hex digits, the two cipher blocks in order.
    const std::string expected = Hex(c1) + Hex(cipher->encECB(second));

    cipher->setIV(iv);
    const ZbcBucket encrypted = cipher->encCBC(message);
    EXPECT_EQ(expected, Hex(encrypted));
    // encCBC moved the IV to the second cipher block, so the starting IV is set again before
    // decrypting.
    cipher->setIV(iv);
    EXPECT_EQ(Hex(message), Hex(cipher->decCBC(encrypted)));
  }

  ZbcBlowfish blowfish;
  blowfish.setKey(Bin("0123456789abcdef"));
  blowfish.setIV(ZbcBucket(8));
  const ZbcBucket sixteen(16);
  // Blowfish passes the run to the swapped entry, so the same refusal that left the other ciphers
  // untouched surfaces here, under the name of the CBC method.
  ZbException e = Caught([&] { blowfish.encCBC(sixteen); });
  EXPECT_STREQ("ZbcBlowfish::encCBC", e.getFuncName());
  // Position 0 means that the message begins with this text; what the library adds after it is
  // left open.
  EXPECT_EQ(0,
            std::string(e.getMessage()).find("Failed to perform CBC encryption using Blowfish: "));
  e = Caught([&] { blowfish.decCBC(sixteen); });
  EXPECT_EQ(0,
            std::string(e.getMessage()).find("Failed to perform CBC decryption using Blowfish: "));

  // These are swapped only now because the hand-made CBC above needed the real AES block
  // functions.
  EntrySwap<ZbclBlockFn> noEncrypt(&Zbcl::aes_ecb_encrypt, &RefuseBlock);
  EntrySwap<ZbclBlockFn> noDecrypt(&Zbcl::aes_ecb_decrypt, &RefuseBlock);
  ZbcAES aes;
  aes.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  aes.setIV(ZbcBucket(16));
  const ZbcBucket thirtyTwo(32);
  // The exception names encBlock, not encCBC: the chain calls the block function for each block
  // and lets its failure pass through unchanged.
  e = Caught([&] { aes.encCBC(thirtyTwo); });
  EXPECT_STREQ("ZbcAES::encBlock", e.getFuncName());
  EXPECT_STREQ("zbc_aes", e.getFileName());
  EXPECT_EQ(0, std::string(e.getMessage()).find("Failed to encrypt one block using AES: "));
  // Decryption behaves the same way and reports decBlock.
  e = Caught([&] { aes.decCBC(thirtyTwo); });
  EXPECT_STREQ("ZbcAES::decBlock", e.getFuncName());
  EXPECT_EQ(0, std::string(e.getMessage()).find("Failed to decrypt one block using AES: "));
}

}  // namespace
