// HxSQLite over libsqlite3: the database file is read whole through a
// checked descriptor and handed to SQLite as a read-only in-memory image, so
// SQLite itself never opens a name another account may swap.
#include "platform/hxsqlite/hx_sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/hxutils/fx_file.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/profiles.h"
#include "platform/os/sqlite_guard.h"
#include "platform/os/sqlite_guarded_vfs.h"
#include "platform/os/winerror.h"

namespace FX {
namespace {

// The Windows number of a failed call on `db`.
uint32_t Win32Of(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK)
    return ERROR_BAD_PATHNAME;
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return ERROR_INVALID_DATA;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      if (db != nullptr && sqlite3_system_errno(db) != 0)
        return zb::os::Win32FromErrno(zb::os::Errno(sqlite3_system_errno(db)));
      return (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_INTERRUPT:
      return ERROR_TIMEOUT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

CHxError SqlError(const char* function, sqlite3* db, int rc, const char* what,
                  const std::string& file) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation(__FILE__, function, __LINE__), Win32Of(db, rc),
                                 "%s [%s]: %s", what, file.c_str(),
                                 db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

CSQLite3Query::CSQLite3Query(sqlite3_stmt* statement, std::string database)
    : statement_(statement), database_(std::move(database)) {}

CSQLite3Query::~CSQLite3Query() { sqlite3_finalize(statement_); }

int CSQLite3Query::FieldIndex(const char* name) const {
  if (name == nullptr) return -1;
  const int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(statement_, i);
    if (column != nullptr && sqlite3_stricmp(column, name) == 0) return i;
  }
  return -1;
}

std::string CSQLite3Query::GetStringField(int index, const char* fallback) const {
  const std::string none = fallback ? fallback : "";
  if (eof_ || index < 0 || index >= sqlite3_column_count(statement_)) return none;
  if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return none;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  if (text == nullptr) return none;
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
}

CHxError CSQLite3Query::NextRow() {
  if (eof_) return CHxError::Success();
  return Step();
}

CHxError CSQLite3Query::Step() {
  const zb::os::CancelGuard no_terminate;  // as an open
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    eof_ = false;
    return CHxError::Success();
  }
  eof_ = true;
  if (rc == SQLITE_DONE) return CHxError::Success();
  return SqlError("FX::CSQLite3Query::Step", sqlite3_db_handle(statement_), rc, "Query failed",
                  database_);
}

CDatabaseBase::CDatabaseBase(uint32_t) {}

CDatabaseBase::~CDatabaseBase() { (void)CloseDatabase(); }

std::string CDatabaseBase::GetDatabaseFile() const {
  std::string file = path_;
  if (FXPath::Append(file, name_).IsError()) return path_;
  return file;
}

int CDatabaseBase::ProgressHandler() { return ++progressCalls_ > kMaxProgressCalls ? 1 : 0; }

int CDatabaseBase::OnProgress(void* self) {
  return static_cast<CDatabaseBase*>(self)->ProgressHandler();
}

namespace {

// SQLite's own memory, handed to it whole by sqlite3_deserialize.
struct SqliteFree {
  void operator()(unsigned char* p) const { sqlite3_free(p); }
};
using Image = std::unique_ptr<unsigned char, SqliteFree>;

// Opens the database file as the header says: below `anchor` (the folder
// holding the file when none is set), each name reached without a link. A
// file that does not lie below the anchor is refused. 0 or errno.
int OpenDatabaseFile(const std::string& anchor, const std::string& file, zb::os::ScopedFd* out) {
  std::string base = anchor;
  if (base.empty()) {
    const size_t slash = file.rfind('/');
    base = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  }
  std::string relative;
  if (file.find('/') == std::string::npos && base == ".") {
    relative = file;
  } else if (file.size() > base.size() && file.compare(0, base.size(), base) == 0 &&
             (base.back() == '/' || file[base.size()] == '/')) {
    relative = file.substr(base.size());
  } else {
    return EACCES;
  }
  const size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  int folder = -1;
  int err = zb::os::OpenBelowNoFollow(
      base, slash == std::string::npos ? std::string() : relative.substr(0, slash), true, &folder);
  if (err != 0) return err;
  const zb::os::ScopedFd held(folder);
  int fd = -1;
  if ((err = zb::os::OpenRegularFileAt(held.get(), name.c_str(), &fd)) != 0) return err;
  out->reset(fd);
  return 0;
}

// Reads the whole database file into memory SQLite may take over: at most
// one byte more than its size, so a file that grows meanwhile is seen (and
// refused, EBUSY) rather than read on. 0 or errno.
int ReadDatabaseFile(const std::string& anchor, const std::string& file, Image* image,
                     uint64_t* size) {
  zb::os::ScopedFd fd;
  if (const int err = OpenDatabaseFile(anchor, file, &fd); err != 0) return err;
  zb::os::FileStatus status;
  if (const int err = zb::os::StatOpenFile(fd.get(), &status); err != 0) return err;
  if (status.size > CDatabaseBase::kMaxDatabaseBytes) return EFBIG;
  const uint64_t wanted = status.size + 1;
  Image bytes(static_cast<unsigned char*>(sqlite3_malloc64(wanted)));
  if (!bytes) return ENOMEM;
  uint64_t got = 0;
  while (got < wanted) {
    size_t done = 0;
    if (const int err = zb::os::ReadAt(fd.get(), bytes.get() + got, wanted - got, got, &done);
        err != 0) {
      return err;
    }
    if (done == 0) break;
    got += done;
  }
  if (got > status.size) return EBUSY;
  *image = std::move(bytes);
  *size = got;
  return 0;
}

uint32_t Win32OfRead(int err) {
  if (err == ELOOP) return ERROR_BAD_PATHNAME;
  if (err == EINVAL || err == EISDIR || err == EACCES) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  return zb::os::Win32FromErrno(zb::os::Errno(err));
}

}  // namespace

CHxError CDatabaseBase::OpenDatabase() {
  static const char* const kFunction = "FX::CDatabaseBase::OpenDatabase";
  (void)CloseDatabase();
  const std::string file = GetDatabaseFile();
  Image image;
  uint64_t size = 0;
  if (const int err = ReadDatabaseFile(anchor_, file, &image, &size); err != 0) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), Win32OfRead(err),
                                   "Cannot open database [%s]: errno %d", file.c_str(), err);
  }
  // A WAL database reads as a rollback one: the image has no WAL beside it,
  // and changes not yet checkpointed are not seen (as an immutable open).
  unsigned char* bytes = image.get();
  if (size >= 20 && std::memcmp(bytes, "SQLite format 3", 16) == 0) {
    if (bytes[18] == 2) bytes[18] = 1;
    if (bytes[19] == 2) bytes[19] = 1;
  }
  // SQLite's own calls run whole: a thread ended inside one (its first
  // open reads the system's random source under a mutex of SQLite's) would
  // leave the mutex held.
  const zb::os::CancelGuard no_terminate;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                           zb::os::MemoryImageVfs());
  if (rc != SQLITE_OK) {
    CHxError error = SqlError(kFunction, db, rc, "Cannot open database", file);
    sqlite3_close_v2(db);
    return error;
  }
  // SQLite frees the image from here on, even when it refuses it.
  rc = sqlite3_deserialize(db, "main", image.release(), static_cast<sqlite3_int64>(size),
                           static_cast<sqlite3_int64>(size + 1),
                           SQLITE_DESERIALIZE_READONLY | SQLITE_DESERIALIZE_FREEONCLOSE);
  if (rc != SQLITE_OK) {
    CHxError error = SqlError(kFunction, db, rc, "Cannot open database", file);
    sqlite3_close_v2(db);
    return error;
  }
  // Code stored in the schema is the file owner's: triggers and views do
  // not run, the rest may call nothing with side effects, and the file
  // cannot be turned into a writer's tool.
  zb::os::GuardUntrustedDatabase(db, static_cast<int>(kMaxDatabaseBytes));
  progressCalls_ = 0;
  sqlite3_progress_handler(db, kProgressSteps, &CDatabaseBase::OnProgress, this);
  // A file that is not a database shows at the first read of its schema.
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    CHxError error = SqlError(kFunction, db, rc, "Cannot read database", file);
    sqlite3_close_v2(db);
    return error;
  }
  db_ = db;
  return CHxError::Success();
}

CHxError CDatabaseBase::Query(const std::string& sql, boost::shared_ptr<CSQLite3Query>& query,
                              const std::vector<std::string>& parameters) {
  static const char* const kFunction = "FX::CDatabaseBase::Query";
  const std::string file = GetDatabaseFile();
  if (db_ == nullptr)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_INVALID_HANDLE,
                                   "Database is not open [%s]", file.c_str());
  progressCalls_ = 0;
  const zb::os::CancelGuard no_terminate;  // as an open
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK || statement == nullptr)
    return SqlError(kFunction, db_, rc == SQLITE_OK ? SQLITE_MISUSE : rc, "Cannot prepare query",
                    file);
  auto result = boost::shared_ptr<CSQLite3Query>(new CSQLite3Query(statement, file));
  if (!sqlite3_stmt_readonly(statement))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(kFunction), ERROR_ACCESS_DENIED,
                                   "Query would change the database [%s]", file.c_str());
  for (size_t i = 0; i < parameters.size(); ++i) {
    rc = sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].data(),
                           static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return SqlError(kFunction, db_, rc, "Cannot bind parameter", file);
  }
  CHxError error = result->Step();
  if (error.IsError()) return error.Push(FX_CODE_LOCATION(kFunction));
  query = std::move(result);
  return CHxError::Success();
}

CHxError CDatabaseBase::CloseDatabase() {
  if (db_ == nullptr) return CHxError::Success();
  const zb::os::CancelGuard no_terminate;  // as an open
  // Statements still handed out keep the connection until they go.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK)
    return SqlError("FX::CDatabaseBase::CloseDatabase", nullptr, rc, "Cannot close database",
                    GetDatabaseFile());
  return CHxError::Success();
}

}  // namespace FX
