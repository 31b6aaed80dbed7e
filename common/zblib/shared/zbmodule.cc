#include "shared/zblib/zbmodule.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/os/fork.h"
#include "platform/os/module.h"
#include "platform/os/mutex.h"
#include "platform/os/utf.h"

namespace {

constexpr uint32_t kFolderBufferSize = 260;  // Windows' MAX_PATH

// g_module holds &kNotLooked until the first question or a set.
const char kNotLooked = 0;
std::atomic<void*> g_module{const_cast<char*>(&kNotLooked)};

// The folder of one module. Records are immutable once published and never
// freed, so a returned text stays valid for the life of the process, also
// when the module is recorded again.
struct FolderRecord {
  void* module;
  const FolderRecord* previous;  // keeps replaced records reachable
  char folder[kFolderBufferSize];
};
std::atomic<const FolderRecord*> g_folder{nullptr};
zb::os::Mutex g_folderLock;  // serialises filling

// An object of this library alone: its address names the library's module.
const char kModuleAnchor = 0;

}  // namespace

// Looked up on first use, not by a constructor at load: dladdr walks the
// library's whole symbol table, which every process start would pay.
void* zbModuleHandle() {
  void* module = g_module.load(std::memory_order_acquire);
  if (module != &kNotLooked) return module;
  void* found = zb::os::ModuleOfAddress(&kModuleAnchor);
  // A set that came meanwhile wins; `module` then holds its value.
  if (g_module.compare_exchange_strong(module, found, std::memory_order_acq_rel)) return found;
  return module;
}

void zbSetModuleHandle(void* module) { g_module.store(module, std::memory_order_release); }

const char* zbModuleDirectory() {
  void* module = zbModuleHandle();
  if (module == nullptr) return nullptr;
  const FolderRecord* cached = g_folder.load(std::memory_order_acquire);
  if (cached != nullptr && cached->module == module) return cached->folder;

  zb::os::HoldAcrossFork<&g_folderLock>();
  zb::os::MutexHold lock(&g_folderLock);
  cached = g_folder.load(std::memory_order_acquire);
  if (cached != nullptr && cached->module == module) return cached->folder;
  auto record = std::make_unique<FolderRecord>();
  record->module = module;
  record->previous = cached;
  const uint32_t length = zb::os::GetModuleFileName(module, record->folder, sizeof(record->folder));
  if (length >= sizeof(record->folder)) return nullptr;  // the path was cut
  if (length == 0) return "";                            // the next call tries again
  // "/" never occurs inside a multi-byte UTF-8 sequence.
  char* slash = strrchr(record->folder, '/');
  if (slash != nullptr) *slash = '\0';
  const FolderRecord* published = record.release();
  g_folder.store(published, std::memory_order_release);
  return published->folder;
}

int compareNoCase(const std::string& a, const std::string& b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a.c_str());
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b.c_str());
  for (;; ++p, ++q) {
    int x = *p;
    int y = *q;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y || x == 0) return x - y;
  }
}

int zbWideToUtf8String(const wchar_t* text, std::string* out) {
  if (out == nullptr) return 0;
  if (text == nullptr || text[0] == L'\0') {
    out->clear();
    return 0;
  }
  *out = zb::os::WideToUtf8(text);
  return static_cast<int>(out->size() + 1);
}
