// HxSQLite: reading SQLite databases that belong to other programs (and often
// to a user), such as an application's settings database.
//
// Only reading: the file is opened once, never through a link in any name below
// the anchor (the folder holding the file when none is set), and only once its
// type is checked on a descriptor that cannot act on it, so nothing but a
// regular file is opened for reading; one of at most kMaxDatabaseBytes is read
// once, straight into the image SQLite gets, and never beyond the size it had
// when opened (a file growing meanwhile is refused with ERROR_BUSY). SQLite
// reads that image read-only and never opens a name itself, so no lock is taken
// and no journal, WAL or shared-memory file is ever made beside it (a privileged
// reader leaves no file of its own in a user's folder). Schema-defined code runs
// untrusted (zb::os::GuardUntrustedDatabase: no triggers or views,
// trusted_schema off, defensive mode), and every statement is bounded
// by the progress handler. Changes a writer has not yet checkpointed out of its
// WAL are not seen. Queries are fixed texts of the caller, with parameters
// bound, never built from data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/hxutils/hx_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace FX {

// The rows of one statement, read forward. A query starts on its first row
// (or at its end when there is none).
class CSQLite3Query {
 public:
  CSQLite3Query(sqlite3_stmt* statement, std::string database);
  ~CSQLite3Query();
  CSQLite3Query(const CSQLite3Query&) = delete;
  CSQLite3Query& operator=(const CSQLite3Query&) = delete;

  // True when no row is at hand.
  bool Eof() const { return eof_; }
  // The column's index by name (ASCII case ignored), -1 when there is none.
  int FieldIndex(const char* name) const;
  // The current row's column as text; `fallback` for NULL, a bad index or at
  // the end.
  std::string GetStringField(int index, const char* fallback = "") const;
  // Moves to the next row.
  CHxError NextRow();

 private:
  friend class CDatabaseBase;
  CHxError Step();

  sqlite3_stmt* statement_;
  std::string database_;
  bool eof_ = true;
};

class CDatabaseBase {
 public:
  // `flags` is reserved (0).
  explicit CDatabaseBase(uint32_t flags);
  virtual ~CDatabaseBase();
  CDatabaseBase(const CDatabaseBase&) = delete;
  CDatabaseBase& operator=(const CDatabaseBase&) = delete;

  // Opens the database (path and name joined) as the header says; an open
  // database is closed first. ERROR_FILE_NOT_FOUND for a missing file,
  // ERROR_BAD_PATHNAME for a link, ERROR_ACCESS_DENIED for anything but a
  // regular file, ERROR_BUSY for a file that grew while it was read,
  // ERROR_INVALID_DATA for a file that is not a database (found at the first
  // read of its schema).
  virtual CHxError OpenDatabase();
  // Called every few thousand steps of a statement: non-zero stops it. By
  // default a statement may take kMaxProgressCalls calls.
  virtual int ProgressHandler();

  void SetDatabasePath(const std::string& path) { path_ = path; }
  void SetDatabaseName(const std::string& name) { name_ = name; }
  // A folder the caller trusts above the database (a user's home, say):
  // every name between it and the file is then reached without a link, and
  // a file that does not lie below it is refused (ERROR_ACCESS_DENIED).
  void SetDatabaseAnchor(const std::string& anchor) { anchor_ = anchor; }
  const std::string& GetDatabasePath() const { return path_; }
  const std::string& GetDatabaseName() const { return name_; }
  // The path and the name joined.
  std::string GetDatabaseFile() const;
  bool IsOpen() const { return db_ != nullptr; }

  // Runs one statement (the first of `sql`) with `parameters` bound as texts
  // to ?1, ?2, ... and hands back its rows. A statement that would change
  // the database is refused (ERROR_ACCESS_DENIED).
  CHxError Query(const std::string& sql, boost::shared_ptr<CSQLite3Query>& query,
                 const std::vector<std::string>& parameters = {});
  // Closes the database. A query handed out stays readable; the connection
  // goes with the last of them.
  CHxError CloseDatabase();

  static constexpr int kProgressSteps = 1000;
  static constexpr uint64_t kMaxProgressCalls = 100000;  // about 10^8 steps
  static constexpr uint64_t kMaxDatabaseBytes = 256ull << 20;

 private:
  static int OnProgress(void* self);

  std::string path_;
  std::string name_;
  std::string anchor_;
  sqlite3* db_ = nullptr;
  uint64_t progressCalls_ = 0;
};

// A database kept in a file (the only kind here).
class CDatabaseWithStorage : public CDatabaseBase {
 public:
  explicit CDatabaseWithStorage(uint32_t flags) : CDatabaseBase(flags) {}
};

}  // namespace FX
