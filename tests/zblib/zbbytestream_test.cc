// Byte streams: little-endian values and strings, the memory stream's
// blocks, holes, seeks and truncation (cut bytes never come back), the
// forward-only base seek, and the file stream over real files.
#include "shared/zblib/zbbytestream.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/zbexception.h"
#include "support/test_env.h"

namespace {

class ZbByteStreamTest : public ::testing::Test {
 protected:
  // ZbException writes to the default log; keep it inside the test's world.
  zbtest::TestEnv env_;
};

// The message of the ZbException `fn` throws; "<none>" when it throws none.
std::string ThrownMessage(const std::function<void()>& fn, std::string* funcName = nullptr) {
  try {
    fn();
  } catch (const ZbException& e) {
    // Filled only when something is thrown; otherwise the caller's string keeps its old value.
    if (funcName != nullptr) *funcName = e.getFuncName();
    return e.getMessage();
  }
  return "<none>";
}

// Rewinds first and leaves the position at the end, so a caller that goes on with the stream must
// seek again. The loop is needed because one read may return fewer bytes than asked although more
// follow, as at a memory stream's block end.
std::string Contents(ZbByteStream& stream) {
  stream.seek(0, 0);
  std::string bytes;
  char chunk[1000];
  int got;
  while ((got = stream.read(chunk, sizeof(chunk))) > 0) bytes.append(chunk, got);
  return bytes;
}

// --- Values and strings ----------------------------------------------------------

TEST_F(ZbByteStreamTest, ValuesRoundTripLittleEndian) {
  struct Row {
    int width;
    uint32_t value;
    // Built from a C literal, which ends at its first NUL, so a row cannot hold a zero byte this
    // way.
    std::string bytes;
  };
  const Row rows[] = {
      {8, 0xA5, "\xA5"},
      {16, 0x1234, "\x34\x12"},
      {16, 0xFFFF0102, "\x02\x01"},  // only the low 16 bits go out
      {32, 0x01020304, "\x04\x03\x02\x01"},
      {32, 0xFFFFFFFF, "\xFF\xFF\xFF\xFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    ZbMemoryByteStream stream;
    if (row.width == 8) stream.write8(static_cast<uint8_t>(row.value));
    // The row's value goes in uncut, so 0xFFFF0102 shows the high half being dropped on the way to
    // the bytes 02 01.
    if (row.width == 16) stream.write16(row.value);
    if (row.width == 32) stream.write32(row.value);
    EXPECT_EQ(Contents(stream), row.bytes);
    stream.seek(0, 0);
    // Width 32 needs its own case because shifting a 32-bit 1 by 32 is undefined. For width 16 the
    // mask is 0xFFFF, so 0xFFFF0102 is expected back as 0x0102.
    const uint32_t mask = row.width == 32 ? 0xFFFFFFFF : (1u << row.width) - 1;
    uint32_t back = 0;
    if (row.width == 8) back = stream.read8();
    if (row.width == 16) back = stream.read16();
    if (row.width == 32) back = stream.read32();
    EXPECT_EQ(back, row.value & mask);
    EXPECT_EQ(stream.tell(), row.width / 8);
  }
}

TEST_F(ZbByteStreamTest, ShortValuesThrow) {
  const std::vector<std::function<void(ZbByteStream&)>> reads = {
      [](ZbByteStream& s) { s.read8(); },
      [](ZbByteStream& s) { s.read16(); },
      [](ZbByteStream& s) { s.read32(); },
  };
  // The index doubles as the number of bytes present: none for read8, one for read16, two for
  // read32. Each read thus runs out before its value is complete.
  for (size_t i = 0; i < reads.size(); ++i) {
    const char bytes[3] = {1, 2, 3};
    ZbMemoryByteStream stream(bytes, static_cast<int>(i));  // one byte too few
    // The constructor leaves the position after the initial bytes. Without this rewind the wider
    // reads would fail on their first byte and never meet a partly present value.
    stream.seek(0, 0);
    std::string funcName;
    EXPECT_EQ(ThrownMessage([&] { reads[i](stream); }, &funcName),
              "Unexpected end of stream encountered.")
        << i;
    // The wider reads must report read8 too: the exception names the byte read that ran out, not
    // the value read the caller asked for.
    EXPECT_EQ(funcName, "ZbByteStream::read8");
  }
}

TEST_F(ZbByteStreamTest, Strings) {
  ZbMemoryByteStream stream;
  stream.writeString("abc");
  EXPECT_EQ(stream.size(), 4);
  // A null pointer goes out as a lone NUL. If it wrote nothing, the second readString below would
  // already give "xy".
  stream.writeString(nullptr);
  stream.write("xy", 2);  // no NUL at the end
  stream.seek(0, 0);
  EXPECT_EQ(stream.readString(), "abc");
  EXPECT_EQ(stream.tell(), 4);
  EXPECT_EQ(stream.readString(), "");
  // The end of the stream ends a string just as a NUL does. With no byte left, readString gives ""
  // where read8 would throw, so "" alone does not tell an empty string from the end.
  EXPECT_EQ(stream.readString(), "xy");
  EXPECT_EQ(stream.readString(), "");
}

TEST_F(ZbByteStreamTest, CopyAppendsTheRestOfTheSource) {
  std::string text(10000, '\0');
  // Steps of 7 run through all 256 byte values before repeating, so NULs and bytes above 0x7F are
  // copied as well.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  ZbMemoryByteStream source(text.data(), static_cast<int>(text.size()));
  // The copy starts at the source's position, so the first 100 bytes stay out. The target stands
  // after "head" and ends up with 4 + 9900 bytes.
  source.seek(100, 0);
  ZbMemoryByteStream target("head", 4);
  target.copy(source);
  EXPECT_EQ(Contents(target), "head" + text.substr(100));
}

// --- The memory stream -------------------------------------------------------------

TEST_F(ZbByteStreamTest, MemoryStreamStartsAfterItsInitialBytes) {
  ZbMemoryByteStream stream("0123456789", 10);
  EXPECT_EQ(stream.size(), 10);
  EXPECT_EQ(stream.tell(), 10);
  char byte;
  // At the end, read reports 0 bytes and does not throw; only the value reads treat that as an
  // error.
  EXPECT_EQ(stream.read(&byte, 1), 0);
  EXPECT_EQ(Contents(stream), "0123456789");
}

TEST_F(ZbByteStreamTest, ReadsStopAtBlockEndsButReadAllGoesOn) {
  std::vector<char> data(40000, 'q');
  ZbMemoryByteStream stream(data.data(), static_cast<int>(data.size()));
  stream.seek(0, 0);
  std::vector<char> out(40000);
  // A block holds 32768 bytes and one read does not cross into the next. readAll goes on with the
  // remaining 7232, so callers that need a full count must use it or loop.
  EXPECT_EQ(stream.read(out.data(), 40000), 32768);
  stream.seek(0, 0);
  EXPECT_EQ(stream.readAll(out.data(), 40000), 40000);
  EXPECT_EQ(out, data);
  EXPECT_EQ(stream.readAll(out.data(), 10), 0);
}

TEST_F(ZbByteStreamTest, HolesReadAsZero) {
  ZbMemoryByteStream stream;
  // Moving past the end does not grow the stream; only the write that follows does, to position +
  // 1.
  stream.seek(2000000, 0);
  EXPECT_EQ(stream.size(), 0);
  stream.write8(0x7F);
  EXPECT_EQ(stream.size(), 2000001);
  stream.seek(0, 0);
  // Prefilled with ones, so the zeros counted below must have been put there by the read.
  std::vector<char> out(2000001, 1);
  ASSERT_EQ(stream.readAll(out.data(), 2000001), 2000001);
  EXPECT_EQ(std::count(out.begin(), out.end() - 1, '\0'), 2000000);
  EXPECT_EQ(out.back(), 0x7F);

  // A write of nothing still raises the size to the position.
  ZbMemoryByteStream empty;
  empty.seek(100000, 0);
  EXPECT_EQ(empty.write("", 0), 0);
  EXPECT_EQ(empty.size(), 100000);
}

TEST_F(ZbByteStreamTest, MemorySeeks) {
  struct Row {
    int64_t start;
    int64_t offset;
    int whence;
    int64_t position;
  };
  // The stream holds 100 bytes, and whence 2 subtracts the offset: 100 - 30 = 70, 100 - (-10) =
  // 110. In the extreme rows, 10 + INT64_MAX and 100 - INT64_MIN do not fit in 64 bits, so the
  // seek must clamp without letting the sum wrap to a negative position.
  const Row rows[] = {
      {0, 30, 2, 70},    // counts back from the end
      {0, 200, 2, 0},    // before the start: 0
      {0, -10, 2, 110},  // past the end
      {3, -5, 1, 0},     // from the position, clamped
      {3, 5, 1, 8},
      {50, 5, 7, 5},                 // any other whence: from the start
      {0, INT64_MAX, 0, INT32_MAX},  // held within the stream's limit
      {10, INT64_MAX, 1, INT32_MAX},
      {0, INT64_MIN, 2, INT32_MAX},
      {10, INT64_MIN, 1, 0},
  };
  const std::string hundred(100, 'h');
  for (const Row& row : rows) {
    ZbMemoryByteStream stream(hundred.data(), 100);
    stream.seek(row.start, 0);
    stream.seek(row.offset, row.whence);
    EXPECT_EQ(stream.tell(), row.position) << row.offset << " " << row.whence;
    EXPECT_EQ(stream.size(), 100);
  }
  ZbMemoryByteStream stream(hundred.data(), 100);
  // Lands on 110, ten past the end, where a read must give 0 bytes and not a negative count.
  stream.seek(-10, 2);
  char byte;
  EXPECT_EQ(stream.read(&byte, 1), 0);
}

TEST_F(ZbByteStreamTest, TruncateOnlyShortens) {
  const std::string hundred(100, 'h');
  ZbMemoryByteStream stream(hundred.data(), 100);
  stream.seek(80, 0);
  // A size above the current one is ignored: truncate does not extend the stream, nor does it move
  // the position.
  stream.truncate(200);
  EXPECT_EQ(stream.size(), 100);
  EXPECT_EQ(stream.tell(), 80);
  stream.truncate(50);
  EXPECT_EQ(stream.size(), 50);
  // A position beyond the cut is pulled back to the new end; one before it, like 10 below, stays.
  EXPECT_EQ(stream.tell(), 50);
  stream.seek(10, 0);
  stream.truncate(20);
  EXPECT_EQ(stream.tell(), 10);
  EXPECT_EQ(ThrownMessage([&] { stream.truncate(-1); }), "Size can't be negative");
  EXPECT_EQ(stream.size(), 20);
  stream.truncate(0);
  EXPECT_EQ(stream.size(), 0);
  EXPECT_EQ(stream.tell(), 0);
}

TEST_F(ZbByteStreamTest, TruncatedBytesNeverComeBack) {
  // The cuts fall before the first block, inside it, exactly on the edge of the second, and inside
  // the second. The 70000 bytes span three blocks, so both whole dropped blocks and the tail of a
  // kept one are covered.
  for (int cut : {0, 100, 32768, 40000}) {
    SCOPED_TRACE(cut);
    std::vector<char> data(70000, '\xAB');
    ZbMemoryByteStream stream(data.data(), static_cast<int>(data.size()));
    stream.truncate(cut);
    stream.seek(69999, 0);
    stream.write8(1);  // grows over the cut bytes again
    ASSERT_EQ(stream.size(), 70000);
    stream.seek(0, 0);
    std::vector<char> out(70000);
    ASSERT_EQ(stream.readAll(out.data(), 70000), 70000);
    EXPECT_EQ(std::count(out.begin(), out.begin() + cut, '\xAB'), cut);
    // For a cut at 100 this expects 69899 zeros. The last byte is left out because it is the 1
    // written above.
    EXPECT_EQ(std::count(out.begin() + cut, out.end() - 1, '\0'), 69999 - cut);
  }
}

TEST_F(ZbByteStreamTest, MemoryStreamStopsAtItsLimit) {
  ZbMemoryByteStream stream;
  stream.seek(INT32_MAX - 2, 0);
  // Two places are left below the limit, so write takes two of the four bytes and reports the
  // short count. It throws only once no place is left, as in the next call.
  EXPECT_EQ(stream.write("abcd", 4), 2);
  EXPECT_EQ(stream.size(), INT32_MAX);
  EXPECT_EQ(ThrownMessage([&] { stream.write("c", 1); }), "The stream is full.");
  stream.seek(INT32_MAX - 3, 0);
  // Three places are left for six bytes. Where write would return a short count, writeAll must
  // throw, since its caller gets no count to check.
  EXPECT_EQ(ThrownMessage([&] { stream.writeAll("abcdef", 6); }), "The stream is full.");
  EXPECT_EQ(stream.size(), INT32_MAX);
}

TEST_F(ZbByteStreamTest, StreamsAreSharedThroughSPBase) {
  auto* stream = new ZbMemoryByteStream("ab", 2);
  // A new stream counts no owners until the first SPBase takes it, so the count is 1 with holder
  // alone and 2 while second lives.
  EXPECT_EQ(stream->getCount(), 0);
  SPBase holder(stream);
  {
    SPBase second(holder);
    EXPECT_EQ(stream->getCount(), 2);
  }
  EXPECT_EQ(stream->getCount(), 1);
  EXPECT_EQ(Contents(*static_cast<ZbByteStream*>(holder.get())), "ab");
}

// --- The base seek and writeAll, through a host's own streams ----------------------------

// A forward-only source of `length` bytes (byte i is i mod 251).
class CountingSource : public ZbByteStream {
 public:
  explicit CountingSource(int64_t length) : length_(length) {}
  int read(void* buffer, int count) override {
    // Records the biggest request, which shows how large the pieces are in which the base seek
    // skips.
    largest_read = std::max(largest_read, count);
    // Compared in 64 bits, because the bytes left may not fit an int. At the end this gives 0, so
    // the position cannot pass the length.
    const int n = static_cast<int>(std::min<int64_t>(count, length_ - position_));
    for (int i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = (position_ + i) % 251;
    position_ += n;
    return n;
  }
  int write(const void*, int) override { return 0; }  // takes nothing
  int64_t tell() const override { return position_; }
  void truncate(int64_t) override {}
  int largest_read = 0;

 private:
  int64_t length_;
  int64_t position_ = 0;
};

TEST_F(ZbByteStreamTest, BaseSeekSkipsForwardOnly) {
  CountingSource source(5000);
  source.seek(1000, 1);
  EXPECT_EQ(source.tell(), 1000);
  source.seek(3000, 0);
  EXPECT_EQ(source.tell(), 3000);
  // Reading the byte itself, 239, checks that the skip consumed real data and did not merely
  // adjust a number.
  EXPECT_EQ(source.read8(), 3000 % 251);
  // Skipping 1000 bytes takes reads of 512 and 488, so a long skip needs only a small buffer.
  EXPECT_EQ(source.largest_read, 512);
  source.seek(100000, 0);  // stops at the end
  EXPECT_EQ(source.tell(), 5000);

  struct Row {
    int64_t offset;
    int whence;
    const char* message;
  };
  // The source now stands at 5000, so offset 10 from the start lies behind it. An unknown whence
  // is refused here, whereas the memory stream counts it from the start.
  const Row rows[] = {
      {10, 0, "Seeking backward is not supported by this byte stream."},
      {-1, 1, "Seeking backward is not supported by this byte stream."},
      {0, 2, "Seeking from the end is not supported by this byte stream."},
      {0, 3, "Invalid value for 'whence' passed as input."},
  };
  for (const Row& row : rows) {
    std::string funcName;
    EXPECT_EQ(ThrownMessage([&] { source.seek(row.offset, row.whence); }, &funcName), row.message);
    EXPECT_EQ(funcName, "ZbByteStream::seek");
  }
}

TEST_F(ZbByteStreamTest, WriteAllRefusesAStreamThatTakesNothing) {
  CountingSource sink(0);
  // A sink that keeps returning 0 would make a plain retry loop run forever, so writeAll must give
  // up with an exception.
  EXPECT_EQ(ThrownMessage([&] { sink.writeAll("abc", 3); }), "The stream took no bytes.");
  sink.writeAll("", 0);  // nothing to write is fine
}

// --- The file stream -----------------------------------------------------------------

TEST_F(ZbByteStreamTest, FileStreamModes) {
  const std::string path = env_.Path("data.bin");
  {
    ZbStdioByteStream writer(path.c_str(), "W");
    // Little-endian order puts these bytes in the file as "abcd". The scope then closes the writer
    // before the reader opens the same path.
    writer.write32(0x64636261);
    EXPECT_EQ(writer.tell(), 4);
    EXPECT_EQ(ThrownMessage([&] {
                char byte;
                writer.read(&byte, 1);
              }),
              "The stream has not been open for reading.");
  }
  {
    ZbStdioByteStream reader(path.c_str(), "r");
    EXPECT_EQ(reader.readString(), "abcd");
    EXPECT_EQ(ThrownMessage([&] { reader.write8(1); }),
              "The stream has not been open for writing.");
  }
  {
    ZbStdioByteStream both(path.c_str(), nullptr);  // "rw": keeps the content
    // Unlike the memory stream, which subtracts, the file stream adds the offset to the end: 4 - 2
    // = 2.
    both.seek(-2, 2);                               // end plus the offset
    EXPECT_EQ(both.tell(), 2);
    EXPECT_EQ(both.read8(), 'c');
    both.seek(0, 2);
    both.writeString("ef");
    // The file holds "abcd", "ef" and the NUL from writeString, 7 bytes in all; cutting at 6
    // removes just the NUL.
    both.truncate(6);
    EXPECT_EQ(Contents(both), "abcdef");
  }
  {
    ZbStdioByteStream writer(path.c_str(), "w");  // empties the file
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST_F(ZbByteStreamTest, FileStreamRefusals) {
  const std::string missing = env_.Path("missing.bin");
  std::string funcName;
  const std::string openError =
      ThrownMessage([&] { ZbStdioByteStream stream(missing.c_str(), "r"); }, &funcName);
  // Searching backward from index 0 makes this a prefix test. The reason after the colon comes
  // from outside the test, so it is only required not to be empty.
  EXPECT_EQ(openError.rfind("Couldn't open " + missing + ": ", 0), 0u) << openError;
  EXPECT_GT(openError.size(), ("Couldn't open " + missing + ": ").size());
  EXPECT_EQ(funcName, "ZbStdioByteStream");

  // The file does not exist, yet the mode is what gets reported, so it must be checked before the
  // open is tried.
  for (const char* mode : {"x", "rx", ""}) {
    EXPECT_EQ(ThrownMessage([&] { ZbStdioByteStream stream(missing.c_str(), mode); }),
              std::string("Illegal mode '") + mode + "' passed as input.");
  }
  EXPECT_EQ(ThrownMessage([] { ZbStdioByteStream stream(-1); }), "Couldn't duplicate handle");

  ZbStdioByteStream stream(env_.Path("closed.bin").c_str(), "rw");
  stream.close();
  // Only the fact that a closed stream throws is fixed here, not the wording.
  EXPECT_NE(ThrownMessage([&] { stream.write8(1); }), "<none>");
  EXPECT_NE(ThrownMessage([&] { stream.read8(); }), "<none>");
}

TEST_F(ZbByteStreamTest, FileStreamOnADuplicatedHandle) {
  const std::string path = env_.Path("handle.bin");
  // O_CREAT makes the file even though the handle can only read, so it starts empty and the read
  // below gives 0 bytes.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);  // read-only
  ASSERT_GE(fd, 0);
  ZbStdioByteStream stream(fd);
  close(fd);  // the stream keeps its own duplicate
  EXPECT_EQ(stream.tell(), 0);
  char byte;
  EXPECT_EQ(stream.read(&byte, 1), 0);
  // Believed writable whatever the handle allows: the system says no.
  EXPECT_NE(ThrownMessage([&] { stream.write8(1); }), "<none>");
}

TEST_F(ZbByteStreamTest, FeedSetEOFIsNeverSupported) {
  ZbMemoryByteStream memory;
  ZbStdioByteStream file(env_.Path("eof.bin").c_str(), "rw");
  CountingSource source(1);
  for (ZbByteStream* stream : std::vector<ZbByteStream*>{&memory, &file, &source}) {
    // The refusal comes back as an error value, not as a ZbException, so a caller has to look at
    // the result.
    const CHxError error = stream->FeedSetEOF(0);
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
    EXPECT_NE(error.AsString().find("Not Supported.Implementation is in DLPTargetDataStream"),
              std::string::npos);
  }
}

}  // namespace
