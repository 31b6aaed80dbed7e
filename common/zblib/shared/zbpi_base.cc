#include "shared/zblib/zbpi_base.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/hxutils/hx_library.h"
#include "platform/zbfocus/zbpi_focus.h"

namespace {

// --- The settings of this file, one row each ---------------------------------

constexpr ZbRoleSetting kLogFilesDirectory{.section = "EventManager",
                                           .name = "dEVLOGDIR",
                                           .kind = ZbRoleKind::kText,
                                           .record = ZbRoleRecord::kNumberAndText};

constexpr ZbRoleSetting kHomeDirectory{
    .section = "Base", .name = "dBASEHOME", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kSolmiraDirectory{
    .section = "Base", .name = "dSOLMIRAHOME", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kSolmiraTempDirectory{
    .section = "Base", .name = "dSOLMIRATEMPDIR", .kind = ZbRoleKind::kText};
// The reporting product keeps its temporary folder under another name.
constexpr ZbRoleSetting kReportingTempDirectory{
    .section = "Base", .name = "dTEMP", .kind = ZbRoleKind::kText};
constexpr ZbRoleSetting kPlatformBits{
    .section = "Base", .name = "nPLATTYPE", .kind = ZbRoleKind::kNumber, .fallback = 0};

// Section "Machines\<client>", built per call.
constexpr ZbRoleSetting kJobResultsDirectory{.section = nullptr,
                                             .name = "dJOBRESULTSDIR",
                                             .kind = ZbRoleKind::kFolder,
                                             .record = ZbRoleRecord::kNumberAndText};

constexpr ZbRoleSetting kPreferredIPFamily{
    .section = "Session", .name = "nPreferredIPFamily", .kind = ZbRoleKind::kNumber, .fallback = 1};
// Value name "<name>_FDSETSZ", built per call.
constexpr ZbRoleSetting kFdsetSize{
    .section = "Session", .name = nullptr, .kind = ZbRoleKind::kNumber, .fallback = 0};

// Value names given by the caller: a library path or an entry name.
constexpr ZbRoleSetting kLibraryValue{.section = "Library",
                                      .name = nullptr,
                                      .kind = ZbRoleKind::kText,
                                      .record = ZbRoleRecord::kNumber};

// Machine platform bits as the store gives them: a value with a bit outside
// the known roles is refused, and a management server is always also a
// reporting-network child. Stands in for the store's getZBPlatformType until
// that lands (the store then also reports "Invalid platform type.").
constexpr uint32_t kPlatformMask = 0x1bf;

uint32_t MachineBits(uint32_t stored) {
  if ((stored & ~kPlatformMask) != 0) return 0;
  if ((stored & ZBPI_PlatformBase::ZBPI_PLATFORM_RORAZUZORR) != 0)
    stored |= ZBPI_PlatformBase::ZBPI_PLATFORM_TOVINETCHILD;
  return stored;
}

// Longest folder text: a 1025-byte buffer.
constexpr int kFolderBuffer = 1025;

}  // namespace

// --- ZbRoleReader ----------------------------------------------------------------

void ZbRoleReader::Record(ZbRoleRecord record) const {
  if (record == ZbRoleRecord::kNothing) return;
  error_.number = store_.getLastError();
  if (record == ZbRoleRecord::kNumberAndText) error_.text = store_.getLastErrorMsg();
}

uint32_t ZbRoleReader::Number(const ZbRoleSetting& row) const {
  uint32_t value = row.fallback;
  if (store_.getNumber(row.section, row.name, &value) == 0) {
    Record(row.record);
    return row.fallback;
  }
  switch (row.limit) {
    case ZbRoleLimit::kNone:
      return value;
    case ZbRoleLimit::kRangeElseDefault:
      return value >= row.low && value <= row.high ? value : row.fallback;
    case ZbRoleLimit::kClamp:
      return std::clamp(value, row.low, row.high);
  }
  return value;
}

const char* ZbRoleReader::Cached(const ZbRoleSetting& row, std::string& cache) const {
  if (!cache.empty()) return cache.c_str();
  return Fresh(row, cache);
}

const char* ZbRoleReader::Fresh(const ZbRoleSetting& row, std::string& out) const {
  bool read = false;
  if (row.kind == ZbRoleKind::kFolder) {
    char buffer[kFolderBuffer];
    int length = kFolderBuffer;
    read = store_.getString(row.section, row.name, buffer, &length) != 0;
    if (read) out.assign(buffer);
  } else {
    read = store_.getString(row.section, row.name, &out) != 0;
  }
  if (!read) {
    Record(row.record);
    return nullptr;
  }
  return out.c_str();
}

bool ZbRoleReader::SetNumber(const ZbRoleSetting& row, uint32_t value) const {
  if (store_.setNumber(row.section, row.name, value) != 0) return true;
  Record(row.record);
  return false;
}

bool ZbRoleReader::CopyOut(const char* text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  if (text == nullptr || length + 1 > size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text, length + 1);
  return true;
}

// --- ZBPI_EventManager -----------------------------------------------------------

ZBPI_EventManager::ZBPI_EventManager(int printErrors, int logErrors)
    : store_(printErrors, logErrors) {}

ZBPI_EventManager::ZBPI_EventManager(EvDebug* debug) : store_(debug) {}

const char* ZBPI_EventManager::getLogFilesDirectory() {
  return reader().Cached(kLogFilesDirectory, logFilesDirectory_);
}

// --- ZBPI_Base -------------------------------------------------------------------

const char* ZBPI_Base::getHomeDirectory() {
  return reader().Cached(kHomeDirectory, homeDirectory_);
}

const char* ZBPI_Base::getSolmiraDirectory() {
  return reader().Cached(kSolmiraDirectory, solmiraDirectory_);
}

int ZBPI_Base::getSolmiraDirectory(char* buffer, uint32_t size) {
  return ZbRoleReader::CopyOut(getSolmiraDirectory(), buffer, size) ? 1 : 0;
}

const char* ZBPI_Base::getSolmiraTempDirectory() {
  const bool reporting = ZBPI_Focus::getProductType() == ZEMBRIK_PRODUCT_TYPE_REPORTING;
  return reader().Cached(reporting ? kReportingTempDirectory : kSolmiraTempDirectory,
                         solmiraTempDirectory_);
}

void ZBPI_Base::getSolmiraTempDirectory(char* buffer, uint32_t size) {
  ZbRoleReader::CopyOut(getSolmiraTempDirectory(), buffer, size);
}

uint32_t ZBPI_Base::platformBits() {
  if (platformBits_ == 0) platformBits_ = MachineBits(reader().Number(kPlatformBits));
  return platformBits_;
}

int ZBPI_Base::isPlatformTypeTS() {
  return (platformBits() & ZBPI_PlatformBase::ZBPI_PLATFORM_RORAZUZORR) != 0 ? 1 : 0;
}

// --- ZBPI_PlatformBase --------------------------------------------------------------

ZBPI_PlatformBase::ZBPI_PlatformBase(ZBPI_PlatformType type) {
  if (type == ZBPI_PLATFORM_NONE) {
    // The machine's own role; a client comes before a media agent.
    const uint32_t bits = base_.platformBits();
    if ((bits & ZBPI_PLATFORM_RORAZUZORR) != 0)
      type = ZBPI_PLATFORM_RORAZUZORR;
    else if ((bits & ZBPI_PLATFORM_TOVICLIENT) != 0)
      type = ZBPI_PLATFORM_TOVICLIENT;
    else if ((bits & ZBPI_PLATFORM_DUDEROZIDO) != 0)
      type = ZBPI_PLATFORM_DUDEROZIDO;
  }
  requestedType_ = type;
}

ZBPI_PlatformBase::ZBPI_PlatformType ZBPI_PlatformBase::convertPIDToEnumPlatformType(
    uint32_t pidType) {
  switch (pidType) {
    case ZBPI_PLATFORM_RORAZUZORR:
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
    case ZBPI_PLATFORM_TOVINETCHILD:
    case ZBPI_PLATFORM_TOVINETPARENT:
    case ZBPI_PLATFORM_HOVARINSDK:
    case ZBPI_PLATFORM_256:
      return static_cast<ZBPI_PlatformType>(pidType);
    default:
      return ZBPI_PLATFORM_NONE;
  }
}

bool ZBPI_PlatformBase::verifyCurrentPlatformType(ZBPI_PlatformType type) {
  const uint32_t bits = base_.platformBits();
  if (bits == 0) {
    lastError_.number = base_.getLastError();
    return false;
  }
  if ((bits & type) == type) return true;
  lastError_.number = kZbpiErrPlatformType;
  return false;
}

int ZBPI_PlatformBase::invalidZBPlatform() {
  return verifyCurrentPlatformType(requestedType_) ? 0 : 1;
}

const char* ZBPI_PlatformBase::getRoraZuzorrHostName() {
  if (!roraZuzorrHostName_.empty()) return roraZuzorrHostName_.c_str();
  // A management server reads its own name; media agents and clients read
  // the server's name as they see it. Any other role has no such name.
  char name[257] = {};
  int found = 0;
  switch (requestedType_) {
    case ZBPI_PLATFORM_RORAZUZORR:
      found = store().getRoraZuzorrHostName(name, sizeof name);
      break;
    case ZBPI_PLATFORM_DUDEROZIDO:
    case ZBPI_PLATFORM_TOVICLIENT:
      found = store().getToviClientTSHostName(name, sizeof name);
      break;
    default:
      break;
  }
  if (found != 1 || name[0] == '\0') {
    lastError_.number = store().getLastError();
    return nullptr;
  }
  roraZuzorrHostName_ = name;
  return roraZuzorrHostName_.c_str();
}

// --- ZBPI_ToviClient ----------------------------------------------------------------

const char* ZBPI_ToviClient::getJobResultsDirectory(const char* clientName) {
  if (clientName == nullptr) {
    lastError().number = kZbpiErrNullArgument;
    return nullptr;
  }
  if (invalidZBPlatform() != 0) return nullptr;
  const std::string section = ZBPlatformInfo::getSectionName("Machines", clientName);
  return reader().Fresh(kJobResultsDirectory.In(section.c_str()), jobResultsDirectory_);
}

// --- ZBPI_Session --------------------------------------------------------------------

ZBPI_Session::ZBPI_Session(int printErrors, int logErrors) : store_(printErrors, logErrors) {}

ZBPI_Session::ZBPI_Session(EvDebug* debug) : store_(debug) {}

ZBPI_Session::IPFamily ZBPI_Session::GetPreferredIPFamily() {
  switch (reader().Number(kPreferredIPFamily)) {
    case 1:
      return kIPFamilyIPv4;
    case 2:
      return kIPFamilyIPv6;
    default:
      return kIPFamilyUnspecified;
  }
}

int ZBPI_Session::getFdsetSize(const char* name) {
  char valueName[1024];
  std::snprintf(valueName, sizeof(valueName), "%s_FDSETSZ", name != nullptr ? name : "default");
  return static_cast<int>(reader().Number(kFdsetSize.Named(valueName)));
}

// --- ZBPI_Library ----------------------------------------------------------------------

ZBPI_Library::ZBPI_Library(const char* libraryKey, const char* entryKey) {
  if (libraryKey != nullptr) libraryKey_ = libraryKey;
  if (entryKey != nullptr) entryKey_ = entryKey;
}

const char* ZBPI_Library::readKey(const std::string& key, std::string& cache) {
  if (!cache.empty()) return cache.c_str();
  if (key.empty()) {
    lastError().number = kZbpiErrEmptyKey;
    return nullptr;
  }
  return reader().Cached(kLibraryValue.Named(key.c_str()), cache);
}

const char* ZBPI_Library::getLibraryPath() { return readKey(libraryKey_, libraryPath_); }

const char* ZBPI_Library::getEntryName() { return readKey(entryKey_, entryName_); }

CHxLibrary* ZBPI_Library::loadLibrary() {
  if (module_ != nullptr) return module_.get();
  const char* path = getLibraryPath();
  if (path == nullptr) return nullptr;
  // Kept loaded for the process: entries handed out must stay callable.
  auto library = std::make_shared<CHxLibrary>(/*free_on_destroy=*/false);
  if (library->Load(path).IsError()) {
    lastError().number = kZbpiErrLibrary;
    return nullptr;
  }
  module_ = std::move(library);
  return module_.get();
}

ZBPI_Library::EntryPoint ZBPI_Library::getEntryPoint() {
  if (entryPoint_ != nullptr) return entryPoint_;
  CHxLibrary* module = loadLibrary();
  const char* entry = module != nullptr ? getEntryName() : nullptr;
  if (entry == nullptr) {
    lastError().Set(UINT32_MAX, "Failed to get entry name for " + entryName_);
    return nullptr;
  }
  void* address = nullptr;
  if (module->GetAddress(entry, &address).IsError()) {
    lastError().Set(kZbpiErrLibrary, std::string("Failed to get proc address of ") + entry +
                                         " in library " + libraryPath_);
    return nullptr;
  }
  entryPoint_ = reinterpret_cast<EntryPoint>(address);
  return entryPoint_;
}
