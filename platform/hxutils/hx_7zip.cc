// C7zip over libhxutils_zip (zip/zip_module.h), bound on first use.
#include "platform/hxutils/hx_7zip.h"

#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/zip/zip_module.h"
#include "platform/os/file.h"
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
ZipModule Bind() {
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
  zb::os::MutexHold hold(&g_bindLock);
  return g_module;
}

}  // namespace

namespace hx {
void SetZipModuleForTesting(const char* path) {
  zb::os::MutexHold hold(&g_bindLock);
  g_testPath = path != nullptr ? path : "";
  // The next Initialize binds afresh; a module bound before stays loaded.
  g_module = ZipModule();
}
}  // namespace hx

C7zip::C7zip(const std::string& folder, uint32_t format) : folder_(folder), format_(format) {}

C7zip::~C7zip() = default;

CHxError C7zip::Initialize() {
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

CHxError C7zip::AddFilesToArchive(const std::string& archive, const std::list<std::string>& files,
                                  std::map<std::wstring, std::wstring>& failures, bool replace) {
  const ZipModule module = Bound();
  if (!ready_ || module.add == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"), ERROR_NOT_READY,
                                   "The archiver is not initialised");
  }
  if (archive.empty() || files.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"),
                                   ERROR_INVALID_PARAMETER, "No archive or no files given");
  }
  const std::vector<std::string> sources(files.begin(), files.end());
  std::vector<hx::zip_module::Failure> failed;
  std::string why;
  const uint32_t code = module.add(archive.c_str(), sources, 6, replace, &failed, &why);
  for (const auto& failure : failed) {
    failures[FXString::ToWstring(failure.file)] = FXString::ToWstring(failure.message);
  }
  if (code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::AddFilesToArchive"), code,
                                   "Cannot write archive %s: %s", archive.c_str(), why.c_str());
  }
  return CHxError::Success();
}

CHxError C7zip::ListArchive(const std::string& archive, std::list<std::string>& members) {
  const ZipModule module = Bound();
  if (!ready_ || module.list == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ListArchive"), ERROR_NOT_READY,
                                   "The archiver is not initialised");
  }
  std::vector<std::string> names;
  std::string why;
  if (const uint32_t code = module.list(archive.c_str(), &names, &why); code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ListArchive"), code,
                                   "Cannot read archive %s: %s", archive.c_str(), why.c_str());
  }
  members.assign(names.begin(), names.end());
  return CHxError::Success();
}

CHxError C7zip::ExtractFilesFromArchive(const std::string& archive,
                                        const std::string& destination) {
  const ZipModule module = Bound();
  if (!ready_ || module.extract == nullptr) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ExtractFilesFromArchive"),
                                   ERROR_NOT_READY, "The archiver is not initialised");
  }
  std::vector<std::string> extracted;
  std::string why;
  const uint32_t code = module.extract(archive.c_str(), destination.c_str(), &extracted, &why);
  if (code != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("C7zip::ExtractFilesFromArchive"), code,
                                   "Cannot extract archive %s: %s", archive.c_str(), why.c_str());
  }
  return CHxError::Success();
}
