// ZbBuffer: empty buffers, resizing in both directions, refused negative
// sizes that leave the buffer alone, deep copies and moves.
#include "shared/zblib/zbbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

// The tests never name env_. Being a member is enough: it is built before each test body and
// destroyed after it.
class ZbBufferTest : public ::testing::Test {
 protected:
  // ZbException writes to the default log; keep it inside the test's world.
  zbtest::TestEnv env_;
};

// Eight different values, so a lost or shifted byte shows. The array ends with this function, so
// the buffer must hold its own copy.
ZbBuffer OneToEight() {
  const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  return ZbBuffer(bytes, 8);
}

// Takes the length from the caller, not from the buffer, so count must not exceed getSize(). Zero
// bytes are kept, since the string is built from pointer and length.
std::string Bytes(const ZbBuffer& buffer, int count) {
  return std::string(static_cast<const char*>(buffer), static_cast<size_t>(count));
}

// Size 0 and a null pointer belong together, whichever way the buffer became empty: by default, by
// size, by copying nothing or by shrinking.
TEST_F(ZbBufferTest, EmptyBuffersHoldNoStorage) {
  const ZbBuffer byDefault;
  const ZbBuffer ofZero(0);
  const ZbBuffer copiedZero(nullptr, 0);
  for (const ZbBuffer* buffer : {&byDefault, &ofZero, &copiedZero}) {
    EXPECT_EQ(static_cast<const void*>(*buffer), nullptr);
    EXPECT_EQ(buffer->getSize(), 0);
  }
  ZbBuffer sized(5);
  EXPECT_NE(static_cast<void*>(sized), nullptr);
  sized.resize(0);
  EXPECT_EQ(static_cast<void*>(sized), nullptr);
  EXPECT_EQ(sized.getSize(), 0);
}

// Shrinking, growing and keeping the size each start from a fresh buffer, so no case depends on
// the one before.
TEST_F(ZbBufferTest, ResizeKeepsTheCommonPrefix) {
  ZbBuffer buffer = OneToEight();
  buffer.resize(4);
  EXPECT_EQ(buffer.getSize(), 4);
  EXPECT_EQ(Bytes(buffer, 4), std::string("\1\2\3\4", 4));

  buffer = OneToEight();
  buffer.resize(12);
  EXPECT_EQ(buffer.getSize(), 12);
  // "\10" is octal for 8, so the literal spells the bytes 1 to 8. The four new bytes are left out
  // of the comparison.
  EXPECT_EQ(Bytes(buffer, 8), std::string("\1\2\3\4\5\6\7\10", 8));
  // The new bytes are usable storage.
  memset(static_cast<char*>(buffer) + 8, 9, 4);

  buffer = OneToEight();
  buffer.resize(8);
  EXPECT_EQ(Bytes(buffer, 8), std::string("\1\2\3\4\5\6\7\10", 8));
}

TEST_F(ZbBufferTest, NegativeSizesThrowAndChangeNothing) {
  ZbBuffer buffer = OneToEight();
  // Remembers the address, to show later that the refused resize did not even move the data to new
  // storage.
  const void* data = static_cast<void*>(buffer);
  try {
    buffer.resize(-1);
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // does not take it for the expected exception.
    FAIL() << "resize(-1) did not throw";
  } catch (const ZbException& e) {
    EXPECT_STREQ(e.getFuncName(), "ZbBuffer::resize");
    EXPECT_STREQ(e.getMessage(), "Allocation size can't be negative");
    EXPECT_EQ(e.getErrno(), -1);
  }
  EXPECT_EQ(static_cast<void*>(buffer), data);
  EXPECT_EQ(buffer.getSize(), 8);
  EXPECT_EQ(Bytes(buffer, 8), std::string("\1\2\3\4\5\6\7\10", 8));

  try {
    // The constructor refuses with the same message, but under the name of alloc instead of
    // resize.
    ZbBuffer negative(-3);
    FAIL() << "ZbBuffer(-3) did not throw";
  } catch (const ZbException& e) {
    EXPECT_STREQ(e.getFuncName(), "ZbBuffer::alloc");
    EXPECT_STREQ(e.getMessage(), "Allocation size can't be negative");
  }
}

TEST_F(ZbBufferTest, CopiesAreDeepAndMovesEmptyTheSource) {
  ZbBuffer original = OneToEight();
  ZbBuffer copy(original);
  static_cast<char*>(copy)[0] = 42;
  EXPECT_EQ(static_cast<char*>(original)[0], 1);

  ZbBuffer assigned(3);
  // The old three bytes give way to eight. The differing addresses checked below show that the
  // data was copied and not shared.
  assigned = original;
  EXPECT_EQ(assigned.getSize(), 8);
  EXPECT_NE(static_cast<void*>(assigned), static_cast<void*>(original));
  EXPECT_EQ(Bytes(assigned, 8), Bytes(original, 8));
  // The content must survive this: releasing the old storage before copying would destroy the
  // source as well.
  assigned = static_cast<const ZbBuffer&>(assigned);  // self-assignment
  EXPECT_EQ(Bytes(assigned, 8), Bytes(original, 8));

  // Follows one block through two moves, first into moved and then into target. The unchanged
  // address shows that it is handed on, not copied, and each source is left with size 0.
  const void* storage = static_cast<void*>(original);
  ZbBuffer moved(std::move(original));
  EXPECT_EQ(static_cast<void*>(moved), storage);
  EXPECT_EQ(moved.getSize(), 8);
  EXPECT_EQ(static_cast<void*>(original), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(original.getSize(), 0);

  ZbBuffer target(2);
  target = std::move(moved);
  EXPECT_EQ(static_cast<void*>(target), storage);
  EXPECT_EQ(moved.getSize(), 0);  // NOLINT(bugprone-use-after-move)

  // The braces matter: with ZbBuffer() in their place the line would declare a function.
  ZbBuffer fromEmpty(ZbBuffer{});
  EXPECT_EQ(fromEmpty.getSize(), 0);
  // A null source with a positive size is allowed and gives that many zero bytes.
  ZbBuffer zeros(nullptr, 3);
  EXPECT_EQ(Bytes(zeros, 3), std::string(3, '\0'));
}

}  // namespace
