/*
 * Turns a library key and an entry key into a loaded library and the address of its entry. A
 * request runs from getEntryPoint through loadLibrary and getLibraryPath to resolve, which either
 * takes the key itself as the value or reads the value from the settings. Path, name, module and
 * address are kept in the object, so later calls can skip work already done. When getEntryPoint
 * fails it returns null and leaves the reason in the last error. A copied object loads the file
 * again for itself.
 */
#include "shared/zblib/zbpi_library.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/hxutils/hx_library.h"

namespace {

// Value names given by the caller: a library path or an entry name.
constexpr ZbRoleSetting kLibraryValue{.section = "Library",
                                      .name = nullptr,
                                      .kind = ZbRoleKind::kText,
                                      .record = ZbRoleRecord::kNumber};
constexpr ZbRoleSetting kVolCopyLibrary{.section = "Library",
                                        .name = "sLNZBVOLCOPY",
                                        .kind = ZbRoleKind::kText,
                                        .record = ZbRoleRecord::kNumberAndText};
constexpr ZbRoleSetting kVolCopyEntry = kVolCopyLibrary.Named("sLPZBVOLCOPY");

bool SameNoCase(const std::string& a, const char* b) {
  // The length test has to come first: std::equal reads a.size() characters from b and would run
  // past its end if b were shorter.
  return a.size() == std::char_traits<char>::length(b) &&
         std::equal(a.begin(), a.end(), b, [](char x, char y) {
           // tolower is defined only for unsigned char values and EOF, so a char with its high bit
           // set must be cast before the call.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ZBPI_Library::ZBPI_Library() = default;

ZBPI_Library::ZBPI_Library(EvDebug* debug) : ZBPI_Base(debug) {}

ZBPI_Library::ZBPI_Library(const char* libraryKey, const char* entryKey) {
  // A null key is skipped because assigning a null pointer to a std::string is undefined.
  if (libraryKey != nullptr) libraryKey_ = libraryKey;
  if (entryKey != nullptr) entryKey_ = entryKey;
}

ZBPI_Library::ZBPI_Library(EvDebug* debug, const char* libraryKey, const char* entryKey)
    : ZBPI_Base(debug) {
  if (libraryKey != nullptr) libraryKey_ = libraryKey;
  if (entryKey != nullptr) entryKey_ = entryKey;
}

ZBPI_Library::ZBPI_Library(const ZBPI_Library& other) : ZBPI_Base(other) { copyFrom(other); }

ZBPI_Library& ZBPI_Library::operator=(const ZBPI_Library& other) {
  // Without this test a self-assignment would drop module_ first, and copyFrom would then find
  // nothing to load again.
  if (this == &other) return *this;
  ZBPI_Base::operator=(other);
  // What this object loaded stays loaded, as when it goes.
  module_.reset();
  copyFrom(other);
  return *this;
}

ZBPI_Library::~ZBPI_Library() = default;

void ZBPI_Library::copyFrom(const ZBPI_Library& other) {
  // Stays null unless the load below succeeds, so a copy never takes over an address without
  // holding the library itself.
  entryPoint_ = nullptr;
  pinned_ = other.pinned_;
  if (other.module_ != nullptr) {
    // A load of our own of the very file the source holds, so that freeing
    // either object leaves the other's entry valid.
    auto module = std::make_unique<CHxLibrary>(/*free_on_destroy=*/false);
    const std::string& file = other.module_->LoadedName();
    // Repeats the kind of load the source used, so that the pinned_ flag copied above also holds
    // for this module.
    if (!(pinned_ ? module->Pin(file) : module->Load(file)).IsError()) {
      module_ = std::move(module);
      entryPoint_ = other.entryPoint_;
    }
  }
  libraryKey_ = other.libraryKey_;
  libraryPath_ = other.libraryPath_;
  entryKey_ = other.entryKey_;
  entryName_ = other.entryName_;
  volCopyLibrary_ = other.volCopyLibrary_;
  volCopyEntry_ = other.volCopyEntry_;
  libraryLookup_ = other.libraryLookup_;
  entryLookup_ = other.entryLookup_;
  requestingType_ = other.requestingType_;
}

// Tries the cache, then refuses an empty key, then either takes the key as the value or looks it
// up under that name. With lookup off, the key "a.so" is stored in cache and returned as it is. A
// pointer into cache is good only until that string changes.
const char* ZBPI_Library::resolve(const std::string& key, bool lookup, std::string& cache) {
  if (!cache.empty()) return cache.c_str();
  if (key.empty()) {
    lastError().number = kZbpiErrEmptyKey;
    return nullptr;
  }
  if (!lookup) {
    cache = key;
    return cache.c_str();
  }
  return reader().Cached(kLibraryValue.Named(key.c_str()), cache);
}

const char* ZBPI_Library::getLibraryPath() {
  // The key is swapped only while no path is cached, since resolve would return a cached path
  // whatever the key says. The new key replaces libraryKey_ for good, and a second pass leaves it
  // alone because SameNoCase compares lengths too.
  if (libraryPath_.empty() && !libraryKey_.empty()) {
    // The server and SQL-server forms of two plug-ins live under their own keys.
    if (SameNoCase(libraryKey_, "sLNSIM") && isPlatformTypeTS() != 0) libraryKey_ = "sLNSIMSERVER";
    if (requestingType_ == 4 && SameNoCase(libraryKey_, "sLNSQL")) libraryKey_ = "sLNSQLSERVER";
  }
  return resolve(libraryKey_, libraryLookup_, libraryPath_);
}

const char* ZBPI_Library::getEntryName() { return resolve(entryKey_, entryLookup_, entryName_); }

CHxLibrary* ZBPI_Library::loadLibrary() {
  if (module_ != nullptr && !pinned_) return module_.get();
  const char* path = getLibraryPath();
  if (path == nullptr) {
    module_.reset();
    pinned_ = false;
    return nullptr;
  }
  // Kept loaded when the object goes: entries handed out must stay callable.
  auto module = std::make_unique<CHxLibrary>(/*free_on_destroy=*/false);
  // Pin is tried first and Load only when it fails. pinned_ records which of the two worked, and
  // freeLibrary depends on it.
  if (!module->Pin(path).IsError()) {
    pinned_ = true;
  } else if (!module->Load(path).IsError()) {
    pinned_ = false;
  } else {
    // Only the new module object is dropped here. module_ is replaced after a successful load, so
    // the caller gets the earlier module, or null if there was none.
    lastError().number = kZbpiErrLibrary;
    return module_.get();
  }
  module_ = std::move(module);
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

bool ZBPI_Library::freeLibrary() {
  // A pinned library is left alone and the call still returns true. Free has to be called by hand,
  // as the module was built not to unload when destroyed, and the entry address goes too because
  // it would point into unloaded code.
  if (module_ != nullptr && !pinned_) {
    (void)module_->Free();
    module_.reset();
    entryPoint_ = nullptr;
  }
  return true;
}

bool ZBPI_Library::setLibraryKeys(const char* libraryKey, const char* entryKey) {
  // Both arguments are tested before either is stored, so a refused call changes neither key.
  if (libraryKey == nullptr || entryKey == nullptr) {
    lastError().number = kZbpiErrNullArgument;
    return false;
  }
  libraryKey_ = libraryKey;
  entryKey_ = entryKey;
  libraryLookup_ = true;
  entryLookup_ = true;
  return true;
}

bool ZBPI_Library::setEntryKey(const char* entryKey) {
  if (entryKey == nullptr) {
    lastError().number = kZbpiErrNullArgument;
    return false;
  }
  entryKey_ = entryKey;
  // The cached name and address belong to the old key. Clearing both makes the next getEntryPoint
  // resolve the new one, while the library stays loaded.
  entryName_.clear();
  entryPoint_ = nullptr;
  return true;
}

const char* ZBPI_Library::getLNVolCopy() {
  return reader().Fresh(kVolCopyLibrary, volCopyLibrary_);
}

const char* ZBPI_Library::getLPVolCopy() { return reader().Fresh(kVolCopyEntry, volCopyEntry_); }
