// PortableFile: reads a file, a UTF-16LE text file as UTF-8 in text mode.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/utf.h"
#include "platform/os/winerror.h"
#include "shared/zblib/portablemachine.h"

namespace {

constexpr size_t kMaxPath = PortableObject::kPathBufferSize - 1;
constexpr size_t kMaxMode = 6;
// UTF-16 bytes converted at a time: their UTF-8 form stays within 63000 bytes.
constexpr uint32_t kBatchBytes = 2 * 21000;

}  // namespace

PortableFile::PortableFile() = default;

PortableFile::PortableFile(const PortableFile& other)
    : PortableObject(other),
      path_(other.path_),
      mode_(other.mode_),
      textMode_(other.textMode_),
      unicode_(other.unicode_) {}

PortableFile& PortableFile::operator=(const PortableFile& other) {
  if (this == &other) return *this;
  releaseStream();
  PortableObject::operator=(other);
  path_ = other.path_;
  mode_ = other.mode_;
  textMode_ = other.textMode_;
  unicode_ = other.unicode_;
  return *this;
}

PortableFile::~PortableFile() { releaseStream(); }

void PortableFile::releaseStream() {
  file_.reset();
  open_ = false;
  endReached_ = false;
  sourceDone_ = false;
  position_ = 0;
  pending_.clear();
  carry_.clear();
}

bool PortableFile::Initialize(const char* path, const char* mode) {
  if (open_) {
    lastError_ = -1;
    return false;
  }
  endReached_ = false;
  position_ = 0;
  textMode_ = false;
  unicode_ = false;
  if (path == nullptr || mode == nullptr) {
    lastError_ = EINVAL;
    return false;
  }
  if (std::strlen(path) > kMaxPath) {
    lastError_ = ENAMETOOLONG;
    return false;
  }
  // The object only reads: a mode that would write or create is refused
  // rather than emptying a file it cannot write back.
  const std::string asked(mode);
  if (asked.size() > kMaxMode || asked.empty() || asked[0] != 'r' ||
      asked.find_first_of("wa+") != std::string::npos) {
    lastError_ = EINVAL;
    return false;
  }
  path_ = path;
  mode_ = asked;
  // Only a regular file is ever opened for reading (a link may lead to one):
  // a folder is no file to read, as on Windows, and a FIFO, a device or a
  // terminal is refused before it is opened, so opening one cannot act on it.
  int fd = -1;
  if (const int err = zb::os::OpenRegularFile(path_.c_str(), true, &fd); err != 0) {
    lastError_ = err;
    return false;
  }
  zb::os::ScopedFd file(fd);
  if (const size_t t = mode_.find('t'); t != std::string::npos) {
    textMode_ = true;
    mode_.erase(t, 1);
    unsigned char mark[2] = {0, 0};
    uint32_t got = 0;
    if (zb::os::ReadFile(file.get(), mark, 2, &got) == 0 && got == 2 && mark[0] == 0xFF &&
        mark[1] == 0xFE) {
      unicode_ = true;
      mode_ += 'b';
    } else {
      int64_t at = 0;
      if (zb::os::SeekFile(file.get(), 0, 0, &at) != 0) {
        lastError_ = EIO;
        return false;
      }
    }
  } else if (mode_.find('b') == std::string::npos) {
    mode_ += 'b';
  }
  pending_.clear();
  carry_.clear();
  sourceDone_ = false;
  file_ = std::move(file);
  open_ = true;
  return true;
}

// Converts the stream's UTF-16 text until `wanted` bytes of UTF-8 wait or the
// stream ends. A pair split between two reads waits for its second half.
bool PortableFile::fill(unsigned wanted) {
  std::string bytes(kBatchBytes, '\0');
  while (pending_.size() < wanted && !sourceDone_) {
    uint32_t got = 0;
    if (const uint32_t rc = zb::os::ReadFile(file_.get(), bytes.data(), kBatchBytes, &got);
        rc != 0) {
      lastError_ = static_cast<int>(rc);
      return false;
    }
    if (got == 0) sourceDone_ = true;
    carry_.append(bytes.data(), got);
    size_t units = carry_.size() / 2;
    if (!sourceDone_ && units > 0) {
      const unsigned char* last =
          reinterpret_cast<const unsigned char*>(carry_.data()) + 2 * (units - 1);
      const uint16_t unit = static_cast<uint16_t>(last[0] | last[1] << 8);
      if (unit >= 0xD800 && unit <= 0xDBFF) --units;  // its low half comes next
    }
    std::u16string text(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(carry_[2 * i]) |
                                      static_cast<unsigned char>(carry_[2 * i + 1]) << 8);
    }
    carry_.erase(0, 2 * units);
    if (sourceDone_ && !carry_.empty()) {
      text.push_back(u'\xFFFD');  // an odd byte at the end
      carry_.clear();
    }
    pending_ += zb::os::Utf16ToUtf8(text);
  }
  return true;
}

bool PortableFile::Read(void* buffer, unsigned size, unsigned* read) {
  if (!open_) {
    lastError_ = -1;
    return false;
  }
  if (read == nullptr || (buffer == nullptr && size != 0)) {
    lastError_ = EINVAL;
    return false;
  }
  *read = 0;
  unsigned done = 0;
  if (!unicode_) {
    auto* out = static_cast<char*>(buffer);
    while (done < size) {
      uint32_t got = 0;
      if (const uint32_t rc = zb::os::ReadFile(file_.get(), out + done, size - done, &got);
          rc != 0) {
        lastError_ = static_cast<int>(rc);
        return false;
      }
      if (got == 0) break;
      done += got;
    }
  } else {
    if (!fill(size)) return false;
    done = static_cast<unsigned>(std::min<size_t>(size, pending_.size()));
    std::memcpy(buffer, pending_.data(), done);
    pending_.erase(0, done);
  }
  *read = done;
  if (done == 0) endReached_ = true;
  position_ += done;
  return true;
}

bool PortableFile::Close() {
  if (!open_) {
    lastError_ = -1;
    return false;
  }
  releaseStream();
  return true;
}

int64_t PortableFile::getFileSize() {
  zb::os::FileStatus status;
  if (const int err = zb::os::StatFile(path_.c_str(), &status); err != 0) {
    lastError_ = static_cast<int>(zb::os::Win32FromErrno(zb::os::Errno(err)));
    return -1;
  }
  const auto size = static_cast<int64_t>(status.size);
  return unicode_ ? size / 2 - 1 : size;
}

bool PortableFile::isDirectory(bool* isDirectory) {
  zb::os::FileStatus status;
  if (const int err = zb::os::StatFile(path_.c_str(), &status); err != 0) {
    lastError_ = static_cast<int>(zb::os::Win32FromErrno(zb::os::Errno(err)));
    return false;
  }
  if (isDirectory != nullptr) *isDirectory = status.IsDirectory();
  return true;
}

bool PortableFile::isEOFReached(bool* endReached) {
  if (endReached != nullptr) *endReached = endReached_;
  return true;
}

bool PortableFile::Write(void*, int) { return true; }
bool PortableFile::SpecialWrite(void*, int) { return true; }
bool PortableFile::CopyFrom(PortableFile&) { return true; }
bool PortableFile::Initialize(wchar_t*) { return true; }
bool PortableFile::InitializePhase2(wchar_t*) { return true; }
bool PortableFile::Rename(char*) { return true; }
bool PortableFile::Rename(wchar_t*) { return true; }
bool PortableFile::SetAttributes(int) { return true; }
bool PortableFile::SetCompression(unsigned short) { return true; }
bool PortableFile::SetCreationTime(int) { return true; }
bool PortableFile::SetLastWriteTime(int) { return true; }
bool PortableFile::Delete() { return true; }
bool PortableFile::isInitialized() { return true; }
bool PortableFile::isOnRemoteDrive() { return true; }
