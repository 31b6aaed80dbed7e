// PortableDirectory: a folder's children, and folders made level by level.
#include <cerrno>
#include <cstring>

#include "common/zblib/shared/directory_listing.h"
#include "common/zblib/shared/portablemachine_identity.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/portablemachine.h"

namespace {

constexpr size_t kMaxPath = PortableObject::kPathBufferSize - 1;

}  // namespace

PortableObject::~PortableObject() = default;

PortableDirectory::PortableDirectory() = default;

PortableDirectory::PortableDirectory(const char* path) {
  if (path != nullptr) path_ = path;
}

PortableDirectory::PortableDirectory(const PortableDirectory& other)
    : PortableObject(other),
      path_(other.path_),
      searchPath_(other.searchPath_),
      flag_(other.flag_) {}

PortableDirectory& PortableDirectory::operator=(const PortableDirectory& other) {
  if (this == &other) return *this;
  (void)closeGettingChildInfos();
  PortableObject::operator=(other);
  path_ = other.path_;
  searchPath_ = other.searchPath_;
  flag_ = other.flag_;
  return *this;
}

PortableDirectory::~PortableDirectory() { (void)closeGettingChildInfos(); }

bool PortableDirectory::init(bool flag) {
  flag_ = flag;
  return true;
}

bool PortableDirectory::initGettingChildInfos(const char* path, bool flag) {
  static const char kFunction[] = "PortableDirectory::initGettingChildInfos";
  if (path == nullptr || std::strlen(path) > kMaxPath) {
    lastError_ = path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE;
    EvDebug().Error(kFunction, "Refused a path of more than %zu bytes.", kMaxPath);
    return false;
  }
  // A listing still open is closed first: its folder goes with the new path.
  (void)closeGettingChildInfos();
  path_ = path;
  searchPath_ = path;
  flag_ = flag;
  if (openDir(searchPath_) != 0 && lastError_ != 0) {
    EvDebug().Debug(kFunction, "open failed for [%s], errcode [%d]", searchPath_.c_str(),
                    lastError_);
  }
  listing_ = true;
  return true;
}

int PortableDirectory::openDir(const std::string& path) {
  if (path.empty()) {
    lastError_ = -1;
    return -1;
  }
  auto find = std::make_unique<zb_internal::DirectoryListing>();
  uint32_t code = 0;
  const int32_t rc = find->Open(path.c_str(), &code);
  if (rc != 0) {
    lastError_ = rc;
    return -1;
  }
  find_ = std::move(find);
  lastError_ = 0;
  return 0;
}

const std::string* PortableDirectory::readEntry() {
  if (find_ == nullptr) {
    lastError_ = -1;
    return nullptr;
  }
  int32_t error = 0;
  const std::string* name = find_->Read(&error);
  lastError_ = error;
  return name;
}

bool PortableDirectory::getNextChildInfo(char* name, int64_t* size, int64_t* modified,
                                         bool* isDirectory, int* attributes, bool* endReached) {
  if (!listing_ || name == nullptr || size == nullptr || modified == nullptr ||
      isDirectory == nullptr || attributes == nullptr || endReached == nullptr) {
    lastError_ = -1;
    return false;
  }
  *size = 0;
  *modified = 0;
  *isDirectory = false;
  *endReached = false;
  *attributes = 0;
  const std::string* entry = readEntry();
  if (entry == nullptr) {
    if (lastError_ != 0) {
      EvDebug().Debug("PortableDirectory::getNextChildInfo", "open failed for [%s], errcode [%d]",
                      path_.c_str(), lastError_);
    } else {
      *endReached = true;
    }
    return false;
  }
  // Names are at most 255 bytes here; the status is read relative to the
  // open folder, so no joined path can outgrow a buffer.
  zb::os::FileStatus status;
  const int err =
      entry->size() <= kMaxPath ? find_->Status(entry->c_str(), &status, true) : ENAMETOOLONG;
  if (err != 0) {
    lastError_ = static_cast<int>(zb::os::Win32FromErrno(zb::os::Errno(err)));
    std::memcpy(name, ".", 2);
    return true;
  }
  std::memcpy(name, entry->c_str(), entry->size() + 1);
  *size = static_cast<int64_t>(status.size);
  *modified = status.modify_time.seconds;
  *isDirectory = status.IsDirectory();
  return true;
}

bool PortableDirectory::closeGettingChildInfos() {
  if (find_ != nullptr) {
    (void)find_->Close();
    find_.reset();
  }
  listing_ = false;
  return true;
}

bool PortableDirectory::create(const char* path, const wchar_t* user, const wchar_t* domain,
                               const wchar_t* password) {
  static const char kFunction[] = "PortableDirectory::create";
  if (path == nullptr || *path == '\0' || std::strlen(path) > kMaxPath) {
    lastError_ =
        path == nullptr || *path == '\0' ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE;
    EvDebug().Error(kFunction, "Refused an empty path or one of more than %zu bytes.", kMaxPath);
    return false;
  }
  bool result = true;
  zb_internal::BrowseToken token;
  bool haveToken = false;
  if (user != nullptr && *user != L'\0') {
    if (const uint32_t rc = zb_internal::LogonForBrowse(user, domain, password, &token); rc != 0) {
      EvDebug().Error(kFunction, "Failed to Logon as ER user.");
      lastError_ = static_cast<int>(rc);
      result = false;
    } else {
      haveToken = true;
      if (const uint32_t imp = zb_internal::ImpersonateForBrowse(token); imp != 0) {
        EvDebug().Error(kFunction, "Failed to Impersonate ER user.");
        lastError_ = static_cast<int>(imp);
        result = false;
      }
    }
  }
  if (result) result = makeEveryLevel(path);
  if (haveToken) zb_internal::RevertAndCloseForBrowse(&token);
  return result;
}

// Each level is made and then opened relative to the one before it, and a
// link is followed only where no other account could have put it: a user who
// owns a folder on the way cannot lead a privileged caller elsewhere by
// planting a link there or swapping one in.
// A level counts as made only when a folder stands there afterwards: an
// existing file, a link, or a level the caller may not make is a failure.
bool PortableDirectory::makeEveryLevel(const std::string& path) {
  zb::os::MakeFoldersOptions options;
  options.mode = 0777;
  options.no_follow = true;
  options.follow_trusted_links = true;
  const int err = zb::os::MakeFolders(path, options);
  lastError_ = err == 0 ? 0 : static_cast<int>(zb::os::Win32FromErrno(zb::os::Errno(err)));
  return err == 0;
}
