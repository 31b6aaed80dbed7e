#include "platform/zbfocus/zbpi_focus.h"

#include "platform/zbfocus/focus_generation.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/os/fork.h"
#include "platform/os/mutex.h"
#include "platform/os/process_identity.h"
#include "platform/os/settings.h"
#include "platform/os/system_log.h"

namespace {

// Every text a getter ever handed out lives in this pool until the process
// ends, so a pointer taken before a setter ran never dangles. Identical
// values share one entry, which keeps the pool as small as the set of
// distinct values. The values are written under the mutex and read without
// it once loaded (every store read asks for the focus).
struct FocusState {
  zb::os::Mutex mutex;
  std::set<std::string> pool ZB_GUARDED_BY(mutex);
  std::atomic<bool> loaded{false};
  std::atomic<const char*> focus{""};
  std::atomic<const char*> remote_focus{""};
  std::atomic<const char*> client_name{""};
  std::atomic<const char*> pseudo_client_name{""};
  std::atomic<ZEMBRIK_PRODUCT_TYPE> product_type{ZEMBRIK_PRODUCT_TYPE_SOLMIRA};
  std::atomic<bool> is_service{false};
};

// Moved after every change of the values, see focus_generation.h. Outside
// FocusState: a reader loads it without the guard of State().
constinit std::atomic<uint64_t> g_generation{1};

void Moved() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// Its mutex is a leaf (a set's insert, an environment read): the fork's
// prepare step takes it, so a child finds it free and the pool whole.
FocusState* g_forkState = nullptr;
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS { g_forkState->mutex.Lock(); }
void ForkRelease() ZB_NO_THREAD_SAFETY_ANALYSIS { g_forkState->mutex.Unlock(); }

FocusState& State() {
  static FocusState* state = [] {  // never destroyed: read during exit
    auto* made = new FocusState();
    g_forkState = made;
    zb::os::AddForkHandlers(ForkPrepare, ForkRelease, ForkRelease);
    return made;
  }();
  return *state;
}

// An instance or client name becomes part of key paths and file names: one
// that could climb out of its folder or key is refused.
bool IsSafeName(const char* name) {
  if (name == nullptr) return true;
  return std::strchr(name, '\\') == nullptr && std::strchr(name, '/') == nullptr &&
         std::strstr(name, "..") == nullptr;
}

const char* Intern(FocusState& state, const char* text) ZB_REQUIRES(state.mutex) {
  return state.pool.insert(text != nullptr ? text : "").first->c_str();
}

const char* SafeEnv(FocusState& state, zb::os::Setting setting) ZB_REQUIRES(state.mutex) {
  const std::string value(zb::os::SettingValue(setting));
  return Intern(state, IsSafeName(value.c_str()) ? value.c_str() : nullptr);
}

ZEMBRIK_PRODUCT_TYPE ProductTypeFromEnv() {
  const std::string value(zb::os::SettingValue(zb::os::Setting::kProductType));
  if (value.empty()) return ZEMBRIK_PRODUCT_TYPE_SOLMIRA;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
    return ZEMBRIK_PRODUCT_TYPE_SOLMIRA;
  return static_cast<ZEMBRIK_PRODUCT_TYPE>(static_cast<int32_t>(number));
}

bool IsServiceFromEnv() {
  const std::string value(zb::os::SettingValue(zb::os::Setting::kIsService));
  return value == "1" || strcasecmp(value.c_str(), "true") == 0 ||
         strcasecmp(value.c_str(), "yes") == 0;
}

void LoadLocked(FocusState& state) ZB_REQUIRES(state.mutex) {
  if (state.loaded.load(std::memory_order_relaxed)) return;
  state.focus.store(SafeEnv(state, zb::os::Setting::kFocus), std::memory_order_release);
  state.remote_focus.store(SafeEnv(state, zb::os::Setting::kRemoteFocus),
                           std::memory_order_release);
  state.client_name.store(SafeEnv(state, zb::os::Setting::kClientName), std::memory_order_release);
  state.pseudo_client_name.store(SafeEnv(state, zb::os::Setting::kPseudoClientName),
                                 std::memory_order_release);
  state.product_type.store(ProductTypeFromEnv(), std::memory_order_release);
  state.is_service.store(IsServiceFromEnv(), std::memory_order_release);
  state.loaded.store(true, std::memory_order_release);
  Moved();
}

template <typename T>
T Read(std::atomic<T> FocusState::*field) {
  FocusState& state = State();
  if (!state.loaded.load(std::memory_order_acquire)) {
    zb::os::MutexHold lock(&state.mutex);
    LoadLocked(state);
  }
  return (state.*field).load(std::memory_order_acquire);
}

// Setters first load the environment so that the other values keep theirs.
bool SetName(std::atomic<const char*> FocusState::*field, const char* value) {
  if (!IsSafeName(value)) return false;
  FocusState& state = State();
  zb::os::MutexHold lock(&state.mutex);
  LoadLocked(state);
  (state.*field).store(Intern(state, value), std::memory_order_release);
  Moved();
  return true;
}

}  // namespace

uint64_t zbfocus::FocusGeneration() { return g_generation.load(std::memory_order_acquire); }

const char* ZBPI_Focus::getFocus() { return Read(&FocusState::focus); }

const char* ZBPI_Focus::getProductName() { return "Solmira"; }

ZEMBRIK_PRODUCT_TYPE ZBPI_Focus::getProductType() { return Read(&FocusState::product_type); }

const char* ZBPI_Focus::getRemoteToviCellFocus() { return Read(&FocusState::remote_focus); }

const char* ZBPI_Focus::getFocusClientName(bool pseudo_fallback) {
  FocusState& state = State();
  zb::os::MutexHold lock(&state.mutex);
  LoadLocked(state);
  const char* name = state.client_name.load(std::memory_order_acquire);
  if (pseudo_fallback && *name == '\0') return state.pseudo_client_name.load();
  return name;
}

const char* ZBPI_Focus::getFocusPseudoClientName() { return Read(&FocusState::pseudo_client_name); }

int ZBPI_Focus::AmIAService() { return Read(&FocusState::is_service) ? 1 : 0; }

void ZBPI_Focus::doCrashThisProcess(bool /*debug_break*/, const char* reason) {
  // Nothing here may depend on the state that made the caller give up.
  const char* text = reason != nullptr && *reason != '\0' ? reason : "no reason given";
  char line[1024];
  std::snprintf(line, sizeof(line), "Solmira: forced stop of process %u: %s",
                zb::os::GetCurrentProcessId(), text);
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
  zb::os::WriteSystemLog(zb::os::SystemLogPriority::kCritical, line);
  std::abort();
}

bool ZBPI_Focus::setFocus(const char* focus) { return SetName(&FocusState::focus, focus); }

void ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE type) {
  FocusState& state = State();
  zb::os::MutexHold lock(&state.mutex);
  LoadLocked(state);
  state.product_type.store(type, std::memory_order_release);
  Moved();
}

void ZBPI_Focus::setRemoteToviCellFocus(const char* focus) {
  (void)SetName(&FocusState::remote_focus, focus);
}

void ZBPI_Focus::setFocusClientName(const char* name) {
  (void)SetName(&FocusState::client_name, name);
}

void ZBPI_Focus::setFocusPseudoClientName(const char* name) {
  (void)SetName(&FocusState::pseudo_client_name, name);
}

void ZBPI_Focus::setIsService(bool service) {
  FocusState& state = State();
  zb::os::MutexHold lock(&state.mutex);
  LoadLocked(state);
  state.is_service.store(service, std::memory_order_release);
  Moved();
}

void ZBPI_Focus::resetFromEnvironment() {
  FocusState& state = State();
  zb::os::MutexHold lock(&state.mutex);
  state.loaded.store(false, std::memory_order_release);
  Moved();
}
