// The yardstick for first_value: a program linked to SQLite alone that opens
// the same store file and runs one prepared point query for the same value.
//
//   bare_sqlite <store file>
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_sqlite <store file>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "open failed: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT type, data FROM vals WHERE "
                              "key=(SELECT id FROM keys WHERE full_fold=?) AND fold=?",
                              -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(st, 1, "SOFTWARE\\ZEMBRIK SYSTEMS\\SOLMIRA\\INSTANCE001\\EVENTMANAGER", -1,
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "DVALUE17", -1, SQLITE_STATIC);
    rc = sqlite3_step(st);
  }
  const bool found = rc == SQLITE_ROW && sqlite3_column_bytes(st, 1) > 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!found) std::fprintf(stderr, "read failed\n");
  return found ? 0 : 1;
}
