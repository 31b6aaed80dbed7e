// Byte-order values and the CRC updates: known answers, zlib agreement over
// every length and alignment, and agreement of the CPU paths with the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/hxutils/hx_crc32.h"
#include "platform/hxutils/hx_crc_internal.h"
#include "shared/zblib/zbbyteorder.h"

namespace {

// --- Byte-order values ----------------------------------------------------------

const uint8_t kBytes[9] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF};

TEST(ZbByteOrderTest, ReadsExactlyTheirWidthInBothOrders) {
  struct Row {
    const char* name;
    uint64_t little;
    uint64_t big;
  };
  // kBytes goes on with nonzero bytes after each width, so a type that read too far would give a
  // wrong value. The rows must stay in the order of the two expected arrays below, which are
  // matched by index.
  const Row rows[] = {
      {"ZBWord", ZBWord(kBytes, false).value(), ZBWord(kBytes, true).value()},
      {"ZBTriByte", ZBTriByte(kBytes, false).value(), ZBTriByte(kBytes, true).value()},
      {"ZBDoubleWord", ZBDoubleWord(kBytes, false).value(), ZBDoubleWord(kBytes, true).value()},
      {"ZBQuadWord", ZBQuadWord(kBytes, false).value(), ZBQuadWord(kBytes, true).value()},
  };
  const uint64_t little[] = {0x2301, 0x452301, 0x67452301, 0xEFCDAB8967452301};
  const uint64_t big[] = {0x0123, 0x012345, 0x01234567, 0x0123456789ABCDEF};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].little, little[i]);
    EXPECT_EQ(rows[i].big, big[i]);
  }
}

TEST(ZbByteOrderTest, WritesRoundTripAndLeaveTheNextByte) {
  // One byte longer than the widest type, so that even the 8-byte write has a next byte to check.
  uint8_t out[9];
  auto check = [&](auto value, size_t width) {
    for (bool bigEndian : {false, true}) {
      // Refilled for each order, so the second pass cannot succeed on bytes left by the first.
      memset(out, 0xAA, sizeof(out));
      bigEndian ? value.toBigEndian(out) : value.toLittleEndian(out);
      EXPECT_EQ(out[width], 0xAA) << width;
      decltype(value) back(out, bigEndian);
      EXPECT_EQ(back.value(), value.value()) << width;
      // The least significant byte comes first in little-endian and last in big-endian.
      EXPECT_EQ(out[bigEndian ? width - 1 : 0], value.lsb()) << width;
    }
  };
  check(ZBWord(0xBEEF), 2);
  check(ZBTriByte(0xC0FFEE), 3);
  check(ZBDoubleWord(0xDEADBEEF), 4);
  check(ZBQuadWord(0x0102030405060708ull), 8);
}

TEST(ZbByteOrderTest, TriByteKeepsLowThreeBytes) {
  ZBTriByte value(0xAB123456);
  EXPECT_EQ(value.value(), 0x123456u);
  // Assignment must cut to 24 bits just as the constructor does: 0xFF000001 becomes 1.
  value = 0xFF000001u;
  EXPECT_EQ(value.value(), 1u);
  ZBTriByte written(0xAB123456);
  uint8_t out[3];
  written.toBigEndian(out);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x56);
  // The most significant byte is the top one of the three kept, 0x12, not the dropped 0xAB.
  EXPECT_EQ(written.msb(), 0x12);
  EXPECT_EQ(written.nmsb(), 0x34);
}

TEST(ZbByteOrderTest, QuadWordHalvesAndBytes) {
  // The high half comes first. The value's bytes are 00 00 00 01 00 00 00 02, so the 1 is the
  // fourth from the top and the 2 is the lowest.
  ZBQuadWord value(1u, 2u);
  EXPECT_EQ(value.value(), (uint64_t{1} << 32) + 2);
  EXPECT_EQ(value.valueHigh(), 1u);
  EXPECT_EQ(value.valueLow(), 2u);
  EXPECT_EQ(value.msb(), 0);
  EXPECT_EQ(value.nnnmsb(), 1);
  EXPECT_EQ(value.lsb(), 2);
  ZBDoubleWord dw(0x11223344);
  EXPECT_EQ(dw.lsb(), 0x44);
  EXPECT_EQ(dw.nlsb(), 0x33);
  EXPECT_EQ(dw.nmsb(), 0x22);
  EXPECT_EQ(dw.msb(), 0x11);
}

TEST(ZbByteOrderTest, NullPointersAreIgnored) {
  ZBDoubleWord value(7);
  value.toBigEndian(nullptr);
  value.toLittleEndian(nullptr);
  // Reading from null must keep the old value, not reset it to zero.
  value.fromBigEndian(nullptr);
  EXPECT_EQ(value.value(), 7u);
}

TEST(ZbByteOrderTest, Divide) {
  const uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
  // Division by zero answers -1, which no quotient of two unsigned values can be.
  EXPECT_EQ(ZBQuadWord::divide(5, 0), -1.0);
  EXPECT_EQ(ZBQuadWord::divide(6, 3), 2.0);
  // Both operands must be taken as unsigned: as a signed number UINT64_MAX would be -1 and the
  // quotient close to 0. The exact result is a hair above 2 and rounds to 2.0 in a double.
  EXPECT_EQ(ZBQuadWord::divide(UINT64_MAX, kMax), 2.0);
  EXPECT_DOUBLE_EQ(ZBQuadWord::divide(kMax, UINT64_MAX), 0.5);
}

// --- CRC ------------------------------------------------------------------------

uint32_t Finished32(const void* data, uint32_t length) {
  // zb_crc32 works on the raw register, so the caller sets it to all ones before and inverts it
  // after. That is what lets a CRC be carried on over several calls.
  uint32_t crc = 0xFFFFFFFFu;
  zb_crc32(data, length, &crc);
  return crc ^ 0xFFFFFFFFu;
}

TEST(ZbCrcTest, CheckValues) {
  const char kCheck[] = "123456789";
  uint32_t crc = 0xFFFFFFFFu;
  zb_crc32(kCheck, 9, &crc);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
  crc = 0xFFFFFFFFu;
  zb_crc32c(kCheck, 9, &crc);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xE3069283u);

  crc = 0x12345678u;
  // With no bytes the register must stay as it is, without any inversion on the way.
  zb_crc32(kCheck, 0, &crc);
  zb_crc32c(kCheck, 0, &crc);
  EXPECT_EQ(crc, 0x12345678u);
}

class ZbCrcDataTest : public ::testing::Test {
 protected:
  static constexpr size_t kMaxLength = 4096;
  static constexpr size_t kAlignments = 16;
  void SetUp() override {
    // The fixed seed gives the same bytes on each run, so a reported alignment and length can be
    // tried again.
    std::mt19937 random(20240611);
    // That is 77840 bytes. It must cover the largest offset plus length used below, so a longer
    // case needs a larger buffer.
    data_.resize(3 * 3 * 8192 + kMaxLength + kAlignments);
    for (auto& byte : data_) byte = static_cast<uint8_t>(random());
  }
  std::vector<uint8_t> data_;
};

TEST_F(ZbCrcDataTest, Crc32EqualsZlibAtEveryLengthAndAlignment) {
  for (size_t align = 0; align < kAlignments; ++align) {
    const uint8_t* p = data_.data() + align;
    for (size_t length = 0; length <= kMaxLength; ++length) {
      // Compute returns the finished value, while crc32Table returns the raw register and needs
      // the closing inversion before the two can be compared.
      const uint32_t zlib = CHxCRC32::Compute(p, length);
      ASSERT_EQ(Finished32(p, static_cast<uint32_t>(length)), zlib) << align << " " << length;
      ASSERT_EQ(hx::crc::crc32Table(0xFFFFFFFFu, p, length) ^ 0xFFFFFFFFu, zlib)
          << align << " " << length;
    }
  }
  // Long enough for many rounds of the four-lane fold.
  EXPECT_EQ(Finished32(data_.data() + 3, static_cast<uint32_t>(data_.size() - 3)),
            CHxCRC32::Compute(data_.data() + 3, data_.size() - 3));
}

TEST_F(ZbCrcDataTest, Crc32cInstructionPathEqualsTablePath) {
  // Calling the instruction path on a CPU without SSE4.2 would crash the test, so it has to be
  // skipped first.
  if (!hx::crc::cpuHasSse42()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  auto check = [&](size_t align, size_t length) {
    const uint8_t* p = data_.data() + align;
    // A different start register for each length; the cast keeps the low 32 bits of the product.
    const uint32_t seed = static_cast<uint32_t>(length * 2654435761u);
    // ASSERT_EQ returns from the lambda only, so the loops go on with the other lengths after a
    // mismatch.
    ASSERT_EQ(hx::crc::crc32cHw(seed, p, length), hx::crc::crc32cTable(seed, p, length))
        << align << " " << length;
  };
  for (size_t align = 0; align < kAlignments; ++align) {
    for (size_t length = 0; length <= kMaxLength; ++length) check(align, length);
  }
  // Lengths around the long three-stream blocks.
  for (size_t length : {3 * 8192 - 1, 3 * 8192, 3 * 8192 + 3 * 256 + 13, 2 * 3 * 8192 + 7}) {
    // The lengths are one byte short of 24576, exactly that, that plus 3 * 256 and 13 more bytes
    // (25357), and twice that plus 7 (49159).
    check(5, length);
  }
}

TEST_F(ZbCrcDataTest, Crc32ClmulPathEqualsTablePathFromAnyRegister) {
  if (!hx::crc::cpuHasClmul()) GTEST_SKIP() << "no PCLMULQDQ on this CPU";
  std::mt19937 random(7);
  for (size_t length = 0; length <= 1024; ++length) {
    // In the middle of a longer run the register can hold any value, so starting from all ones
    // alone would not be enough.
    const uint32_t seed = static_cast<uint32_t>(random());
    ASSERT_EQ(hx::crc::crc32Clmul(seed, data_.data() + 1, length),
              hx::crc::crc32Table(seed, data_.data() + 1, length))
        << length;
  }
}

TEST_F(ZbCrcDataTest, PiecesGiveTheSameRegisterAsOneCall) {
  const uint32_t length = 50000;
  uint32_t whole32 = 0xFFFFFFFFu, whole32c = 0xFFFFFFFFu;
  zb_crc32(data_.data(), length, &whole32);
  zb_crc32c(data_.data(), length, &whole32c);
  uint32_t piece32 = 0xFFFFFFFFu, piece32c = 0xFFFFFFFFu;
  // The steps run 1, 4, 13, 40, 121 and so on, between 1 and 2048, so pieces start at many
  // alignments. The offset moves on by the old step before the next one is worked out.
  for (uint32_t at = 0, step = 1; at < length; at += step, step = step * 3 % 2048 + 1) {
    // Cuts the last piece to what is left of the 50000 bytes.
    const uint32_t size = std::min(step, length - at);
    zb_crc32(data_.data() + at, size, &piece32);
    zb_crc32c(data_.data() + at, size, &piece32c);
  }
  EXPECT_EQ(piece32, whole32);
  EXPECT_EQ(piece32c, whole32c);
}

}  // namespace
