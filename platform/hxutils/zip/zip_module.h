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

// A file to go into an archive: its open descriptor (a regular file, opened
// by the caller without following a link or blocking; the call closes it,
// whatever it answers), its member name, the name `*failures` gives it, and
// the most bytes it may hold (0: no bound). A file larger than its bound, or
// whose size changes while it is read (it grows, shrinks, or holds more or
// fewer bytes than its status said), is refused with ERROR_FILE_TOO_LARGE
// and a reason: what someone else may write is archived at bounded cost,
// and never in part.
struct Source {
  int fd;
  std::string member;
  std::string file;
  uint64_t max_bytes = 0;
};

// Writes a new archive `name` in the open folder `folder` holding each of
// `sources`, deflated at `level` (0-9). An archive already there is refused
// (ERROR_FILE_EXISTS) unless `replace`; the new one is written as it is
// built (the memory it takes does not grow with the files) into a private
// temporary beside it (O_EXCL, 0600) and moved into place in one step
// through `folder` (a link there is replaced, never
// followed): nothing is looked up by a path, which another account may
// change between two calls. An archive of one file gets that file's owner,
// permission bits (no set-id bit) and last-write time, from the status of
// the descriptor read, on its own descriptor before it takes its name. On
// failure the archive's name is left as it was, and `*failures` names the
// files that could not be added.
inline constexpr char kAddSymbol[] = "HxZipAddFiles";
using AddFn = uint32_t (*)(int folder, const char* name, std::vector<Source>* sources, int level,
                           bool replace, std::vector<Failure>* failures, std::string* why);

// The member names of the archive open as `archive` (a regular file; the
// call takes the descriptor and closes it), in archive order.
inline constexpr char kListSymbol[] = "HxZipList";
using ListFn = uint32_t (*)(int archive, std::vector<std::string>* names, std::string* why);

// Extracts every member of the archive open as `archive` (taken and closed
// as for a list) into `destination` (made when missing).
// Member names must stay inside it: an absolute name, a ".." part, a "\", an
// empty part or more than 256 parts refuses the whole archive before anything
// is written.
// Folders on the way are made one below the other, a link followed only
// where whoever placed it could go himself, and the destination's folder is
// extracted into through the descriptor that walk ends with. Each member is
// written beside its place under a temporary name, and only when every
// member is whole are they moved into place (a link there is replaced, never
// followed); a failure removes what it wrote, so no member of a damaged
// archive appears. `*extracted` gets the paths.
inline constexpr char kExtractSymbol[] = "HxZipExtract";
using ExtractFn = uint32_t (*)(int archive, const char* destination,
                               std::vector<std::string>* extracted, std::string* why);

}  // namespace hx::zip_module
