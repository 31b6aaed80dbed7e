#include "platform/os/machine_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/file.h"
#include "platform/os/file_lock_internal.h"
#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/secure_memory.h"
#include "platform/os/settings.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

constexpr MachineKeySpec kKeys[] = {
    {MachineKey::kAesWrapKey, "aes_wrap_key", 16, MachineKeyForm::kBytes,
     "AES-128 key of the wrapped-key blob, method 0x01"},
    {MachineKey::kScramblerKey, "scrambler_key", 16, MachineKeyForm::kBytes,
     "Blowfish key of the scrambled blob"},
    {MachineKey::kRsaKeyPassPhrase, "rsa_key_pass_phrase", 116, MachineKeyForm::kHexText,
     "default pass phrase of the RSA private-key envelope"},
    {MachineKey::kPasswordKeyString, "password_key_string", 38, MachineKeyForm::kGuidText,
     "default key string of stored password form 3"},
    {MachineKey::kLegacySubstitutionTable, "legacy_substitution_table", 61 * 4,
     MachineKeyForm::kSubstitutionWords, "substitution words of the legacy password forms"},
    {MachineKey::kLegacySymbolValues, "legacy_symbol_values", 25, MachineKeyForm::kDistinctValues,
     "values of the legacy alphabet's 25 symbols"},
    {MachineKey::kMachineSecret, "machine_secret", 32, MachineKeyForm::kBytes,
     "AES-256 key of what only this machine may read"},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

constexpr bool InEnumOrder() {
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (static_cast<size_t>(kKeys[i].id) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "kKeys follows the order of MachineKey");

// A file larger than this is not a key file.
constexpr size_t kMaxFileSize = 64 * 1024;
// Characters a substitution word's low byte may be: printable, not '-'.
constexpr int kFirstPrintable = 0x21;
constexpr int kLastPrintable = 0x7e;
constexpr uint8_t kSymbolValueLimit = 61;

// Bytes that are wiped when they go. Sized once: never grows, so no copy is
// left behind in freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    Wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void Wipe() { SecureZero(bytes_.data(), bytes_.size()); }
  std::vector<uint8_t> bytes_;
};

// A text that is wiped when it goes; its room is reserved up front so that
// appends never move it.
class SecretText {
 public:
  explicit SecretText(size_t room) { text_.reserve(room); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { SecureZero(text_.data(), text_.capacity()); }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

using KeyValues = std::array<SecretBytes, kKeyCount>;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Hex digits into bytes; false on an odd count or a non-digit.
bool DecodeHex(std::string_view hex, uint8_t* out, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool IsGuidText(const uint8_t* text, size_t size) {
  static constexpr char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (size != sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(text[i]);
    if (kShape[i] == 'x' ? !IsLowerHex(c) : c != kShape[i]) return false;
  }
  return true;
}

// Whether `value` has the form its key asks for.
bool HasForm(const MachineKeySpec& spec, const SecretBytes& value) {
  const uint8_t* b = value.data();
  switch (spec.form) {
    case MachineKeyForm::kBytes:
      return true;
    case MachineKeyForm::kHexText:
      return std::all_of(b, b + value.size(), [](uint8_t c) { return IsLowerHex(char(c)); });
    case MachineKeyForm::kGuidText:
      return IsGuidText(b, value.size());
    case MachineKeyForm::kSubstitutionWords: {
      std::array<bool, 256> seen{};
      for (size_t i = 0; i < value.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, b + i, 4);
        const uint8_t c = static_cast<uint8_t>(word & 0xff);
        if (c < kFirstPrintable || c > kLastPrintable || c == '-' || seen[c]) return false;
        seen[c] = true;
      }
      return true;
    }
    case MachineKeyForm::kDistinctValues: {
      std::array<bool, 256> seen{};
      for (size_t i = 0; i < value.size(); ++i) {
        if (b[i] >= kSymbolValueLimit || seen[b[i]]) return false;
        seen[b[i]] = true;
      }
      return true;
    }
  }
  return false;
}

// The value text of a line (blanks removed) into the key's bytes.
bool DecodeValue(const MachineKeySpec& spec, std::string_view text, SecretBytes* out) {
  SecretBytes value(spec.size);
  switch (spec.form) {
    case MachineKeyForm::kBytes:
    case MachineKeyForm::kDistinctValues:
      if (!DecodeHex(text, value.data(), value.size())) return false;
      break;
    case MachineKeyForm::kHexText:
    case MachineKeyForm::kGuidText:
      if (text.size() != value.size()) return false;
      std::memcpy(value.data(), text.data(), text.size());
      break;
    case MachineKeyForm::kSubstitutionWords: {
      if (text.size() != value.size() * 2) return false;
      for (size_t i = 0; i < value.size(); i += 4) {
        uint8_t be[4];
        if (!DecodeHex(text.substr(i * 2, 8), be, 4)) return false;
        const uint32_t word =
            uint32_t{be[0]} << 24 | uint32_t{be[1]} << 16 | uint32_t{be[2]} << 8 | be[3];
        std::memcpy(value.data() + i, &word, 4);
      }
      break;
    }
  }
  if (!HasForm(spec, value)) return false;
  *out = std::move(value);
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

uint32_t Damaged(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return ERROR_BADDB;
}

// Reads every key of a file's text. Names this version does not know are
// passed over, so a file written for a later version still serves.
uint32_t ParseKeys(std::string_view text, KeyValues* values, std::string* why) {
  std::array<bool, kKeyCount> found{};
  SecretText compact(1024);
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Damaged(why, "line " + std::to_string(line_number) + " is not \"name = value\"");
    }
    MachineKey key;
    if (!FindMachineKey(Trim(line.substr(0, eq)), &key)) continue;
    const size_t i = static_cast<size_t>(key);
    const MachineKeySpec& spec = kKeys[i];
    if (found[i]) return Damaged(why, std::string("key ") + spec.name + " is given twice");
    // Blanks inside a value only group its digits.
    std::string& value_text = compact.text();
    value_text.clear();
    for (char c : line.substr(eq + 1)) {
      if (c != ' ' && c != '\t' && value_text.size() < value_text.capacity()) value_text += c;
    }
    if (!DecodeValue(spec, value_text, &(*values)[i])) {
      return Damaged(why, std::string("key ") + spec.name + " (line " +
                              std::to_string(line_number) + ") is not " +
                              std::to_string(spec.size) + " bytes of its form");
    }
    found[i] = true;
  }
  // A file made before the machine secret existed still serves the other
  // keys; asking it for the secret says so (see ReadMachineKey).
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (!found[i] && kKeys[i].id != MachineKey::kMachineSecret) {
      return Damaged(why, std::string("key ") + kKeys[i].name + " is missing");
    }
  }
  return ERROR_SUCCESS;
}

// A uniformly drawn number below `limit` (at most 256).
bool RandomBelow(unsigned limit, unsigned* out) {
  const unsigned cut = 256 - 256 % limit;
  for (;;) {
    uint8_t b;
    if (!RandomBytes(&b, 1)) return false;
    if (b < cut) {
      *out = b % limit;
      return true;
    }
  }
}

// The first `count` entries of a random order of `pool`, shuffled in place:
// its head is the pick, so it is wiped storage as `out` is.
bool RandomPick(SecretBytes* pool, size_t count, uint8_t* out) {
  uint8_t* p = pool->data();
  for (size_t i = 0; i < count; ++i) {
    unsigned j;
    if (!RandomBelow(static_cast<unsigned>(pool->size() - i), &j)) return false;
    std::swap(p[i], p[i + j]);
    out[i] = p[i];
  }
  return true;
}

bool RandomValue(const MachineKeySpec& spec, SecretBytes* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  SecretBytes value(spec.size);
  uint8_t* b = value.data();
  bool ok = RandomBytes(b, value.size());
  switch (spec.form) {
    case MachineKeyForm::kBytes:
      break;
    case MachineKeyForm::kHexText:
      for (size_t i = 0; i < value.size(); ++i) b[i] = kHex[b[i] & 0xf];
      break;
    case MachineKeyForm::kGuidText:
      for (size_t i = 0; i < value.size(); ++i) {
        b[i] = (i == 0)                                    ? '{'
               : (i == 37)                                 ? '}'
               : (i == 9 || i == 14 || i == 19 || i == 24) ? '-'
                                                           : kHex[b[i] & 0xf];
      }
      break;
    case MachineKeyForm::kSubstitutionWords: {
      SecretBytes pool(kLastPrintable - kFirstPrintable);  // printable, not '-'
      size_t n = 0;
      for (int c = kFirstPrintable; c <= kLastPrintable; ++c) {
        if (c != '-') pool.data()[n++] = static_cast<uint8_t>(c);
      }
      SecretBytes low(value.size() / 4);
      ok = ok && RandomPick(&pool, low.size(), low.data());
      for (size_t i = 0; i < low.size(); ++i) {
        uint32_t word;
        std::memcpy(&word, b + 4 * i, 4);
        word = (word & 0xffffff00u) | low.data()[i];
        std::memcpy(b + 4 * i, &word, 4);
        SecureZero(&word, sizeof word);
      }
      break;
    }
    case MachineKeyForm::kDistinctValues: {
      SecretBytes pool(kSymbolValueLimit);
      for (uint8_t v = 0; v < kSymbolValueLimit; ++v) pool.data()[v] = v;
      ok = ok && RandomPick(&pool, value.size(), b);
      break;
    }
  }
  if (!ok) return false;
  *out = std::move(value);
  return true;
}

void AppendValueText(const MachineKeySpec& spec, const SecretBytes& value, std::string* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint8_t* b = value.data();
  switch (spec.form) {
    case MachineKeyForm::kBytes:
    case MachineKeyForm::kDistinctValues:
      for (size_t i = 0; i < value.size(); ++i) {
        *text += kHex[b[i] >> 4];
        *text += kHex[b[i] & 0xf];
      }
      break;
    case MachineKeyForm::kHexText:
    case MachineKeyForm::kGuidText:
      text->append(reinterpret_cast<const char*>(b), value.size());
      break;
    case MachineKeyForm::kSubstitutionWords:
      for (size_t i = 0; i < value.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, b + i, 4);
        if (i != 0) *text += ' ';
        for (int shift = 28; shift >= 0; shift -= 4) *text += kHex[(word >> shift) & 0xf];
      }
      break;
  }
}

std::string ErrnoText(int err) {
  char buffer[128];
  return strerror_r(err, buffer, sizeof(buffer));
}

uint32_t Refused(std::string* why, const std::string& path, const std::string& text) {
  if (why != nullptr) *why = "machine key file " + path + ": " + text;
  return ERROR_ACCESS_DENIED;
}

int OpenInFolder(int folder, const std::string& name, int flags, mode_t mode = 0) {
  if ((flags & O_DIRECTORY) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    int fd;
    do {
      fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  // What may stand there already is typed before it is opened: a device or
  // a FIFO in its place is never opened (a link is ELOOP).
  OpenOptions options;
  const int access = flags & O_ACCMODE;
  options.access = access == O_RDWR     ? FileAccess::kReadWrite
                   : access == O_WRONLY ? FileAccess::kWrite
                                        : FileAccess::kRead;
  options.create = (flags & O_CREAT) != 0;
  options.non_blocking = (flags & O_NONBLOCK) != 0;
  options.files_and_folders_only = true;
  options.links = LinkPolicy::kNeverFollow;
  options.mode = mode;
  int fd = -1;
  if (const int err = OpenDescriptorAt(folder, name.c_str(), options, &fd); err != 0) {
    errno = err;
    return -1;
  }
  return fd;
}

// The key file's folder, opened under the trust rule (trusted_file.h) and
// made (0755) first when missing, and the file's name in it. Whoever may
// write the folder could remove the file and have new keys made, so a folder
// that may not be trusted is refused: no file is made or read there.
uint32_t OpenKeyFolder(const std::string& path, ScopedFd* folder, std::string* name,
                       std::string* why) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty()) return Refused(why, path, "names no file");
  std::string reason;
  uint32_t opened = OpenSecretFolder(dir.c_str(), folder, &reason);
  if (opened == ERROR_PATH_NOT_FOUND || opened == ERROR_FILE_NOT_FOUND) {
    MakeFoldersOptions options;
    options.mode = 0755;
    if (const int e = MakeFolders(dir, options); e != 0) {
      return Refused(why, path, "cannot make its folder: " + ErrnoText(e));
    }
    opened = OpenSecretFolder(dir.c_str(), folder, &reason);
  }
  if (opened != ERROR_SUCCESS) return Refused(why, path, "its folder is refused: " + reason);
  return ERROR_SUCCESS;
}

// Whether an open file may be trusted with keys: regular, ours, closed to others.
bool Trusted(const struct stat& st, const std::string& path, std::string* why, uint32_t* error) {
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISREG(st.st_mode)) {
    *error = Refused(why, path, "not a regular file");
  } else if (st.st_uid != geteuid()) {
    *error =
        Refused(why, path,
                "owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(geteuid()));
  } else if ((st.st_mode & 077) != 0) {
    *error = Refused(why, path, std::string("mode ") + mode + " lets others in (use 0600)");
  } else {
    return true;
  }
  return false;
}

// Makes the file `name` of `folder` with random keys, unless one appears
// meanwhile. Holds the lock beside it while it checks and builds, so that one
// process makes it.
uint32_t CreateKeyFile(int folder, const std::string& name, const std::string& path,
                       std::string* why) {
  const std::string lock_path = path + ".lock";
  // Non-blocking: a FIFO in its place fails the type check, never holds us.
  ScopedFd lock(OpenInFolder(folder, name + ".lock", O_RDWR | O_CREAT | O_NONBLOCK, 0600));
  if (!lock.valid()) return Refused(why, lock_path, "cannot open the lock: " + ErrnoText(errno));
  struct stat st;
  uint32_t error = ERROR_SUCCESS;
  if (fstat(lock.get(), &st) != 0 || !Trusted(st, lock_path, why, &error)) {
    return error != ERROR_SUCCESS ? error : Refused(why, lock_path, ErrnoText(errno));
  }
  if (const int e = SetWholeFileLock(lock.get(), FileLockKind::kFlock, FileLockMode::kExclusive,
                                     FileLockWait::kYes);
      e != 0) {
    return Refused(why, lock_path, "cannot lock: " + ErrnoText(e));
  }
  // Another process may have made it while this one waited.
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ERROR_SUCCESS;

  SecretText text(8192);
  text.text() =
      "# Machine keys of Solmira. Machines that read each other's data need the same\n"
      "# values. Keep this file 0600, owned by the user of the services.\n";
  for (const MachineKeySpec& spec : kKeys) {
    SecretBytes value;
    if (!RandomValue(spec, &value)) {
      return Refused(why, path, "no random bytes from the kernel: " + ErrnoText(errno));
    }
    text.text() += spec.name;
    text.text() += " = ";
    AppendValueText(spec, value, &text.text());
    text.text() += '\n';
  }

  // Built whole under a temporary name, then linked into place: a reader sees
  // no file or the whole file. Holding the lock, a name left by a creator
  // that died is stale.
  const std::string temp = name + ".new";
  unlinkat(folder, temp.c_str(), 0);
  ScopedFd out(OpenInFolder(folder, temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!out.valid()) return Refused(why, path + ".new", "cannot create: " + ErrnoText(errno));
  IoSlice slice{text.text().data(), text.text().size()};
  int e = WriteAll(out.get(), &slice, 1);
  if (e == 0 && fsync(out.get()) != 0) e = errno;
  out.reset();
  if (e == 0 && linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0 && errno != EEXIST) {
    e = errno;
  }
  unlinkat(folder, temp.c_str(), 0);
  if (e != 0) return Refused(why, path, "cannot write: " + ErrnoText(e));
  ScopedFd readable(OpenInFolder(folder, ".", O_RDONLY | O_DIRECTORY));
  if (readable.valid()) fsync(readable.get());
  return ERROR_SUCCESS;
}

struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t change_seconds = 0, change_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Reads and checks the file `name` of `folder`, making it first when there
// is none.
uint32_t LoadKeyFile(int folder, const std::string& name, const std::string& path,
                     KeyValues* values, FileIdentity* identity, std::string* why) {
  ScopedFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    fd.reset(OpenInFolder(folder, name, O_RDONLY | O_NONBLOCK));
    if (fd.valid()) break;
    const int e = errno;
    if (e == ELOOP) return Refused(why, path, "a symbolic link stands in its place");
    if (e != ENOENT || attempt > 0) return Refused(why, path, "cannot open: " + ErrnoText(e));
    if (const uint32_t made = CreateKeyFile(folder, name, path, why); made != ERROR_SUCCESS) {
      return made;
    }
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Refused(why, path, ErrnoText(errno));
  uint32_t error = ERROR_SUCCESS;
  if (!Trusted(st, path, why, &error)) return error;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return Damaged(why, "machine key file " + path + " is too large for a key file");
  }
  SecretBytes content(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content.size()) {
    size_t got = 0;
    if (const int e = ReadAt(fd.get(), content.data() + done, content.size() - done, done, &got);
        e != 0) {
      return Refused(why, path, "cannot read: " + ErrnoText(e));
    }
    if (got == 0) break;
    done += got;
  }
  if (done != content.size()) return Damaged(why, "machine key file " + path + " ended early");
  KeyValues parsed;
  std::string reason;
  if (ParseKeys(std::string_view(reinterpret_cast<const char*>(content.data()), done), &parsed,
                &reason) != ERROR_SUCCESS) {
    return Damaged(why, "machine key file " + path + " is damaged: " + reason);
  }
  *values = std::move(parsed);
  *identity = IdentityOf(st);
  return ERROR_SUCCESS;
}

constexpr size_t KeyOffset(size_t i) {
  size_t offset = 0;
  for (size_t k = 0; k < i; ++k) offset += kKeys[k].size;
  return offset;
}
constexpr size_t kAllKeyBytes = KeyOffset(kKeyCount);

// The keys of the file last read, kept while the file stays the same, on
// pages of their own that core dumps leave out.
struct KeyCache {
  Mutex mu;
  std::string path ZB_GUARDED_BY(mu);
  FileIdentity identity ZB_GUARDED_BY(mu);
  bool loaded ZB_GUARDED_BY(mu) = false;
  SecretPages pages ZB_GUARDED_BY(mu){kAllKeyBytes};
  std::array<bool, kKeyCount> present ZB_GUARDED_BY(mu){};

  uint8_t* Key(size_t i) ZB_REQUIRES(mu) {
    return static_cast<uint8_t*>(pages.data()) + KeyOffset(i);
  }
  // Forgets the keys: nothing of a file that no longer serves stays in memory.
  void Wipe() ZB_REQUIRES(mu) {
    loaded = false;
    present = {};
    if (pages.data() != nullptr) SecureZero(pages.data(), pages.size());
  }
  void Keep(const KeyValues& values) ZB_REQUIRES(mu) {
    for (size_t i = 0; i < kKeyCount; ++i) {
      present[i] = values[i].size() == kKeys[i].size;
      if (present[i]) std::memcpy(Key(i), values[i].data(), kKeys[i].size);
    }
  }
};

// Made on first use without a lock or a guarded static, and replaced in a
// forked child: the mutex is held across file reads and the lock file's wait,
// so a parent thread may hold it, and the cache be half written, at the fork.
std::atomic<KeyCache*> g_cache{nullptr};

// The child forgets the parent's cache (left as it is, its lock perhaps held)
// after wiping its keys, and reads the file again at its first key.
void ForgetCacheInChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  KeyCache* inherited = g_cache.exchange(nullptr);
  if (inherited != nullptr && inherited->pages.data() != nullptr) {
    SecureZero(inherited->pages.data(), inherited->pages.size());
  }
}

KeyCache& Cache() {
  KeyCache* cache = g_cache.load(std::memory_order_acquire);
  if (cache != nullptr) return *cache;
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) AddForkHandlers(nullptr, nullptr, ForgetCacheInChild);
  auto* made = new KeyCache();
  if (g_cache.compare_exchange_strong(cache, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *cache;
}

}  // namespace

std::span<const MachineKeySpec> AllMachineKeys() { return kKeys; }

const MachineKeySpec& MachineKeyInfo(MachineKey key) { return kKeys[static_cast<size_t>(key)]; }

bool FindMachineKey(std::string_view name, MachineKey* key) {
  for (const MachineKeySpec& spec : kKeys) {
    if (name == spec.name) {
      *key = spec.id;
      return true;
    }
  }
  return false;
}

uint32_t ReadMachineKey(MachineKey key, void* out, size_t size, std::string* why) {
  const size_t i = static_cast<size_t>(key);
  if (i >= kKeyCount || out == nullptr || size != kKeys[i].size) {
    if (why != nullptr) *why = "wrong key or size asked of the machine key file";
    return ERROR_INVALID_PARAMETER;
  }
  // The cache's lock is held across the file's checks and read: no
  // terminate lands in between.
  const EntryGuard no_terminate;
  const std::string path(SettingValue(Setting::kKeys));
  KeyCache& cache = Cache();
  MutexHold hold(&cache.mu);
  if (cache.pages.data() == nullptr) {
    if (why != nullptr) *why = "no memory for the machine keys";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The folder is checked at every read: keys are not used from a folder
  // that others have since been let into.
  ScopedFd folder;
  std::string name;
  if (const uint32_t e = OpenKeyFolder(path, &folder, &name, why); e != ERROR_SUCCESS) {
    cache.Wipe();
    return e;
  }
  struct stat st;
  const bool same = cache.loaded && cache.path == path &&
                    fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    IdentityOf(st) == cache.identity;
  if (!same) {
    cache.Wipe();
    KeyValues values;
    FileIdentity identity;
    if (const uint32_t e = LoadKeyFile(folder.get(), name, path, &values, &identity, why);
        e != ERROR_SUCCESS) {
      return e;
    }
    cache.Keep(values);
    cache.identity = identity;
    cache.path = path;
    cache.loaded = true;
  }
  if (!cache.present[i]) {
    if (why != nullptr) {
      *why = "machine key file " + path + " predates " + kKeys[i].name + ": add a line \"" +
             kKeys[i].name + " = <" + std::to_string(2 * size) +
             " random hex digits>\" to it (openssl rand -hex " + std::to_string(size) +
             " makes one), see \"Machine keys\" in the README";
    }
    return ERROR_NOT_FOUND;
  }
  std::memcpy(out, cache.Key(i), size);
  return ERROR_SUCCESS;
}

const void* MachineKeyCacheForTesting() {
  KeyCache& cache = Cache();
  MutexHold hold(&cache.mu);
  return cache.pages.data();
}

uint32_t OpenSecretFolder(const char* path, ScopedFd* folder, std::string* why) {
  ScopedFd opened;
  if (const uint32_t e = OpenTrustedFolder(path, &opened, why); e != ERROR_SUCCESS) return e;
  // The trust rule lets a root-owned sticky folder pass (as /tmp is one);
  // secrets are never kept in one.
  struct stat st;
  if (fstat(opened.get(), &st) != 0) {
    if (why != nullptr) *why = std::string(path) + ": " + ErrnoText(errno);
    return ERROR_ACCESS_DENIED;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (why != nullptr) {
      *why = std::string(path) + " (mode " + mode + ") may be written by others";
    }
    return ERROR_ACCESS_DENIED;
  }
  *folder = std::move(opened);
  return ERROR_SUCCESS;
}

uint32_t CheckMachineKeyText(std::string_view text, std::string* why) {
  KeyValues values;
  if (const uint32_t e = ParseKeys(text, &values, why); e != ERROR_SUCCESS) return e;
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (values[i].size() == 0) {
      return Damaged(why,
                     std::string("key ") + kKeys[i].name + " is missing (the file predates it)");
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace zb::os
