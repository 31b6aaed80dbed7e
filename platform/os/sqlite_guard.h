// Reading a SQLite database that another account may have written (a user's
// hive, a copy that account may change, another program's database): the
// file's schema is the writer's, so nothing in it may run for the reader
// (triggers, views, functions with side effects), and no statement or value
// may grow without bound on the reader's time and memory.
#pragma once

#include <cstdint>

struct sqlite3;

namespace zb::os {

// Turns off what a database's schema could run on the reader's behalf:
// triggers, views, a trusted schema (only innocuous functions in generated
// columns, defaults and indexes), extension loading and ATTACH; turns on
// defensive mode (no writable schema, no direct change of shadow tables);
// and bounds each text, blob and row to `max_length` bytes (SQLITE_TOOBIG).
void GuardUntrustedDatabase(sqlite3* db, int max_length);

// Ends any one statement of a connection after about `max_steps` steps of
// SQLite's virtual machine (SQLITE_INTERRUPT). Owned beside the connection
// and kept until it is closed.
class StatementBound {
 public:
  StatementBound() = default;
  StatementBound(const StatementBound&) = delete;
  StatementBound& operator=(const StatementBound&) = delete;

  void Attach(sqlite3* db, uint64_t max_steps);

  // SQLite calls the handler every kSteps steps.
  static constexpr int kSteps = 1000;

 private:
  static int OnProgress(void* self);
  static int OnStatement(unsigned type, void* self, void* p, void* x);

  uint64_t calls_ = 0;
  uint64_t max_calls_ = 0;
};

}  // namespace zb::os
