// Pass-phrase records: a pass phrase and an id, scrambled inside random fill
// that hides the phrase's length.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "common/zbdatacrypt/zbc_key_file.h"
#include "platform/os/file.h"
#include "platform/os/machine_keys.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc";
constexpr const char* kExport = "Zbc::exportPassPhrase";
constexpr const char* kImport = "Zbc::importPassPhrase";
constexpr int kHeader = 5;        // version and id
constexpr int kInnerHeader = 3;   // length (2) and fill count (1)
constexpr int kFill = 1024;       // the short form's phrase and fill
constexpr int kShortMost = 1023;  // the longest phrase of the short form

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

ZbcBucket InnerRecord(const char* phrase, int length) {
  if (length > kShortMost) {
    ZbcBucket inner(kInnerHeader);  // zero length bytes mark the long form
    inner.append(phrase, length);
    return inner;
  }
  const ZbcBucket fill = Zbc::getRand(kFill);
  const unsigned char* r = fill.getData();
  int before = r[kFill - 1];
  if (before + length > kFill) before = kFill - length;
  ZbcBucket inner(kInnerHeader + kFill);
  unsigned char* out = inner.getData();
  out[0] = static_cast<unsigned char>(length >> 8);
  out[1] = static_cast<unsigned char>(length);
  out[2] = static_cast<unsigned char>(before);
  std::memcpy(out + kInnerHeader, r, static_cast<size_t>(before));
  std::memcpy(out + kInnerHeader + before, phrase, static_cast<size_t>(length));
  std::memcpy(out + kInnerHeader + before + length, r + before,
              static_cast<size_t>(kFill - before - length));
  return inner;
}

// Parses a record's bytes; outputs only on success.
void ParseRecord(const unsigned char* bytes, int size, int* id, std::string* passPhrase) {
  if (size < kHeader) Raise(kImport, "Cannot import pass-phrase: data is too short.");
  if (bytes[0] != 0x00) {
    Raise(kImport, "Cannot import pass-phrase: Unsupported version or corrupt data.");
  }
  const uint32_t number = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) |
                          (uint32_t{bytes[3]} << 8) | uint32_t{bytes[4]};
  const ZbcBucket inner = Zbc::unWrapKey(ZbcBucket(bytes + kHeader, size - kHeader));
  const unsigned char* in = inner.getData();
  const int innerSize = inner.getSize();
  // Both counts come from the file: the phrase they name must lie inside it.
  if (innerSize < kInnerHeader) Raise(kImport, "Cannot import pass-phrase: corrupt data.");
  int start = kInnerHeader;
  int length = innerSize - kInnerHeader;
  if (in[0] != 0 || in[1] != 0) {
    start = kInnerHeader + in[2];
    length = in[0] * 256 + in[1];
    if (start + length > innerSize) Raise(kImport, "Cannot import pass-phrase: corrupt data.");
  }
  if (length == 0) Raise(kImport, "Cannot import pass-phrase: corrupt data.");
  if (passPhrase != nullptr) passPhrase->assign(reinterpret_cast<const char*>(in + start), length);
  if (id != nullptr) *id = static_cast<int32_t>(number);
}

}  // namespace

ZbcBucket Zbc::exportPassPhrase(int id, const char* passPhrase) {
  if (passPhrase == nullptr || passPhrase[0] == '\0') {
    Raise(kExport, "Cannot export pass-phrase: it's empty or NULL.");
  }
  const size_t length = std::strlen(passPhrase);
  if (length > static_cast<size_t>(INT32_MAX - 64 - kHeader - kInnerHeader)) {
    Raise(kExport, "Cannot export pass-phrase: it is too long.");
  }
  const ZbcBucket blob = scrambleToBin(InnerRecord(passPhrase, static_cast<int>(length)));
  const uint32_t number = static_cast<uint32_t>(id);
  const unsigned char header[kHeader] = {
      0x00, static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
      static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
  ZbcBucket record(header, kHeader);
  record.append(blob);
  return record;
}

void Zbc::exportPassPhrase(FILE* file, int id, const char* passPhrase) {
  const ZbcBucket record = exportPassPhrase(id, passPhrase);
  zbc_key_file::WriteAll(kExport, "Failed to export pass-phrase to file: Write failed.", file,
                         record);
}

void Zbc::exportPassPhrase(const char* path, int id, const char* passPhrase) {
  zbc_key_file::WritePrivate(kExport, path, exportPassPhrase(id, passPhrase));
}

void Zbc::importPassPhrase(const ZbcBucket& record, int* id, std::string* passPhrase) {
  ParseRecord(record.getData(), record.getSize(), id, passPhrase);
}

void Zbc::importPassPhrase(FILE* file, int* id, std::string* passPhrase) {
  if (file == nullptr) Raise(kImport, "Cannot import pass-phrase: no file.");
  // Read straight into a bucket whose room doubles as it fills: a long
  // stream costs time in proportion to its length, not to its square.
  ZbcBucket whole(kFill);
  int got = 0;
  for (;;) {
    if (got == whole.getSize()) {
      if (got == INT32_MAX) Raise(kImport, "Cannot import pass-phrase: data is too long.");
      whole.resize(got <= INT32_MAX / 2 ? 2 * got : INT32_MAX);
    }
    const size_t done =
        std::fread(whole.getData() + got, 1, static_cast<size_t>(whole.getSize() - got), file);
    if (done == 0) break;
    got += static_cast<int>(done);
  }
  if (std::ferror(file)) Raise(kImport, "Cannot import pass-phrase: Read failed.");
  ParseRecord(whole.getData(), got, id, passPhrase);
}

void Zbc::importPassPhrase(const char* folder, int id, std::string* passPhrase, std::string* path) {
  if (folder == nullptr || folder[0] == '\0') {
    Raise(kImport, "Failed to create directory \"\"");
  }
  if (zb::os::StatPath(folder) != zb::os::PathKind::kDirectory &&
      zb::os::RtMakePrivateDirectory(folder) != 0) {
    Raise(kImport, std::string("Failed to create directory \"") + folder + "\"");
  }
  // A folder found there is held to what one made here would be: records
  // are secrets, and are read only from a folder nobody else could fill.
  zb::os::ScopedFd opened;
  std::string why;
  if (zb::os::OpenSecretFolder(folder, &opened, &why) != 0) {
    Raise(kImport, std::string("Cannot search folder \"") + folder + "\": " + why);
  }
  // Read through the folder that was checked, never by its name again.
  const std::string checked = zb::os::OpenedFolderName(opened.get()) + "/";
  zb::os::DirectoryReader reader;
  if (reader.OpenOf(opened.get()) != 0) return;
  std::string base(folder);
  if (base.back() != '/') base += '/';
  std::string name;
  int err = 0;
  while (reader.NextName(&name, &err)) {
    zb::os::FileStatus status;
    // Links are skipped: a record is a file that lies in the folder itself.
    if (reader.Status(name.c_str(), &status) != 0 || !status.IsRegular()) continue;
    const std::string full = base + name;
    ZbcBucket bytes;
    if (!zbc_key_file::ReadWhole((checked + name).c_str(), true, &bytes)) continue;
    int found = 0;
    std::string phrase;
    try {
      ParseRecord(bytes.getData(), bytes.getSize(), &found, &phrase);
    } catch (const ZbException&) {
      continue;  // not a record of ours, or damaged
    } catch (const std::exception&) {
      continue;
    }
    if (found != id) {
      zb::os::SecureZero(phrase.data(), phrase.size());
      continue;
    }
    if (passPhrase != nullptr) passPhrase->swap(phrase);
    if (path != nullptr) *path = full;
    zb::os::SecureZero(phrase.data(), phrase.size());
    return;
  }
}
