// Scrambled blobs: the stored layout read back with the built-in key and
// plain Blowfish, round trips whole and in pieces, and every kind of damage
// to a stored blob reported as an error.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_scramble.h"
#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

// Checks scrambled blobs from the outside, through the Zbc calls that work in one step and through
// ZbcScrambler objects fed in pieces. A blob is a method byte of 0 and seven IV bytes, then the
// data padded with zeros to whole 8-byte blocks, then one encrypted trailer block, so it is 16
// bytes longer than its padded data. The fixture keys a ZbcBlowfish of its own with the machine's
// scrambler key, which lets tests decode a blob without the scrambler or forge its trailer.
// Damaged blobs are then given to descrambleFromBin, and Message turns the resulting exception
// into text to compare.
class Scramble : public ::testing::Test {
 protected:
  // Blowfish under the machine's scrambler key, as another reader would key it.
  static void KeyLikeTheScrambler(ZbcBlowfish* cipher) {
    ZbcBucket key(16);
    // ASSERT needs a function returning void, which is why the cipher comes in by pointer. It
    // leaves only this helper; the caller carries on.
    ASSERT_EQ(0u, zb::os::ReadMachineKey(zb::os::MachineKey::kScramblerKey, key.getData(), 16));
    cipher->setKey(key);
  }

  // A blob whose trailer is rebuilt with this CRC register and valid count.
  static ZbcBucket WithTrailer(const ZbcBucket& blob, uint32_t crc, int valid) {
    ZbcBlowfish cipher;
    KeyLikeTheScrambler(&cipher);
    ZbcBucket out(blob);
    // The CRC goes in with its high byte first, then the count. The last three bytes are filler
    // with arbitrary values.
    unsigned char t[8] = {static_cast<unsigned char>(crc >> 24),
                          static_cast<unsigned char>(crc >> 16),
                          static_cast<unsigned char>(crc >> 8),
                          static_cast<unsigned char>(crc),
                          static_cast<unsigned char>(valid),
                          1,
                          2,
                          3};
    // The trailer is encrypted on its own, without chaining, so it can be replaced in place while
    // header and body stay as they were.
    cipher.encBlock(t, out.getData() + out.getSize() - 8);
    return out;
  }

  static std::string Message(const ZbcBucket& blob) {
    try {
      Zbc::descrambleFromBin(blob);
    } catch (const ZbException& e) {
      return e.getMessage();
    }
    // An ordinary string here makes the caller's comparison fail and show that the damage was
    // accepted.
    return "no exception";
  }

  // The first zero byte comes at index 73 (73 * 7 + 1 = 512), so the short samples hold no zeros
  // that could pass for padding.
  static ZbcBucket Data(int length) {
    ZbcBucket data(length);
    for (int i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    return data;
  }

  zbtest::TestEnv env_;
};

// The layout another installation relies on: header with 7 IV bytes, CBC61
// body under the IV completed by its check byte, ECB trailer with the CRC
// register (no final complement) and the valid-byte count.
TEST_F(Scramble, LayoutReadsBackWithPlainBlowfish) {
  struct Row {
    int length, blobLength, valid;
  };
  // For 21 bytes the body is 24, the blob 24 + 16 = 40, and the last block holds 21 - 16 = 5 valid
  // bytes. A full last block counts as 8, not 0.
  for (const Row row : {Row{1, 24, 1}, Row{8, 24, 8}, Row{9, 32, 1}, Row{21, 40, 5}}) {
    SCOPED_TRACE(row.length);
    const ZbcBucket data = Data(row.length);
    const ZbcBucket blob = Zbc::scrambleToBin(data);
    ASSERT_EQ(row.blobLength, blob.getSize());
    EXPECT_EQ(0, blob[0]);

    ZbcBlowfish cipher;
    KeyLikeTheScrambler(&cipher);
    unsigned char iv[8];
    std::memcpy(iv, blob.getData() + 1, 7);
    // Only seven IV bytes are stored; the eighth is the XOR of bytes 0, 2, 4 and 6. With 0x10,
    // 0x20, 0x03 and 0x04 in those places it would be 0x37.
    iv[7] = iv[0] ^ iv[2] ^ iv[4] ^ iv[6];
    cipher.setIV(iv, 8);
    // Takes off the 8-byte header and the 8-byte trailer.
    const int body = row.blobLength - 16;
    ZbcBucket plain = cipher.decCBC61(ZbcBucket(blob.getData() + 8, body));
    EXPECT_EQ(data, ZbcBucket(plain.getData(), row.length));
    for (int i = row.length; i < body; ++i) EXPECT_EQ(0, plain[i]);

    unsigned char t[8];
    // The trailer follows header and body: for a 24-byte body it starts at offset 32.
    cipher.decBlock(blob.getData() + body + 8, t);
    uint32_t crc = 0xFFFFFFFFu;
    Zbc::crc32(data.getData(), row.length, &crc);
    // Widening to uint32_t before the shift keeps a high byte of 0x80 or more out of the sign bit
    // of an int.
    EXPECT_EQ(crc, uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3]);
    EXPECT_EQ(row.valid, t[4]);
  }
}

TEST_F(Scramble, RoundTripsAndDiffersEachTime) {
  // The lengths sit on and around multiples of the 8-byte block, where padding and the valid-byte
  // count change.
  for (const int length : {1, 7, 8, 9, 15, 16, 17, 64, 127, 128, 129, 1000}) {
    SCOPED_TRACE(length);
    const ZbcBucket data = Data(length);
    const ZbcBucket one = Zbc::scrambleToBin(data);
    const ZbcBucket two = Zbc::scrambleToBin(data.getData(), length);
    EXPECT_NE(one, two);
    EXPECT_EQ(data, Zbc::descrambleFromBin(one));
    EXPECT_EQ(data, Zbc::descrambleFromBin(two.getData(), two.getSize()));
  }
  // Empty input gives an empty blob, with no header or trailer, and that reads back as empty
  // instead of being called too short.
  EXPECT_EQ(0, Zbc::scrambleToBin(ZbcBucket()).getSize());
  EXPECT_EQ(0, Zbc::descrambleFromBin(ZbcBucket()).getSize());
}

TEST_F(Scramble, HexFormsInEitherCase) {
  const ZbcBucket data = Data(13);
  std::string hex = Zbc::scrambleToHex(data);
  EXPECT_EQ(Zbc::bin2hex(Zbc::hex2bin(hex.c_str())), hex);  // lower case
  EXPECT_EQ(data, Zbc::descrambleFromHex(hex.c_str()));
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(data, Zbc::descrambleFromHex(hex.c_str()));
  EXPECT_EQ(data, Zbc::descrambleFromHex(Zbc::scrambleToHex(data.getData(), 13).c_str()));
}

// Pieces of whole blocks on one object read back whole, and the reverse.
TEST_F(Scramble, PiecesOnOneObject) {
  const ZbcBucket data = Data(21);
  ZbcScrambler writer;
  unsigned char blob[64];
  // The first piece writes the header and two body blocks, 8 + 16 = 24 bytes. The final one pads 5
  // bytes to a block and adds the trailer, for 16 more.
  int n = writer.scramble(data.getData(), 16, blob, sizeof(blob), false);
  EXPECT_EQ(24, n);
  n += writer.scramble(data.getData() + 16, 5, blob + n, static_cast<int>(sizeof(blob)) - n, true);
  ASSERT_EQ(40, n);
  EXPECT_EQ(data, Zbc::descrambleFromBin(blob, n));

  ZbcScrambler reader;
  unsigned char out[64];
  // Of these 16 bytes the first 8 are the header and yield no data, so one body block comes out.
  // The final call returns the other 13 of the 21 bytes.
  int got = reader.descramble(blob, 16, out, sizeof(out), false);
  EXPECT_EQ(8, got);
  got += reader.descramble(blob + 16, n - 16, out + got, static_cast<int>(sizeof(out)) - got, true);
  EXPECT_EQ(data, ZbcBucket(out, got));
}

TEST_F(Scramble, ArgumentErrors) {
  ZbcScrambler s;
  unsigned char buffer[64] = {};
  struct Row {
    const char* what;
    // A pointer to member works for both directions because scramble and descramble share one
    // signature.
    int (ZbcScrambler::*call)(const void*, int, void*, int, bool);
    const void* src;
    int length;
    void* dst;
    int dstLength;
    const char* message;
  };
  // Scrambling 5 bytes needs room for 5 + 24 = 29, so 28 is just too small. With a length of
  // INT32_MAX that sum does not fit an int, yet the same message must come. Descrambling needs at
  // least 24 bytes: header, one body block and trailer.
  const Row rows[] = {
      {"scramble null src", &ZbcScrambler::scramble, nullptr, 5, buffer, 64,
       "Cannot scramble data: NULL data passed as input."},
      {"scramble short dst", &ZbcScrambler::scramble, buffer, 5, buffer, 28,
       "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the "
       "source one."},
      {"scramble null dst", &ZbcScrambler::scramble, buffer, 5, nullptr, 64,
       "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the "
       "source one."},
      {"scramble huge length", &ZbcScrambler::scramble, buffer, INT32_MAX, buffer, INT32_MAX,
       "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the "
       "source one."},
      {"scramble negative", &ZbcScrambler::scramble, buffer, -8, buffer, 64,
       "Cannot scramble data: Invalid data length."},
      {"descramble null src", &ZbcScrambler::descramble, nullptr, 24, buffer, 64,
       "Cannot descramble data: NULL data passed as input."},
      {"descramble short dst", &ZbcScrambler::descramble, buffer, 24, buffer, 23,
       "Cannot descramble data: Destination buffer should be as big as the source one."},
      {"descramble 16 bytes", &ZbcScrambler::descramble, buffer, 16, buffer, 64,
       "Cannot descramble data: It's too short."},
      {"descramble negative", &ZbcScrambler::descramble, buffer, -24, buffer, 64,
       "Cannot descramble data: It's too short."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh state, so a failure in one cannot colour the next.
    s.reset();
    try {
      (s.*row.call)(row.src, row.length, row.dst, row.dstLength, true);
      ADD_FAILURE() << "no exception";
    } catch (const ZbException& e) {
      EXPECT_STREQ(row.message, e.getMessage());
    }
  }
  s.reset();
  // A length of 0 is accepted before the pointers and the buffer size count, in both directions.
  EXPECT_EQ(0, s.scramble(nullptr, 0, nullptr, 0, true));
  EXPECT_EQ(0, s.descramble(nullptr, 0, nullptr, 0, true));
}

TEST_F(Scramble, StoredDamageIsAnError) {
  const ZbcBucket data = Data(21);
  const ZbcBucket blob = Zbc::scrambleToBin(data);

  // Every single-bit flip.
  for (int bit = 0; bit < blob.getSize() * 8; ++bit) {
    ZbcBucket bad(blob);
    bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
    EXPECT_THROW(Zbc::descrambleFromBin(bad), ZbException) << "bit " << bit;
  }
  // Every truncation, and a block too many.
  for (int length = 1; length < blob.getSize(); ++length) {
    // Lengths 24 and 32 are whole blocks and long enough, so they can be refused only for their
    // content: their last block is body data, not a trailer.
    EXPECT_THROW(Zbc::descrambleFromBin(blob.getData(), length), ZbException) << length;
  }
  ZbcBucket longer(blob);
  // Repeating the first body block makes 48 bytes, still a multiple of 8, so the length alone does
  // not give the damage away.
  longer.append(blob.getData() + 8, 8);
  EXPECT_THROW(Zbc::descrambleFromBin(longer), ZbException);

  ZbcBucket method(blob);
  method[0] = 0x01;
  EXPECT_EQ("Scrambled data is corrupt: unrecognized scrambling method.", Message(method));
  EXPECT_EQ("Cannot descramble data: It's too short.", Message(ZbcBucket(blob.getData(), 16)));
  EXPECT_EQ("Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.",
            Message(ZbcBucket(blob.getData(), 39)));
}

// The valid-byte count: outside 1..8 is refused even under a matching CRC;
// a count that covers other bytes fails the CRC.
TEST_F(Scramble, ValidByteCountCorruption) {
  const ZbcBucket data = Data(21);
  const ZbcBucket blob = Zbc::scrambleToBin(data);
  uint32_t crc = 0xFFFFFFFFu;
  Zbc::crc32(data.getData(), 21, &crc);
  // The control case: a forged trailer with the right values must be accepted, or the refusals
  // below could come from the forging itself.
  EXPECT_EQ(data, Zbc::descrambleFromBin(WithTrailer(blob, crc, 5)));  // the rebuilt trailer reads
  for (const int valid : {0, 9, 16, 255}) {
    uint32_t reg = 0xFFFFFFFFu;
    // A count of 0 would cover just the two full blocks, 16 bytes. Giving the CRC of exactly those
    // leaves the count as the only thing wrong.
    if (valid == 0) Zbc::crc32(data.getData(), 16, &reg);
    EXPECT_EQ("Scrambled data is corrupt: Invalid last block valid byte counter.",
              Message(WithTrailer(blob, valid == 0 ? reg : crc, valid)))
        << valid;
  }
  // 5, the true count, is left out. The others would cover 17, 20, 22 or 24 bytes, while the CRC
  // belongs to 21.
  for (const int valid : {1, 4, 6, 8}) {
    EXPECT_EQ("Scrambled data is corrupt: CRC32 mismatch.", Message(WithTrailer(blob, crc, valid)))
        << valid;
  }
}

// A copy owns its own cipher: it works after the original is gone.
TEST_F(Scramble, CopiesAreIndependent) {
  const ZbcBucket data = Data(30);
  auto* original = new ZbcScrambler;
  ZbcScrambler copy(*original);
  const ZbcBucket blob = original->scramble(data);
  delete original;
  // The copy was made before the original scrambled anything, so it must work from its own key and
  // the IV in the blob.
  EXPECT_EQ(data, copy.descramble(blob));
}

}  // namespace
