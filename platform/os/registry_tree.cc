// Whole-key copies and moves (RegCopyTree): the source tree is read and its
// copy written inside one write transaction, so no other writer can change
// the source between the reading of two of its values, and a failure rolls
// the copy and the removal of the source back together.
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "platform/os/registry_store.h"
#include "platform/os/utf.h"

namespace zb::os {
namespace {

using regstore::BindText;
using regstore::ColumnText;
using regstore::Conn;
using regstore::KeyRow;
using regstore::ScopedStmt;

// Every value of key ?1 to key ?2 with its place in the order, type and bytes.
constexpr char kCopyValuesSql[] =
    "INSERT INTO vals(key, ord, name, fold, type, data) "
    "SELECT ?2, ord, name, fold, type, data FROM vals WHERE key=?1";

// A new spelling for key ?1 (its paths below follow: kRepathBelow).
constexpr char kRenameSql[] = "UPDATE keys SET name=?2, mtime=?3 WHERE id=?1";

// A statement of this file, prepared for one call: copies are rare, so they
// keep nothing in the connection.
class OneShot {
 public:
  OneShot(Conn* c, const char* sql) : c_(c) {
    rc_ = sqlite3_prepare_v2(c->db, sql, -1, &s_, nullptr);
  }
  ~OneShot() { sqlite3_finalize(s_); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  sqlite3_stmt* get() const { return s_; }
  // ERROR_SUCCESS, or why preparing failed.
  uint32_t error() const { return rc_ == SQLITE_OK ? ERROR_SUCCESS : c_->MapError(rc_); }
  // Steps a statement that returns no rows.
  uint32_t Run() {
    const int rc = sqlite3_step(s_);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : c_->MapError(rc);
  }

 private:
  Conn* c_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Joined(const std::vector<std::string_view>& names, bool fold) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out.push_back('\\');
    if (fold)
      AppendFoldCase(n, &out);
    else
      out.append(n);
  }
  return out;
}

// The key at folded path `full_fold`, hiding keys of other boots.
uint32_t FindKey(Conn* c, const std::string& full_fold, KeyRow* key, bool* found) {
  *found = false;
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(regstore::kFindKey, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  BindText(s, 1, full_fold);
  BindText(s, 2, c->boot);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc != SQLITE_ROW) return c->MapError(rc);
  *found = true;
  key->id = sqlite3_column_int64(s, 0);
  key->path = std::string(ColumnText(s, 1));
  key->is_volatile = sqlite3_column_type(s, 2) != SQLITE_NULL;
  key->parent = sqlite3_column_int64(s, 3);
  return ERROR_SUCCESS;
}

uint32_t TouchKey(Conn* c, int64_t id, int64_t now) {
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* s = c->Get(regstore::kTouchKey, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int64(s, 2, now);
  const int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c->MapError(rc);
}

struct TreeKey {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;
  std::string fold;
  std::string rel;  // the path below the top: "" for the top, "\a\b" below it
  std::string rel_fold;
  size_t depth = 0;  // below the top
  bool is_volatile = false;
};

// The tree of key `top`, parents before children, once the hive is known to
// hold a sound tree there. Keys of other boots and everything below them are
// left out: they are deleted to every reader.
uint32_t ReadTree(Conn* c, const KeyRow& top, std::vector<TreeKey>* tree) {
  uint32_t err = regstore::CheckTreeBelow(c, top.id, top.path);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_stmt* s = c->Get(regstore::kTreeBelow, &err);
  if (!s) return err;
  ScopedStmt guard(s);
  sqlite3_bind_int64(s, 1, top.id);
  tree->push_back(TreeKey{top.id, top.parent, "", "", "", "", 0, top.is_volatile});
  std::unordered_map<int64_t, size_t> at{{top.id, 0}};
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const bool is_volatile = sqlite3_column_type(s, 4) != SQLITE_NULL;
    if (is_volatile && ColumnText(s, 4) != c->boot) continue;
    const auto parent = at.find(sqlite3_column_int64(s, 1));
    if (parent == at.end()) continue;  // below a key of another boot
    TreeKey k;
    k.id = sqlite3_column_int64(s, 0);
    k.parent = parent->first;
    k.name = ColumnText(s, 2);
    k.fold = ColumnText(s, 3);
    const TreeKey& p = (*tree)[parent->second];
    k.rel = p.rel + '\\' + k.name;
    k.rel_fold = p.rel_fold + '\\' + k.fold;
    k.depth = static_cast<size_t>(sqlite3_column_int64(s, 5));
    k.is_volatile = is_volatile;
    at.emplace(k.id, tree->size());
    tree->push_back(std::move(k));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c->MapError(rc);
}

// Whether the copy of `tree` at `to` keeps every key within the bounds; else
// *failure names the first key that would not.
uint32_t CopyFits(const std::vector<TreeKey>& tree, const std::vector<std::string_view>& to,
                  const std::string& to_path, RegTreeFailure* failure) {
  const size_t to_units = regstore::Utf16Length(to_path);
  for (const TreeKey& k : tree) {
    const bool too_long = to_path.size() + k.rel.size() > regstore::kMaxKeyPathUnits &&
                          to_units + regstore::Utf16Length(k.rel) > regstore::kMaxKeyPathUnits;
    if (to.size() + k.depth > regstore::kMaxKeyDepth || too_long) {
      *failure = {RegTreeStep::kDestination, to_path + k.rel};
      return ERROR_INVALID_PARAMETER;
    }
  }
  return ERROR_SUCCESS;
}

// Gives the key `key` the spelling `name` (the same name to the store), and
// the paths below it the new spelling too.
uint32_t Respell(Conn* c, const KeyRow& key, std::string_view name, int64_t now) {
  const size_t cut = key.path.rfind('\\');
  const std::string path =
      (cut == std::string::npos ? std::string() : key.path.substr(0, cut + 1)) + std::string(name);
  if (path == key.path) return ERROR_SUCCESS;
  if (const uint32_t err = regstore::CheckTreeBelow(c, key.id, key.path); err != ERROR_SUCCESS)
    return err;
  OneShot rename(c, kRenameSql);
  if (const uint32_t err = rename.error(); err != ERROR_SUCCESS) return err;
  sqlite3_bind_int64(rename.get(), 1, key.id);
  BindText(rename.get(), 2, name);
  sqlite3_bind_int64(rename.get(), 3, now);
  uint32_t err = rename.Run();
  if (err != ERROR_SUCCESS) return err;
  sqlite3_stmt* repath = c->Get(regstore::kRepathBelow, &err);
  if (!repath) return err;
  ScopedStmt guard(repath);
  sqlite3_bind_int64(repath, 1, key.id);
  BindText(repath, 2, path);
  sqlite3_bind_int64(repath, 3, static_cast<int64_t>(key.path.size()));
  const int rc = sqlite3_step(repath);
  if (rc != SQLITE_DONE) return c->MapError(rc);
  return TouchKey(c, key.parent, now);
}

// Writes the keys of `tree` below `top` (the copy of tree[0], made already)
// and every value of the tree.
uint32_t WriteTree(Conn* c, const std::vector<TreeKey>& tree, const KeyRow& top,
                   const std::string& top_fold, int64_t now, RegTreeFailure* failure) {
  std::unordered_map<int64_t, int64_t> copy_of;
  copy_of[tree.front().id] = top.id;
  uint32_t err = ERROR_SUCCESS;
  sqlite3_stmt* insert = c->Get(regstore::kInsertKey, &err);
  if (!insert) return err;
  for (size_t i = 1; i < tree.size(); ++i) {
    const TreeKey& k = tree[i];
    const std::string path = top.path + k.rel;
    const std::string full_fold = top_fold + k.rel_fold;
    ScopedStmt guard(insert);
    sqlite3_bind_int64(insert, 1, copy_of.at(k.parent));
    BindText(insert, 2, k.name);
    BindText(insert, 3, k.fold);
    BindText(insert, 4, full_fold);
    BindText(insert, 5, path);
    if (k.is_volatile)
      BindText(insert, 6, c->boot);
    else
      sqlite3_bind_null(insert, 6);
    sqlite3_bind_int64(insert, 7, now);
    const int rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) {
      *failure = {RegTreeStep::kDestination, path};
      return c->MapError(rc);
    }
    copy_of[k.id] = sqlite3_last_insert_rowid(c->db);
  }
  OneShot values(c, kCopyValuesSql);
  err = values.error();
  for (size_t i = 0; i < tree.size() && err == ERROR_SUCCESS; ++i) {
    sqlite3_reset(values.get());
    sqlite3_bind_int64(values.get(), 1, tree[i].id);
    sqlite3_bind_int64(values.get(), 2, copy_of.at(tree[i].id));
    err = values.Run();
  }
  if (err != ERROR_SUCCESS) *failure = {RegTreeStep::kCopy, top.path};
  return err;
}

uint32_t DeleteTree(Conn* c, const KeyRow& key, int64_t now) {
  for (const regstore::Stmt which : {regstore::kDeleteBelowVals, regstore::kDeleteBelowKeys,
                                     regstore::kDeleteKeyVals, regstore::kDeleteKeyRow}) {
    uint32_t err = ERROR_SUCCESS;
    sqlite3_stmt* s = c->Get(which, &err);
    if (!s) return err;
    ScopedStmt guard(s);
    sqlite3_bind_int64(s, 1, key.id);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return c->MapError(rc);
  }
  return TouchKey(c, key.parent, now);
}

}  // namespace

uint32_t RegCopyTree(RegHive hive, std::string_view from, std::string_view to, RegTreeMode mode,
                     RegTreeFailure* failure) {
  RegTreeFailure ignored;
  RegTreeFailure& failed = failure ? *failure : ignored;
  std::vector<std::string_view> from_names;
  std::vector<std::string_view> to_names;
  failed = {RegTreeStep::kSource, std::string(from)};
  uint32_t err = regstore::SplitKeyPath(from, &from_names);
  if (err != ERROR_SUCCESS) return err;
  std::string file;
  std::string loaded;
  err = RouteKeyNames(hive, &from_names, &file, &loaded);
  if (err != ERROR_SUCCESS) return err;
  failed = {RegTreeStep::kDestination, std::string(to)};
  err = regstore::SplitKeyPath(to, &to_names);
  if (err != ERROR_SUCCESS) return err;
  std::string to_file;
  err = RouteKeyNames(hive, &to_names, &to_file, &loaded);
  if (err != ERROR_SUCCESS) return err;
  // One transaction holds one hive file.
  if (to_file != file) return ERROR_NOT_SUPPORTED;
  const bool move = mode == RegTreeMode::kMove;
  // Nothing to move the root to, and a tree moved into itself would go
  // with its old place.
  const std::string from_fold = Joined(from_names, true);
  const std::string to_fold = Joined(to_names, true);
  if (move &&
      (from_names.empty() || to_fold.compare(0, from_fold.size() + 1, from_fold + '\\') == 0)) {
    return ERROR_INVALID_PARAMETER;
  }

  // A hive file that is not there holds no source; the writer's connection
  // would make it.
  regstore::StoreCall call;
  Conn* c = regstore::Acquire(file, false, &err);
  if (!c && err == ERROR_FILE_NOT_FOUND) {
    failed = {RegTreeStep::kSource, std::string(from)};
    return err;
  }
  c = regstore::Acquire(file, true, &err);
  if (!c) return err;
  regstore::WriteTxn txn(c);
  err = txn.Begin();
  if (err != ERROR_SUCCESS) return err;
  const int64_t now = NowUnixMs();

  failed = {RegTreeStep::kSource, std::string(from)};
  KeyRow source;
  bool found = false;
  err = FindKey(c, from_fold, &source, &found);
  if (err != ERROR_SUCCESS) return err;
  if (!found) return ERROR_FILE_NOT_FOUND;

  failed = {RegTreeStep::kDestination, PathBelowRoot(loaded, Joined(to_names, false))};
  if (from_fold == to_fold) {
    // One key to the store: a move only spells its name anew.
    if (!move) return ERROR_ALREADY_EXISTS;
    err = Respell(c, source, to_names.back(), now);
    if (err != ERROR_SUCCESS) return err;
  } else {
    KeyRow existing;
    err = FindKey(c, to_fold, &existing, &found);
    if (err != ERROR_SUCCESS) return err;
    if (found) return ERROR_ALREADY_EXISTS;

    failed = {RegTreeStep::kCopy, PathBelowRoot(loaded, source.path)};
    std::vector<TreeKey> tree;
    err = ReadTree(c, source, &tree);
    if (err != ERROR_SUCCESS) return err;

    const std::string to_path = Joined(to_names, false);
    failed = {RegTreeStep::kDestination, PathBelowRoot(loaded, to_path)};
    err = CopyFits(tree, to_names, to_path, &failed);
    if (err != ERROR_SUCCESS) return err;
    KeyRow top;
    bool existed = false;
    err = regstore::CreateKeyInTxn(
        c, to_names, source.is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, &top,
        &existed);
    if (err != ERROR_SUCCESS) return err;
    if (existed) return ERROR_ALREADY_EXISTS;
    err = WriteTree(c, tree, top, to_fold, now, &failed);
    if (err != ERROR_SUCCESS) {
      failed.key = PathBelowRoot(loaded, failed.key);
      return err;
    }

    if (move) {
      failed = {RegTreeStep::kDeleteSource, PathBelowRoot(loaded, source.path)};
      err = DeleteTree(c, source, now);
      if (err != ERROR_SUCCESS) return err;
    }
  }
  failed = {RegTreeStep::kCommit, std::string(to)};
  err = txn.Commit();
  if (err == ERROR_SUCCESS) failed = {};
  return err;
}

}  // namespace zb::os
