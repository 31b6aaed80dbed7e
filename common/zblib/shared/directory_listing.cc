/*
 * Lists a folder one name at a time through a DirectoryReader. Open already fetches the first
 * name, so an unreadable folder fails there, and Read hands that name out before asking the reader
 * for more. Read returns a pointer to one shared string, which a later Read or Open may overwrite.
 */
#include "common/zblib/shared/directory_listing.h"

#include "platform/os/error.h"

namespace zb_internal {

namespace {

int32_t ListingError(uint32_t code) {
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_FUNCTION) return 2;
  if (code == ERROR_ACCESS_DENIED) return 13;
  return static_cast<int32_t>(code);
}

}  // namespace

int32_t DirectoryListing::Open(const char* folder, uint32_t* code) {
  (void)Close();
  first_ = true;
  empty_ = false;
  uint32_t rc = reader_.Open(folder);
  if (rc == ERROR_SUCCESS) rc = reader_.Next(&name_);
  *code = rc;
  if (rc != ERROR_SUCCESS) {
    (void)reader_.Close();
    if (rc != ERROR_PATH_NOT_FOUND || zb::os::StatPath(folder) != zb::os::PathKind::kDirectory) {
      return ListingError(rc);
    }
    empty_ = true;
  }
  open_ = true;
  return 0;
}

std::string* DirectoryListing::Read(int32_t* error) {
  *error = 0;
  if (!open_) {
    *error = -1;
    return nullptr;
  }
  if (empty_) return nullptr;
  if (first_) {
    first_ = false;
    return &name_;
  }
  const uint32_t rc = reader_.Next(&name_);
  if (rc == ERROR_NO_MORE_FILES) return nullptr;
  if (rc != ERROR_SUCCESS) {
    *error = static_cast<int32_t>(rc);
    return nullptr;
  }
  return &name_;
}

int DirectoryListing::Close() {
  if (!open_) return 0;
  open_ = false;
  // For an empty listing Open has already closed the reader, hence the is_open test.
  if (reader_.is_open() && reader_.Close() != ERROR_SUCCESS) return -1;
  return 0;
}

}  // namespace zb_internal
