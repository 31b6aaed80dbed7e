/*
 * Limits a connection through SQLite's own settings, then budgets each statement with two
 * callbacks sharing calls_: one counts progress, the other clears the count as a statement starts.
 */
#include "platform/os/sqlite_guard.h"

#include <sqlite3.h>

namespace zb::os {

void GuardUntrustedDatabase(sqlite3* db, int max_length) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // A negative max_length would leave the limit unchanged.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, max_length);
}

void StatementBound::Attach(sqlite3* db, uint64_t max_steps) {
  calls_ = 0;
  max_calls_ = max_steps / kSteps + 1;
  // A connection holds one progress handler and one trace callback, so attaching replaces earlier
  // ones.
  sqlite3_progress_handler(db, kSteps, &StatementBound::OnProgress, this);
  // Each statement starts with a fresh budget.
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementBound::OnStatement, this);
}

int StatementBound::OnProgress(void* self) {
  auto* bound = static_cast<StatementBound*>(self);
  // With max_steps 2500, max_calls_ is 3: the fourth call, near step 4000, interrupts.
  return ++bound->calls_ > bound->max_calls_ ? 1 : 0;
}

int StatementBound::OnStatement(unsigned, void* self, void*, void*) {
  static_cast<StatementBound*>(self)->calls_ = 0;
  return 0;
}

}  // namespace zb::os
