// The entry points of libhxutils_zip, the module that reads and writes
// ".zip" archives over libzip for C7zip (hx_7zip.h).
//
// hxutils does not link libzip: only the log maintenance needs archives, and
// every process of the product loads hxutils. C7zip loads this module from
// hxutils' own folder on first use and resolves these functions by name;
// without the module C7zip::Initialize fails and says so.
//
// Both sides are built from one tree with one compiler, so the functions pass
// C++ types. Each call works on its own archive and is thread-safe. Results
// are Windows error numbers (0 on success) with a text in `*why`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hx::zip_module {

inline constexpr char kModuleFile[] = "libhxutils_zip.so";

// A file that could not go into an archive, and why.
struct Failure {
  std::string file;
  std::string message;
};

// Writes a new archive at `archive` holding each of `files` under its base
// name, deflated at `level` (0-9). An archive already there is refused
// (ERROR_FILE_EXISTS) unless `replace`; the new one is built beside it and
// moved into place in one step (a link there is replaced, never followed),
// all through the archive's folder opened once; an archive of one file gets
// that file's owner, permission bits (no set-id bit) and last-write time on
// its own descriptor first. A source that is a link or not a regular file
// is refused, and never blocks the call. On failure this call leaves `archive` as
// it was, and `*failures` names the files that could not be added.
inline constexpr char kAddSymbol[] = "HxZipAddFiles";
using AddFn = uint32_t (*)(const char* archive, const std::vector<std::string>& files, int level,
                           bool replace, std::vector<Failure>* failures, std::string* why);

// The member names of `archive` (a regular file, opened without following a
// link), in archive order.
inline constexpr char kListSymbol[] = "HxZipList";
using ListFn = uint32_t (*)(const char* archive, std::vector<std::string>* names, std::string* why);

// Extracts every member of `archive` into `destination` (made when missing).
// Member names must stay inside it: an absolute name, a ".." part, a "\" or
// an empty part refuses the whole archive before anything is written.
// Folders on the way are made without following links. Each member is
// written beside its place under a temporary name, and only when every
// member is whole are they moved into place (a link there is replaced, never
// followed); a failure removes what it wrote, so no member of a damaged
// archive appears. `*extracted` gets the paths.
inline constexpr char kExtractSymbol[] = "HxZipExtract";
using ExtractFn = uint32_t (*)(const char* archive, const char* destination,
                               std::vector<std::string>* extracted, std::string* why);

}  // namespace hx::zip_module
