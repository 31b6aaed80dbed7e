// C7zip over libhxutils_zip (zip/zip_module.h), bound on first use.
#include "platform/hxutils/hx_7zip.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/zip/zip_module.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/module.h"
#include "platform/os/mutex.h"
#include "platform/os/winerror.h"

namespace {

// The module's entry points. A failed bind is tried again at the next
// Initialize; a good one stays for the life of the process.
struct ZipModule {
  hx::zip_module::AddFn add = nullptr;
  hx::zip_module::ExtractFn extract = nullptr;
  hx::zip_module::ListFn list = nullptr;
  std::string why;
};

// Held only inside a fork step (see BindModule): a fork finds it free.
zb::os::Mutex g_bindLock;
ZipModule g_module ZB_GUARDED_BY(g_bindLock);
std::string g_testPath ZB_GUARDED_BY(g_bindLock);

std::string DefaultModulePath() {
  static const int anchor = 0;
  std::string path;
  if (!zb::os::GetModuleFilePath(zb::os::ModuleOfAddress(&anchor), &path)) return {};
  path.resize(path.rfind('/') + 1);
  return path + hx::zip_module::kModuleFile;
}

// Binds the module when it is not bound; the entry points, or nulls and why.
// g_bindLock is held across the module's load, so every hold of it is a fork
// step: a fork waits for it to be let go.
ZipModule Bind() {
  const zb::os::ForkStep step;
  if (!step.ok()) {
    ZipModule refused;
    refused.why = std::string("archive module: ") + zb::os::kForkStepRefused;
    return refused;
  }
  zb::os::MutexHold hold(&g_bindLock);
  if (g_module.add != nullptr) return g_module;
  const std::string path = g_testPath.empty() ? DefaultModulePath() : g_testPath;
  std::string why;
  void* library = path.empty() ? nullptr : zb::os::LoadTrustedLibrary(path.c_str(), &why);
  void* add = nullptr;
  void* extract = nullptr;
  void* list = nullptr;
  if (library == nullptr || !zb::os::FindSymbol(library, hx::zip_module::kAddSymbol, &add, &why) ||
      !zb::os::FindSymbol(library, hx::zip_module::kExtractSymbol, &extract, &why) ||
      !zb::os::FindSymbol(library, hx::zip_module::kListSymbol, &list, &why) || add == nullptr ||
      extract == nullptr || list == nullptr) {
    if (library != nullptr) (void)zb::os::UnloadLibrary(library, nullptr);
    ZipModule failed;
    failed.why = "archive module " + path + " cannot be loaded: " + why;
    return failed;
  }
  g_module.add = reinterpret_cast<hx::zip_module::AddFn>(add);
  g_module.extract = reinterpret_cast<hx::zip_module::ExtractFn>(extract);
  g_module.list = reinterpret_cast<hx::zip_module::ListFn>(list);
  return g_module;
}

ZipModule Bound() {
  const zb::os::ForkStep step;
  if (!step.ok()) return ZipModule();
  zb::os::MutexHold hold(&g_bindLock);
  return g_module;
}

}  // namespace

namespace hx {
void SetZipModuleForTesting(const char* path) {
  const zb::os::ForkStep step;
  zb::os::MutexHold hold(&g_bindLock);
  g_testPath = path != nullptr ? path : "";
  // The next Initialize binds afresh; a module bound before stays loaded.
  g_module = ZipModule();
}
}  // namespace hx

// Every entry holds terminates off to its end: a call ended midway would
// leave its temporary archive, the descriptors it opened, or libzip's state
// behind, and the module's load holds the bind lock.
C7zip::C7zip(const std::string& folder, uint32_t format) : folder_(folder), format_(format) {}

C7zip::~C7zip() = default;

CHxError C7zip::Initialize() {
  const zb::os::EntryGuard noTerminate;
  if (format_ != kFormatZip) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::Initialize"), ERROR_INVALID_PARAMETER,
                                   "Unsupported archive format %u", format_);
  }
  const ZipModule module = Bind();
  if (module.add == nullptr) {
    ready_ = false;
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::Initialize"), ERROR_MOD_NOT_FOUND, "%s",
                                   module.why.c_str());
  }
  ready_ = true;
  return CHxError::Success();
}

namespace {

using hx::zip_module::Failure;
using hx::zip_module::Source;

CHxError NotReady(const char* function) {
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(function), ERROR_NOT_READY,
                                 "The archiver is not initialised");
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens each of `files` with `open` (0 and a descriptor, or errno): a file
// is read only once it was typed on a descriptor (never a FIFO, a device or
// a link). What cannot be opened goes to `failed`.
std::vector<Source> OpenSources(const std::list<std::string>& files,
                                const std::function<int(const std::string&, int*)>& open,
                                uint64_t max_bytes, std::vector<Failure>* failed) {
  std::vector<Source> sources;
  for (const std::string& file : files) {
    int fd = zb::os::kNoFile;
    if (const int err = open(file, &fd); err != 0) {
      failed->push_back({file, err == EACCES ? "not a regular file"
                                             : "cannot open: " + std::string(strerror(err))});
      continue;
    }
    sources.push_back({fd, BaseName(file), file, max_bytes});
  }
  return sources;
}

// Hands the open `folder` and `sources` to the module, which closes the
// sources; `shown` names the archive in texts.
CHxError AddOpened(const ZipModule& module, int folder, const std::string& name,
                   const std::string& shown, std::vector<Source>* sources,
                   std::vector<Failure>* failed, std::map<std::wstring, std::wstring>& failures,
                   bool replace) {
  uint32_t code = 0;
  std::string why;
  if (failed->empty()) {
    code = module.add(folder, name.c_str(), sources, 6, replace, failed, &why);
  } else {
    for (const Source& source : *sources) zb::os::CloseDescriptor(source.fd);
    code = ERROR_CANTWRITE;
    why = "files could not be added";
  }
  for (const auto& failure : *failed) {
    failures[FXString::ToWstring(failure.file)] = FXString::ToWstring(failure.message);
  }
  if (code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"), code,
                                   "Cannot write archive %s: %s", shown.c_str(), why.c_str());
  }
  return CHxError::Success();
}

// Lists the archive open as `fd`, which the module takes.
CHxError ListOpened(const ZipModule& module, int fd, const std::string& shown,
                    std::list<std::string>& members) {
  std::vector<std::string> names;
  std::string why;
  if (const uint32_t code = module.list(fd, &names, &why); code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ListArchive"), code,
                                   "Cannot read archive %s: %s", shown.c_str(), why.c_str());
  }
  members.assign(names.begin(), names.end());
  return CHxError::Success();
}

CHxError OpenFailed(const char* function, int err, const std::string& shown) {
  const zb::os::WalkRefusal refused = zb::os::LastWalkRefusal();
  const std::string why = refused.why.empty() ? "" : " (" + refused.why + ")";
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(function),
                                 zb::os::Win32FromErrno(zb::os::Errno(err)), "Cannot open %s: %s%s",
                                 shown.c_str(), strerror(err), why.c_str());
}

}  // namespace

CHxError C7zip::AddFilesToArchive(const std::string& archive, const std::list<std::string>& files,
                                  std::map<std::wstring, std::wstring>& failures, bool replace) {
  const zb::os::EntryGuard noTerminate;
  const ZipModule module = Bound();
  if (!ready_ || module.add == nullptr) return NotReady("C7zip::AddFilesToArchive");
  const size_t slash = archive.rfind('/');
  const std::string name = archive.substr(slash == std::string::npos ? 0 : slash + 1);
  if (files.empty() || name.empty() || name == "." || name == "..") {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"),
                                   ERROR_INVALID_PARAMETER, "No archive or no files given");
  }
  // The archive's folder is opened once: the archive is made and named only
  // through it, as a name there may be swapped between any two calls.
  zb::os::ScopedFd folder;
  std::string leaf;
  if (const int err = zb::os::OpenFolderOf(archive, &folder, &leaf); err != 0) {
    return OpenFailed("C7zip::AddFilesToArchive", err, archive);
  }
  std::vector<Failure> failed;
  std::vector<Source> sources = OpenSources(
      files,
      [](const std::string& file, int* fd) {
        return zb::os::OpenRegularFile(file.c_str(), false, fd);
      },
      max_file_bytes_, &failed);
  return AddOpened(module, folder.get(), name, archive, &sources, &failed, failures, replace);
}

CHxError C7zip::AddFilesToArchiveAt(int folder, const std::string& archive,
                                    const std::list<std::string>& names,
                                    std::map<std::wstring, std::wstring>& failures, bool replace) {
  const zb::os::EntryGuard noTerminate;
  const ZipModule module = Bound();
  if (!ready_ || module.add == nullptr) return NotReady("C7zip::AddFilesToArchive");
  if (archive.empty() || names.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"),
                                   ERROR_INVALID_PARAMETER, "No archive or no files given");
  }
  std::vector<Failure> failed;
  std::vector<Source> sources = OpenSources(
      names,
      [folder](const std::string& name, int* fd) {
        // An entry of the folder, not a path through it.
        if (name.find('/') != std::string::npos) return ENOENT;
        return zb::os::OpenRegularFileAt(folder, name.c_str(), fd);
      },
      max_file_bytes_, &failed);
  return AddOpened(module, folder, archive, archive, &sources, &failed, failures, replace);
}

CHxError C7zip::ListArchive(const std::string& archive, std::list<std::string>& members) {
  const zb::os::EntryGuard noTerminate;
  const ZipModule module = Bound();
  if (!ready_ || module.list == nullptr) return NotReady("C7zip::ListArchive");
  int fd = zb::os::kNoFile;
  if (const int err = zb::os::OpenRegularFile(archive.c_str(), false, &fd); err != 0) {
    return OpenFailed("C7zip::ListArchive", err, archive);
  }
  return ListOpened(module, fd, archive, members);
}

CHxError C7zip::ListArchiveAt(int folder, const std::string& archive,
                              std::list<std::string>& members) {
  const zb::os::EntryGuard noTerminate;
  const ZipModule module = Bound();
  if (!ready_ || module.list == nullptr) return NotReady("C7zip::ListArchive");
  int fd = zb::os::kNoFile;
  const int err = archive.find('/') != std::string::npos
                      ? ENOENT
                      : zb::os::OpenRegularFileAt(folder, archive.c_str(), &fd);
  if (err != 0) return OpenFailed("C7zip::ListArchive", err, archive);
  return ListOpened(module, fd, archive, members);
}

CHxError C7zip::ExtractFilesFromArchive(const std::string& archive,
                                        const std::string& destination) {
  const zb::os::EntryGuard noTerminate;
  const ZipModule module = Bound();
  if (!ready_ || module.extract == nullptr) return NotReady("C7zip::ExtractFilesFromArchive");
  int fd = zb::os::kNoFile;
  if (const int err = zb::os::OpenRegularFile(archive.c_str(), false, &fd); err != 0) {
    return OpenFailed("C7zip::ExtractFilesFromArchive", err, archive);
  }
  std::vector<std::string> extracted;
  std::string why;
  const uint32_t code = module.extract(fd, destination.c_str(), &extracted, &why);
  if (code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ExtractFilesFromArchive"), code,
                                   "Cannot extract archive %s: %s", archive.c_str(), why.c_str());
  }
  return CHxError::Success();
}
