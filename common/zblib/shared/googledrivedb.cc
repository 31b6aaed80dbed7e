/*
 * Looks up the synced folder in one of two SQLite databases. The constructor only records folder
 * and file name; the lookup opens the database, picks the query that fits the file name, and reads
 * the first row. Both queries name their column gdrivePath, so one piece of code reads either.
 */
#include "googledrivedb.h"

#include <boost/shared_ptr.hpp>

namespace {

constexpr const char* kDataQuery =
    "SELECT data_value as gdrivePath from data where entry_key='local_sync_root_path';";
constexpr const char* kRootsQuery =
    "SELECT last_seen_absolute_path as gdrivePath from roots where is_my_drive=1;";
constexpr const char* kLongPathPrefix = "\\\\?\\";

}  // namespace

CGoogleDriveDB::CGoogleDriveDB(const std::string& name, const std::string& folder)
    : FX::CDatabaseWithStorage(0) {
  SetDatabasePath(folder);
  SetDatabaseName(name);
}

CGoogleDriveDB::~CGoogleDriveDB() = default;

CHxError CGoogleDriveDB::GetGoogleDrivePathFromDB(std::string& path) {
  static const char* const kFunction = "CGoogleDriveDB::GetGoogleDrivePathFromDB";
  CHxError error = OpenDatabase();
  if (error.IsError()) return error.Push(FX_CODE_LOCATION(kFunction));
  const char* sql = GetDatabaseName() == kDriveFsDb ? kRootsQuery : kDataQuery;
  boost::shared_ptr<FX::CSQLite3Query> query;
  error = Query(sql, query);
  if (error.IsError()) return error.Push(FX_CODE_LOCATION(kFunction));
  if (query->Eof()) return CHxError::Success();
  std::string found = query->GetStringField(query->FieldIndex("gdrivePath"), "");
  const std::string prefix = kLongPathPrefix;
  // "\\?\C:\Drive" becomes "C:\Drive".
  if (found.compare(0, prefix.size(), prefix) == 0) found.erase(0, prefix.size());
  path = std::move(found);
  // The statement is released before closing, because SQLite does not fully close a connection
  // with statements outstanding.
  query.reset();
  (void)CloseDatabase();
  return CHxError::Success();
}
