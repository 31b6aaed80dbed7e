/*
 * Builds the compound byte-stream operations (integers in low-byte-first order, strings,
 * full-length transfers, copying) on the primitives read, write and tell, then supplies two
 * concrete streams, one in memory and one over a file handle. A primitive may move fewer bytes
 * than asked, so the helpers that need a full count loop until it is reached or a call returns
 * zero or less. The memory stream keeps its data in fixed-size blocks reached through a table of
 * pointers, with a 32-bit position and size. The file stream passes each call to the platform
 * layer and turns its errors into exceptions.
 */
#include "shared/zblib/zbbytestream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/os/file_handle.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr int32_t kBlockSize = 32768;
// With 32 slots the table covers 32 * 32768 = 1048576 bytes before it must grow; the blocks
// themselves are allocated only when written to.
constexpr int32_t kInitialTableLength = 32;
constexpr int kSkipChunk = 512;
constexpr int kCopyChunk = 4096;

// The caller passes its own __LINE__, since expanding it here would give this line every time. The
// errno of -1 makes ZbException leave the errno out of its log line.
[[noreturn]] void raise(const char* funcName, const std::string& message, int line) {
  throw ZbException(funcName, message, zbSourceBaseName(__FILE__), line, -1);
}

// Keeps a position inside 0..INT32_MAX, so the later cast to int32_t loses nothing: -5 becomes 0.
int64_t clampPosition(int64_t target) { return std::clamp<int64_t>(target, 0, INT32_MAX); }

}  // namespace

// --- ZbByteStream ------------------------------------------------------------

ZbByteStream::~ZbByteStream() = default;

// Forward-only seek for streams that cannot reposition: the target is turned into a distance, and
// that many bytes are read and thrown away. From position 100, an absolute offset of 1124 leaves
// 1024 bytes to skip, at least two reads of 512.
void ZbByteStream::seek(int64_t offset, int whence) {
  int64_t distance = 0;
  switch (whence) {
    case 0: {
      const int64_t current = tell();
      if (offset < current) {
        raise("ZbByteStream::seek", "Seeking backward is not supported by this byte stream.",
              __LINE__);
      }
      distance = offset - current;
      break;
    }
    case 1:
      if (offset < 0) {
        raise("ZbByteStream::seek", "Seeking backward is not supported by this byte stream.",
              __LINE__);
      }
      distance = offset;
      break;
    case 2:
      raise("ZbByteStream::seek", "Seeking from the end is not supported by this byte stream.",
            __LINE__);
    default:
      raise("ZbByteStream::seek", "Invalid value for 'whence' passed as input.", __LINE__);
  }
  char scratch[kSkipChunk];
  while (distance > 0) {
    const int got = read(scratch, static_cast<int>(std::min<int64_t>(distance, kSkipChunk)));
    // Reaching the end is not an error: the stream just stays there, short of the requested
    // offset.
    if (got <= 0) break;
    distance -= got;
  }
}

CHxError ZbByteStream::FeedSetEOF(int64_t /*value*/) {
  return FXErrorUtil::ErrorInt(FX_CODE_LOCATION("ZbByteStream::FeedSetEOF"), 1,
                               "Not Supported.Implementation is in DLPTargetDataStream");
}

uint8_t ZbByteStream::read8() {
  uint8_t byte = 0;
  if (read(&byte, 1) != 1) {
    raise("ZbByteStream::read8", "Unexpected end of stream encountered.", __LINE__);
  }
  return byte;
}

// Low byte first, so the bytes 34 12 give 0x1234. Each byte has its own statement because the
// operands of one expression could be evaluated, and so read, in either order.
uint32_t ZbByteStream::read16() {
  const uint32_t b0 = read8();
  const uint32_t b1 = read8();
  return b0 | b1 << 8;
}

uint32_t ZbByteStream::read32() {
  const uint32_t b0 = read8();
  const uint32_t b1 = read8();
  const uint32_t b2 = read8();
  const uint32_t b3 = read8();
  return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

void ZbByteStream::write8(uint8_t value) { write(&value, 1); }

// Only the low 16 bits are stored: 0x12345 is written as 45 23.
void ZbByteStream::write16(uint32_t value) {
  write8(static_cast<uint8_t>(value));
  write8(static_cast<uint8_t>(value >> 8));
}

void ZbByteStream::write32(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) write8(static_cast<uint8_t>(value >> shift));
}

// Returns fewer than count bytes when the stream ends early, so callers must compare the result
// with what they asked for.
int ZbByteStream::readAll(void* buffer, int count) {
  auto* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    const int got = read(out + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

void ZbByteStream::writeAll(const void* data, int count) {
  const auto* in = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    const int taken = write(in + done, count - done);
    // A stream that takes nothing would be asked for ever.
    if (taken <= 0) raise("ZbByteStream::writeAll", "The stream took no bytes.", __LINE__);
    done += taken;
  }
}

// Reads byte by byte so that nothing after the terminator is consumed. The end of the stream also
// ends the text, without an error.
std::string ZbByteStream::readString() {
  std::string text;
  char byte;
  while (read(&byte, 1) == 1 && byte != '\0') text.push_back(byte);
  return text;
}

void ZbByteStream::writeString(const char* text) {
  if (text == nullptr) text = "";
  // The + 1 sends the terminator that readString stops at: "abc" takes 4 bytes, and a null text is
  // stored as a single zero byte.
  writeAll(text, static_cast<int>(strlen(text) + 1));
}

// Copies from the source's current position to its end; neither stream is rewound before or after.
void ZbByteStream::copy(ZbByteStream& source) {
  char chunk[kCopyChunk];
  int got;
  while ((got = source.read(chunk, kCopyChunk)) > 0) writeAll(chunk, got);
}

// --- ZbMemoryByteStream ------------------------------------------------------

const int32_t ZbMemoryByteStream::block_size = kBlockSize;

// After the initial data is copied in, the position is just past it, so a reader must seek to 0
// first.
ZbMemoryByteStream::ZbMemoryByteStream(const void* data, int size)
    : blocks_(new char*[kInitialTableLength]()),
      tableLength_(kInitialTableLength),
      position_(0),
      size_(0) {
  if (data == nullptr) return;
  try {
    writeAll(data, size);
  } catch (...) {
    release();  // the destructor does not run for a constructor that throws
    throw;
  }
}

ZbMemoryByteStream::~ZbMemoryByteStream() { release(); }

void ZbMemoryByteStream::release() {
  if (blocks_ == nullptr) return;
  for (int32_t i = 0; i < tableLength_; ++i) delete[] blocks_[i];
  delete[] blocks_;
  blocks_ = nullptr;
  tableLength_ = 0;
}

// Serves at most the rest of one block per call: at position 32760 a request for 100 returns 8
// bytes, and the next call starts the following block. readAll hides this split.
int ZbMemoryByteStream::read(void* buffer, int count) {
  if (buffer == nullptr) return 0;
  int64_t n = std::min<int64_t>(count, static_cast<int64_t>(size_) - position_);
  if (n <= 0) return 0;
  const int32_t index = position_ / kBlockSize;
  const int32_t offset = position_ % kBlockSize;
  n = std::min<int64_t>(n, kBlockSize - offset);
  // A block never allocated lies in a gap left by seeking ahead of the data, and reads as zeros.
  if (index >= tableLength_ || blocks_[index] == nullptr) {
    memset(buffer, 0, static_cast<size_t>(n));
  } else {
    memcpy(buffer, blocks_[index] + offset, static_cast<size_t>(n));
  }
  position_ += static_cast<int32_t>(n);
  return static_cast<int>(n);
}

int ZbMemoryByteStream::write(const void* data, int count) {
  // Even a write of zero bytes goes on from here: it allocates the block and can raise size_ to a
  // position set beyond the end.
  if (data == nullptr || count < 0) count = 0;
  const int32_t index = position_ / kBlockSize;
  const int32_t offset = position_ % kBlockSize;
  if (index >= tableLength_) {
    // Only the table of block pointers grows; the blocks stay where they are.
    char** table = new char*[static_cast<size_t>(index) + 1]();
    std::copy(blocks_, blocks_ + tableLength_, table);
    delete[] blocks_;
    blocks_ = table;
    tableLength_ = index + 1;
  }
  if (blocks_[index] == nullptr) blocks_[index] = new char[kBlockSize]();
  int32_t n = std::min(count, kBlockSize - offset);
  n = std::min(n, INT32_MAX - position_);  // the position never passes the limit
  // At position 2147483647 no room is left and n becomes 0; throwing separates this from an empty
  // write, which returns 0 normally.
  if (n == 0 && count > 0) raise("ZbMemoryByteStream::write", "The stream is full.", __LINE__);
  if (n > 0) memcpy(blocks_[index] + offset, data, static_cast<size_t>(n));
  position_ += n;
  size_ = std::max(size_, position_);
  return n;
}

// Moving past the end is allowed and allocates nothing; size_ changes only at the next write. With
// whence 2 the offset counts back from the end, so size 100 and offset 10 give 90.
void ZbMemoryByteStream::seek(int64_t offset, int whence) {
  int64_t target;
  switch (whence) {
    case 2:
      if (__builtin_sub_overflow(static_cast<int64_t>(size_), offset, &target)) {
        // On overflow the target saturates in the direction of the true result, which
        // clampPosition then brings into range.
        target = offset < 0 ? INT64_MAX : INT64_MIN;
      }
      break;
    case 1:
      if (__builtin_add_overflow(static_cast<int64_t>(position_), offset, &target)) {
        target = offset < 0 ? INT64_MIN : INT64_MAX;
      }
      break;
    default:
      target = offset;
      break;
  }
  position_ = static_cast<int32_t>(clampPosition(target));
}

// Only shrinks; a size at or above the current one changes nothing.
void ZbMemoryByteStream::truncate(int64_t newSize) {
  if (newSize < 0) raise("ZbMemoryByteStream::truncate", "Size can't be negative", __LINE__);
  if (newSize >= size_) return;
  size_ = static_cast<int32_t>(newSize);
  position_ = std::min(position_, size_);
  // Number of blocks still needed, rounded up: 32768 bytes keep 1 block, 32769 keep 2.
  const int32_t kept = size_ == 0 ? 0 : (size_ - 1) / kBlockSize + 1;
  for (int32_t i = kept; i < tableLength_; ++i) {
    delete[] blocks_[i];
    blocks_[i] = nullptr;
  }
  // Clear what was cut from the last kept block, so that growing the stream
  // again never brings the old bytes back.
  if (kept > 0 && kept - 1 < tableLength_ && blocks_[kept - 1] != nullptr) {
    // Bytes in use in the last kept block, from 1 to 32768; a full block leaves nothing to clear.
    const int32_t used = size_ - (kept - 1) * kBlockSize;
    memset(blocks_[kept - 1] + used, 0, static_cast<size_t>(kBlockSize - used));
  }
}

// --- ZbStdioByteStream -------------------------------------------------------

ZbStdioByteStream::ZbStdioByteStream(const char* path, const char* mode)
    : path_(path != nullptr ? path : ""), readable_(false), writable_(false) {
  if (mode == nullptr) mode = "rw";
  // Any other letter voids the whole mode, so "rb" is refused rather than read as "r".
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c == 'r' || *c == 'R') {
      readable_ = true;
    } else if (*c == 'w' || *c == 'W') {
      writable_ = true;
    } else {
      readable_ = writable_ = false;
      break;
    }
  }
  // A mode without either letter would empty the file and leave a stream
  // that can do nothing: refused like any other bad mode.
  if (!readable_ && !writable_) {
    raise("ZbStdioByteStream", std::string("Illegal mode '") + mode + "' passed as input.",
          __LINE__);
  }
  uint32_t access = 0;
  if (readable_) access |= GENERIC_READ;
  if (writable_) access |= GENERIC_WRITE;
  // Reading and writing opens or creates the file and keeps its contents, reading alone needs an
  // existing file, and writing alone starts from an empty one.
  const uint32_t disposition =
      readable_ && writable_ ? OPEN_ALWAYS : (readable_ ? OPEN_EXISTING : CREATE_ALWAYS);
  const CHxError error = FXFile::ZBCreateFile(
      handle_, path_, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0);
  if (error.IsError()) {
    raise("ZbStdioByteStream", "Couldn't open " + path_ + ": " + error.AsString(), __LINE__);
  }
}

// Works on a duplicate, so closing this stream leaves the caller's handle open and still the
// caller's to close.
ZbStdioByteStream::ZbStdioByteStream(int handle) : readable_(true), writable_(true) {
  int copy = -1;
  if (zb::os::DuplicateFileHandle(handle, &copy) != ERROR_SUCCESS) {
    raise("ZbStdioByteStream", "Couldn't duplicate handle", __LINE__);
  }
  handle_.reset(copy);
}

ZbStdioByteStream::~ZbStdioByteStream() { close(); }

void ZbStdioByteStream::close() {
  handle_.reset();
  path_.clear();
}

int ZbStdioByteStream::read(void* buffer, int count) {
  if (!readable_) {
    raise("ZbStdioByteStream::read", "The stream has not been open for reading.", __LINE__);
  }
  uint32_t got = 0;
  // A negative count would turn into a huge unsigned one, so it is raised to 0 first.
  const CHxError error =
      FXFile::ZBReadFile(handle_, buffer, static_cast<uint32_t>(std::max(count, 0)), &got);
  if (error.IsError()) raise("ZbStdioByteStream::read", error.AsString(), __LINE__);
  return static_cast<int>(got);
}

int ZbStdioByteStream::write(const void* data, int count) {
  if (!writable_) {
    raise("ZbStdioByteStream::write", "The stream has not been open for writing.", __LINE__);
  }
  uint32_t taken = 0;
  const CHxError error =
      FXFile::ZBWriteFile(handle_, data, static_cast<uint32_t>(std::max(count, 0)), &taken);
  if (error.IsError()) raise("ZbStdioByteStream::write", error.AsString(), __LINE__);
  return static_cast<int>(taken);
}

void ZbStdioByteStream::seek(int64_t offset, int whence) {
  // Every whence other than 0 and 1 means the end of the file.
  const uint32_t method = whence == 0 ? FILE_BEGIN : (whence == 1 ? FILE_CURRENT : FILE_END);
  const CHxError error = FXFile::ZBSetFilePointer(handle_, offset, nullptr, method);
  if (error.IsError()) raise("ZbStdioByteStream::seek", error.AsString(), __LINE__);
}

int64_t ZbStdioByteStream::tell() const {
  int64_t position = 0;
  // A move of 0 from the current place changes nothing but reports the position.
  const CHxError error = FXFile::ZBSetFilePointer(handle_, 0, &position, FILE_CURRENT);
  if (error.IsError()) raise("ZbStdioByteStream::tell", error.AsString(), __LINE__);
  return position;
}

void ZbStdioByteStream::truncate(int64_t size) {
  if (size < 0) raise("ZbStdioByteStream::truncate", "Size can't be negative", __LINE__);
  const CHxError error = FXFile::ZBTruncateFile(handle_, static_cast<uint64_t>(size));
  if (error.IsError()) raise("ZbStdioByteStream::truncate", error.AsString(), __LINE__);
}
