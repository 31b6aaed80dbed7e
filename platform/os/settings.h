// The process's settings: every SOLMIRA_* variable of the platform layers in
// one table (name, default, meaning), and the outside variables they use
// (HOME, XDG_RUNTIME_DIR, TMPDIR). Nothing else in the code reads the
// environment.
//
// A setting is read from the environment on every call: tests switch stores,
// namespaces and folders by setting variables, and the next call sees the new
// value. A read is an atomic load and one scan of the environment, with no
// allocation. Callers that want a value fixed for the process (the focus)
// keep their own copy.
//
// Tests may also set a value in-process with SetSettingForTesting; it wins
// over the environment until cleared, and children do not inherit it.
//
// Thread-safety: reads may run on any thread, as getenv may (a thread that
// changes the environment meanwhile is the caller's race, as with getenv).
// Overrides are published atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zb::os {

enum class Setting : uint8_t {
  kRegistry,
  kRegistryUsers,
  kFocus,
  kProductType,
  kRemoteFocus,
  kClientName,
  kPseudoClientName,
  kIsService,
  kLogRoot,
  kKxDebugDir,
  kObjects,
  kKeys,
  kZbdWatch,
  kZbdDelayMs,
  kServiceAccount,
  kRegistryCache,
  kSignatureKey,
  kDrives,
  kPamService,
};

struct SettingSpec {
  Setting id;
  const char* name;      // the environment variable
  const char* fallback;  // the value when unset or empty; "" for none
  const char* about;     // what it is, one line
};

// Every setting, in the order of the enum.
std::span<const SettingSpec> AllSettings();
const SettingSpec& SettingInfo(Setting s);

// The value in force: the test override, else the variable when set and not
// empty, else the default. The view stays valid until the variable or the
// override changes: copy it to keep it.
std::string_view SettingValue(Setting s);

// Whether the value comes from the override or the environment (not the
// default).
bool SettingIsSet(Setting s);

// Sets (or, with nullopt, clears) the in-process value of `s`; an empty value
// stands for an empty variable (the default). For tests.
void SetSettingForTesting(Setting s, std::optional<std::string_view> value);

// A number that moves whenever a setting may have changed in-process:
// setenv, unsetenv or putenv of any variable (seen by the next call of any
// thread, a few loads of the environment block), SetSettingForTesting and
// NoteEnvironmentChanged. Callers that keep a value resolved from a setting
// (the store's hive files) resolve it again when it moved, instead of reading
// the environment on every call.
uint64_t SettingsGeneration();
// Tells the settings that the environment changed in a way the block does
// not show (a string given to putenv edited in place).
void NoteEnvironmentChanged();

// --- Outside variables ------------------------------------------------------

// $HOME; empty when unset.
std::string HomeFolder();
// $XDG_RUNTIME_DIR; empty when unset.
std::string RuntimeFolder();
// $TMPDIR when set and not empty, else "/tmp".
std::string TempFolder();
// $_POSIX_OPTION_ORDER is set: options end at the first non-option argument.
bool PosixOptionOrderAsked();

}  // namespace zb::os
