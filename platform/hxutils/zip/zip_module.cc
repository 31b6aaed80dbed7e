// libhxutils_zip: ".zip" archives over libzip, loaded by C7zip on first use
// (zip_module.h). Files are opened through platform/os/file.h, so a link is
// never followed where this writes or reads a log file.
#include "platform/hxutils/zip/zip_module.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ArchiveText(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text != nullptr ? text : "unknown archive error";
}

// A source of the archive: a regular file, opened without following a link,
// without blocking on a FIFO and never as a terminal. libzip owns the stream
// from zip_source_filep on. `*status` is what the descriptor read.
zip_source_t* OpenSource(zip_t* archive, const std::string& path, zb::os::FileStatus* status,
                         std::string* why) {
  int fd = zb::os::kNoFile;
  if (const int err = zb::os::OpenRegularFile(path.c_str(), false, &fd); err != 0) {
    *why = err == EACCES ? "not a regular file" : "cannot open: " + ErrText(err);
    return nullptr;
  }
  if (const int err = zb::os::StatOpenFile(fd, status); err != 0) {
    zb::os::CloseDescriptor(fd);
    *why = "cannot open: " + ErrText(err);
    return nullptr;
  }
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    zb::os::CloseDescriptor(fd);
    *why = "cannot open a stream";
    return nullptr;
  }
  zip_source_t* source = zip_source_filep(archive, stream, 0, -1);
  if (source == nullptr) {
    fclose(stream);
    *why = ArchiveText(archive);
  }
  return source;
}

struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFreer>;

// Writes what the buffer source `bytes` holds into `fd`.
uint32_t WriteSourceTo(zip_source_t* bytes, int fd, std::string* why) {
  if (zip_source_open(bytes) != 0) {
    *why = "cannot read the archive built";
    return ERROR_CANTWRITE;
  }
  char buffer[1 << 16];
  uint32_t rc = 0;
  for (;;) {
    const zip_int64_t got = zip_source_read(bytes, buffer, sizeof(buffer));
    if (got < 0) {
      *why = "cannot read the archive built";
      rc = ERROR_CANTWRITE;
      break;
    }
    if (got == 0) break;
    zb::os::IoSlice slice{buffer, static_cast<size_t>(got)};
    if (const int err = zb::os::WriteAll(fd, &slice, 1); err != 0) {
      *why = ErrText(err);
      rc = FromErrno(err);
      break;
    }
  }
  zip_source_close(bytes);
  return rc;
}

// Whether a member name stays inside the folder it is extracted into: no
// absolute name, no ".." part, no "\\" (a separator where archives are
// made on Windows) and no empty part but the "/" that ends a folder.
bool NameStaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "..") return false;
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

// Members written beside their places; what is still here when it goes
// (a failed extraction) is removed.
class PendingMembers {
 public:
  PendingMembers() = default;
  PendingMembers(const PendingMembers&) = delete;
  PendingMembers& operator=(const PendingMembers&) = delete;
  ~PendingMembers() {
    for (const auto& [temp, target] : members_) (void)zb::os::RtUnlink(temp.c_str());
  }
  void Add(std::string temp, std::string target) {
    members_.emplace_back(std::move(temp), std::move(target));
  }
  // Moves every member into place.
  uint32_t Commit(std::vector<std::string>* extracted, std::string* why) {
    while (!members_.empty()) {
      const auto& [temp, target] = members_.front();
      if (const int err = zb::os::RtReplace(temp.c_str(), target.c_str()); err != 0) {
        *why = target + ": " + ErrText(err);
        return FromErrno(err);
      }
      extracted->push_back(target);
      members_.erase(members_.begin());
    }
    return 0;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t HxZipAddFiles(
    const char* archive_path, const std::vector<std::string>& files, int level, bool replace,
    std::vector<Failure>* failures, std::string* why) {
  // The archive's folder is opened once, and the archive is made, given its
  // owner, mode and time, and named only through it: in a folder others
  // write, a name may be swapped between any two calls. It is built in
  // memory, as libzip writes a named archive by name.
  const std::string path(archive_path);
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folder_path = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
  zb::os::ScopedFd folder;
  if (name.empty() || name == "." || name == "..") {
    *why = path + ": not a file name";
    return ERROR_INVALID_PARAMETER;
  }
  if (const int err = zb::os::OpenFolderNoLink(folder_path, &folder); err != 0) {
    *why = folder_path + ": " + ErrText(err);
    return ERROR_CANTOPEN;
  }
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr bytes(zip_source_buffer_create(nullptr, 0, 0, &error));
  ArchivePtr archive;
  if (bytes) {
    zip_source_keep(bytes.get());  // the archive's close must leave the bytes
    archive.reset(zip_open_from_source(bytes.get(), ZIP_TRUNCATE, &error));
    if (!archive) zip_source_free(bytes.get());  // the reference the archive did not take
  }
  if (!archive) {
    *why = path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return ERROR_CANTOPEN;
  }
  zip_error_fini(&error);
  zb::os::FileStatus status;
  for (const std::string& file : files) {
    std::string reason;
    zip_source_t* source = OpenSource(archive.get(), file, &status, &reason);
    zip_int64_t index = -1;
    if (source != nullptr) {
      index = zip_file_add(archive.get(), BaseName(file).c_str(), source,
                           ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        reason = ArchiveText(archive.get());
        zip_source_free(source);
      } else if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                          ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0) {
        reason = ArchiveText(archive.get());
        index = -1;
      }
    }
    if (index < 0) failures->push_back({file, reason});
  }
  if (!failures->empty()) {
    *why = "files could not be added";
    return ERROR_CANTWRITE;
  }
  if (zip_close(archive.get()) != 0) {
    *why = ArchiveText(archive.get());
    return ERROR_CANTWRITE;
  }
  (void)archive.release();
  // Never over an archive already there unless asked: another run may have
  // just made it. A replaced archive is not read; the new one goes over it
  // in one rename. A new archive of several files gets 0666 less the umask;
  // one of one file keeps that file's owner, permission bits and last-write
  // time (taken from the descriptor read), so that it ages like the file.
  int fd = zb::os::kNoFile;
  std::string temp;
  const bool one_file = files.size() == 1;
  if (const int err =
          zb::os::CreateFileBesideAt(folder.get(), name, one_file ? 0600 : 0666, &fd, &temp);
      err != 0) {
    *why = path + ": " + ErrText(err);
    return FromErrno(err);
  }
  zb::os::ScopedFd out(fd);
  uint32_t rc = WriteSourceTo(bytes.get(), out.get(), why);
  if (rc == 0 && one_file) {
    if (const int err = zb::os::CopyOwnerAndModeOpen(status, out.get(), true); err != 0) {
      *why = path + ": " + ErrText(err);
      rc = FromErrno(err);
    }
  }
  if (rc == 0) {
    if (const int err = zb::os::RenameAt(folder.get(), temp.c_str(), name.c_str(), replace);
        err != 0) {
      *why = path + ": " + ErrText(err);
      rc = err == EEXIST ? ERROR_FILE_EXISTS : FromErrno(err);
    }
  }
  if (rc != 0) (void)zb::os::UnlinkAt(folder.get(), temp.c_str());
  return rc;
}

namespace {

// Opens `archive_path` (a regular file, no link followed) for reading.
uint32_t OpenArchive(const char* archive_path, ArchivePtr* archive, std::string* why) {
  zb::os::OpenOptions options;
  options.links = zb::os::LinkPolicy::kNeverFollow;
  int fd = zb::os::kNoFile;
  if (const int err = zb::os::OpenDescriptor(archive_path, options, &fd); err != 0) {
    *why = std::string(archive_path) + ": " + ErrText(err);
    return FromErrno(err);
  }
  zb::os::FileStatus status;
  if (zb::os::StatOpenFile(fd, &status) != 0 || !status.IsRegular()) {
    zb::os::CloseDescriptor(fd);
    *why = std::string(archive_path) + ": not a regular file";
    return ERROR_INVALID_DATA;
  }
  int code = 0;
  archive->reset(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!*archive) {
    zb::os::CloseDescriptor(fd);
    *why = std::string(archive_path) + ": not a sound archive";
    return ERROR_INVALID_DATA;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t HxZipList(
    const char* archive_path, std::vector<std::string>* names, std::string* why) {
  ArchivePtr archive;
  if (const uint32_t err = OpenArchive(archive_path, &archive, why); err != 0) return err;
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
    const char* archive_path, const char* destination, std::vector<std::string>* extracted,
    std::string* why) {
  ArchivePtr archive;
  if (const uint32_t err = OpenArchive(archive_path, &archive, why); err != 0) return err;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !NameStaysInside(name)) {
      *why = std::string("member name leaves the target folder: ") + (name ? name : "(none)");
      return ERROR_BAD_PATHNAME;
    }
    names.emplace_back(name);
  }
  zb::os::MakeFoldersOptions folders;
  if (const int err = zb::os::MakeFolders(destination, folders); err != 0) {
    *why = std::string(destination) + ": " + ErrText(err);
    return FromErrno(err);
  }
  folders.no_follow = true;
  const std::string root = std::string(destination) + "/";
  PendingMembers pending;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool is_folder = name.back() == '/';
    const size_t slash = name.rfind('/', is_folder ? name.size() - 2 : std::string::npos);
    if (is_folder || slash != std::string::npos) {
      const std::string folder = root + (is_folder ? name : name.substr(0, slash));
      if (const int err = zb::os::MakeFolders(folder, folders); err != 0) {
        *why = folder + ": " + ErrText(err);
        return FromErrno(err);
      }
    }
    if (is_folder) continue;
    const std::string target = root + name;
    int fd = zb::os::kNoFile;
    std::string temp;
    if (const int err = zb::os::CreateFileBeside(target, 0600, &fd, &temp); err != 0) {
      *why = target + ": " + ErrText(err);
      return FromErrno(err);
    }
    zb::os::ScopedFd owner(fd);
    pending.Add(temp, target);
    if (const uint32_t err = ExtractMember(archive.get(), i, fd, target, why); err != 0) {
      return err;
    }
  }
  return pending.Commit(extracted, why);
}

}  // namespace hx::zip_module
