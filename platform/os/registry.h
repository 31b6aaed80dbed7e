// The settings registry: hives of keys and typed values kept in SQLite files.
//
// A hive is one database file; HKEY_LOCAL_MACHINE is the file named by
// SOLMIRA_REGISTRY (default /var/lib/solmira/registry.db). Keys form a tree of
// names, values are (name, type, bytes) rows of a key. Key and value names are
// case-insensitive and case-preserving. Paths use "\" (or "/") between names; a
// trailing separator and runs of separators are ignored, a leading one is
// refused with ERROR_BAD_PATHNAME.
//
// Every operation returns a Windows error number (ERROR_SUCCESS = 0) and is one
// SQLite transaction, so many threads and processes may use one hive at once.
// Out-parameters are untouched on failure, except where a size is reported
// back (ERROR_MORE_DATA, which also reports the type). Thread safety: a RegKey
// may be used by one thread at a time; distinct RegKeys are independent. Each
// thread keeps its own SQLite connection per hive file (closed at thread exit);
// a forked child opens its own.
//
// Access: a write right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE_ACCESS, ...)
// asked of a hive file the effective user cannot write is ERROR_ACCESS_DENIED;
// a key opened without KEY_SET_VALUE refuses writes, without KEY_QUERY_VALUE
// reads, without KEY_ENUMERATE_SUB_KEYS the sub-key enumeration. A file that
// is not a sound hive is ERROR_BADDB and is never rewritten; that includes a
// file shorter than its header says (its tail was cut). A read never creates
// or changes a file: a missing or empty hive file reads as ERROR_FILE_NOT_FOUND,
// and a hive whose write-ahead log files were removed is still read, also by
// users who may not write its folder. An operation on a
// key deleted meanwhile is ERROR_KEY_DELETED. Names: a key name of more than
// 255 characters or a value name of more than 16383 is ERROR_INVALID_PARAMETER,
// and so is a key path of more than 512 names or 32,767 characters (UTF-16
// units, separators included). A tree delete or copy of keys whose parents
// form a cycle or lie deeper than that (a damaged hive) is ERROR_BADDB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/winerror.h"

namespace zb::os {

enum class RegHive : uint8_t { kLocalMachine = 0, kUsers = 1 };

// The hive file of `hive`, from its setting. The setting is read again only
// when it may have changed (zb::os::SettingsGeneration, settings.h).
std::string RegHiveFile(RegHive hive);

struct RegKeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_len = 0;  // longest sub-key name, characters
  uint32_t values = 0;
  uint32_t max_value_name_len = 0;  // longest value name, characters
  uint32_t max_value_len = 0;       // largest value data, bytes
  int64_t last_write_unix_ms = 0;
};

// One open key. Move-only; closing is implicit.
class RegKey {
 public:
  RegKey();
  ~RegKey();
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Opens an existing key. ERROR_FILE_NOT_FOUND when it does not exist,
  // ERROR_ACCESS_DENIED when `access` asks to write and the hive file is not
  // writable, ERROR_BADDB when the hive file is not a sound database.
  [[nodiscard]] uint32_t Open(RegHive hive, std::string_view path, uint32_t access);
  [[nodiscard]] uint32_t Open(const RegKey& parent, std::string_view subkey, uint32_t access);

  // Opens or creates a key with every missing key of its path. `options` is
  // REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (the key vanishes at the
  // next boot; a volatile key takes only volatile children). `existed`, when
  // given, tells whether the key was there before.
  [[nodiscard]] uint32_t Create(RegHive hive, std::string_view path, uint32_t access,
                                uint32_t options, bool* existed);
  [[nodiscard]] uint32_t Create(const RegKey& parent, std::string_view subkey, uint32_t access,
                                uint32_t options, bool* existed);

  // Reads a value. `type` and `data` may be null. `size` gives the buffer
  // size and receives the data size; when the buffer is too small the result
  // is ERROR_MORE_DATA and `size` receives the size needed. A missing value is
  // ERROR_FILE_NOT_FOUND.
  [[nodiscard]] uint32_t QueryValue(std::string_view name, uint32_t* type, void* data,
                                    uint32_t* size) const;
  // Writes a value (type 0-11 kept as given). An empty name is the key's
  // default value. Overwriting keeps the value's place in the enumeration.
  [[nodiscard]] uint32_t SetValue(std::string_view name, uint32_t type, const void* data,
                                  uint32_t size);
  [[nodiscard]] uint32_t DeleteValue(std::string_view name);

  // Enumeration by index: sub-keys sorted case-insensitively, values in
  // creation order; ERROR_NO_MORE_ITEMS past the end.
  [[nodiscard]] uint32_t EnumKey(uint32_t index, std::string* name) const;
  [[nodiscard]] uint32_t EnumValue(uint32_t index, std::string* name, uint32_t* type,
                                   std::vector<uint8_t>* data) const;
  [[nodiscard]] uint32_t QueryInfo(RegKeyInfo* info) const;

  // Deletes a sub-key (empty `subkey`: ERROR_INVALID_PARAMETER) that has no
  // sub-keys of its own; ERROR_ACCESS_DENIED when it has some.
  [[nodiscard]] uint32_t DeleteKey(std::string_view subkey);
  // Deletes a sub-key with everything below it; an empty `subkey` deletes the
  // values and sub-keys of this key but keeps the key.
  [[nodiscard]] uint32_t DeleteTree(std::string_view subkey);

  // Deletes this key with everything below it (RegKey::DeleteTree of it
  // from its parent, on the key this handle holds: never another key that
  // took its name meanwhile, ERROR_KEY_DELETED then). The root of a hive, or
  // of a loaded user hive, is ERROR_ACCESS_DENIED.
  [[nodiscard]] uint32_t DeleteSelf();

  bool valid() const { return id_ != 0; }
  void Close();
  RegHive hive() const { return hive_; }
  // The key's full path below its root key as stored, with "\" between
  // names; a key of a loaded user hive (registry_hives.h) starts with the
  // hive's name.
  const std::string& path() const { return path_; }

 private:
  // Where `subkey` below this key lies: its file, the loaded hive's name
  // ("" for none) and its names in that file (they point into `subkey` and
  // this key's path). Below a root key, a first name may be a loaded hive.
  uint32_t Below(std::string_view subkey, std::string* file, std::string* loaded,
                 std::vector<std::string_view>* names, uint64_t* load) const;
  // ERROR_KEY_DELETED once the loaded user hive the key lies in is no longer
  // the load it was opened in (unloaded, perhaps loaded again since).
  uint32_t CheckLoad() const;
  // Makes this the key `id` of `hive` in `file`, with the rights `granted`:
  // `stored` is its path in that file, `loaded` and `load` the loaded hive it
  // lies in ("" and 0 for none). Every open and create ends here.
  void Adopt(RegHive hive, int64_t id, uint32_t granted, std::string file,
             const std::string& loaded, std::string stored, uint64_t load);

  RegHive hive_ = RegHive::kLocalMachine;
  int64_t id_ = 0;  // row id of the key; 0 = closed
  uint32_t access_ = 0;
  std::string file_;  // hive file the key belongs to
  std::string path_;
  size_t loaded_ = 0;  // bytes of path_ naming a loaded hive (0: none)
  uint64_t load_ = 0;  // that hive's load (LoadedHiveFile)
  // Where the value enumeration stopped: index `enum_next_` is the value
  // after order `enum_after_` (-1: none) while the hive's change stamp is
  // still `enum_stamp_`, so walking the values is not quadratic.
  mutable uint32_t enum_next_ = 0;
  mutable int64_t enum_after_ = -1;
  mutable uint64_t enum_stamp_ = 0;
};

// Opens `path` and reads one value in a single statement: the fast road of
// the settings store. Answers are cached per process and stay coherent with
// every writer of the library in any process (a value written is seen by
// every read that starts after the write returned); a change made behind the
// library's back (the sqlite3 shell, a replaced file) is seen within about a
// second. Results as RegKey::Open followed by QueryValue; a
// missing key is ERROR_FILE_NOT_FOUND with *key_missing set to true, a
// missing value ERROR_FILE_NOT_FOUND with *key_missing false.
[[nodiscard]] uint32_t RegQueryPathValue(RegHive hive, std::string_view path, uint32_t access,
                                         std::string_view name, uint32_t* type, void* data,
                                         uint32_t* size, bool* key_missing);

// A reader's own copy-out of a value a read found: its type, its bytes and
// the count of bytes before its first zero byte (`size` when none). Plain
// arguments: they stay in registers.
using RegValueSink = uint32_t (*)(void* ctx, uint32_t type, const void* data, size_t size,
                                  size_t text_length);

// RegQueryPathValue with the copy-out left to `sink`, so that a text goes
// from the cache into its final place in one copy. `sink` is called once for
// a value found, and the read returns what it returned; a missing key or
// value and every failure are returned as RegQueryPathValue returns them,
// without a call.
[[nodiscard]] uint32_t RegQueryPathValueTo(RegHive hive, std::string_view path, uint32_t access,
                                           std::string_view name, RegValueSink sink, void* ctx,
                                           bool* key_missing);

// The names of the sub-keys of `path`, in enumeration order, read in one
// snapshot: results as RegKey::Open followed by EnumKey to the end. *names
// is replaced on success and untouched on failure. Cached and kept coherent
// as RegQueryPathValue's answers are.
[[nodiscard]] uint32_t RegListSubKeys(RegHive hive, std::string_view path, uint32_t access,
                                      std::vector<std::string>* names);

// Creates `path` (with its missing keys) and writes one value in a single
// transaction. Results as RegKey::Create followed by SetValue;
// *failed_at_create tells which step failed.
[[nodiscard]] uint32_t RegSetPathValue(RegHive hive, std::string_view path, uint32_t access,
                                       std::string_view name, uint32_t type, const void* data,
                                       uint32_t size, bool* failed_at_create);

// One change of a batch: the key `path` of `hive` is created when missing
// (with its missing parents) and, when `set_value`, the value `name` is
// written. With `must_be_new`, a key that exists when this write comes fails
// the batch with ERROR_ALREADY_EXISTS (a copy never merges into a key that
// another writer made meanwhile). With `replace`, a key that exists is
// emptied first (its values and sub-keys deleted), so that what the batch
// writes to it is all it holds: a record rewritten whole in one step.
struct RegWrite {
  RegHive hive = RegHive::kLocalMachine;
  std::string path;
  bool set_value = false;
  std::string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
  bool must_be_new = false;
  bool replace = false;
};

// A hive a batch wrote: the root key and the loaded user hive below it (""
// for the root key's own hive).
struct RegHivePart {
  RegHive hive = RegHive::kLocalMachine;
  std::string loaded;
};

// Applies every write in one transaction per hive file (a path below a
// loaded user hive writes that hive): a failure anywhere changes nothing.
// *failed_index, when given, receives the index of the write that failed
// (writes.size() when a commit failed). The hives' files are locked in the
// order of their names; every hive's pages are written to its log before
// the first commit, so a full disk or a failing write leaves every hive as
// it was. Only a failure of a later commit itself can leave the batch in
// part: then *written, when given, names the hives that kept their writes
// (empty in every other case). At most four hive files per batch
// (ERROR_INVALID_PARAMETER beyond).
[[nodiscard]] uint32_t RegApplyWrites(const std::vector<RegWrite>& writes, size_t* failed_index,
                                      std::vector<RegHivePart>* written = nullptr);

// Copying or moving a whole key.
//
// RegCopyTree copies the key `from` of `hive`, with every key and value below
// it, to the new key `to`; kMove then deletes `from`. It is one write
// transaction: the copy is the tree as it stood at one moment (a writer
// changing the source meanwhile lands wholly before or wholly after), and on
// any failure the hive is left exactly as it was. A copy never merges:
// an existing `to` is ERROR_ALREADY_EXISTS. Missing parents of `to` are made.
// Keys keep their volatile flag (a copy that would put a non-volatile key
// under a volatile one is ERROR_CHILD_MUST_BE_VOLATILE), values keep their
// order, type and bytes, and `to` may lie inside `from` for a copy (it takes
// the tree as it was before the copy).
//
//   RegTreeFailure failure;
//   uint32_t rc = RegCopyTree(HKEY_LOCAL_MACHINE, "App\\Old", "App\\New",
//                             RegTreeMode::kMove, &failure);
//
// A move into its own tree, or of the hive root, is ERROR_INVALID_PARAMETER.
// `from` and `to` may lie in a loaded user hive (registry_hives.h); a copy
// from one hive into another is ERROR_NOT_SUPPORTED, since it could not be
// one transaction.
// A move between two spellings of one key ("App\\client" to "App\\Client")
// changes only the stored spelling of the key's name (and so the paths below
// it), in place. A missing `from` is ERROR_FILE_NOT_FOUND (a missing hive
// file is not made). Paths follow the rules of RegKey::Open. *failure, when
// given, tells which step failed, for the caller's report.
enum class RegTreeMode : uint8_t { kCopy, kMove };
enum class RegTreeStep : uint8_t {
  kSource,        // finding `from`
  kDestination,   // making the copy's keys: `key` names the one that failed
  kCopy,          // reading the source tree or writing its values
  kDeleteSource,  // a move's removal of `from`
  kCommit,
};
struct RegTreeFailure {
  RegTreeStep step = RegTreeStep::kSource;
  std::string key;  // the stored or requested path the step worked on
};
[[nodiscard]] uint32_t RegCopyTree(RegHive hive, std::string_view from, std::string_view to,
                                   RegTreeMode mode, RegTreeFailure* failure);

// A number that moves whenever the hive that `hive` last resolved to may
// have changed: after any write of the library in any process, and after a
// change behind the library's back once a read of this process saw it. 0
// before the first read. Costs a few relaxed loads: for callers that keep
// values read from the store and want to know cheaply when to read again.
uint64_t RegChangeStamp(RegHive hive);

// What the process's cache of fast reads did so far, and holds now.
struct RegCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t fills = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
};
RegCacheStats RegCacheStatsForTesting();

// Closes the calling thread's store connections (they reopen on next use).
void RegCloseThreadConnections();

// Tests: makes this process take `boot_id` as the current boot (empty: the
// real one) and reopens every connection, as a reboot would; volatile keys of
// other boots vanish at the next open. Not to be called from two threads at once.
void RegSetBootIdForTesting(std::string_view boot_id);

}  // namespace zb::os

// The predefined root keys, by their Windows names.
inline constexpr zb::os::RegHive HKEY_LOCAL_MACHINE = zb::os::RegHive::kLocalMachine;
inline constexpr zb::os::RegHive HKEY_USERS = zb::os::RegHive::kUsers;
