#include "platform/os/settings.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/mutex.h"

extern char** environ;

namespace zb::os {
namespace {

constexpr SettingSpec kSettings[] = {
    {Setting::kRegistry, "SOLMIRA_REGISTRY", "/var/lib/solmira/registry.db",
     "the HKEY_LOCAL_MACHINE hive file"},
    {Setting::kRegistryUsers, "SOLMIRA_REGISTRY_USERS", "/var/lib/solmira/users.db",
     "the HKEY_USERS hive file"},
    {Setting::kFocus, "SOLMIRA_FOCUS", "", "the instance this process serves"},
    {Setting::kProductType, "SOLMIRA_PRODUCT_TYPE", "1",
     "product type; 3 means key paths without an instance level"},
    {Setting::kRemoteFocus, "SOLMIRA_REMOTE_FOCUS", "", "remote management-server focus"},
    {Setting::kClientName, "SOLMIRA_CLIENT_NAME", "", "the focus client name"},
    {Setting::kPseudoClientName, "SOLMIRA_PSEUDO_CLIENT_NAME", "", "the focus pseudo-client name"},
    {Setting::kIsService, "SOLMIRA_IS_SERVICE", "0",
     "1, true or yes when the process runs as a service"},
    {Setting::kLogRoot, "SOLMIRA_LOG_ROOT", "/var/log/solmira",
     "machine log root: <root>/<instance> when no log folder is set"},
    {Setting::kKxDebugDir, "SOLMIRA_KXDEBUG_DIR", "",
     "folder of the file utilities' debug file (unset: the log folder)"},
    {Setting::kObjects, "SOLMIRA_OBJECTS", "solmira", "namespace of named kernel objects"},
    {Setting::kKeys, "SOLMIRA_KEYS", "/etc/solmira/keys", "machine key file of the crypto layer"},
    {Setting::kZbdWatch, "SOLMIRA_ZBD_WATCH", "1",
     "0 keeps the service-daemon watch from starting in this process"},
    {Setting::kZbdDelayMs, "SOLMIRA_ZBD_DELAY_MS", "20000",
     "the daemon watch's grace before ending the process"},
    {Setting::kServiceAccount, "SOLMIRA_SERVICE_ACCOUNT", "",
     "account besides root that makes and owns global named objects"},
    {Setting::kRegistryCache, "SOLMIRA_REGISTRY_CACHE", "16777216",
     "bytes of settings-store values each process keeps cached; 0 turns the cache off"},
    {Setting::kSignatureKey, "SOLMIRA_SIGNATURE_KEY", "/etc/solmira/signature-key.pem",
     "public key (PEM) that libzbsiglib checks signed tokens against"},
    {Setting::kDrives, "SOLMIRA_DRIVES", "/run/solmira/drives",
     "folder of drive letters: drive X: is the file system mounted on <folder>/X"},
    {Setting::kPamService, "SOLMIRA_PAM_SERVICE", "solmira",
     "PAM service that checks the passwords of account logons"},
};
constexpr size_t kCount = sizeof(kSettings) / sizeof(kSettings[0]);

constexpr bool InEnumOrder() {
  for (size_t i = 0; i < kCount; ++i) {
    if (static_cast<size_t>(kSettings[i].id) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "kSettings follows the order of Setting");

// Overrides are never freed: a view handed out stays valid for the process.
std::array<std::atomic<const std::string*>, kCount> g_override{};

std::atomic<uint64_t> g_generation{0};

std::string_view EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

std::span<const SettingSpec> AllSettings() { return kSettings; }

const SettingSpec& SettingInfo(Setting s) { return kSettings[static_cast<size_t>(s)]; }

std::string_view SettingValue(Setting s) {
  const size_t i = static_cast<size_t>(s);
  // An override replaces the variable, an empty one included.
  const std::string* set = g_override[i].load(std::memory_order_acquire);
  const std::string_view value =
      set != nullptr ? std::string_view(*set) : EnvValue(kSettings[i].name);
  return value.empty() ? std::string_view(kSettings[i].fallback) : value;
}

bool SettingIsSet(Setting s) {
  const size_t i = static_cast<size_t>(s);
  const std::string* set = g_override[i].load(std::memory_order_acquire);
  return set != nullptr ? !set->empty() : !EnvValue(kSettings[i].name).empty();
}

namespace {

// Every value a test ever set, kept until the process ends: a reader may
// still hold the view it took of an earlier one.
struct KeptValues {
  Mutex mu;
  std::vector<std::unique_ptr<std::string>> values ZB_GUARDED_BY(mu);
};

}  // namespace

void SetSettingForTesting(Setting s, std::optional<std::string_view> value) {
  static auto* kept = new KeptValues();
  const std::string* set = nullptr;
  if (value) {
    MutexHold hold(&kept->mu);
    kept->values.push_back(std::make_unique<std::string>(*value));
    set = kept->values.back().get();
  }
  g_override[static_cast<size_t>(s)].store(set, std::memory_order_release);
  NoteEnvironmentChanged();
}

namespace {

// What a thread last saw of the environment block: the array, its length and
// where each SOLMIRA_ variable stood. setenv, unsetenv and putenv each change
// one of these (a new string in a slot, the array moved, grown or shrunk), so
// a few loads tell whether a setting may have changed since.
struct EnvironmentPrint {
  static constexpr size_t kSlots = 32;
  bool taken = false;
  char** block = nullptr;
  size_t length = 0;
  size_t count = 0;  // SOLMIRA_ variables seen, at most kSlots watched
  std::array<size_t, kSlots> index{};
  std::array<const char*, kSlots> entry{};

  bool Holds() const {
    char** const env = environ;
    if (!taken || env != block) return false;
    if (env == nullptr) return true;
    // The array is only ever reallocated (moving it) or shifted in place, so
    // the old terminator's slot is still ours to read.
    if (env[length] != nullptr || (length != 0 && env[length - 1] == nullptr)) return false;
    for (size_t i = 0; i < count && i < kSlots; ++i) {
      if (env[index[i]] != entry[i]) return false;
    }
    return count <= kSlots;
  }

  void Take() {
    taken = true;
    block = environ;
    length = 0;
    count = 0;
    if (block == nullptr) return;
    for (; block[length] != nullptr; ++length) {
      if (std::strncmp(block[length], "SOLMIRA_", 8) != 0) continue;
      if (count < kSlots) {
        index[count] = length;
        entry[count] = block[length];
      }
      ++count;
    }
  }
};

thread_local EnvironmentPrint t_print_storage;
// Initial-exec: every read of the store asks for the generation, and this
// library is a shared object (one load instead of a call into the linker).
thread_local EnvironmentPrint* t_print_at __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

namespace {

// Apart from SettingsGeneration, which then stays a short call.
__attribute__((noinline)) void Retake(EnvironmentPrint& print) {
  // A thread's first look only records; every later change moves the
  // generation for all threads.
  const bool changed = print.taken;
  print.Take();
  if (changed) NoteEnvironmentChanged();
}

}  // namespace

uint64_t SettingsGeneration() {
  EnvironmentPrint* at = t_print_at;
  if (at == nullptr) [[unlikely]]
    t_print_at = at = &t_print_storage;
  if (!at->Holds()) [[unlikely]]
    Retake(*at);
  return g_generation.load(std::memory_order_acquire);
}

void NoteEnvironmentChanged() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

std::string HomeFolder() { return std::string(EnvValue("HOME")); }

std::string RuntimeFolder() { return std::string(EnvValue("XDG_RUNTIME_DIR")); }

std::string TempFolder() {
  const std::string_view tmp = EnvValue("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : std::string(tmp);
}

bool PosixOptionOrderAsked() { return std::getenv("_POSIX_OPTION_ORDER") != nullptr; }

}  // namespace zb::os
