// RSA key files: two keys, each a scrambled blob behind a 16-bit length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_key_file.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc";
constexpr const char* kSave = "Zbc::saveRSAKeys";
constexpr const char* kLoad = "Zbc::loadRSAKeys";
constexpr const char* kCorrupt = "Cannot load RSA keys: Corrupt data or unsupported file version.";
constexpr const char* kShort = "Cannot load RSA keys: File is too short.";
constexpr int kMostBlob = 0xFFFF;  // what the 16-bit length can say
// The longest key file: the version byte and two blobs behind their lengths.
constexpr int kMostFile = 1 + 2 * (2 + kMostBlob);

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

void AppendBlob(ZbcBucket& file, const ZbcBucket& blob) {
  const unsigned char length[2] = {static_cast<unsigned char>(blob.getSize() >> 8),
                                   static_cast<unsigned char>(blob.getSize())};
  file.append(length, 2);
  file.append(blob);
}

// The whole key file of two keys; refuses what the format cannot hold.
ZbcBucket BuildKeyFile(const ZbcBucket& first, const ZbcBucket& second) {
  if (first.getSize() == 0 || second.getSize() == 0) {
    Raise(kSave, "Cannot save RSA keys: they are empty.");
  }
  const ZbcBucket a = Zbc::scrambleToBin(first);
  const ZbcBucket b = Zbc::scrambleToBin(second);
  // A cut length would make the file unreadable: refuse before writing.
  if (a.getSize() > kMostBlob || b.getSize() > kMostBlob) {
    Raise(kSave, "Cannot save RSA keys: a key is too long for the key file.");
  }
  const unsigned char version = 0x00;
  ZbcBucket file(&version, 1);
  AppendBlob(file, a);
  AppendBlob(file, b);
  return file;
}

// Reads the two blobs through `read(buffer, count)`, which returns the bytes
// it gave (fewer only at the end), and unwraps them.
template <class Read>
void ParseKeyFile(Read&& read, ZbcBucket& first, ZbcBucket& second) {
  unsigned char version = 0xFF;
  if (read(&version, 1) != 1 || version != 0x00) Raise(kLoad, kCorrupt);
  ZbcBucket blobs[2];
  for (ZbcBucket& blob : blobs) {
    unsigned char length[2];
    if (read(length, 2) != 2) Raise(kLoad, kShort);
    const int size = length[0] * 256 + length[1];
    // The writer never stores an empty key: a zero length is damage.
    if (size == 0) Raise(kLoad, kCorrupt);
    blob.resize(size);
    if (read(blob.getData(), size) != size) Raise(kLoad, kShort);
  }
  const ZbcBucket a = Zbc::unWrapKey(blobs[0]);
  const ZbcBucket b = Zbc::unWrapKey(blobs[1]);
  first = a;
  second = b;
}

}  // namespace

void Zbc::saveRSAKeys(FILE* file, const ZbcBucket& first, const ZbcBucket& second) {
  const ZbcBucket bytes = BuildKeyFile(first, second);
  zbc_key_file::WriteAll(kSave, "Cannot save RSA keys: Write failed.", file, bytes);
}

void Zbc::saveRSAKeys(const char* path, const ZbcBucket& first, const ZbcBucket& second) {
  zbc_key_file::WritePrivate(kSave, path, BuildKeyFile(first, second));
}

void Zbc::loadRSAKeys(FILE* file, ZbcBucket& first, ZbcBucket& second) {
  if (file == nullptr) Raise(kLoad, kCorrupt);
  ParseKeyFile(
      [file](void* buffer, int count) {
        return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(count), file));
      },
      first, second);
}

void Zbc::loadRSAKeys(const char* path, ZbcBucket& first, ZbcBucket& second) {
  ZbcBucket bytes;
  // What follows the second blob is never looked at, so never read.
  if (!zbc_key_file::ReadHead(path, false, kMostFile, &bytes)) {
    Raise(kLoad, std::string("Cannot load RSA keys: cannot read \"") + (path ? path : "") + "\".");
  }
  int at = 0;
  ParseKeyFile(
      [&bytes, &at](void* buffer, int count) {
        const int n = std::min(count, bytes.getSize() - at);
        if (n > 0) std::memcpy(buffer, bytes.getData() + at, static_cast<size_t>(n));
        at += n;
        return n;
      },
      first, second);
}
