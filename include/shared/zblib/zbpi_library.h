// ZBPI_Library: a plug-in library named by values of section "Library". The
// caller gives two value names: the library key (a value whose name begins
// with sLN holds a library path) and the entry key (sLP: an exported entry).
// The object reads both once, loads the library (or pins one the process
// has already loaded) and resolves the entry once.
//
// A library the object loaded stays loaded when the object goes, so an entry
// taken from it stays callable; only freeLibrary unloads it. Each object
// holds its own load of the library: a copy takes its own, so freeing one
// copy never unloads what another still uses. A pinned library is never
// unloaded. Failures leave null or false and getLastError()/getLastErrorMsg()
// (0x14000020 key empty, 0x14000001 library or entry missing, 0x14000003
// null key, -1 entry not resolvable, or the store's failure number); nothing
// throws. One thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/zblib/zbpi_base.h"

class CHxLibrary;
class EvDebug;

class ZBPI_Library : public ZBPI_Base {
 public:
  // Callers cast the entry to the signature the plug-in defines.
  using EntryPoint = int (*)();

  ZBPI_Library();
  explicit ZBPI_Library(EvDebug* debug);
  // Either key may be null (none).
  ZBPI_Library(const char* libraryKey, const char* entryKey);
  ZBPI_Library(EvDebug* debug, const char* libraryKey, const char* entryKey);
  ZBPI_Library(const ZBPI_Library& other);
  ZBPI_Library& operator=(const ZBPI_Library& other);
  // Never unloads the library.
  ~ZBPI_Library();

  const char* getLibraryKey() const { return libraryKey_.c_str(); }
  const char* getEntryKey() const { return entryKey_.c_str(); }

  // The library path, read once from "Library"/<library key> (the key itself
  // with library lookup off). On a management server the key "sLNSIM" (any
  // case) becomes "sLNSIMSERVER"; for requesting type 4 "sLNSQL" becomes
  // "sLNSQLSERVER". Null when the key is empty or the value unreadable.
  const char* getLibraryPath();
  // The entry name, the same way from the entry key (no renaming).
  const char* getEntryName();

  // The library: the one this object loaded, else one the process has
  // already loaded under that path (pinned, and looked up again at every
  // call), else loaded now. Null when the path is unknown or nothing loads
  // (0x14000001).
  CHxLibrary* loadLibrary();
  // The entry, kept after the first success; null when the library or the
  // entry name is missing (-1, "Failed to get entry name for <entry name>")
  // or the library has no such entry (0x14000001, "Failed to get proc
  // address of <entry> in library <path>").
  EntryPoint getEntryPoint();
  bool isLibraryLoaded() const { return module_ != nullptr; }
  // Unloads what this object loaded and forgets its entry; a pinned library
  // stays. Always true.
  bool freeLibrary();

  void setLibraryLookupOff() { libraryLookup_ = false; }
  void setLibraryLookupOn() { libraryLookup_ = true; }
  bool isLibraryLookupOn() const { return libraryLookup_; }
  void setEntryLookupOff() { entryLookup_ = false; }
  void setEntryLookupOn() { entryLookup_ = true; }
  bool isEntryLookupOn() const { return entryLookup_; }
  // The platform type the caller acts for (only 4 changes anything).
  void setRequestingPlatType(unsigned long type) { requestingType_ = type; }

  // Both keys, lookups on; caches, library and entry are kept. False
  // (0x14000003) when either is null.
  bool setLibraryKeys(const char* libraryKey, const char* entryKey);
  // A new entry key: the entry is resolved again. False (0x14000003) for null.
  bool setEntryKey(const char* entryKey);

  // "Library"/"sLNZBVOLCOPY" and "sLPZBVOLCOPY", read at every call; null
  // when unreadable (the store's failure number and text copied).
  const char* getLNVolCopy();
  const char* getLPVolCopy();

 private:
  const char* resolve(const std::string& key, bool lookup, std::string& cache);
  void copyFrom(const ZBPI_Library& other);

  std::unique_ptr<CHxLibrary> module_;
  EntryPoint entryPoint_ = nullptr;
  bool pinned_ = false;
  std::string libraryKey_;
  std::string libraryPath_;
  std::string entryKey_;
  std::string entryName_;
  std::string volCopyLibrary_;
  std::string volCopyEntry_;
  bool libraryLookup_ = true;
  bool entryLookup_ = true;
  unsigned long requestingType_ = 0;
};
