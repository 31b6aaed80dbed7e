// Byte streams: sequential sources and sinks of bytes with 64-bit positions.
//
// ZbByteStream is the interface: read and write of raw bytes, little-endian
// 8/16/32-bit values, NUL-terminated strings and stream-to-stream copy, all
// built on the virtual read and write. ZbMemoryByteStream keeps its bytes in
// memory in blocks of 32 KiB (bytes never written read as zero; at most
// 2,147,483,647 bytes). ZbStdioByteStream works on a file.
//
// Streams are SPEnabled: share them through SPBase holders; they are never
// copied. Failures throw ZbException (file errors carry the utility layer's
// error text, which names the path); only FeedSetEOF answers with a CHxError,
// always an error since no stream here supports it. No operation locks: one
// thread uses a stream at a time.
//
//   SPBase holder(new ZbMemoryByteStream());
//   auto* stream = static_cast<ZbByteStream*>(holder.get());
//   stream->write32(0x01020304);  // bytes 04 03 02 01
#pragma once

#include <cstdint>
#include <string>

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_error.h"
#include "shared/zblib/zbsp.h"

class ZbByteStream : public SPEnabled {
 public:
  ZbByteStream() = default;
  ZbByteStream(const ZbByteStream&) = delete;
  ZbByteStream& operator=(const ZbByteStream&) = delete;
  ~ZbByteStream() override;

  // Up to `count` bytes into `buffer`; the number delivered, 0 at the end.
  virtual int read(void* buffer, int count) = 0;
  // Up to `count` bytes from `data`; the number taken.
  virtual int write(const void* data, int count) = 0;
  // `whence` 0 from the start, 1 from the position, 2 from the end. The base
  // form serves forward-only streams: it skips forward by reading and
  // throws for any move backward or from the end.
  virtual void seek(int64_t offset, int whence);
  virtual int64_t tell() const = 0;
  virtual void truncate(int64_t size) = 0;
  // Not supported by the streams of the library: always an error.
  virtual CHxError FeedSetEOF(int64_t value);

  // Little-endian values; a stream that ends early throws "Unexpected end of
  // stream encountered.".
  uint8_t read8();
  uint32_t read16();
  uint32_t read32();
  void write8(uint8_t value);
  void write16(uint32_t value);
  void write32(uint32_t value);

  // Reads until `count` bytes have come or a read returns 0; the number read.
  int readAll(void* buffer, int count);
  // Writes until all `count` bytes are taken; throws when a write takes none.
  void writeAll(const void* data, int count);
  // The bytes up to the next NUL (consumed, not returned) or the end.
  std::string readString();
  // The text with its NUL; null writes an empty text.
  void writeString(const char* text);
  // Appends every remaining byte of `source`.
  void copy(ZbByteStream& source);
};

class ZbMemoryByteStream : public ZbByteStream {
 public:
  // Starts with a copy of `size` bytes of `data` (none when null), positioned
  // after them.
  explicit ZbMemoryByteStream(const void* data = nullptr, int size = 0);
  ~ZbMemoryByteStream() override;

  int size() const { return size_; }

  // One call never crosses a 32 KiB block boundary; readAll/writeAll go on.
  int read(void* buffer, int count) override;
  // A write at the size limit throws. A write of 0 bytes still raises the
  // size to the position.
  int write(const void* data, int count) override;
  // Whence 2 counts back from the end: an offset of 10 is 10 bytes before
  // it. The target is held within 0 .. 2,147,483,647; the size is unchanged.
  void seek(int64_t offset, int whence) override;
  int64_t tell() const override { return position_; }
  // Only ever shortens (a larger size changes nothing); the position follows.
  // The bytes cut off are gone for good: growing the stream again shows
  // zeros there. A negative size throws.
  void truncate(int64_t size) override;

 private:
  static const int32_t block_size;

  // Frees every block and the table.
  void release();

  char** blocks_;        // each null (a hole) or one block of block_size bytes
  int32_t tableLength_;  // entries in blocks_
  int32_t position_;
  int32_t size_;
};

class ZbStdioByteStream : public ZbByteStream {
 public:
  // Opens or creates the file at `path`. `mode` holds the letters r and w in
  // any case (null: "rw"): "r" opens an existing file for reading, "w"
  // creates or empties it for writing, both open it or create it for both.
  // Any other character, or neither letter, throws "Illegal mode '<mode>'
  // passed as input."; a failed open throws "Couldn't open <path>: <error>".
  explicit ZbStdioByteStream(const char* path, const char* mode = "rw");
  // Works on a duplicate of the open file descriptor `handle` (the caller
  // keeps and closes its own), for reading and writing.
  explicit ZbStdioByteStream(int handle);
  ~ZbStdioByteStream() override;

  // Closes the file and empties the path; later reads and writes throw.
  void close();

  int read(void* buffer, int count) override;
  int write(const void* data, int count) override;
  // Whence 2 moves to the end plus the offset (the reverse of the memory
  // stream).
  void seek(int64_t offset, int whence) override;
  int64_t tell() const override;
  void truncate(int64_t size) override;

 private:
  std::string path_;
  auto_handle handle_;
  bool readable_;
  bool writable_;
};
