/*
 * Shows a store in two ways and can make it fail on purpose. The dump walks keys through the
 * registry layer, while the other two functions open the store file with SQLite directly and work
 * on its "vals" table.
 */
#include "support/store_dump.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"

namespace zbtest {
namespace {

// Writes a key's values first, then each sub-key followed at once by its own content. Lines keep
// the order of the enumeration, and nothing is sorted.
void DumpKey(const zb::os::RegKey& key, const std::string& path, std::ostringstream& out) {
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.EnumValue(i, &name, &type, &data) != ERROR_SUCCESS) break;
    // The type is printed as its number and the data as raw bytes, so a closing null shows up in
    // the dump too.
    out << path << " | " << name << " | " << type << " | " << std::string(data.begin(), data.end())
        << "\n";
  }
  for (uint32_t i = 0;; ++i) {
    std::string name;
    if (key.EnumKey(i, &name) != ERROR_SUCCESS) break;
    zb::os::RegKey sub;
    if (sub.Open(key, name, KEY_READ) != ERROR_SUCCESS) {
      out << path << "\\" << name << " <unopenable>\n";
      continue;
    }
    out << path << "\\" << name << "\n";
    DumpKey(sub, path + "\\" + name, out);
  }
}

}  // namespace

std::string DumpStoreKey(const std::string& path) {
  zb::os::RegKey key;
  const uint32_t rc = key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ);
  if (rc != ERROR_SUCCESS) return "<open " + std::to_string(rc) + ">";
  std::ostringstream out;
  DumpKey(key, "", out);
  return out.str();
}

uint64_t ValueInStoreFile(const std::string& path, const char* fold) {
  sqlite3* db = nullptr;
  uint64_t v = UINT64_MAX;
  // With immutable=1 SQLite takes no locks and ignores a write-ahead log, so values not yet moved
  // into the main file are not seen.
  const std::string uri = "file:" + path + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold=?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, fold, -1, SQLITE_STATIC);
    // Data of another size counts as unreadable. If the prepare failed, the statement is null, the
    // step gives no row and the finalize does nothing.
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) == 8) {
      std::memcpy(&v, sqlite3_column_blob(s, 0), 8);
    }
    sqlite3_finalize(s);
  }
  // SQLite can hand out a handle even when the open fails, so it is closed on both paths.
  sqlite3_close(db);
  return v;
}

void RefuseStoreWrites(const std::string& path, const std::string& fold) {
  // Triggers are stored in the file and bind every connection that writes to it. Dropping all
  // three first makes each call replace the refusal before it.
  std::string sql =
      "DROP TRIGGER IF EXISTS refuse_ins; DROP TRIGGER IF EXISTS refuse_upd;"
      "DROP TRIGGER IF EXISTS refuse_del;";
  // ABORT undoes the refused statement alone; earlier writes of an open transaction stay.
  const std::string raise = " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  if (fold == "-values") {
    sql += "CREATE TRIGGER refuse_del BEFORE DELETE ON vals" + raise;
  } else if (!fold.empty()) {
    // Inserts and updates need a trigger each, since a value may be new or already there.
    for (const char* when : {"ins", "upd"}) {
      sql += std::string("CREATE TRIGGER refuse_") + when + " BEFORE " +
             (when[0] == 'i' ? "INSERT" : "UPDATE") + " ON vals WHEN lower(NEW.fold) = '" + fold +
             "'" + raise;
    }
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  char* error = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace zbtest
