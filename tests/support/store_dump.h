// The store as text, for tests that show a call left it (or a key) unchanged
// or that a copy matches its source.
#pragma once

#include <string>

namespace zbtest {

// Every value and sub-key below the key at `path` ("" for the whole hive),
// one line each with paths relative to that key; "<open N>" when the key
// cannot be opened, and a sub-key that cannot be opened is marked so.
std::string DumpStoreKey(const std::string& path = "");

}  // namespace zbtest
