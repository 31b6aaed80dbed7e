#include "shared/zblib/zbmodule.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/os/module.h"
#include "platform/os/utf.h"

namespace {

constexpr uint32_t kFolderBufferSize = 260;  // Windows' MAX_PATH

std::atomic<void*> g_module{nullptr};

// The folder, filled once under the lock; `g_folderReady` publishes it.
std::mutex g_folderLock;
char g_folder[kFolderBufferSize];
std::atomic<bool> g_folderReady{false};

// An object of this library alone: its address names the library's module.
const char kModuleAnchor = 0;

// The library's entry records its module at load.
__attribute__((constructor)) void recordModuleAtLoad() {
  zbSetModuleHandle(zb::os::ModuleOfAddress(&kModuleAnchor));
}

}  // namespace

void* zbModuleHandle() { return g_module.load(std::memory_order_acquire); }

void zbSetModuleHandle(void* module) { g_module.store(module, std::memory_order_release); }

const char* zbModuleDirectory() {
  void* module = zbModuleHandle();
  if (module == nullptr) return nullptr;
  if (g_folderReady.load(std::memory_order_acquire)) return g_folder;

  std::lock_guard lock(g_folderLock);
  if (g_folderReady.load(std::memory_order_relaxed)) return g_folder;
  char path[kFolderBufferSize];
  const uint32_t length = zb::os::GetModuleFileName(module, path, sizeof(path));
  if (length >= sizeof(path)) return nullptr;  // the path was cut
  if (length == 0) return "";  // the next call tries again
  // "/" never occurs inside a multi-byte UTF-8 sequence.
  char* slash = strrchr(path, '/');
  if (slash != nullptr) *slash = '\0';
  memcpy(g_folder, path, strlen(path) + 1);
  g_folderReady.store(true, std::memory_order_release);
  return g_folder;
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
