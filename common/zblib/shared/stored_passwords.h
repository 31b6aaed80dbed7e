// The values the settings store keeps as passwords: one table that tells the
// pass bringing saved passwords to the current form what to rewrite, and
// tells whoever writes settings to a log which names hold a secret.
#pragma once

#include <span>
#include <string_view>

namespace zbpi {

// Where a stored password lives.
enum class PasswordPlace {
  kSection,     // the row's own section of the instance
  kEachClient,  // "Machines\<client>", for every client of the instance
  kEachEntry,   // a key of a list entry (its path varies with the entry)
};

struct StoredPassword {
  PasswordPlace place;
  const char* section;  // for kSection; otherwise where the keys hang
  const char* name;
  // Rewritten by UpdateSavedPasswordsToLatestVersion; the others pass
  // through their users untouched and keep the form they were given.
  bool upgraded;
};

// In the order the upgrade pass takes them.
std::span<const StoredPassword> StoredPasswords();

// Whether a value of this name holds a password: a name with the password
// type letter "p", or the name of a stored password of the table (any
// section, any case, as the store compares names).
bool IsPasswordValueName(std::string_view name);

}  // namespace zbpi
