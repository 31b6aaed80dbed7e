// The modes of ZbcBlockCipher over real ciphers (AES, Blowfish): ciphertext
// stealing against RFC 3962's cases, CBC chaining across calls, short
// messages, ECB padding, OFB against SP 800-38A and in pieces, the IV rules
// and the order of the checks.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

std::string Hex(const ZbcBucket& b) { return Zbc::bin2hex(b); }
ZbcBucket Bin(const char* hex) { return Zbc::hex2bin(hex); }
// The size comes from the string object, so no terminating NUL joins the bytes.
ZbcBucket Text(const std::string& s) { return ZbcBucket(s.data(), static_cast<int>(s.size())); }

// Runs `fn`, expecting a ZbException with this function and message.
template <class Fn>
void ExpectThrow(const char* function, const std::string& message, Fn&& fn) {
  // Each expected error must come from the source name zbc_bcipher and carry errno -1. A call that
  // returns normally is recorded as a non-fatal failure, so the checks after it still run, while
  // an exception of another type is not caught here.
  try {
    fn();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const ZbException& e) {
    EXPECT_STREQ(function, e.getFuncName());
    EXPECT_EQ(message, e.getMessage());
    EXPECT_STREQ("zbc_bcipher", e.getFileName());
    EXPECT_EQ(-1, e.getErrno());
  }
}

// A cipher of any block size with no library under it: it rotates the block
// by one byte and flips bits, enough to tell blocks and positions apart.
class ToyCipher : public ZbcBlockCipher {
 public:
  // The block size has to be known before an IV can be set. With `ivFirst` the IV comes first on
  // purpose, so the constructor itself throws.
  explicit ToyCipher(int block, bool ivFirst = false) {
    if (ivFirst) setIV(Bin("00"));
    setBlockSize(block);
  }
  using ZbcBlockCipher::setBlockSize;
  // The key bytes are ignored, so a null key of length 0 will do; what counts is keyAccepted(),
  // because the modes refuse to run on a cipher whose key is not set.
  void setKey(const void*, int) override { keyAccepted(); }
  void setKey(const ZbcBucket& key) override { setKey(key.getData(), key.getSize()); }
  // The input is copied first because the modes may pass one buffer as both input and output. With
  // 8-byte blocks out[0] is t[1] ^ 0x5a and out[7] is t[0] ^ 0x5a; rotating in place would have
  // lost byte 0 by then.
  void encBlock(const void* in, void* out) override {
    const int b = getBlockSize();
    std::vector<unsigned char> t(static_cast<const unsigned char*>(in),
                                 static_cast<const unsigned char*>(in) + b);
    for (int i = 0; i < b; ++i) static_cast<unsigned char*>(out)[i] = t[(i + 1) % b] ^ 0x5a;
  }
  // Undoes encBlock by moving each byte one place up and flipping the same bits: for 8-byte blocks
  // t[7] returns to position 0 and t[0] to position 1. The copy is needed here for the same
  // reason.
  void decBlock(const void* in, void* out) override {
    const int b = getBlockSize();
    std::vector<unsigned char> t(static_cast<const unsigned char*>(in),
                                 static_cast<const unsigned char*>(in) + b);
    for (int i = 0; i < b; ++i) static_cast<unsigned char*>(out)[(i + 1) % b] = t[i] ^ 0x5a;
  }
};

class BlockCipherModes : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// 64 characters, four AES blocks. The cases take a prefix by length, so the NUL at the end is
// never part of a message.
const char kChicken[] = "I would like the General Gau's Chicken, please, and wonton soup.";

// RFC 3962 appendix B (AES-128, IV 0). A partial last block steals as the
// RFC does; whole blocks are plain CBC, which is the RFC's output with the
// last two blocks swapped back.
TEST_F(BlockCipherModes, CiphertextStealingMatchesRfc3962) {
  struct Case {
    int length;
    const char* encrypted;
  };
  // At 17 bytes the full block c635...7f comes first and is followed by 97, the one byte kept of
  // the first cipher block. At 31 bytes the same block 9768... keeps 15 bytes and again stands
  // last. At 32 nothing is stolen and the blocks stay in chain order.
  const Case cases[] = {
      {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
      {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
      {32, "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a8"},
      {47,
       "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e"
       "39312523a78662d5be7fcbcc98ebf5"},
      {48,
       "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a8"
       "9dad8bbb96c4cdc03bc103e1a194bbd8"},
      {64,
       "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a8"
       "9dad8bbb96c4cdc03bc103e1a194bbd84807efe836ee89a526730dbc2f7bc840"},
  };
  // A bucket made from a size alone holds zeros, which is the IV these vectors need. It is set
  // again before each run, since a whole-block run leaves another IV behind.
  const ZbcBucket zeroIv(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ZbcAES aes;
    aes.setKey(Text("chicken teriyaki"));
    aes.setIV(zeroIv);
    const ZbcBucket plain(kChicken, c.length);
    const ZbcBucket encrypted = aes.encCBC(plain);
    EXPECT_EQ(c.encrypted, Hex(encrypted));
    // Two hex digits stand for a byte, so for 32 bytes substr(32) is the second cipher block,
    // which must now be the IV. For 17 bytes the IV must still be zero.
    const bool whole = c.length % 16 == 0;
    EXPECT_EQ(whole ? Hex(encrypted).substr(2 * (c.length - 16)) : Hex(zeroIv), Hex(aes.getIV()))
        << "whole blocks carry the chain in the IV; stealing leaves it";

    aes.setIV(zeroIv);
    EXPECT_EQ(Hex(plain), Hex(aes.decCBC(encrypted)));

    // In place, both ways.
    aes.setIV(zeroIv);
    // In place, decryption overwrites each cipher block with plain text although the next block
    // still needs it for its XOR, and stealing moves bytes between the last two blocks. Both must
    // come out as they do with separate buffers.
    std::vector<unsigned char> buffer(kChicken, kChicken + c.length);
    ASSERT_EQ(c.length, aes.encCBC(buffer.data(), buffer.data(), c.length));
    EXPECT_EQ(c.encrypted, Zbc::bin2hex(buffer.data(), c.length));
    aes.setIV(zeroIv);
    ASSERT_EQ(c.length, aes.decCBC(buffer.data(), buffer.data(), c.length));
    EXPECT_EQ(Hex(plain), Zbc::bin2hex(buffer.data(), c.length));
  }
}

// The same rule on an 8-byte cipher, through the block-by-block chain of a
// cipher without a whole-run primitive, and for every tail length.
TEST_F(BlockCipherModes, StealingRoundTripsEveryTailOnBothChainPaths) {
  ZbcBlowfish blowfish;
  ToyCipher toy(8);
  ZbcBlockCipher* ciphers[] = {&blowfish, &toy};
  for (ZbcBlockCipher* cipher : ciphers) {
    cipher->setKey(Bin("0123456789abcdeff0e1d2c3b4a59687"));
    // Lengths 1 to 40 cover messages under one block, each possible tail of 1 to 7 bytes behind
    // one to four whole blocks, and exact multiples of 8.
    for (int length = 1; length <= 40; ++length) {
      SCOPED_TRACE(length);
      std::vector<unsigned char> message(length);
      // Multiplying by 7 keeps all 40 bytes distinct even after the wrap at 256 (i = 39 gives 274,
      // stored as 18), so a swapped or shifted block shows.
      for (int i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i * 7 + 1);
      cipher->setIV(Bin("fedcba9876543210"));
      const ZbcBucket before = cipher->getIV();
      const ZbcBucket encrypted = cipher->encCBC(ZbcBucket(message));
      // Stealing needs a whole block to steal from. A 5-byte message therefore grows to 8 bytes,
      // while a 13-byte one stays at 13.
      ASSERT_EQ(length < 8 ? 8 : length, encrypted.getSize());
      // This includes the lengths below 8: a padded short message does not move the IV either.
      if (length % 8 != 0) {
        EXPECT_EQ(Hex(before), Hex(cipher->getIV()));
      }
      // After a multiple of 8 the IV is the last cipher block, so decryption has to be given the
      // starting one again.
      cipher->setIV(before);
      const ZbcBucket back = cipher->decCBC(encrypted);
      EXPECT_EQ(Zbc::bin2hex(message.data(), length), Hex(back).substr(0, 2 * length));
      if (length < 8) {
        EXPECT_EQ(std::string(2 * (8 - length), '0'), Hex(back).substr(2 * length))
            << "a short message is CBC over it padded with zeros";
      }
    }
  }
}

// A whole-block call leaves its last cipher block as the IV, so a message can be split at any
// block boundary and give the same bytes as one call. Setting the IV between the pieces would
// start a new chain.
TEST_F(BlockCipherModes, WholeBlockChainContinuesAcrossCalls) {
  ZbcBlowfish blowfish;
  ToyCipher toy(8);
  ZbcBlockCipher* ciphers[] = {&blowfish, &toy};
  for (ZbcBlockCipher* cipher : ciphers) {
    cipher->setKey(Bin("00112233445566778899aabbccddeeff"));
    std::vector<unsigned char> message(64);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    const ZbcBucket iv = Bin("0102030405060708");
    cipher->setIV(iv);
    const ZbcBucket once = cipher->encCBC(ZbcBucket(message));
    cipher->setIV(iv);
    ZbcBucket twice = cipher->encCBC(ZbcBucket(message.data(), 32));
    twice.append(cipher->encCBC(ZbcBucket(message.data() + 32, 32)));
    EXPECT_EQ(Hex(once), Hex(twice));

    cipher->setIV(iv);
    // The second call must XOR its first block with cipher bytes 24 to 31, which it can get only
    // from the IV the first call left.
    ZbcBucket back = cipher->decCBC(ZbcBucket(once.getData(), 32));
    back.append(cipher->decCBC(ZbcBucket(once.getData() + 32, 32)));
    EXPECT_EQ(Zbc::bin2hex(message.data(), 64), Hex(back));
  }
}

TEST_F(BlockCipherModes, ShortMessagesAndEcbPadding) {
  ZbcAES aes;
  aes.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  aes.setIV(Bin("0f0e0d0c0b0a09080706050403020100"));
  const ZbcBucket five = Text("hello");
  // The output needs room for a whole block although the input has 5 bytes, because a short
  // message is written as 16.
  unsigned char out[16];
  EXPECT_EQ(16, aes.encCBC(five.getData(), out, 5));
  // No setIV is needed in between, as the short message left the IV where it was.
  const ZbcBucket back = aes.decCBC(ZbcBucket(out, 16));
  EXPECT_EQ(16, back.getSize());
  EXPECT_EQ(Hex(five), Hex(back).substr(0, 10));
  // Encryption never yields fewer bytes than a block, so a shorter input cannot be decrypted and
  // is refused instead of padded.
  ExpectThrow("ZbcBlockCipher::decCBC",
              "Cannot decrypt data: Encrypted data length is smaller than the block size.",
              [&] { aes.decCBC(out, out, 5); });
  EXPECT_EQ(0, aes.encCBC(ZbcBucket()).getSize());

  // ECB: the last 4 bytes go into a zero-padded block of their own.
  const ZbcBucket twenty = Text("0123456789abcdefWXYZ");
  const ZbcBucket ecb = aes.encECB(twenty);
  ASSERT_EQ(32, ecb.getSize());
  // 57 58 59 5a is "WXYZ", followed by 12 zero bytes. ECB treats each block alone, so encrypting
  // this block by itself must equal the second half of `ecb`.
  const ZbcBucket padded = Bin("5758595a000000000000000000000000");
  EXPECT_EQ(Hex(aes.encECB(padded)), Hex(ecb).substr(32));
  // Decryption keeps the padding: 20 bytes come back as 32, the last 12 zero (24 hex digits). The
  // true length has to be kept elsewhere.
  EXPECT_EQ(Hex(twenty) + std::string(24, '0'), Hex(aes.decECB(ecb)));
  ExpectThrow("ZbcBlockCipher::decECB",
              "Cannot decrypt data: Encrypted data must be provided in 16-byte blocks.",
              [&] { aes.decECB(twenty); });
}

// SP 800-38A F.4.1 (AES-128 OFB), in pieces and as one.
TEST_F(BlockCipherModes, OfbKeyStreamResumesInPieces) {
  const char* kEncrypted = "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825";
  ZbcAES aes;
  aes.setKey(Bin("2b7e151628aed2a6abf7158809cf4f3c"));
  aes.setIV(Bin("000102030405060708090a0b0c0d0e0f"));
  const ZbcBucket plain = Bin("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");

  ZbcBucket data = plain;
  // The first call uses 3 bytes of the first key-stream block and leaves 13. The second takes
  // those 13 and then the 16 of the next block, 29 in all; dropping the remainder would spoil
  // everything from byte 3 on.
  aes.encOFB(data.getData(), 3);  // the object's own context
  aes.encOFB(data.getData() + 3, 29);
  EXPECT_EQ(kEncrypted, Hex(data));

  // A separate context starts the key stream again from its own feedback. The object's own context
  // has already moved past two blocks and would not undo them.
  ZbcBlockCipher::OFBCtx context;
  context.feedback = Bin("000102030405060708090a0b0c0d0e0f");
  aes.encOFB(data.getData(), 32, &context);
  EXPECT_EQ(Hex(plain), Hex(data)) << "the same key stream restores the data";
  EXPECT_EQ(0, context.left);

  ZbcBlockCipher::OFBCtx bad;
  bad.feedback = Bin("00");
  // `left` counts unused bytes of one key-stream block, so 17 cannot be true of a 16-byte block
  // and is refused.
  bad.left = 17;
  ExpectThrow("ZbcBlockCipher::encOFB",
              "Invalid OFB Context provided: 17 unused key-stream bytes in a 16-byte block",
              [&] { aes.encOFB(data.getData(), 1, &bad); });
}

// Five bytes are filled up with 11 zero bytes (22 hex digits), and of twenty bytes the first 16
// are kept.
TEST_F(BlockCipherModes, IvTakesTheBlockSize) {
  ZbcAES aes;
  aes.setIV(Bin("0102030405"));
  EXPECT_EQ("0102030405" + std::string(22, '0'), Hex(aes.getIV()));
  aes.setIV(Bin("000102030405060708090a0b0c0d0e0f10111213"));
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f", Hex(aes.getIV()));
  ExpectThrow("ZbcBlockCipher::setIV", "Cannot set IV: Block size is not known yet.",
              [] { ToyCipher early(8, true); });

  ToyCipher toy(8);
  toy.setIV(Bin("0102"));
  // The two bytes set under an 8-byte block must survive the change to 16, followed by 14 zero
  // bytes.
  toy.setBlockSize(16);
  EXPECT_EQ("0102" + std::string(28, '0'), Hex(toy.getIV())) << "a shorter IV grows with the block";
}

TEST_F(BlockCipherModes, BlockSizeMustBeAPowerOfTwoUpTo256) {
  ToyCipher toy(8);
  // 24 lies within the range but is no power of two. The values below break the range and get the
  // other message; 512 is a power of two, so it is the upper limit that refuses it.
  ExpectThrow("ZbcBlockCipher::setBlockSize",
              "Invalid block size 24 specified: must be a power of 2.",
              [&] { toy.setBlockSize(24); });
  for (int bad : {512, 0, -8}) {
    ExpectThrow("ZbcBlockCipher::setBlockSize",
                "Invalid block size " + std::to_string(bad) + " specified.",
                [&] { toy.setBlockSize(bad); });
  }
  for (int good : {1, 256}) {
    toy.setBlockSize(good);
    EXPECT_EQ(good, toy.getBlockSize());
  }
  // A 256-byte block runs every mode.
  toy.setKey(nullptr, 0);
  toy.setIV(ZbcBucket(256));
  // 300 bytes are one block of 256 and a tail of 44, so this run goes through stealing at the
  // largest block size.
  std::vector<unsigned char> message(300, 0x33);
  const ZbcBucket encrypted = toy.encCBC(ZbcBucket(message));
  toy.setIV(ZbcBucket(256));
  EXPECT_EQ(Zbc::bin2hex(message.data(), 300), Hex(toy.decCBC(encrypted)));
}

// The checks run in order, before any output is written; a null input or a
// zero length returns 0 before the output pointer is looked at.
TEST_F(BlockCipherModes, ChecksComeInTheirOrder) {
  ZbcAES aes;
  unsigned char in[16] = {}, out[16] = {};
  // The key is checked before the early return for null or empty input, so even this call throws.
  ExpectThrow("ZbcBlockCipher::encECB", "Cannot encrypt data: The key must be preset.",
              [&] { aes.encECB(nullptr, nullptr, 0); });
  ExpectThrow("ZbcBlockCipher::decECB", "Cannot decrypt data: The key must be preset.",
              [&] { aes.decECB(in, out, 16); });
  ExpectThrow("ZbcBlockCipher::encCBC", "Cannot enccrypt data: The key must be preset.",
              [&] { aes.encCBC(in, out, 16); });
  ExpectThrow("ZbcBlockCipher::decCBC", "Cannot decrypt data: The key must be preset.",
              [&] { aes.decCBC(in, out, 16); });
  ExpectThrow("ZbcBlockCipher::encOFB", "Cannot process data: The key must be preset.",
              [&] { aes.encOFB(in, 16); });

  aes.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(0, aes.encECB(nullptr, nullptr, 16));
  EXPECT_EQ(0, aes.decECB(in, nullptr, 0));
  ExpectThrow("ZbcBlockCipher::encECB", "Cannot encrypt data: NULL output buffer pointer.",
              [&] { aes.encECB(in, nullptr, 16); });
  ExpectThrow("ZbcBlockCipher::decECB", "Cannot decrypt data: NULL output buffer pointer.",
              [&] { aes.decECB(in, nullptr, 16); });
  // For CBC the IV check also precedes the early return; once an IV is set, null input returns 0.
  ExpectThrow("ZbcBlockCipher::encCBC", "Cannot encrypt data: IV must be preset.",
              [&] { aes.encCBC(nullptr, nullptr, 0); });
  ExpectThrow("ZbcBlockCipher::decCBC", "Cannot decrypt data: IV must be preset.",
              [&] { aes.decCBC(in, out, 16); });
  // Without a context argument the missing IV is reported; an explicit null context is reported as
  // a bad pointer.
  ExpectThrow("ZbcBlockCipher::encOFB", "Empty IV provided", [&] { aes.encOFB(in, 16); });
  ExpectThrow("ZbcBlockCipher::encOFB", "Invalid pointer to OFB Context provided",
              [&] { aes.encOFB(in, 16, nullptr); });

  aes.setIV(ZbcBucket(16));
  EXPECT_EQ(0, aes.encCBC(nullptr, nullptr, 5));
  ExpectThrow("ZbcBlockCipher::encCBC", "Cannot encrypt data: NULL output buffer pointer.",
              [&] { aes.encCBC(in, nullptr, 16); });
  ExpectThrow("ZbcBlockCipher::decCBC", "Cannot decrypt data: NULL output buffer pointer.",
              [&] { aes.decCBC(in, nullptr, 16); });
  ExpectThrow("ZbcBlockCipher::encECB", "Cannot encrypt data: Invalid data length -1.",
              [&] { aes.encECB(in, out, -1); });
  // `out` began as zeros and was handed to several refused calls, so a single changed byte would
  // show a write made before a check.
  EXPECT_EQ("00000000000000000000000000000000", Zbc::bin2hex(out, 16)) << "nothing written";
}

}  // namespace
