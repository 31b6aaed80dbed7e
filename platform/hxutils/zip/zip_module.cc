// libhxutils_zip: ".zip" archives over libzip, loaded by C7zip on first use
// (zip_module.h). Archives, their sources and the folder a new archive goes
// to come as descriptors its caller opened, so none of their names is looked
// up again here; extraction makes and names its members through folders it
// opened below the destination without following a link.
#include "platform/hxutils/zip/zip_module.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/winerror.h"

namespace hx::zip_module {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
  void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using MemberPtr = std::unique_ptr<zip_file_t, MemberCloser>;

uint32_t FromErrno(int err) { return zb::os::Win32FromErrno(zb::os::Errno{err}); }
std::string ErrText(int err) { return std::strerror(err); }

std::string ArchiveText(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text != nullptr ? text : "unknown archive error";
}

// One file going into an archive, read through its descriptor (which it
// owns) by offset: never more than its status said when it was opened, and
// refused when it then holds more or fewer bytes, so a file someone else
// writes is archived whole or not at all, at a cost its bound fixes.
struct BoundedRead {
  zb::os::ScopedFd fd;
  uint64_t size = 0;  // as the descriptor's status gave it
  uint64_t offset = 0;
  time_t modified = 0;
  zip_error_t error;
  std::string* reason;  // why the read was refused; outlives the source
};

zip_int64_t Refuse(BoundedRead* read, std::string text, int err) {
  *read->reason = std::move(text);
  zip_error_set(&read->error, ZIP_ER_READ, err);
  return -1;
}

zip_int64_t BoundedReadCall(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* read = static_cast<BoundedRead*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      read->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t got = 0;
      if (read->offset == read->size) {
        // The end its status gave: a byte beyond it, or another size now,
        // means it changed while it was read.
        char probe;
        if (const int err = zb::os::ReadAt(read->fd.get(), &probe, 1, read->size, &got); err != 0)
          return Refuse(read, "cannot read: " + ErrText(err), err);
        zb::os::FileStatus now;
        if (got != 0 || zb::os::StatOpenFile(read->fd.get(), &now) != 0 || now.size != read->size) {
          return Refuse(read, "its size changed while it was read", EFBIG);
        }
        return 0;
      }
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(length, read->size - read->offset));
      if (const int err = zb::os::ReadAt(read->fd.get(), data, want, read->offset, &got); err != 0)
        return Refuse(read, "cannot read: " + ErrText(err), err);
      if (got == 0) return Refuse(read, "its size changed while it was read", EFBIG);
      read->offset += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &read->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = read->size;
      st->mtime = read->modified;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&read->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&read->error);
      delete read;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&read->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A source of the archive from its open descriptor, which it takes over
// (libzip owns it from here on). `*status` is what the descriptor read;
// `*reason` is where a refusal, now or while it is read, is told.
zip_source_t* OpenSource(zip_t* archive, int fd, uint64_t max_bytes, zb::os::FileStatus* status,
                         std::string* reason) {
  zb::os::ScopedFd owned(fd);
  if (const int err = zb::os::StatOpenFile(fd, status); err != 0 || !status->IsRegular()) {
    *reason = err != 0 ? "cannot open: " + ErrText(err) : "not a regular file";
    return nullptr;
  }
  if (max_bytes != 0 && status->size > max_bytes) {
    *reason = "larger (" + std::to_string(status->size) + " bytes) than the " +
              std::to_string(max_bytes) + " bytes allowed";
    return nullptr;
  }
  auto* read = new BoundedRead;
  read->fd = std::move(owned);
  read->size = status->size;
  read->modified = static_cast<time_t>(status->modify_time.seconds);
  read->reason = reason;
  zip_error_init(&read->error);
  zip_source_t* source = zip_source_function(archive, BoundedReadCall, read);
  if (source == nullptr) {
    zip_error_fini(&read->error);
    delete read;
    *reason = ArchiveText(archive);
  }
  return source;
}

// The archive as libzip writes it, straight into the open file `fd` (a new,
// empty temporary): libzip seeks back only to complete each member's header,
// so nothing of the archive is held in memory.
struct ArchiveOut {
  int fd = -1;
  uint64_t at = 0;
  uint64_t end = 0;
  zip_error_t error;
};

zip_int64_t ArchiveOutCall(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* out = static_cast<ArchiveOut*>(user);
  switch (command) {
    case ZIP_SOURCE_STAT:
      // Nothing is there yet: libzip starts a new archive.
      zip_error_set(&out->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
      return 0;  // nothing was there to read
    case ZIP_SOURCE_SEEK:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      out->at = out->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* bytes = static_cast<const char*>(data);
      for (zip_uint64_t done = 0; done < length;) {
        size_t n = 0;
        const int err = zb::os::WriteAt(out->fd, bytes + done, length - done, out->at, &n);
        if (err != 0 || n == 0) {
          zip_error_set(&out->error, ZIP_ER_WRITE, err != 0 ? err : EIO);
          return -1;
        }
        done += n;
        out->at += n;
      }
      out->end = std::max(out->end, out->at);
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &out->error);
      if (seek == nullptr) return -1;
      const int64_t base = seek->whence == SEEK_SET   ? 0
                           : seek->whence == SEEK_CUR ? static_cast<int64_t>(out->at)
                                                      : static_cast<int64_t>(out->end);
      const int64_t to = base + seek->offset;
      if (to < 0) {
        zip_error_set(&out->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      out->at = static_cast<uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(out->at);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&out->error);
      delete out;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Members deeper than this are refused: extraction holds an open folder and
// a stack frame per level, and whoever made the archive (a log archive left
// in a folder others write, say) could otherwise nest them until the
// extracting process runs out of either. No real archive comes near it.
constexpr size_t kDeepestMember = 256;

// Whether a member name stays inside the folder it is extracted into: no
// absolute name, no ".." part, no "\\" (a separator where archives are
// made on Windows), no empty part but the "/" that ends a folder, and no
// more than kDeepestMember parts.
bool NameStaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  size_t parts = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == ".." || ++parts > kDeepestMember) return false;
    start = end + 1;
  }
  return true;
}

// Writes member `index` into the open file `fd` (`target` names it in texts).
uint32_t ExtractMember(zip_t* archive, zip_uint64_t index, int fd, const std::string& target,
                       std::string* why) {
  MemberPtr member(zip_fopen_index(archive, index, 0));
  if (!member) {
    *why = ArchiveText(archive);
    return ERROR_INVALID_DATA;
  }
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), buffer, sizeof(buffer));
    if (got < 0) {
      *why = target + ": damaged member";
      return ERROR_INVALID_DATA;
    }
    if (got == 0) return 0;
    zb::os::IoSlice slice{buffer, static_cast<size_t>(got)};
    if (const int err = zb::os::WriteAll(fd, &slice, 1); err != 0) {
      *why = target + ": " + ErrText(err);
      return FromErrno(err);
    }
  }
}

// The folders of an extraction, each opened once below the destination
// without following a link (made when missing) and kept open: members are
// made and named through them, never by a path.
class MemberFolders {
 public:
  explicit MemberFolders(zb::os::ScopedFd destination) { folders_[""] = std::move(destination); }
  // The open folder `path` below the destination ("" for itself). 0 or errno.
  int Open(const std::string& path, int* fd) {
    if (const auto it = folders_.find(path); it != folders_.end()) {
      *fd = it->second.get();
      return 0;
    }
    const size_t slash = path.rfind('/');
    int parent = zb::os::kNoFile;
    if (const int err = Open(slash == std::string::npos ? "" : path.substr(0, slash), &parent)) {
      return err;
    }
    zb::os::ScopedFd opened;
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (const int err = zb::os::OpenFolderAt(parent, name.c_str(), 0755, &opened); err != 0) {
      return err;
    }
    *fd = opened.get();
    folders_[path] = std::move(opened);
    return 0;
  }

 private:
  std::map<std::string, zb::os::ScopedFd> folders_;
};

// Members written beside their places; what is still here when it goes
// (a failed extraction) is removed. The folders outlive it.
class PendingMembers {
 public:
  PendingMembers() = default;
  PendingMembers(const PendingMembers&) = delete;
  PendingMembers& operator=(const PendingMembers&) = delete;
  ~PendingMembers() {
    for (const Member& m : members_) (void)zb::os::UnlinkAt(m.folder, m.temp.c_str());
  }
  void Add(int folder, std::string temp, std::string name, std::string target) {
    members_.push_back({folder, std::move(temp), std::move(name), std::move(target)});
  }
  // Moves every member into place.
  uint32_t Commit(std::vector<std::string>* extracted, std::string* why) {
    while (!members_.empty()) {
      const Member& m = members_.front();
      if (const int err = zb::os::RenameAt(m.folder, m.temp.c_str(), m.name.c_str(), true);
          err != 0) {
        *why = m.target + ": " + ErrText(err);
        return FromErrno(err);
      }
      extracted->push_back(m.target);
      members_.erase(members_.begin());
    }
    return 0;
  }

 private:
  struct Member {
    int folder;
    std::string temp, name, target;  // `target` names it in texts
  };
  std::vector<Member> members_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t HxZipAddFiles(
    int folder, const char* archive_name, std::vector<Source>* sources, int level, bool replace,
    std::vector<Failure>* failures, std::string* why) {
  // Every source is taken over here, whatever happens.
  std::vector<zb::os::ScopedFd> pending;
  for (Source& source : *sources) pending.emplace_back(std::exchange(source.fd, zb::os::kNoFile));
  const std::string name(archive_name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *why = name + ": not a file name";
    return ERROR_INVALID_PARAMETER;
  }
  const std::string& path = name;  // as texts name it
  // Never over an archive already there unless asked: another run may have
  // just made it. A replaced archive is not read; the new one is written
  // into a private temporary beside it and goes over it in one rename. A
  // new archive of several files gets 0666 less the umask; one of one file
  // keeps that file's owner, permission bits and last-write time (taken from
  // the descriptor read), so that it ages like the file.
  int fd = zb::os::kNoFile;
  std::string temp;
  const bool one_file = sources->size() == 1;
  if (const int err = zb::os::CreateFileBesideAt(folder, name, one_file ? 0600 : 0666, &fd, &temp);
      err != 0) {
    *why = path + ": " + ErrText(err);
    return FromErrno(err);
  }
  zb::os::ScopedFd out(fd);
  // Why each source was refused while it was read; outlives the archive.
  std::vector<std::string> reasons(sources->size());
  const uint32_t rc = [&]() -> uint32_t {
    zip_error_t error;
    zip_error_init(&error);
    auto* sink = new ArchiveOut;
    sink->fd = out.get();
    zip_error_init(&sink->error);
    zip_source_t* target = zip_source_function_create(ArchiveOutCall, sink, &error);
    ArchivePtr archive;
    if (target == nullptr) {
      zip_error_fini(&sink->error);
      delete sink;
    } else {
      archive.reset(zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error));
      if (!archive) zip_source_free(target);
    }
    if (!archive) {
      *why = path + ": " + zip_error_strerror(&error);
      zip_error_fini(&error);
      return ERROR_CANTOPEN;
    }
    zip_error_fini(&error);
    zb::os::FileStatus status;
    for (size_t i = 0; i < sources->size(); ++i) {
      const Source& file = (*sources)[i];
      zip_source_t* source =
          OpenSource(archive.get(), pending[i].release(), file.max_bytes, &status, &reasons[i]);
      zip_int64_t index = -1;
      if (source != nullptr) {
        index = zip_file_add(archive.get(), file.member.c_str(), source,
                             ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
          reasons[i] = ArchiveText(archive.get());
          zip_source_free(source);
        } else if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                            ZIP_CM_DEFLATE,
                                            static_cast<zip_uint32_t>(level)) != 0) {
          reasons[i] = ArchiveText(archive.get());
          index = -1;
        }
      }
      if (index < 0) failures->push_back({file.file, reasons[i]});
    }
    if (!failures->empty()) {
      *why = "files could not be added";
      return reasons.size() == 1 && reasons[0].starts_with("larger") ? ERROR_FILE_TOO_LARGE
                                                                     : ERROR_CANTWRITE;
    }
    if (zip_close(archive.get()) != 0) {
      // A source refused while it was read says why; else the archive does.
      for (size_t i = 0; i < reasons.size(); ++i) {
        if (!reasons[i].empty()) failures->push_back({(*sources)[i].file, reasons[i]});
      }
      if (!failures->empty()) {
        *why = "files could not be added";
        return ERROR_FILE_TOO_LARGE;
      }
      *why = ArchiveText(archive.get());
      return ERROR_CANTWRITE;
    }
    (void)archive.release();
    if (one_file) {
      if (const int err = zb::os::CopyOwnerAndModeOpen(status, out.get(), true); err != 0) {
        *why = path + ": " + ErrText(err);
        return FromErrno(err);
      }
    }
    if (const int err = zb::os::RenameAt(folder, temp.c_str(), name.c_str(), replace); err != 0) {
      *why = path + ": " + ErrText(err);
      return err == EEXIST ? ERROR_FILE_EXISTS : FromErrno(err);
    }
    return 0;
  }();
  if (rc != 0) (void)zb::os::UnlinkAt(folder, temp.c_str());
  return rc;
}

namespace {

// Reads the archive open as `fd`, which it takes over.
uint32_t OpenArchive(int fd, ArchivePtr* archive, std::string* why) {
  zb::os::ScopedFd owned(fd);
  zb::os::FileStatus status;
  if (zb::os::StatOpenFile(fd, &status) != 0 || !status.IsRegular()) {
    *why = "not a regular file";
    return ERROR_INVALID_DATA;
  }
  int code = 0;
  archive->reset(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!*archive) {
    *why = "not a sound archive";
    return ERROR_INVALID_DATA;
  }
  (void)owned.release();  // the archive's now
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t HxZipList(
    int archive_fd, std::vector<std::string>* names, std::string* why) {
  ArchivePtr archive;
  if (const uint32_t err = OpenArchive(archive_fd, &archive, why); err != 0) return err;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      *why = ArchiveText(archive.get());
      return ERROR_INVALID_DATA;
    }
    names->emplace_back(name);
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t HxZipExtract(
    int archive_fd, const char* destination, std::vector<std::string>* extracted,
    std::string* why) {
  ArchivePtr archive;
  if (const uint32_t err = OpenArchive(archive_fd, &archive, why); err != 0) return err;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !NameStaysInside(name)) {
      *why = std::string("member name leaves the target folder or lies too deep: ") +
             (name ? name : "(none)");
      return ERROR_BAD_PATHNAME;
    }
    names.emplace_back(name);
  }
  // The destination is the caller's choice; a link on the way to it is
  // followed only where whoever placed it could go himself, and below it
  // nothing is reached through a link. The folder the walk ends in is kept
  // open and extracted into: its name is never looked up again.
  zb::os::MakeFoldersOptions made;
  made.no_follow = made.follow_trusted_links = true;
  zb::os::ScopedFd top;
  if (const int err = zb::os::MakeFoldersAndOpen(destination, made, &top); err != 0) {
    *why = std::string(destination) + ": " + ErrText(err);
    return FromErrno(err);
  }
  MemberFolders folders(std::move(top));
  const std::string root = std::string(destination) + "/";
  PendingMembers pending;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool is_folder = name.back() == '/';
    const size_t slash = name.rfind('/', is_folder ? name.size() - 2 : std::string::npos);
    const std::string folder_name = is_folder
                                        ? name.substr(0, name.size() - 1)
                                        : (slash == std::string::npos ? "" : name.substr(0, slash));
    int folder = zb::os::kNoFile;
    if (const int err = folders.Open(folder_name, &folder); err != 0) {
      *why = root + folder_name + ": " + ErrText(err);
      return FromErrno(err);
    }
    if (is_folder) continue;
    const std::string target = root + name;
    const std::string leaf = name.substr(slash == std::string::npos ? 0 : slash + 1);
    int fd = zb::os::kNoFile;
    std::string temp;
    if (const int err = zb::os::CreateFileBesideAt(folder, leaf, 0600, &fd, &temp); err != 0) {
      *why = target + ": " + ErrText(err);
      return FromErrno(err);
    }
    zb::os::ScopedFd owner(fd);
    pending.Add(folder, temp, leaf, target);
    if (const uint32_t err = ExtractMember(archive.get(), i, fd, target, why); err != 0) {
      return err;
    }
  }
  return pending.Commit(extracted, why);
}

}  // namespace hx::zip_module
