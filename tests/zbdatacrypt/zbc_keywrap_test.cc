// Key wrap: equal to OpenSSL's RFC 3394 wrap of the data and its padding,
// sizes for 16- and 8-byte ciphers, every failure, and the wrapped-key blob
// of both methods.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_keywrap.h"
#include "shared/zbdatacrypt/zbc_scramble.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

// Checks key wrapping by round trips and against the openssl command, then the key blobs built on
// it. Test data is padded and handed to openssl through files in the test directory, and its
// output is compared with ZbcKeyWrap's or unwrapped by it. The sizes follow one rule: data is
// padded to whole half-blocks, by at least one byte, and one more half-block is added for the
// integrity check. A cipher needs its key before a wrap can use it. Blobs carry a leading method
// byte, 0x01 for AES and 0x00 for scrambled.
ZbcBucket Bin(const char* hex) { return Zbc::hex2bin(hex); }

// Fixed bytes, so a failure repeats: with seed 3 they run 3, 16, 29. The cast keeps the low 8
// bits, and as 13 is odd no value recurs within 256 bytes.
ZbcBucket Data(int length, int seed = 3) {
  ZbcBucket data(length);
  for (int i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 13 + seed);
  return data;
}

// Turns a missing exception into a text that matches no expected message, so one comparison covers
// both faults. An exception of another type passes through and fails the test.
template <class Fn>
std::string Message(Fn&& fn) {
  try {
    fn();
  } catch (const ZbException& e) {
    return e.getMessage();
  }
  return "no exception";
}

class KeyWrap : public ::testing::Test {
 protected:
  void WriteFile(const std::string& name, const ZbcBucket& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before openssl opens it.
    std::ofstream(env_.Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
  }
  ZbcBucket ReadFile(const std::string& name) {
    std::ifstream in(env_.Path(name), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ZbcBucket(data.data(), static_cast<int>(data.size()));
  }
  // RFC 3394 by the openssl command (default IV A6...A6, no padding of its own).
  ZbcBucket OpenSslWrap(const ZbcBucket& key, const ZbcBucket& in, bool decrypt) {
    WriteFile("wrap.in", in);
    // The key's length picks the cipher: 16 bytes give -id-aes128-wrap, 32 give -id-aes256-wrap.
    // Changing to the test directory first lets the file names stay relative.
    const std::string command = "cd '" + env_.dir() + "' && openssl enc " + (decrypt ? "-d " : "") +
                                "-id-aes" + std::to_string(key.getSize() * 8) +
                                "-wrap -iv a6a6a6a6a6a6a6a6 -K " + Zbc::bin2hex(key) +
                                " -in wrap.in -out wrap.out >openssl.out 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::ifstream log(env_.Path("openssl.out"));
      std::stringstream text;
      text << log.rdbuf();
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded with openssl's output and an empty bucket is returned.
      ADD_FAILURE() << command << ":\n" << text.str();
      return ZbcBucket();
    }
    return ReadFile("wrap.out");
  }

  zbtest::TestEnv env_;
};

// Adds 1 to n bytes, each holding the count. With n = 8, 15 bytes get a single 01, while 16 bytes
// get a whole block of eight 08, so the padding can always be told from data.
ZbcBucket Padded(const ZbcBucket& data, int n) {
  ZbcBucket out(data);
  const int pad = n - data.getSize() % n;
  for (int i = 0; i < pad; ++i)
    out.append(ZbcBucket(std::vector<unsigned char>{static_cast<unsigned char>(pad)}));
  return out;
}

TEST_F(KeyWrap, EqualsOpenSslRfc3394OfThePaddedData) {
  const char* keys[] = {"000102030405060708090a0b0c0d0e0f",
                        "000102030405060708090a0b0c0d0e0f1011121314151617",
                        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  for (const char* keyHex : keys) {
    const ZbcBucket key = Bin(keyHex);
    ZbcAES aes;
    aes.setKey(key);
    ZbcKeyWrap wrap(&aes);
    // RFC 3394 needs two blocks at least: data of 8 bytes and more.
    for (const int length : {8, 15, 16, 17, 24, 32, 33, 200}) {
      SCOPED_TRACE(std::to_string(key.getSize()) + "-byte key, length " + std::to_string(length));
      const ZbcBucket data = Data(length);
      const ZbcBucket ours = wrap.wrap(data);
      // 15 bytes give 8 * (1 + 2) = 24, and 16 give 8 * (2 + 2) = 32, since full data still gains
      // a padding block.
      EXPECT_EQ(8 * (length / 8 + 2), ours.getSize());
      EXPECT_EQ(Zbc::bin2hex(OpenSslWrap(key, Padded(data, 8), false)), Zbc::bin2hex(ours));
      EXPECT_EQ(data, wrap.unWrap(ours));
    }
  }
}

TEST_F(KeyWrap, SizesByHalfBlock) {
  ZbcAES aes;
  aes.setKey(Bin("000102030405060708090a0b0c0d0e0f"));
  ZbcKeyWrap wrapAes(&aes);
  ZbcBlowfish blowfish;
  blowfish.setKey(Bin("0123456789abcdef0123456789abcdef"));
  ZbcKeyWrap wrapBf(&blowfish);
  struct Row {
    ZbcKeyWrap* wrap;
    int length, wrapped;
  };
  // The half-block is 8 bytes for AES and 4 for Blowfish. With Blowfish 5 bytes pad to 8 and wrap
  // to 12, and 33 pad to 36 and wrap to 40; even no data gives two half-blocks, one of padding and
  // one for the check.
  for (const Row row :
       {Row{&wrapAes, 16, 32}, Row{&wrapAes, 0, 16}, Row{&wrapAes, 7, 16}, Row{&wrapBf, 5, 12},
        Row{&wrapBf, 0, 8}, Row{&wrapBf, 4, 12}, Row{&wrapBf, 33, 40}}) {
    SCOPED_TRACE(row.length);
    const ZbcBucket data = Data(row.length);
    const ZbcBucket wrapped = row.wrap->wrap(data);
    EXPECT_EQ(row.wrapped, wrapped.getSize());
    EXPECT_EQ(data, row.wrap->unWrap(wrapped));
  }
}

TEST_F(KeyWrap, Failures) {
  EXPECT_EQ("NULL block cipher passed as input.", Message([] { ZbcKeyWrap w(nullptr); }));
  ZbcAES unkeyed;
  // Constructing over an unkeyed cipher is allowed; the missing key is reported only by wrap and
  // unWrap.
  ZbcKeyWrap none(&unkeyed);
  EXPECT_EQ("Block cipher should have been preset with encryption key.",
            Message([&] { none.wrap(Data(4)); }));
  EXPECT_EQ("Block cipher should have been preset with encryption key.",
            Message([&] { none.unWrap(Data(16)); }));

  const ZbcBucket key = Bin("000102030405060708090a0b0c0d0e0f");
  ZbcAES aes;
  aes.setKey(key);
  ZbcKeyWrap wrap(&aes);
  ZbcAES other;
  other.setKey(Bin("0f0e0d0c0b0a09080706050403020100"));
  const ZbcBucket wrapped = wrap.wrap(Data(16));
  ZbcBucket lastByte(wrapped);
  lastByte[lastByte.getSize() - 1] ^= 1;
  struct Row {
    const char* what;
    ZbcBlockCipher* cipher;
    ZbcBucket input;
    const char* message;
  };
  // The rows follow the order of the checks. The bare register passes the integrity check and
  // fails only because no padding follows it. In the openssl rows the integrity is right as well,
  // so the padding alone is at fault: the count must be 1 to 8, and every byte it covers must
  // repeat it.
  const Row rows[] = {
      {"wrong key", &other, wrapped, "Incorrect wrapping key"},
      {"last byte changed", &aes, lastByte, "Incorrect wrapping key"},
      {"empty", &aes, ZbcBucket(), "Incorrect wrapping key"},
      {"register only", &aes, Bin("a6a6a6a6a6a6a6a6"),
       "Failed to unwrap key data: padding check failed."},
      {"not half blocks", &aes, ZbcBucket(wrapped.getData(), 31),
       "Invalid wrapped data length: must be divisible by cipher's half-block size."},
      // RFC 3394 wraps whose plain text ends in a padding that does not check.
      {"padding 0", &aes, OpenSslWrap(key, Bin("00112233445566778899aabbccddee00"), false),
       "Failed to unwrap key data: padding check failed."},
      {"padding 9", &aes, OpenSslWrap(key, Bin("00112233445566778899aabbccddee09"), false),
       "Failed to unwrap key data: padding check failed."},
      {"padding 3 broken", &aes, OpenSslWrap(key, Bin("00112233445566778899aabbcc030403"), false),
       "Failed to unwrap key data: padding check failed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZbcKeyWrap w(row.cipher);
    EXPECT_EQ(row.message, Message([&] { w.unWrap(row.input); }));
  }
  // The padding that checks is taken off a peer's wrap.
  EXPECT_EQ(Bin("00112233445566778899aabbcc"),
            wrap.unWrap(OpenSslWrap(key, Bin("00112233445566778899aabbcc030303"), false)));

  // Only the exception type is checked, as the reason changes with the length: 31 bytes are not
  // whole half-blocks, while 0 bytes count as a wrong key.
  for (int length = 0; length < wrapped.getSize(); ++length) {
    EXPECT_THROW(wrap.unWrap(ZbcBucket(wrapped.getData(), length)), ZbException) << length;
  }
  // Flips each of the 256 bits in turn; bit 9, for example, is mask 0x02 in byte 1. Each flip must
  // be caught by the integrity check, before the padding is looked at.
  for (int bit = 0; bit < wrapped.getSize() * 8; ++bit) {
    ZbcBucket bad(wrapped);
    bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
    EXPECT_EQ("Incorrect wrapping key", Message([&] { wrap.unWrap(bad); })) << bit;
  }
}

TEST_F(KeyWrap, WrappedKeyBlobByAes) {
  const ZbcBucket key = Data(20);
  const ZbcBucket one = Zbc::wrapKey(key, false);
  const ZbcBucket two = Zbc::wrapKey(key, false);
  // 20 key bytes and 8 fresh ones make 28, padded to 32; the check adds 8 and the method byte 1,
  // so 41.
  ASSERT_EQ(1 + 8 * ((20 + 8) / 8 + 2), one.getSize());
  EXPECT_EQ(0x01, one[0]);
  // The fresh bytes make two blobs of the same key differ, yet both must unwrap to it.
  EXPECT_NE(one, two);
  EXPECT_EQ(key, Zbc::unWrapKey(one));
  EXPECT_EQ(key, Zbc::unWrapKey(two));

  // A peer with the machine's wrap key reads it: key, 8 fresh bytes, padding.
  ZbcBucket wrapKey(16);
  ASSERT_EQ(0u, zb::os::ReadMachineKey(zb::os::MachineKey::kAesWrapKey, wrapKey.getData(), 16));
  // Skips the method byte, which is not part of the RFC 3394 data.
  const ZbcBucket plain =
      OpenSslWrap(wrapKey, ZbcBucket(one.getData() + 1, one.getSize() - 1), true);
  // 20 + 8 + 4 bytes of padding. Bytes 20 to 27 are the fresh ones and have no fixed value to
  // compare.
  ASSERT_EQ(32, plain.getSize());
  EXPECT_EQ(key, ZbcBucket(plain.getData(), 20));
  EXPECT_EQ(Bin("04040404"), ZbcBucket(plain.getData() + 28, 4));

  // Content shorter than the 8 fresh bytes.
  ZbcAES aes;
  aes.setKey(wrapKey);
  // Built by hand with the right key, so integrity and padding both pass; the failure comes from
  // taking 8 fresh bytes off a content of 5.
  ZbcBucket shortBlob(Bin("01"));
  shortBlob.append(ZbcKeyWrap(&aes).wrap(Data(5)));
  EXPECT_EQ("Negative size passed as input.", Message([&] { Zbc::unWrapKey(shortBlob); }));

  // Lengths around the half-block and block edges. By this method an empty key still gives a full
  // blob and comes back empty.
  for (const int length : {0, 1, 15, 16, 33}) {
    EXPECT_EQ(Data(length), Zbc::unWrapKey(Zbc::wrapKeyToHex(Data(length), false))) << length;
  }
}

TEST_F(KeyWrap, WrappedKeyBlobScrambledAndByText) {
  const ZbcBucket key = Data(16);
  const ZbcBucket blob = Zbc::wrapKey(key, true);
  EXPECT_EQ(32, blob.getSize());
  EXPECT_EQ(0x00, blob[0]);
  // The descrambler takes the blob whole, leading 0x00 included.
  EXPECT_EQ(key, Zbc::descrambleFromBin(blob));
  EXPECT_EQ(key, Zbc::unWrapKey(blob));
  // Scrambling an empty key gives an empty blob without even a method byte, so unWrapKey has to
  // accept empty input, binary or text, as an empty key.
  EXPECT_EQ(0, Zbc::wrapKey(ZbcBucket(), true).getSize());
  EXPECT_EQ(0, Zbc::unWrapKey(ZbcBucket()).getSize());
  EXPECT_EQ(0, Zbc::unWrapKey("").getSize());

  std::string hex = Zbc::wrapKeyToHex(key, true);
  EXPECT_EQ(key, Zbc::unWrapKey(hex));
  // Hex digits must be read in either case. The cast to unsigned char is there because toupper is
  // undefined for negative values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(key, Zbc::unWrapKey(hex.c_str()));

  // Only the method byte changes, so the error must come from choosing the method and not from the
  // content.
  ZbcBucket unknown(blob);
  unknown[0] = 0x02;
  EXPECT_EQ("Key unwrapping failed: unknown method.", Message([&] { Zbc::unWrapKey(unknown); }));
  EXPECT_EQ("Cannot convert hex to bin: Illegal character encountered.",
            Message([] { Zbc::unWrapKey("01zz"); }));
}

}  // namespace
