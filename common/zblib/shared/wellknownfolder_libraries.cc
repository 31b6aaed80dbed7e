// Shell libraries: the folders each "*.library-ms" description of a
// libraries folder gathers, read from the description itself (there is no
// shell to ask).
#include <cerrno>
#include <memory>

#include "library_description.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"
#include "shared/zblib/wellknownfolder.h"

namespace {

// Gathers the folders named by the "*.library-ms" descriptions of one libraries folder and stores
// them in a multimap under the caller's moniker. EnumLibraryFolders opens the folder, walks its
// descriptions and hands each to ExtractFolderPathFromLibrary, which has ReadLibraryFolders parse
// it and then moves the paths into the results. Files are reached through the name of the held
// descriptor, while the log shows the name the caller gave. The first description that fails ends
// the walk with an error, and entries added before it stay in the results.
bool LogsAt(int32_t level) {
  auto writer = g_ptrLogWriter.load();
  return writer && writer->GetDebugLevel() >= level;
}

// Passes `error` up with a location that says which step failed.
CHxError& PushStep(CHxError& error, const FXCodeLocation& location, const char* step) {
  // The new item repeats the Win32 code `error` already carries, so the step text and the code are
  // read together. The same object comes back by reference; the callers return it by value.
  return error.Push(std::make_shared<FXErrorItemNumber>(
      location, "WIN32", static_cast<int64_t>(FXErrorUtil::GetWin32(error)), step));
}

}  // namespace

CHxError WellKnownFolderImpl::EnumLibraryFolders(const wchar_t* librariesFolder,
                                                 const std::string& moniker,
                                                 NoCaseStringMultimap* results) {
  static const char* const kFunction = "WellKnownFolderImpl::EnumLibraryFolders";
  const std::wstring folder = librariesFolder ? librariesFolder : L"";
  // The folder is opened once, from its owner's home without a link on the
  // way, and its descriptions are found and read through that open folder:
  // a level swapped for a link meanwhile leads nowhere.
  const std::string narrow = FXString::ToString(folder);
  zb::os::ScopedFd held;
  if (const int err = zb::os::OpenFolderBelowHome(narrow, &held); err != 0) {
    // These three codes become one "path not found" for the caller; ELOOP is what an open that
    // refuses links reports for a link. Other failures keep their errno.
    CHxError error =
        err == ENOENT || err == ENOTDIR || err == ELOOP
            ? FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_PATH_NOT_FOUND,
                                      "Cannot open libraries folder [%s]", narrow.c_str())
            : FXErrorUtil::ErrorErrno(FX_CODE_LOCATION(kFunction), zb::os::Errno(err),
                                      "Cannot open libraries folder", narrow);
    return PushStep(error, FX_CODE_LOCATION(kFunction), "ZBFindFirstFile failed");
  }
  // This name stands for the descriptor in `held`, which therefore has to stay open until the last
  // description is read.
  const std::string reached = zb::os::OpenedFolderName(held.get());

  auto_find_handle find;
  FXFile::CFileData data{};
  CHxError error = FXFile::ZBFindFirstFile(find, reached + "/*.library-ms", data);
  if (error.IsError())
    return PushStep(error, FX_CODE_LOCATION(kFunction), "ZBFindFirstFile failed");
  do {
    std::wstring libraryFile = folder;
    (void)FXPath::Append(libraryFile, data.cFileName, 0);
    if (LogsAt(3)) {
      if (auto writer = g_ptrLogWriter.load())
        writer->Log(3, kFunction, __LINE__, 0, nullptr, "Found library file [%s]",
                    FXString::ToString(libraryFile).c_str());
    }
    // The path actually read goes through the open folder; `libraryFile` above serves the log line
    // alone.
    std::wstring readable = FXString::ToWstring(reached);
    (void)FXPath::Append(readable, data.cFileName, 0);
    error = ExtractFolderPathFromLibrary(readable, moniker, results);
    if (error.IsError())
      return PushStep(error, FX_CODE_LOCATION(kFunction), "ExtractFolderPathFromLibrary failed");
    error = FXFile::ZBFindNextFile(find, data);
  } while (!error.IsError());

  // Running out of files is the normal end of the walk. An error of the first search is passed up
  // whatever its code.
  if (FXErrorUtil::IsWin32(error, ERROR_NO_MORE_FILES)) return CHxError::Success();
  return error.Push(FX_CODE_LOCATION(kFunction));
}

CHxError WellKnownFolderImpl::ExtractFolderPathFromLibrary(const std::wstring& libraryFile,
                                                           const std::string& moniker,
                                                           NoCaseStringMultimap* results) {
  static const char* const kFunction = "WellKnownFolderImpl::ExtractFolderPathFromLibrary";
  std::vector<std::string> folders;
  CHxError error = zblib::ReadLibraryFolders(FXString::ToString(libraryFile), folders);
  if (error.IsError()) return error.Push(FX_CODE_LOCATION(kFunction));
  // The description is fully read before this loop, so one that fails to parse adds nothing. A
  // folder named by two libraries is stored twice.
  for (std::string& path : folders) {
    if (LogsAt(3)) {
      if (auto writer = g_ptrLogWriter.load())
        writer->Log(3, kFunction, __LINE__, 0, nullptr, "FolderPath=[%s]", path.c_str());
    }
    // The move empties `path`, so the log line has to come first. With null `results` the
    // description is still parsed and checked.
    if (results) results->emplace(moniker, std::move(path));
  }
  return CHxError::Success();
}
