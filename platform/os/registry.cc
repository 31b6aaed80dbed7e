#include "platform/os/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/os/registry_cache_internal.h"
#include "platform/os/registry_hives.h"
#include "platform/os/registry_store.h"
#include "platform/os/settings.h"
#include "platform/os/utf.h"

namespace zb::os {
namespace {

using regstore::BindText;
using regstore::ColumnText;
using regstore::Conn;
using regstore::ScopedStmt;
using regstore::Utf16Length;
using regstore::WriteTxn;

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericExecute = 0x20000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
constexpr uint32_t kWriteDac = 0x00040000u;
constexpr uint32_t kWriteOwner = 0x00080000u;
constexpr uint32_t kWriteBits =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS | kWriteDac | kWriteOwner;

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Generic rights become the key rights they stand for.
uint32_t NormalizeAccess(uint32_t access) {
  if (access & kGenericRead) access |= KEY_READ;
  if (access & kGenericExecute) access |= KEY_EXECUTE;
  if (access & kGenericWrite) access |= KEY_WRITE;
  if (access & kGenericAll) access |= KEY_ALL_ACCESS;
  return access;
}

bool WantsWrite(uint32_t access) { return (access & kWriteBits) != 0; }

// MAXIMUM_ALLOWED: everything when the hive may be written, else reading.
uint32_t Grant(uint32_t access, const Conn* c) {
  if (access & kMaximumAllowed) access |= c->may_write ? KEY_ALL_ACCESS : KEY_READ;
  return access;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A path under a loaded user hive (HKLM\<SID>\...), or one where this
// process cannot tell, takes the slow road: a first test of one byte or two
// keeps it off every other path.
bool BelowLoadedHive(RegHive hive, std::string_view path) {
  if (hive != RegHive::kLocalMachine || path.size() < 5 || (path[0] != 'S' && path[0] != 's') ||
      path.substr(1, 3) != "-1-")
    return false;
  std::string file;
  return LoadedHiveFile(hive, path.substr(0, path.find_first_of("\\/")), &file) !=
         ERROR_FILE_NOT_FOUND;
}

// A key path split into names: "\" or "/" separate, runs and a trailing
// separator are ignored, a leading one is refused.
struct KeyPath {
  std::vector<std::string_view> names;

  uint32_t Parse(std::string_view path) {
    names.clear();
    names.reserve(16);  // one allocation for any usual depth
    if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return ERROR_BAD_PATHNAME;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '\\' || path[i] == '/') {
        if (i > start) {
          std::string_view name = path.substr(start, i - start);
          if (name.size() > kMaxKeyNameChars && Utf16Length(name) > kMaxKeyNameChars)
            return ERROR_INVALID_PARAMETER;
          names.push_back(name);
        }
        start = i + 1;
      }
    }
    return regstore::CheckKeyBounds(names, path.size());
  }
};

// The folded form of a key path: the lookup key of the fast road. Plain
// ASCII paths take one pass; others go name by name.
uint32_t FoldPath(std::string_view path, std::string* out) {
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return ERROR_BAD_PATHNAME;
  out->resize(path.size());
  char* d = out->data();
  size_t n = 0;
  size_t name_len = 0;
  size_t depth = 0;
  bool pending_sep = false;
  for (const char ch : path) {
    if (ch == '\\' || ch == '/') {
      if (name_len > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
      depth += name_len != 0;
      name_len = 0;
      pending_sep = n != 0;
      continue;
    }
    if (static_cast<unsigned char>(ch) >= 0x80) {
      out->clear();
      KeyPath kp;
      const uint32_t err = kp.Parse(path);
      if (err != ERROR_SUCCESS) return err;
      for (std::string_view name : kp.names) {
        if (!out->empty()) out->push_back('\\');
        AppendFoldCase(name, out);
      }
      return ERROR_SUCCESS;
    }
    if (pending_sep) {
      d[n++] = '\\';
      pending_sep = false;
    }
    d[n++] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - ('a' - 'A')) : ch;
    ++name_len;
  }
  if (name_len > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
  depth += name_len != 0;
  // ASCII: a byte is a unit.
  if (depth > regstore::kMaxKeyDepth || n > regstore::kMaxKeyPathUnits)
    return ERROR_INVALID_PARAMETER;
  out->resize(n);
  return ERROR_SUCCESS;
}

// Per-thread buffers of the fast road: no allocation once warm.
struct Scratch {
  std::string full_fold;
  std::string fold;
  std::vector<uint8_t> bytes;  // a value read on a miss, for the cache
  // The hive files as last resolved from the settings, and their cache
  // state: resolved again when a setting moved. A forked child keeps both
  // (its settings are its parent's, and the cache keeps its hives).
  uint64_t settings_gen = UINT64_MAX;
  std::string file[2];
  regcache::Hive* hive[2] = {nullptr, nullptr};
  // The key path a value was last written under by path, as the caller
  // spelt it, and its folded form: a caller writes the same few keys again
  // and again. `write_path` is set only once its fold was made. After what
  // every read uses, which keeps its lines.
  std::string write_path;
  std::string write_full_fold;
  bool write_fold_made = false;
  std::string write_fold;  // the value name's
};
thread_local Scratch t_scratch_storage;
// Initial-exec: the hot road reaches its buffers with one load instead of a
// call into the dynamic linker (this library is a shared object).
thread_local Scratch* t_scratch_at __attribute__((tls_model("initial-exec"))) = nullptr;

Scratch& MyScratch() {
  Scratch* s = t_scratch_at;
  if (s == nullptr) t_scratch_at = s = &t_scratch_storage;
  return *s;
}

Setting HiveSetting(RegHive hive) {
  return hive == RegHive::kUsers ? Setting::kRegistryUsers : Setting::kRegistry;
}

// The hive each root key last resolved to in this process, for
// RegChangeStamp.
std::atomic<regcache::Hive*> g_current_hive[2] = {nullptr, nullptr};

// ResolveHive's rare part: the settings moved, or the hive was not looked
// up yet.
__attribute__((noinline)) void ResolveHiveAgain(Scratch& scratch, size_t i, uint64_t gen) {
  if (scratch.settings_gen != gen) {
    for (const RegHive h : {RegHive::kLocalMachine, RegHive::kUsers}) {
      const auto k = static_cast<size_t>(h);
      scratch.file[k].assign(SettingValue(HiveSetting(h)));
      scratch.hive[k] = nullptr;
    }
    scratch.settings_gen = gen;
  }
  if (scratch.hive[i] == nullptr) {
    scratch.hive[i] = regcache::HiveFor(scratch.file[i]);
    g_current_hive[i].store(scratch.hive[i], std::memory_order_relaxed);
  }
}

// The fast road's hive file and its cache state: the environment is read
// again only when a setting may have changed.
inline __attribute__((always_inline)) size_t ResolveHive(Scratch& scratch, RegHive hive) {
  const uint64_t gen = SettingsGeneration();
  const auto i = static_cast<size_t>(hive);
  if (scratch.settings_gen != gen || scratch.hive[i] == nullptr) [[unlikely]]
    ResolveHiveAgain(scratch, i, gen);
  return i;
}

void AppendJoined(std::string* out, const std::vector<std::string_view>& names) {
  for (std::string_view n : names) {
    if (!out->empty()) out->push_back('\\');
    out->append(n);
  }
}

uint32_t CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueNameChars && Utf16Length(name) > kMaxValueNameChars)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Hands a stored value to the caller with the size rules of RegQueryValueEx.
uint32_t DeliverValue(uint32_t stored_type, const void* blob, size_t n, uint32_t* type, void* data,
                      uint32_t* size) {
  if (n > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  const auto needed = static_cast<uint32_t>(n);
  if (data != nullptr && *size < needed) {
    *size = needed;
    if (type) *type = stored_type;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && needed != 0) std::memcpy(data, blob, needed);
  if (size) *size = needed;
  if (type) *type = stored_type;
  return ERROR_SUCCESS;
}

// RegQueryPathValue's copy-out: into the caller's out-parameters.
struct BufferOut {
  uint32_t* type;
  void* data;
  uint32_t* size;
};

uint32_t DeliverToBuffer(void* ctx, uint32_t type, const void* data, size_t size,
                         size_t /*text_length*/) {
  const auto* out = static_cast<const BufferOut*>(ctx);
  return DeliverValue(type, data, size, out->type, out->data, out->size);
}

size_t TextLength(const void* data, size_t size) {
  const void* zero = size != 0 ? std::memchr(data, 0, size) : nullptr;
  return zero != nullptr
             ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(data))
             : size;
}

// The steps of every read, once: the statement `which` (prepared once per
// connection), its parameters through `bind(s)`, one step, the failure mapped.
// On a row `row(s)` reads it and gives the result, and *found is true; no row
// is ERROR_SUCCESS with *found false. The statement is reset on return, so
// `row` copies what it keeps.
template <typename Bind, typename Row>
uint32_t ReadRow(Conn* c, regstore::Stmt which, Bind&& bind, Row&& row, bool* found) {
  *found = false;
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(which, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  bind(s);
  const int rc = regstore::StepRead(s);
  if (rc == SQLITE_ROW) {
    *found = true;
    return row(s);
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c->MapError(rc);
}

// The same for a statement of many rows: `row(s)` sees each in turn.
template <typename Bind, typename Row>
uint32_t ReadRows(Conn* c, regstore::Stmt which, Bind&& bind, Row&& row) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(which, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  bind(s);
  int rc = regstore::StepRead(s);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) row(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c->MapError(rc);
}

// The steps of every write of one statement, once: `which`, its parameters
// through `bind(s)`, one step to its end, the failure mapped. `*changed`,
// where given, says whether a row was written.
template <typename Bind>
uint32_t WriteRow(Conn* c, regstore::Stmt which, Bind&& bind, bool* changed = nullptr) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(which, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  bind(s);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return c->MapError(rc);
  if (changed != nullptr) *changed = sqlite3_changes(c->db) > 0;
  return ERROR_SUCCESS;
}

// A value's data, a zero-length blob (never NULL) when empty.
void BindData(sqlite3_stmt* s, int i, const void* data, uint32_t size) {
  sqlite3_bind_blob(s, i, size ? data : "", static_cast<int>(size), SQLITE_STATIC);
}

// Whether the key row `id` still exists.
// A volatile key of another boot is gone, though its row may wait for the
// next write to be removed.
uint32_t KeyAlive(Conn* c, int64_t id, bool* alive) {
  bool found = false;
  bool this_boot = true;
  const uint32_t err = ReadRow(
      c, regstore::kKeyById, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); },
      [&](sqlite3_stmt* s) {
        this_boot = sqlite3_column_type(s, 0) == SQLITE_NULL || ColumnText(s, 0) == c->boot;
        return uint32_t{ERROR_SUCCESS};
      },
      &found);
  *alive = found && this_boot;
  return err;
}

// Reads by key id see keys of other boots as deleted.
uint32_t HideStale(Conn* c, int64_t id) {
  if (!c->has_stale) return ERROR_SUCCESS;
  bool alive = false;
  const uint32_t err = KeyAlive(c, id, &alive);
  if (err != ERROR_SUCCESS) return err;
  return alive ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

struct FoundKey {
  int64_t id = 0;
  int64_t parent = 0;
  std::string path;
  bool is_volatile = false;
};

uint32_t FindKey(Conn* c, std::string_view full_fold, FoundKey* out, bool* found) {
  return ReadRow(
      c, regstore::kFindKey,
      [&](sqlite3_stmt* s) {
        BindText(s, 1, full_fold);
        BindText(s, 2, c->boot);
      },
      [&](sqlite3_stmt* s) {
        out->id = sqlite3_column_int64(s, 0);
        out->path = std::string(ColumnText(s, 1));
        out->is_volatile = sqlite3_column_type(s, 2) != SQLITE_NULL;
        out->parent = sqlite3_column_int64(s, 3);
        return uint32_t{ERROR_SUCCESS};
      },
      found);
}

uint32_t TouchKey(Conn* c, int64_t id, bool* alive) {
  return WriteRow(
      c, regstore::kTouchKey,
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, NowUnixMs());
      },
      alive);
}

// TouchKey for a write into key `id`: ERROR_KEY_DELETED once it is gone.
uint32_t TouchLiveKey(Conn* c, int64_t id) {
  bool alive = false;
  const uint32_t err = TouchKey(c, id, &alive);
  if (err != ERROR_SUCCESS) return err;
  return alive ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Opens or makes the key `names` inside an open write transaction.
// `may_create` false: a missing key is ERROR_ACCESS_DENIED (no right to
// create sub-keys).
uint32_t CreateInTxn(Conn* c, const std::vector<std::string_view>& names, uint32_t options,
                     bool may_create, FoundKey* key, bool* existed) {
  // One folded path: the first ends[i] bytes are the folded path of the
  // first i names, so a deep key costs no copy per level.
  std::string full_fold;
  std::vector<size_t> ends(names.size() + 1, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) full_fold.push_back('\\');
    AppendFoldCase(names[i], &full_fold);
    ends[i + 1] = full_fold.size();
  }
  const auto prefix_fold = [&](size_t i) { return std::string_view(full_fold).substr(0, ends[i]); };
  const auto fold_of = [&](size_t i) {
    const size_t start = i ? ends[i] + 1 : 0;
    return std::string_view(full_fold).substr(start, ends[i + 1] - start);
  };

  FoundKey found;
  bool hit = false;
  size_t depth = names.size();
  for (;;) {
    const uint32_t err = FindKey(c, prefix_fold(depth), &found, &hit);
    if (err != ERROR_SUCCESS) return err;
    if (hit) break;
    if (depth == 0) return ERROR_BADDB;  // the hive lost its root
    --depth;
  }
  if (depth == names.size()) {
    *key = std::move(found);
    *existed = true;
    return ERROR_SUCCESS;
  }
  if (!may_create) return ERROR_ACCESS_DENIED;
  const bool make_volatile = (options & REG_OPTION_VOLATILE) != 0;
  if (found.is_volatile && !make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;

  bool alive = false;
  uint32_t err = TouchKey(c, found.id, &alive);
  if (err != ERROR_SUCCESS) return err;

  sqlite3_stmt* s = c->Get(regstore::kInsertKey, &err);
  if (!s) return err;
  const int64_t now = NowUnixMs();
  int64_t parent = found.id;
  std::string path = std::move(found.path);
  for (size_t i = depth; i < names.size(); ++i) {
    if (!path.empty()) path.push_back('\\');
    path.append(names[i]);
    ScopedStmt guard(s);
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, names[i]);
    BindText(s, 3, fold_of(i));
    BindText(s, 4, prefix_fold(i + 1));
    BindText(s, 5, path);
    if (make_volatile)
      BindText(s, 6, c->boot);
    else
      sqlite3_bind_null(s, 6);
    sqlite3_bind_int64(s, 7, now);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return c->MapError(rc);
    key->parent = parent;
    parent = sqlite3_last_insert_rowid(c->db);
  }
  key->id = parent;
  key->path = std::move(path);
  key->is_volatile = make_volatile;
  *existed = false;
  return ERROR_SUCCESS;
}

// Replaces value `fold` of the key whose folded path is `full_fold` and
// stamps the write time (the value's own where the hive has the column,
// else the key's), when both are there (*done false, nothing changed, when
// either is missing): no look-up of its own before the write.
uint32_t ReplaceValueAtPath(Conn* c, std::string_view full_fold, std::string_view fold,
                            uint32_t type, const void* data, uint32_t size, bool* done) {
  *done = false;
  bool replaced = false;
  uint32_t err = WriteRow(
      c,
      // Keys of other boots are hidden: where the file has none, no key's
      // tag needs a look.
      c->has_stale
          ? (c->value_times ? regstore::kStampValueAtPath : regstore::kUpdateValueAtPath)
          : (c->value_times ? regstore::kStampLiveValueAtPath : regstore::kUpdateLiveValueAtPath),
      [&](sqlite3_stmt* s) {
        BindText(s, 1, full_fold);
        if (c->has_stale) BindText(s, 2, c->boot);
        BindText(s, 3, fold);
        sqlite3_bind_int64(s, 4, type);
        BindData(s, 5, data, size);
        if (c->value_times) sqlite3_bind_int64(s, 6, NowUnixMs());
      },
      &replaced);
  if (err != ERROR_SUCCESS) return err;
  // The value's row holds its write time: the key's row stays as it was.
  if (!replaced || c->value_times) {
    *done = replaced;
    return ERROR_SUCCESS;
  }
  err = WriteRow(c, regstore::kTouchKeyAtPath, [&](sqlite3_stmt* s) {
    BindText(s, 1, full_fold);
    BindText(s, 2, c->boot);
    sqlite3_bind_int64(s, 3, NowUnixMs());
  });
  if (err != ERROR_SUCCESS) return err;
  *done = true;
  return ERROR_SUCCESS;
}

// Writes value `fold` of key `key` when it is there already: *updated false
// when it is not.
uint32_t UpdateValueRow(Conn* c, int64_t key, std::string_view fold, uint32_t type,
                        const void* data, uint32_t size, bool* updated) {
  return WriteRow(
      c, regstore::kUpdateValue,
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key);
        BindText(s, 2, fold);
        sqlite3_bind_int64(s, 3, type);
        BindData(s, 4, data, size);
      },
      updated);
}

// `touch`: stamp the key's write time first (a batch does it once per key).
uint32_t UpsertValue(Conn* c, int64_t key, std::string_view name, uint32_t type, const void* data,
                     uint32_t size, bool touch = true) {
  uint32_t err = ERROR_SUCCESS;
  if (touch) {
    err = TouchLiveKey(c, key);
    if (err != ERROR_SUCCESS) return err;
  }
  const std::string fold = FoldCase(name);
  // Most writes replace a value: one UPDATE, no look at the key's last order.
  bool updated = false;
  err = UpdateValueRow(c, key, fold, type, data, size, &updated);
  if (err != ERROR_SUCCESS || updated) return err;
  return WriteRow(c, regstore::kUpsertValue, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, name);
    BindText(s, 3, fold);
    sqlite3_bind_int64(s, 4, type);
    BindData(s, 5, data, size);
  });
}

uint32_t CheckSetArgs(std::string_view name, uint32_t type, const void* data, uint32_t size) {
  if (type > REG_QWORD) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  if (size > static_cast<uint32_t>(INT32_MAX)) return ERROR_INVALID_PARAMETER;
  return CheckValueName(name);
}

// ERROR_KEY_DELETED once key `id` is gone.
uint32_t RequireAlive(Conn* c, int64_t id) {
  bool alive = false;
  const uint32_t err = KeyAlive(c, id, &alive);
  if (err != ERROR_SUCCESS) return err;
  return alive ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// A lookup under key `id` found nothing: `miss`, unless the key itself went.
uint32_t MissOrDeleted(Conn* c, int64_t id, uint32_t miss) {
  const uint32_t err = RequireAlive(c, id);
  return err == ERROR_SUCCESS ? miss : err;
}

// The key at the case-preserved path `full`; ERROR_FILE_NOT_FOUND if absent.
uint32_t FindExisting(Conn* c, std::string_view full, FoundKey* out) {
  bool hit = false;
  const uint32_t err = FindKey(c, FoldCase(full), out, &hit);
  if (err != ERROR_SUCCESS) return err;
  return hit ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Runs each statement in turn with key `id` as its one parameter.
uint32_t RunOnKey(Conn* c, const std::vector<regstore::Stmt>& steps, int64_t id) {
  for (regstore::Stmt which : steps) {
    const uint32_t err = WriteRow(c, which, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

// Whether a read that went stale is done again: as long as a write waits
// for a lock (within the call's one busy time-out), so ordinary writes never
// make an existing value read as a failure. The clock is read only once a
// read went stale.
class SettleWait {
 public:
  bool More() { return regstore::CallMsLeft() > 0; }
};

// ReadSettled for a read whose answer may be cached, within the caller's
// StoreCall: `*settled` says whether the last read was not stale, the only
// kind the cache takes. A read of a snapshot that a writer changed
// meanwhile, or one that met its index cut, is done again on a fresh
// connection.
template <typename Read>
uint32_t ReadUntilSettled(Read&& read, bool* settled) {
  uint32_t rc = read();
  *settled = !regstore::ReadWentStale();
  for (SettleWait wait; !*settled && wait.More();) {
    rc = read();
    *settled = !regstore::ReadWentStale();
  }
  return rc;
}

// Runs a read until it is settled (see ReadUntilSettled).
template <typename Read>
uint32_t ReadSettled(Read&& read) {
  regstore::StoreCall call;
  bool settled = false;
  return ReadUntilSettled(read, &settled);
}

// Runs `body(c)` on the calling thread's connection to `file` (one that may
// write when `for_write`), again while the snapshot it read goes stale (see
// ReadSettled).
template <typename Body>
uint32_t InRead(const std::string& file, Body&& body, bool for_write = false) {
  return ReadSettled([&]() -> uint32_t {
    uint32_t err = ERROR_SUCCESS;
    Conn* c = regstore::Acquire(file, for_write, &err);
    if (!c) return err;
    return body(c);
  });
}

// Runs `attempt`, a store call of its own, once more when a write found the
// process's index of its file removed under it (ERROR_RETRY): the
// connections that held it went as the call ended.
template <typename Attempt>
uint32_t AgainIfIndexWasReplaced(Attempt&& attempt) {
  regstore::CallTimeBound one_call;
  const uint32_t err = attempt();
  return err == ERROR_RETRY ? attempt() : err;
}

// Runs `body(c)` in a write transaction on `file`; commits only on success.
template <typename Body>
uint32_t InWriteTxn(const std::string& file, Body&& body) {
  return AgainIfIndexWasReplaced([&] {
    regstore::StoreCall call;
    uint32_t err = ERROR_SUCCESS;
    Conn* c = regstore::Acquire(file, true, &err);
    if (!c) return err;
    WriteTxn txn(c);
    err = txn.Begin();
    if (err != ERROR_SUCCESS) return err;
    err = body(c);
    if (err != ERROR_SUCCESS) return err;
    return txn.Commit();
  });
}

}  // namespace

uint32_t regstore::SplitKeyPath(std::string_view path, std::vector<std::string_view>* names) {
  KeyPath kp;
  const uint32_t err = kp.Parse(path);
  if (err == ERROR_SUCCESS) *names = std::move(kp.names);
  return err;
}

uint32_t regstore::CheckKeyBounds(const std::vector<std::string_view>& names, size_t bytes) {
  if (names.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  if (bytes <= kMaxKeyPathUnits) return ERROR_SUCCESS;  // a unit takes a byte at least
  size_t units = names.empty() ? 0 : names.size() - 1;
  for (std::string_view n : names) units += Utf16Length(n);
  return units > kMaxKeyPathUnits ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

uint32_t regstore::CreateKeyInTxn(Conn* c, const std::vector<std::string_view>& names,
                                  uint32_t options, KeyRow* key, bool* existed) {
  FoundKey k;
  const uint32_t err = CreateInTxn(c, names, options, true, &k, existed);
  if (err == ERROR_SUCCESS) *key = {k.id, k.parent, std::move(k.path), k.is_volatile};
  return err;
}

uint32_t regstore::SetValueInTxn(Conn* c, int64_t key, std::string_view name, uint32_t type,
                                 const void* data, uint32_t size) {
  const uint32_t err = CheckSetArgs(name, type, data, size);
  return err != ERROR_SUCCESS ? err : UpsertValue(c, key, name, type, data, size);
}

std::string RegHiveFile(RegHive hive) {
  Scratch& scratch = MyScratch();
  return scratch.file[ResolveHive(scratch, hive)];
}

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&& other) noexcept
    : hive_(other.hive_),
      id_(other.id_),
      access_(other.access_),
      file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      loaded_(other.loaded_),
      load_(other.load_) {
  other.id_ = 0;
  other.access_ = 0;
  other.enum_after_ = -1;
}
RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    hive_ = other.hive_;
    id_ = other.id_;
    access_ = other.access_;
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    loaded_ = other.loaded_;
    load_ = other.load_;
    enum_after_ = -1;
    other.id_ = 0;
    other.access_ = 0;
    other.enum_after_ = -1;
  }
  return *this;
}

void RegKey::Close() {
  enum_after_ = -1;
  id_ = 0;
  access_ = 0;
  file_.clear();
  path_.clear();
  loaded_ = 0;
  load_ = 0;
}

uint32_t RegKey::CheckLoad() const {
  if (loaded_ == 0) return ERROR_SUCCESS;
  std::string file;
  uint64_t load = 0;
  const uint32_t err =
      LoadedHiveFile(hive_, std::string_view(path_).substr(0, loaded_), &file, &load);
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
  if (err != ERROR_SUCCESS) return err;
  return load == load_ && file == file_ ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The bounds of a key named below another by its names in its hive; a
// loaded hive's SID counts as a level, as in a path from the root.
static uint32_t CheckBoundsBelow(const std::string& loaded,
                                 const std::vector<std::string_view>& names) {
  std::vector<std::string_view> all;
  all.reserve(names.size() + 1);
  if (!loaded.empty()) all.push_back(loaded);
  all.insert(all.end(), names.begin(), names.end());
  size_t bytes = 0;
  for (std::string_view n : all) bytes += n.size() + 1;
  return regstore::CheckKeyBounds(all, bytes);
}

uint32_t RegKey::Below(std::string_view subkey, std::string* file, std::string* loaded,
                       std::vector<std::string_view>* names, uint64_t* load) const {
  KeyPath kp;
  uint32_t err = kp.Parse(subkey);
  if (err != ERROR_SUCCESS) return err;
  if (loaded_ == 0 && path_.empty()) {
    *names = std::move(kp.names);
    err = RouteKeyNames(hive_, names, file, loaded, load);
    if (err == ERROR_SUCCESS && loaded->empty()) *file = file_;
    return err;
  }
  KeyPath base;
  err = base.Parse(loaded_ == 0
                       ? std::string_view(path_)
                       : std::string_view(path_).substr(std::min(path_.size(), loaded_ + 1)));
  if (err != ERROR_SUCCESS) return err;
  *names = std::move(base.names);
  names->insert(names->end(), kp.names.begin(), kp.names.end());
  *file = file_;
  loaded->assign(path_, 0, loaded_);
  *load = load_;
  return CheckLoad();
}

void RegKey::Adopt(RegHive hive, int64_t id, uint32_t granted, std::string file,
                   const std::string& loaded, std::string stored, uint64_t load) {
  hive_ = hive;
  id_ = id;
  enum_after_ = -1;
  access_ = granted;
  file_ = std::move(file);
  path_ = PathBelowRoot(loaded, std::move(stored));
  loaded_ = loaded.size();
  load_ = load;
}

// Shared by both Open forms: `full` is the joined, case-preserved path.
static uint32_t OpenAt(const std::string& file, const std::string& full, uint32_t access,
                       int64_t* id, std::string* path, uint32_t* granted) {
  access = NormalizeAccess(access);
  return InRead(
      file,
      [&](Conn* c) -> uint32_t {
        FoundKey found;
        const uint32_t err = FindExisting(c, full, &found);
        if (err != ERROR_SUCCESS) return err;
        *id = found.id;
        *path = std::move(found.path);
        *granted = Grant(access, c);
        return ERROR_SUCCESS;
      },
      WantsWrite(access));
}

uint32_t RegKey::Open(RegHive hive, std::string_view path, uint32_t access) {
  KeyPath kp;
  uint32_t err = kp.Parse(path);
  if (err != ERROR_SUCCESS) return err;
  std::string file;
  std::string loaded;
  uint64_t load = 0;
  err = RouteKeyNames(hive, &kp.names, &file, &loaded, &load);
  if (err != ERROR_SUCCESS) return err;
  std::string full;
  AppendJoined(&full, kp.names);
  int64_t id = 0;
  std::string stored;
  uint32_t granted = 0;
  err = OpenAt(file, full, access, &id, &stored, &granted);
  if (err != ERROR_SUCCESS) return err;
  Adopt(hive, id, granted, std::move(file), loaded, std::move(stored), load);
  return ERROR_SUCCESS;
}

uint32_t RegKey::Open(const RegKey& parent, std::string_view subkey, uint32_t access) {
  if (!parent.valid()) return ERROR_INVALID_HANDLE;
  std::string file;
  std::string loaded;
  std::vector<std::string_view> names;
  uint64_t load = 0;
  uint32_t err = parent.Below(subkey, &file, &loaded, &names, &load);
  if (err != ERROR_SUCCESS) return err;
  err = CheckBoundsBelow(loaded, names);
  if (err != ERROR_SUCCESS) return err;
  std::string full;
  AppendJoined(&full, names);
  int64_t id = 0;
  std::string stored;
  uint32_t granted = 0;
  err = OpenAt(file, full, access, &id, &stored, &granted);
  if (err == ERROR_FILE_NOT_FOUND && file == parent.file_) {
    // A parent deleted meanwhile says so.
    const uint32_t gone = InRead(file, [&](Conn* c) -> uint32_t {
      bool alive = true;
      const uint32_t e = KeyAlive(c, parent.id_, &alive);
      return e == ERROR_SUCCESS && !alive ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    });
    return gone == ERROR_KEY_DELETED ? gone : ERROR_FILE_NOT_FOUND;
  }
  if (err != ERROR_SUCCESS) return err;
  Adopt(parent.hive_, id, granted, std::move(file), loaded, std::move(stored), load);
  return ERROR_SUCCESS;
}

// Shared by both Create forms. `parent_id` (0: none) must still exist;
// `may_create` is the parent's right to make sub-keys.
static uint32_t CreateAtOnce(const std::string& file, const std::vector<std::string_view>& names,
                             uint32_t access, uint32_t options, int64_t parent_id, bool may_create,
                             FoundKey* key, bool* existed, uint32_t* granted) {
  access = NormalizeAccess(access);
  if (options & ~REG_OPTION_VOLATILE) return ERROR_INVALID_PARAMETER;
  // A key that is already there is only opened: no write transaction, so
  // every process's read cache of the hive stays valid. `missing` is the
  // result when it is not there.
  auto open_existing = [&](uint32_t missing) -> uint32_t {
    std::string full;
    AppendJoined(&full, names);
    return ReadSettled([&]() -> uint32_t {
      uint32_t err2 = ERROR_SUCCESS;
      Conn* r = regstore::Acquire(file, false, &err2);
      if (!r) return err2 == ERROR_FILE_NOT_FOUND ? missing : err2;
      if (parent_id != 0) {
        bool alive = true;
        err2 = KeyAlive(r, parent_id, &alive);
        if (err2 != ERROR_SUCCESS) return err2;
        if (!alive) return ERROR_KEY_DELETED;
      }
      bool hit = false;
      err2 = FindKey(r, FoldCase(full), key, &hit);
      if (err2 != ERROR_SUCCESS) return err2;
      if (!hit) return missing;
      *existed = true;
      *granted = Grant(access, r);
      return ERROR_SUCCESS;
    });
  };
  regstore::StoreCall call;  // `c` outlives the reads below
  uint32_t err = ERROR_SUCCESS;
  Conn* c = regstore::Acquire(file, true, &err);
  if (!c) {
    // A reader may still "create" a key that is already there.
    if (err != ERROR_ACCESS_DENIED || WantsWrite(access)) return err;
    return open_existing(err);
  }
  if (open_existing(ERROR_FILE_NOT_FOUND) == ERROR_SUCCESS) return ERROR_SUCCESS;
  WriteTxn txn(c);
  err = txn.Begin();
  if (err != ERROR_SUCCESS) return err;
  if (parent_id != 0) {
    err = RequireAlive(c, parent_id);
    if (err != ERROR_SUCCESS) return err;
  }
  err = CreateInTxn(c, names, options, may_create, key, existed);
  if (err != ERROR_SUCCESS) return err;
  err = txn.Commit();
  if (err != ERROR_SUCCESS) return err;
  *granted = Grant(access, c);
  return ERROR_SUCCESS;
}

static uint32_t CreateAt(const std::string& file, const std::vector<std::string_view>& names,
                         uint32_t access, uint32_t options, int64_t parent_id, bool may_create,
                         FoundKey* key, bool* existed, uint32_t* granted) {
  return AgainIfIndexWasReplaced([&] {
    return CreateAtOnce(file, names, access, options, parent_id, may_create, key, existed, granted);
  });
}

uint32_t RegKey::Create(RegHive hive, std::string_view path, uint32_t access, uint32_t options,
                        bool* existed) {
  KeyPath kp;
  uint32_t err = kp.Parse(path);
  if (err != ERROR_SUCCESS) return err;
  std::string file;
  std::string loaded;
  uint64_t load = 0;
  err = RouteKeyNames(hive, &kp.names, &file, &loaded, &load);
  if (err != ERROR_SUCCESS) return err;
  FoundKey key;
  bool was = false;
  uint32_t granted = 0;
  err = CreateAt(file, kp.names, access, options, 0, true, &key, &was, &granted);
  if (err != ERROR_SUCCESS) return err;
  Adopt(hive, key.id, granted, std::move(file), loaded, std::move(key.path), load);
  if (existed) *existed = was;
  return ERROR_SUCCESS;
}

uint32_t RegKey::Create(const RegKey& parent, std::string_view subkey, uint32_t access,
                        uint32_t options, bool* existed) {
  if (!parent.valid()) return ERROR_INVALID_HANDLE;
  std::string file;
  std::string loaded;
  std::vector<std::string_view> names;
  uint64_t load = 0;
  uint32_t err = parent.Below(subkey, &file, &loaded, &names, &load);
  if (err != ERROR_SUCCESS) return err;
  err = CheckBoundsBelow(loaded, names);
  if (err != ERROR_SUCCESS) return err;
  FoundKey key;
  bool was = false;
  uint32_t granted = 0;
  err = CreateAt(file, names, access, options, file == parent.file_ ? parent.id_ : 0,
                 (parent.access_ & KEY_CREATE_SUB_KEY) != 0, &key, &was, &granted);
  if (err != ERROR_SUCCESS) return err;
  Adopt(parent.hive_, key.id, granted, std::move(file), loaded, std::move(key.path), load);
  if (existed) *existed = was;
  return ERROR_SUCCESS;
}

uint32_t RegKey::QueryValue(std::string_view name, uint32_t* type, void* data,
                            uint32_t* size) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t err = CheckValueName(name);
  if (err != ERROR_SUCCESS) return err;
  const std::string fold = FoldCase(name);
  return InRead(file_, [&](Conn* c) -> uint32_t {
    if (const uint32_t gone = HideStale(c, id_); gone != ERROR_SUCCESS) return gone;
    bool found = false;
    const uint32_t rc = ReadRow(
        c, regstore::kQueryValue,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, id_);
          BindText(s, 2, fold);
        },
        [&](sqlite3_stmt* s) {
          const auto stored_type = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
          const void* blob = sqlite3_column_blob(s, 1);
          const size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 1));
          return DeliverValue(stored_type, blob, n, type, data, size);
        },
        &found);
    return found || rc != ERROR_SUCCESS ? rc : MissOrDeleted(c, id_, ERROR_FILE_NOT_FOUND);
  });
}

uint32_t RegKey::SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const uint32_t err = CheckSetArgs(name, type, data, size);
  if (err != ERROR_SUCCESS) return err;
  return InWriteTxn(file_, [&](Conn* c) { return UpsertValue(c, id_, name, type, data, size); });
}

uint32_t RegKey::DeleteValue(std::string_view name) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const uint32_t err = CheckValueName(name);
  if (err != ERROR_SUCCESS) return err;
  return InWriteTxn(file_, [&](Conn* c) -> uint32_t {
    uint32_t err = TouchLiveKey(c, id_);
    if (err != ERROR_SUCCESS) return err;
    const std::string fold = FoldCase(name);
    bool deleted = false;
    err = WriteRow(
        c, regstore::kDeleteValue,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, id_);
          BindText(s, 2, fold);
        },
        &deleted);
    if (err != ERROR_SUCCESS) return err;
    return deleted ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

uint32_t RegKey::EnumKey(uint32_t index, std::string* name) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return InRead(file_, [&](Conn* c) -> uint32_t {
    if (const uint32_t gone = HideStale(c, id_); gone != ERROR_SUCCESS) return gone;
    bool found = false;
    const uint32_t rc = ReadRow(
        c, regstore::kEnumKey,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, id_);
          sqlite3_bind_int64(s, 2, index);
          BindText(s, 3, c->boot);
        },
        [&](sqlite3_stmt* s) {
          if (name) *name = std::string(ColumnText(s, 0));
          return uint32_t{ERROR_SUCCESS};
        },
        &found);
    return found || rc != ERROR_SUCCESS ? rc : MissOrDeleted(c, id_, ERROR_NO_MORE_ITEMS);
  });
}

uint32_t RegKey::EnumValue(uint32_t index, std::string* name, uint32_t* type,
                           std::vector<uint8_t>* data) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return InRead(file_, [&](Conn* c) -> uint32_t {
    if (const uint32_t gone = HideStale(c, id_); gone != ERROR_SUCCESS) return gone;
    bool found = false;
    // The stamp before the query: a write that the query may have seen
    // moved it, and the next call starts again by index.
    const uint64_t stamp = regcache::ChangeStamp(regcache::HiveFor(file_));
    const bool go_on = index == enum_next_ && enum_after_ >= 0 && stamp == enum_stamp_;
    const int64_t after = enum_after_;
    enum_after_ = -1;
    const uint32_t rc = ReadRow(
        c, go_on ? regstore::kEnumValueAfter : regstore::kEnumValue,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, id_);
          sqlite3_bind_int64(s, 2, go_on ? after : int64_t{index});
        },
        [&](sqlite3_stmt* s) {
          enum_next_ = index + 1;
          enum_after_ = sqlite3_column_int64(s, 3);
          enum_stamp_ = stamp;
          if (name) *name = std::string(ColumnText(s, 0));
          if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
          if (data) {
            const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 2));
            data->assign(blob, blob + n);
          }
          return uint32_t{ERROR_SUCCESS};
        },
        &found);
    return found || rc != ERROR_SUCCESS ? rc : MissOrDeleted(c, id_, ERROR_NO_MORE_ITEMS);
  });
}

uint32_t RegKey::QueryInfo(RegKeyInfo* info) const {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (!info) return ERROR_INVALID_PARAMETER;
  return InRead(file_, [&](Conn* c) -> uint32_t {
    if (const uint32_t gone = HideStale(c, id_); gone != ERROR_SUCCESS) return gone;
    regstore::ReadTxn txn(c);
    uint32_t err = txn.Begin();
    if (err != ERROR_SUCCESS) return err;
    RegKeyInfo out;
    const auto bind_id = [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id_); };
    bool found = false;
    err = ReadRow(
        c, regstore::kKeyById, bind_id,
        [&](sqlite3_stmt* s) {
          out.last_write_unix_ms = sqlite3_column_int64(s, 2);
          return uint32_t{ERROR_SUCCESS};
        },
        &found);
    if (err != ERROR_SUCCESS) return err;
    if (!found) return ERROR_KEY_DELETED;
    err = ReadRows(
        c, regstore::kChildNames,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, id_);
          BindText(s, 2, c->boot);
        },
        [&](sqlite3_stmt* s) {
          ++out.subkeys;
          const auto len = static_cast<uint32_t>(Utf16Length(ColumnText(s, 0)));
          if (len > out.max_subkey_len) out.max_subkey_len = len;
        });
    if (err != ERROR_SUCCESS) return err;
    err = ReadRows(c, regstore::kValueSizes, bind_id, [&](sqlite3_stmt* s) {
      ++out.values;
      const auto len = static_cast<uint32_t>(Utf16Length(ColumnText(s, 0)));
      if (len > out.max_value_name_len) out.max_value_name_len = len;
      const auto bytes = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
      if (bytes > out.max_value_len) out.max_value_len = bytes;
    });
    if (err != ERROR_SUCCESS) return err;
    // Values written by path carry their own time (hives with the column).
    sqlite3_stmt* s = c->Get(regstore::kValuesWritten, &err);
    if (s != nullptr) {
      ScopedStmt guard(s);
      bind_id(s);
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) return c->MapError(rc);
      out.last_write_unix_ms =
          std::max<int64_t>(out.last_write_unix_ms, sqlite3_column_int64(s, 0));
    }
    *info = out;
    return ERROR_SUCCESS;
  });
}

uint32_t RegKey::DeleteKey(std::string_view subkey) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  KeyPath kp;
  uint32_t err = kp.Parse(subkey);
  if (err != ERROR_SUCCESS) return err;
  if (kp.names.empty()) return ERROR_INVALID_PARAMETER;
  std::string file;
  std::string loaded;
  std::vector<std::string_view> names;
  uint64_t load = 0;
  err = Below(subkey, &file, &loaded, &names, &load);
  if (err != ERROR_SUCCESS) return err;
  // A loaded hive's root goes only with its unload.
  if (names.empty()) return ERROR_ACCESS_DENIED;
  std::string full;
  AppendJoined(&full, names);
  const bool own_file = file == file_;
  return InWriteTxn(file, [&](Conn* c) -> uint32_t {
    uint32_t err = own_file ? RequireAlive(c, id_) : ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) return err;
    FoundKey target;
    err = FindExisting(c, full, &target);
    if (err != ERROR_SUCCESS) return err;
    bool counted = false;
    bool has_children = false;
    err = ReadRow(
        c, regstore::kHasChildren, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, target.id); },
        [&](sqlite3_stmt* s) {
          has_children = sqlite3_column_int64(s, 0) != 0;
          return uint32_t{ERROR_SUCCESS};
        },
        &counted);
    if (err != ERROR_SUCCESS) return err;
    if (!counted) return ERROR_BADDB;  // a count always gives a row
    if (has_children) return ERROR_ACCESS_DENIED;
    err = RunOnKey(c, {regstore::kDeleteKeyVals, regstore::kDeleteKeyRow}, target.id);
    if (err != ERROR_SUCCESS) return err;
    bool alive = false;
    return TouchKey(c, target.parent, &alive);
  });
}

// Deletes everything below `target` and its values, and the key itself
// unless `keep`, in an open write transaction; stamps `touch` (the key whose
// sub-keys changed).
static uint32_t DeleteTreeInTxn(Conn* c, const FoundKey& target, bool keep, int64_t touch) {
  uint32_t err = regstore::CheckTreeBelow(c, target.id, target.path);
  if (err != ERROR_SUCCESS) return err;
  std::vector<regstore::Stmt> steps = {regstore::kDeleteBelowVals, regstore::kDeleteBelowKeys,
                                       regstore::kDeleteKeyVals};
  if (!keep) steps.push_back(regstore::kDeleteKeyRow);
  err = RunOnKey(c, steps, target.id);
  if (err != ERROR_SUCCESS) return err;
  bool alive = false;
  return TouchKey(c, touch, &alive);
}

uint32_t RegKey::DeleteTree(std::string_view subkey) {
  if (!valid()) return ERROR_INVALID_HANDLE;
  KeyPath kp;
  uint32_t err = kp.Parse(subkey);
  if (err != ERROR_SUCCESS) return err;
  std::string file;
  std::string loaded;
  std::vector<std::string_view> names;
  uint64_t load = 0;
  err = Below(subkey, &file, &loaded, &names, &load);
  if (err != ERROR_SUCCESS) return err;
  // A loaded hive's root goes only with its unload.
  if (!kp.names.empty() && names.empty()) return ERROR_ACCESS_DENIED;
  const bool own_file = file == file_;
  return InWriteTxn(file, [&](Conn* c) -> uint32_t {
    uint32_t err = own_file ? RequireAlive(c, id_) : ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) return err;
    FoundKey target;
    if (kp.names.empty()) {
      target.id = id_;
      AppendJoined(&target.path, names);  // as stored in its own hive
      // An empty sub-key empties this key but keeps it.
      return DeleteTreeInTxn(c, target, true, id_);
    }
    std::string full;
    AppendJoined(&full, names);
    err = FindExisting(c, full, &target);
    if (err != ERROR_SUCCESS) return err;
    return DeleteTreeInTxn(c, target, false, target.parent);
  });
}

uint32_t RegKey::DeleteSelf() {
  if (!valid()) return ERROR_INVALID_HANDLE;
  if (const uint32_t gone = CheckLoad(); gone != ERROR_SUCCESS) return gone;
  // The path of the key in its own hive file.
  const std::string_view stored =
      std::string_view(path_).substr(loaded_ == 0 ? 0 : std::min(path_.size(), loaded_ + 1));
  if (stored.empty() || path_.size() == loaded_) return ERROR_ACCESS_DENIED;
  return InWriteTxn(file_, [&](Conn* c) -> uint32_t {
    FoundKey target;
    uint32_t err = FindExisting(c, stored, &target);
    if (err == ERROR_FILE_NOT_FOUND || (err == ERROR_SUCCESS && target.id != id_))
      return ERROR_KEY_DELETED;
    if (err != ERROR_SUCCESS) return err;
    return DeleteTreeInTxn(c, target, false, target.parent);
  });
}

namespace {

// A read below a loaded user hive goes to that hive's own file, past the
// read cache.
__attribute__((noinline)) uint32_t QueryLoadedHiveValue(RegHive hive, std::string_view path,
                                                        uint32_t access, std::string_view name,
                                                        bool bad_args, RegValueSink sink, void* ctx,
                                                        bool* key_missing) {
  RegKey key;
  uint32_t err = key.Open(hive, path, access);
  if (key_missing != nullptr) *key_missing = err == ERROR_FILE_NOT_FOUND;
  if (err != ERROR_SUCCESS) return err;
  if (bad_args) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes;
  uint32_t type = 0;
  uint32_t size = 0;
  err = key.QueryValue(name, &type, nullptr, &size);
  // A writer may grow the value between the two reads.
  for (int i = 0; i < 4 && err == ERROR_SUCCESS; ++i) {
    bytes.resize(size);
    uint32_t got = size;
    err = key.QueryValue(name, &type, bytes.data(), &got);
    if (err == ERROR_SUCCESS)
      return sink(ctx, type, bytes.data(), got, TextLength(bytes.data(), got));
    if (err == ERROR_MORE_DATA) {
      size = got;
      err = ERROR_SUCCESS;
    }
  }
  return err;
}

// The read of a value the cache did not answer: fold, query, fill the cache.
// `bad_args`: a buffer without its size, refused after the path is checked.
__attribute__((noinline)) uint32_t QueryPathValueMiss(Scratch& scratch, size_t slot,
                                                      regcache::Hive* cached, std::string_view path,
                                                      uint32_t access, std::string_view name,
                                                      bool bad_args, RegValueSink sink, void* ctx,
                                                      bool* key_missing) {
  const std::string& file = scratch.file[slot];
  std::string& full_fold = scratch.full_fold;
  std::string& fold = scratch.fold;
  uint32_t err = FoldPath(path, &full_fold);
  if (err != ERROR_SUCCESS) return err;
  if (bad_args) return ERROR_INVALID_PARAMETER;
  err = CheckValueName(name);
  if (err != ERROR_SUCCESS) return err;
  fold.clear();
  AppendFoldCase(name, &fold);
  const regcache::Ticket ticket =
      cached != nullptr ? regcache::BeforeQuery(cached) : regcache::Ticket{};
  // What the query found, kept until the read is known to be settled.
  bool answered = false;
  regcache::Answer answer{};
  std::vector<uint8_t>& bytes = scratch.bytes;
  const auto read = [&]() -> uint32_t {
    answered = false;
    Conn* c = regstore::Acquire(file, WantsWrite(access), &err);
    if (!c) {
      if (err == ERROR_FILE_NOT_FOUND && key_missing) *key_missing = true;
      return err;
    }
    if (!(Grant(access, c) & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    bool found = false;
    const uint32_t rc = ReadRow(
        c, c->has_stale ? regstore::kPathValueBoot : regstore::kPathValue,
        [&](sqlite3_stmt* s) {
          BindText(s, 1, full_fold);
          BindText(s, 2, fold);
          if (c->has_stale) BindText(s, 3, c->boot);
        },
        [&](sqlite3_stmt* s) -> uint32_t {
          // The key is there; the value is not.
          if (sqlite3_column_type(s, 1) == SQLITE_NULL) {
            if (key_missing) *key_missing = false;
            answered = true;
            answer = {ERROR_FILE_NOT_FOUND, false, 0, nullptr, 0, 0};
            return ERROR_FILE_NOT_FOUND;
          }
          const auto stored_type = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
          const void* blob = sqlite3_column_blob(s, 2);
          const size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 2));
          // Copied out once the read is settled.
          const auto* p = static_cast<const uint8_t*>(blob);
          bytes.assign(p, p + n);
          answered = true;
          answer = {ERROR_SUCCESS, false, stored_type, bytes.data(), n, TextLength(blob, n)};
          return uint32_t{ERROR_SUCCESS};
        },
        &found);
    if (found || rc != ERROR_SUCCESS) return rc;
    if (key_missing) *key_missing = true;
    answered = true;
    answer = {ERROR_FILE_NOT_FOUND, true, 0, nullptr, 0, 0};
    return ERROR_FILE_NOT_FOUND;
  };
  // A read of a snapshot that a writer changed meanwhile is done again, and
  // only a settled one is cached.
  regstore::StoreCall call;
  bool settled = false;
  uint32_t rc = ReadUntilSettled(read, &settled);
  if (cached != nullptr && settled && answered) {
    // A shard's lock may be held by another reader's copy-out, which may
    // wait on a forking thread: a fork does not wait for this one.
    regstore::StoreCallPause pause;
    regcache::Fill(cached, ticket, path, name, answer);
  }
  if (rc == ERROR_SUCCESS) {  // a value was found
    // The caller's copy-out may wait on anything: a fork does not wait for it.
    regstore::StoreCallPause pause;
    rc = sink(ctx, answer.type, answer.data, answer.size, answer.text_length);
  }
  regcache::GiveBackLargeBuffer(&bytes);
  return rc;
}

// The settings store's every read comes here; a hit of the cache stays in
// this short function.
inline __attribute__((always_inline)) uint32_t QueryPathValue(RegHive hive, std::string_view path,
                                                              uint32_t access,
                                                              std::string_view name, bool bad_args,
                                                              RegValueSink sink, void* ctx,
                                                              bool* key_missing) {
  if (BelowLoadedHive(hive, path)) [[unlikely]]
    return QueryLoadedHiveValue(hive, path, access, name, bad_args, sink, ctx, key_missing);
  Scratch& scratch = MyScratch();
  access = NormalizeAccess(access);
  const size_t slot = ResolveHive(scratch, hive);
  // A read that asks to write must find the file writable, one without the
  // right to query is refused, and one with a buffer but no size is wrong:
  // all take the store's own road, which says so.
  regcache::Hive* cached =
      !WantsWrite(access) && (access & (KEY_QUERY_VALUE | kMaximumAllowed)) != 0 && !bad_args
          ? scratch.hive[slot]
          : nullptr;
  if (cached != nullptr && !regcache::Warm(cached)) cached = nullptr;
  if (cached != nullptr) {
    uint32_t rc = ERROR_SUCCESS;
    if (regcache::Lookup(cached, path, name, sink, ctx, key_missing, &rc)) return rc;
  }
  return QueryPathValueMiss(scratch, slot, cached, path, access, name, bad_args, sink, ctx,
                            key_missing);
}

}  // namespace

uint32_t RegQueryPathValue(RegHive hive, std::string_view path, uint32_t access,
                           std::string_view name, uint32_t* type, void* data, uint32_t* size,
                           bool* key_missing) {
  BufferOut out{type, data, size};
  return QueryPathValue(hive, path, access, name, data != nullptr && size == nullptr,
                        &DeliverToBuffer, &out, key_missing);
}

uint32_t RegQueryPathValueTo(RegHive hive, std::string_view path, uint32_t access,
                             std::string_view name, RegValueSink sink, void* ctx,
                             bool* key_missing) {
  return QueryPathValue(hive, path, access, name, false, sink, ctx, key_missing);
}

namespace {

// A listing as the cache keeps it: each name as its byte count (4 bytes,
// host order) followed by its bytes; the answer's type is the count.
void EncodeNames(const std::vector<std::string>& names, std::vector<uint8_t>* out) {
  out->clear();
  for (const std::string& n : names) {
    const auto len = static_cast<uint32_t>(n.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&len);
    out->insert(out->end(), p, p + sizeof(len));
    out->insert(out->end(), n.begin(), n.end());
  }
}

uint32_t DeliverNames(void* ctx, const regcache::Answer& a) {
  if (a.result != ERROR_SUCCESS) return a.result;
  auto* names = static_cast<std::vector<std::string>*>(ctx);
  names->clear();
  names->reserve(a.type);
  const auto* p = static_cast<const char*>(a.data);
  const char* end = p + a.size;
  while (p + sizeof(uint32_t) <= end) {
    uint32_t len = 0;
    std::memcpy(&len, p, sizeof(len));
    p += sizeof(len);
    names->emplace_back(p, len);
    p += len;
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t RegListSubKeys(RegHive hive, std::string_view path, uint32_t access,
                        std::vector<std::string>* names) {
  if (names == nullptr) return ERROR_INVALID_PARAMETER;
  if (BelowLoadedHive(hive, path)) {
    RegKey key;
    uint32_t err = key.Open(hive, path, access);
    std::vector<std::string> found;
    for (uint32_t i = 0; err == ERROR_SUCCESS; ++i) {
      std::string name;
      err = key.EnumKey(i, &name);
      if (err == ERROR_SUCCESS) found.push_back(std::move(name));
    }
    if (err != ERROR_NO_MORE_ITEMS) return err;
    *names = std::move(found);
    return ERROR_SUCCESS;
  }
  Scratch& scratch = MyScratch();
  access = NormalizeAccess(access);
  const size_t slot = ResolveHive(scratch, hive);
  const std::string file = scratch.file[slot];
  regcache::Hive* cached =
      !WantsWrite(access) && (access & (KEY_ENUMERATE_SUB_KEYS | kMaximumAllowed)) != 0
          ? scratch.hive[slot]
          : nullptr;
  if (cached != nullptr && !regcache::Warm(cached)) cached = nullptr;
  std::vector<std::string> found;
  if (cached != nullptr) {
    uint32_t rc = ERROR_SUCCESS;
    if (regcache::LookupSubKeys(cached, path, &DeliverNames, &found, &rc)) {
      if (rc == ERROR_SUCCESS) names->swap(found);
      return rc;
    }
  }
  KeyPath kp;
  uint32_t err = kp.Parse(path);
  if (err != ERROR_SUCCESS) return err;
  std::string full;
  AppendJoined(&full, kp.names);
  const regcache::Ticket ticket =
      cached != nullptr ? regcache::BeforeQuery(cached) : regcache::Ticket{};
  // Finding the key and listing its children is one snapshot, so a listing
  // is never half before and half after a write.
  bool answered = false;
  const auto read = [&]() -> uint32_t {
    answered = false;
    found.clear();
    Conn* c = regstore::Acquire(file, WantsWrite(access), &err);
    if (!c) return err;
    regstore::ReadTxn txn(c);
    err = txn.Begin();
    if (err != ERROR_SUCCESS) return err;
    FoundKey key;
    err = FindExisting(c, full, &key);
    if (err == ERROR_FILE_NOT_FOUND) answered = true;
    if (err != ERROR_SUCCESS) return err;
    if (!(Grant(access, c) & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    err = ReadRows(
        c, regstore::kChildNames,
        [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, key.id);
          BindText(s, 2, c->boot);
        },
        [&](sqlite3_stmt* s) { found.emplace_back(ColumnText(s, 0)); });
    answered = err == ERROR_SUCCESS;
    return err;
  };
  regstore::StoreCall call;
  bool settled = false;
  uint32_t rc = ReadUntilSettled(read, &settled);
  if (cached != nullptr && settled && answered) {
    std::vector<uint8_t>& bytes = scratch.bytes;
    if (rc == ERROR_SUCCESS) {
      EncodeNames(found, &bytes);
    } else {
      bytes.clear();
    }
    const regcache::Answer answer{
        rc,           rc != ERROR_SUCCESS, static_cast<uint32_t>(found.size()),
        bytes.data(), bytes.size(),        bytes.size()};
    {
      regstore::StoreCallPause pause;  // as for a value's fill
      regcache::FillSubKeys(cached, ticket, path, answer);
    }
    regcache::GiveBackLargeBuffer(&bytes);
  }
  if (rc == ERROR_SUCCESS) names->swap(found);
  return rc;
}

uint32_t RegSetPathValue(RegHive hive, std::string_view path, uint32_t access,
                         std::string_view name, uint32_t type, const void* data, uint32_t size,
                         bool* failed_at_create) {
  if (BelowLoadedHive(hive, path)) {
    RegKey key;
    uint32_t err = key.Create(hive, path, access, REG_OPTION_NON_VOLATILE, nullptr);
    if (failed_at_create != nullptr) *failed_at_create = err != ERROR_SUCCESS;
    return err != ERROR_SUCCESS ? err : key.SetValue(name, type, data, size);
  }
  // The folded key path (checked as the splitter checks it) and value name,
  // made before the store call as a read makes them.
  Scratch& scratch = MyScratch();
  const std::string& full_fold = scratch.write_full_fold;
  if (!scratch.write_fold_made || path != scratch.write_path) {
    scratch.write_fold_made = false;
    const uint32_t err = FoldPath(path, &scratch.write_full_fold);
    if (err != ERROR_SUCCESS) {
      if (failed_at_create != nullptr) *failed_at_create = true;
      return err;
    }
    scratch.write_path.assign(path);
    scratch.write_fold_made = true;
  }
  std::string& fold = scratch.write_fold;
  fold.clear();
  AppendFoldCase(name, &fold);
  access = NormalizeAccess(access);
  bool at_create = true;
  const uint32_t result = AgainIfIndexWasReplaced([&]() -> uint32_t {
    uint32_t err = ERROR_SUCCESS;
    regstore::StoreCall call;
    Conn* c = regstore::Acquire(scratch.file[ResolveHive(scratch, hive)], true, &err);
    if (!c) return err;
    WriteTxn txn(c);
    err = txn.Begin();
    if (err != ERROR_SUCCESS) return err;
    if (CheckSetArgs(name, type, data, size) == ERROR_SUCCESS &&
        (Grant(access, c) & KEY_SET_VALUE)) {
      // The usual write replaces a value of a key that is there.
      bool done = false;
      err = ReplaceValueAtPath(c, full_fold, fold, type, data, size, &done);
      if (err != ERROR_SUCCESS) return err;
      if (done) {
        at_create = false;
        return txn.Commit();
      }
    }
    KeyPath kp;
    err = kp.Parse(path);
    if (err != ERROR_SUCCESS) return err;
    FoundKey key;
    bool existed = false;
    err = CreateInTxn(c, kp.names, REG_OPTION_NON_VOLATILE, true, &key, &existed);
    if (err != ERROR_SUCCESS) return err;
    at_create = false;
    err = CheckSetArgs(name, type, data, size);
    if (err == ERROR_SUCCESS && !(Grant(access, c) & KEY_SET_VALUE)) err = ERROR_ACCESS_DENIED;
    if (err != ERROR_SUCCESS) {
      // The key stays, as after a create followed by a refused write.
      const uint32_t commit = txn.Commit();
      return commit != ERROR_SUCCESS ? commit : err;
    }
    err = UpsertValue(c, key.id, name, type, data, size);
    if (err != ERROR_SUCCESS) return err;
    return txn.Commit();
  });
  if (result != ERROR_SUCCESS && failed_at_create) *failed_at_create = at_create;
  return result;
}

uint32_t RegApplyWrites(const std::vector<RegWrite>& writes, size_t* failed_index,
                        std::vector<RegHivePart>* written) {
  if (written) written->clear();
  size_t failed = writes.size();
  const uint32_t result = AgainIfIndexWasReplaced([&]() -> uint32_t {
    // Where each write lies: its hive file and its key's names there.
    struct Target {
      std::string file;
      std::string loaded;
      std::vector<std::string_view> names;
    };
    std::vector<Target> where(writes.size());
    std::vector<std::string> files;
    for (size_t i = 0; i < writes.size(); ++i) {
      failed = i;
      KeyPath kp;
      uint32_t err = kp.Parse(writes[i].path);
      if (err != ERROR_SUCCESS) return err;
      where[i].names = std::move(kp.names);
      err = RouteKeyNames(writes[i].hive, &where[i].names, &where[i].file, &where[i].loaded);
      if (err != ERROR_SUCCESS) return err;
      if (std::find(files.begin(), files.end(), where[i].file) == files.end())
        files.push_back(where[i].file);
    }
    failed = writes.size();
    // The thread keeps a few connections: a batch holds one per hive.
    if (files.size() > 4) return ERROR_INVALID_PARAMETER;
    // Every hive of the batch is locked before the first change, in the
    // order of their files' names, so two batches never wait on each other
    // crosswise.
    std::sort(files.begin(), files.end());
    struct Open {
      const std::string* file;
      RegHivePart part;
      Conn* conn;
      std::unique_ptr<WriteTxn> txn;
    };
    regstore::StoreCall call;  // holds every hive's connection to the end
    std::vector<Open> open;
    for (const std::string& file : files) {
      uint32_t err = ERROR_SUCCESS;
      Conn* c = regstore::Acquire(file, true, &err);
      if (!c) return err;
      auto txn = std::make_unique<WriteTxn>(c);
      err = txn->Begin();
      if (err != ERROR_SUCCESS) return err;
      open.push_back({&file, {}, c, std::move(txn)});
    }
    // A run of writes to one key (a copied tree writes a key's values in a
    // row) finds the key once and stamps its write time once.
    const RegWrite* last = nullptr;
    FoundKey key;
    bool touched = false;
    for (size_t i = 0; i < writes.size(); ++i) {
      const RegWrite& w = writes[i];
      failed = i;
      Conn* c = nullptr;
      for (Open& o : open) {
        if (*o.file != where[i].file) continue;
        c = o.conn;
        o.part = {w.hive, where[i].loaded};
      }
      uint32_t err = ERROR_SUCCESS;
      if (w.set_value) {
        if (w.data.size() > UINT32_MAX) return ERROR_INVALID_PARAMETER;
        err = CheckSetArgs(w.name, w.type, w.data.data(), static_cast<uint32_t>(w.data.size()));
        if (err != ERROR_SUCCESS) return err;
      }
      if (last == nullptr || w.must_be_new || w.replace || w.hive != last->hive ||
          w.path != last->path) {
        bool existed = false;
        err = CreateInTxn(c, where[i].names, REG_OPTION_NON_VOLATILE, true, &key, &existed);
        if (err != ERROR_SUCCESS) return err;
        if (w.must_be_new && existed) return ERROR_ALREADY_EXISTS;
        if (w.replace && existed) {
          err = regstore::CheckTreeBelow(c, key.id, key.path);
          if (err == ERROR_SUCCESS) {
            err = RunOnKey(
                c,
                {regstore::kDeleteBelowVals, regstore::kDeleteBelowKeys, regstore::kDeleteKeyVals},
                key.id);
          }
          if (err != ERROR_SUCCESS) return err;
        }
        last = &w;
        touched = false;
      }
      if (w.set_value) {
        err = UpsertValue(c, key.id, w.name, w.type, w.data.data(),
                          static_cast<uint32_t>(w.data.size()), !touched);
        if (err != ERROR_SUCCESS) return err;
        touched = true;
      }
    }
    failed = writes.size();
    // Each hive's pages go to its log before any hive commits: a full disk
    // or a failing write is met here, while every hive can still roll back.
    // A commit then writes only its last page.
    for (Open& o : open) {
      const int rc = sqlite3_db_cacheflush(o.conn->db);
      if (rc != SQLITE_OK) return o.conn->MapError(rc);
    }
    for (size_t k = 0; k < open.size(); ++k) {
      const uint32_t err = open[k].txn->Commit();
      if (err != ERROR_SUCCESS) {
        for (size_t j = 0; j < k && written; ++j) written->push_back(open[j].part);
        return err;
      }
    }
    return ERROR_SUCCESS;
  });
  if (result != ERROR_SUCCESS && failed_index) *failed_index = failed;
  return result;
}

void RegCloseThreadConnections() { regstore::CloseThreadConnections(); }

void RegSetBootIdForTesting(std::string_view boot_id) {
  regstore::SetBootIdOverride(boot_id);
  // Answers were read hiding another boot's keys.
  regcache::ForgetAll();
}

uint64_t RegChangeStamp(RegHive hive) {
  regcache::Hive* h = g_current_hive[static_cast<size_t>(hive)].load(std::memory_order_relaxed);
  return h != nullptr ? regcache::ChangeStamp(h) : 0;
}

RegCacheStats RegCacheStatsForTesting() {
  const regcache::Stats st = regcache::GetStats();
  return RegCacheStats{st.hits, st.misses, st.fills, st.entries, st.bytes};
}

}  // namespace zb::os
