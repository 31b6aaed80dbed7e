// The store as text, for tests that show a call left it (or a key) unchanged
// or that a copy matches its source; and a store that refuses chosen writes,
// for tests of a write failing half way.
#pragma once

#include <cstdint>
#include <string>

namespace zbtest {

// Every value and sub-key below the key at `path` ("" for the whole hive),
// one line each with paths relative to that key; "<open N>" when the key
// cannot be opened, and a sub-key that cannot be opened is marked so.
std::string DumpStoreKey(const std::string& path = "");

// Makes the store file at `path` refuse, from now on, writes of the value
// `fold` (its name in lower case), or every value deletion for "-values"; an
// empty `fold` lifts every refusal.
void RefuseStoreWrites(const std::string& path, const std::string& fold);

// The 8-byte value whose folded name is `fold` ("X" for "x"), as the store
// file at `path` alone holds it (no log or journal read); UINT64_MAX when it
// cannot be read.
uint64_t ValueInStoreFile(const std::string& path, const char* fold);

}  // namespace zbtest
