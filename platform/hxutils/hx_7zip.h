// C7zip: ".zip" archives of the utility library.
//
//   C7zip zip(home_folder, C7zip::kFormatZip);
//   if (zip.Initialize().IsError()) ...;          // the archiver cannot start
//   std::map<std::wstring, std::wstring> failed;  // file -> why
//   zip.AddFilesToArchive(path + ".zip", {path}, failed);
//
// The work is done by libhxutils_zip.so over libzip, which this class loads
// from hxutils' own folder at the first Initialize of the process (libzip is
// never loaded at process start). Without the module, Initialize fails with
// ERROR_MOD_NOT_FOUND and the other calls refuse to work (ERROR_NOT_READY).
//
// Members are stored under their base names, deflated at level 6; an
// archive of one file takes that file's permission bits (never a set-id
// bit), owner and last-write time, as the descriptor read gave them, set on
// the archive's own descriptor before it takes its name. Sources that are
// links or not regular files are refused (a FIFO does not hold the call).
// An archive is built beside its path, through its folder opened once, and
// moved into place, so a failed add leaves what was there; an archive
// already there when an add starts is refused unless the caller asks to
// replace it. Extraction refuses an archive whose member names leave the
// target folder (absolute, "..", "\") or nest more than 256 levels deep,
// before anything is written, writes
// each member beside its place and moves them in only once all are whole
// (a damaged archive leaves none), and never follows a link where it writes.
//
// An object belongs to one thread at a time; objects share only the module.
// Each call runs whole: a terminate already pending acts as it starts, one
// asked for meanwhile after it returns, so no temporary archive or
// descriptor is left behind.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "platform/hxutils/hx_error.h"

class C7zip {
 public:
  static constexpr uint32_t kFormatZip = 1;

  // `folder` is the product's home folder (kept, not needed here); `format`
  // must be kFormatZip (another is refused by Initialize).
  C7zip(const std::string& folder, uint32_t format);
  virtual ~C7zip();
  C7zip(const C7zip&) = delete;
  C7zip& operator=(const C7zip&) = delete;

  // Binds the archive module (once per process). ERROR_MOD_NOT_FOUND, with the
  // loader's reason, when it cannot be loaded; ERROR_INVALID_PARAMETER for an
  // unknown format.
  CHxError Initialize();
  // Writes a new archive at `archive` holding `files`; an archive already
  // there is ERROR_FILE_EXISTS and stays, unless `replace`, when the new one
  // takes its place in one step. On failure `failures` gets the files that
  // could not be added and why, and `archive` is left as it was.
  CHxError AddFilesToArchive(const std::string& archive, const std::list<std::string>& files,
                             std::map<std::wstring, std::wstring>& failures, bool replace = false);
  // The same inside the open folder `folder` (a folder root works in that
  // others may write): `archive` and `names` are entries of it, each source
  // opened there without following a link, so no name is looked up by a
  // path that another account could change meanwhile. Members keep the
  // names they have in the folder.
  CHxError AddFilesToArchiveAt(int folder, const std::string& archive,
                               const std::list<std::string>& names,
                               std::map<std::wstring, std::wstring>& failures,
                               bool replace = false);
  // The most bytes a file may hold to go into an archive (0, the default:
  // no bound). A larger file, or one whose size changes while it is read, is
  // refused (ERROR_FILE_TOO_LARGE, with the reason in `failures`): a file
  // another account may write is archived at a cost the bound fixes.
  void SetMaxFileBytes(uint64_t bytes) { max_file_bytes_ = bytes; }

  // The member names of `archive`, in archive order; `archive` must be a
  // regular file (a link or a FIFO there is refused, never waited on).
  CHxError ListArchive(const std::string& archive, std::list<std::string>& members);
  // The same for the entry `archive` of the open folder `folder`.
  CHxError ListArchiveAt(int folder, const std::string& archive, std::list<std::string>& members);
  // Extracts every member of `archive` into `destination` (made when missing).
  CHxError ExtractFilesFromArchive(const std::string& archive, const std::string& destination);

  const std::string& GetFolder() const { return folder_; }

 private:
  std::string folder_;
  uint32_t format_;
  bool ready_ = false;
  uint64_t max_file_bytes_ = 0;
};

namespace hx {
// Binds the archive module from `path` instead of hxutils' folder (null:
// the usual place) at the next Initialize, forgetting the module bound so
// far (which stays loaded). For tests of a missing module; objects already
// initialised must not be used across the call.
void SetZipModuleForTesting(const char* path);
}  // namespace hx
