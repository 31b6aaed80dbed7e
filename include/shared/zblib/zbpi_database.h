// ZBPI_DataBase: how the management server's processes reach one of its SQL
// databases, from section "Database" of the instance: the database type,
// the SQL instance, each database's connection text, time-outs, cache
// limits, statistics switches, the ODBC data source names, and the SQL
// logins, kept encrypted in the store.
//
// One object serves one database, chosen by its kind (0 to 10, see getDBName;
// -1 for none). Several values have one name per kind; a kind without a name
// for a value (any kind outside 0..10) has no such value: its getter answers
// its failure value without reading (last error 0x14000003), because the
// store refuses an empty value name.
//
// Guarded members first check that the instance has a database
// ("Database"/"sDBTYPE" not empty) and answer their failure value without
// reading when it has not (last error 0x1400000b; checked again next time).
// Members with a `refresh` flag keep their value: they read on refresh or
// while they hold 0, and a failed read keeps the failure result. The
// reconnect delay, retry count, statistics threshold and interval start at
// 3, 5, 1 and 2, so they answer that until refreshed; the switches read once
// and on refresh. Writers use the general value names; a writer never leaves
// a kept value answering what the store does not hold.
//
// Logins: the primary ("pACCESS") and the execution login ("pEXECACCESS")
// are stored passwords whose plain text is two digits giving the user name's
// length, the user name and the password. Each login keeps its own user and
// password, in wiping containers that are wiped when the object goes, is
// assigned, or a read fails. An object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

class EvDebug;

class ZBPI_DataBase {
 public:
  // The default and the log forms serve kind 0, the management server's own
  // database.
  ZBPI_DataBase() : ZBPI_DataBase(0) {}
  explicit ZBPI_DataBase(int kind);
  explicit ZBPI_DataBase(EvDebug* debug);

  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* instance) { return store_.setFocus(instance); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }

  uint32_t getLastError() const { return error_.number; }
  // Always empty: no member keeps a text.
  std::string getLastErrorMsg() const { return error_.text; }
  // The store's reason for its last failed call (0, -1, -2 key missing, -3
  // value missing, -4 buffer too small).
  int getRegError() const { return store_.getRegError(); }

  // "ToviServ", "SRM", "DM2", "Hvar", "WFEngine", "HistoryDB" for 0..5,
  // "AppStudioDB" for 10; null for every other kind.
  static const char* getDBName(int kind);

  // 1 when the instance has no database for this object (see above).
  int invalidDataBase();

  // Texts kept after the first success; null when unreadable. getInstance is
  // not guarded and settles the section on "Database" by itself.
  const char* getType();        // "sDBTYPE", at most 511 characters
  const char* getInstance();    // "sINSTANCE", at most 1023
  const char* getLogFile();     // "sLOGFILE", at most 1023
  const char* getConnection();  // the kind's connection value, at most 1023

  // Kept numbers by kind; the failure result in brackets.
  uint32_t getDebugLevel(bool refresh);    // "nDEBUG" [0]
  uint32_t getLockTimeOut(bool refresh);   // "nLOCKTIMEOUT" [0]
  uint32_t getQueryTimeOut(bool refresh);  // "nQUERYTIMEOUT" [0]
  // "n<PROCESS>_CACHEHIGH"/"_CACHELOW" for processes 3, 15, 19, 26 and 32,
  // else "nCACHEHIGH"/"nCACHELOW"; one kept value per limit. [0; 1 unguarded]
  uint32_t getCacheHigh(uint32_t process, bool refresh);
  uint32_t getCacheLow(uint32_t process, bool refresh);
  uint32_t getStatsOptions(bool refresh);    // "nSTATSOPTIONS" [0]
  uint32_t getStatsThreshold(bool refresh);  // "nSTATSOPTIONS" again, kept apart [1]
  int32_t getStatsInterval(bool refresh);    // "nSTATISTICS" [-1]
  uint32_t getReconnectDelay(bool refresh);  // "nRECONNECTDELAY" [3]
  // "nRECONNECTMAXTRY", else the old spelling "nRECONNEXTMAXTRY". [5]
  uint32_t getMaxReTryCount(bool refresh);
  // Switches: 1 or 0. The query scan is the kind's value; the RPC switch
  // answers 1 when "nEnableRPCCallsForStoredProcedures" is 0 or unreadable,
  // and the cursor-names switch reads the same value the other way round.
  int getIsQueryScanAfterLockTimeOutEnabled(bool refresh);
  int getDisableRPCForStoredProcedureCall(bool refresh);
  int getEnableSetCursorNames(bool refresh);
  // "nSQLAuthType_<kind name>", else "nSQLAuthType"; 0 when neither can be
  // read. Records nothing.
  uint32_t getSQLAuthenticationType();

  // Writers of the general names: the value written, or 0.
  uint32_t setDebugLevel(uint32_t level);
  uint32_t setLockTimeOut(uint32_t seconds);
  uint32_t setQueryTimeOut(uint32_t seconds);

  // "Database" texts; 1 written, 0 not. Not guarded. A null text is refused
  // (0x14000003); a null instance is not written and records nothing.
  int setConnection(const char* text);  // "sCONNECTION" whatever the kind
  int setInstance(const char* instance);
  // "sLOGFILE": a null or empty path writes the empty text; any other must
  // name a file that exists or can be made (it is never emptied; a link in
  // its last name is not followed), else 0x14000003.
  int setLogFile(const char* path);
  // Stores the primary login in the version-8 form. Refused (0x14000003):
  // a null or empty user, a user over 99 characters, or a login text (user,
  // password and two digits) over 511 characters.
  int setSqlUserAndPassword(const char* user, const char* password);

  // The data source names (multi-string "sDSNLIST") and the DSN texts named
  // by the caller (`name` one safe name). Guarded; 1 or 0; `*length` in and
  // out as the store's buffer reads; a null or empty buffer is refused.
  int getDSNList(char* buffer, int* length);
  int setDSNList(const char* list, int length);
  int getSqlServerODBCDSN(const char* name, char* buffer, int* length);
  int setSqlServerODBCDSN(const char* name, const char* text);
  int deleteSqlServerODBCDSN(const char* name);

  // The user and password of the primary and the execution login, kept
  // after the first success; null when the login cannot be had.
  const char* GetSqlUserName();
  const char* GetSqlPassword();
  const char* GetSqlExecUserName();
  const char* GetSqlExecPassword();

 protected:
  // Sets up the section of a new database: instance, login, type "odbc",
  // then debug level 0, lock time-out 60, query time-out 75 and no log file.
  // 1 when done or already set up; 0 (0x14000003 for a null or empty
  // instance) otherwise.
  int create(const char* user, const char* password, const char* instance);

 private:
  // One login's parts, wiped before they are replaced or let go.
  struct Login {
    Login() = default;
    Login(const Login& other) = default;
    Login& operator=(const Login& other);
    ~Login() { Wipe(); }
    void Wipe();

    secure_string user;
    secure_string password;
  };

  ZbRoleReader reader();
  // Records 0x14000003 and returns 0.
  int refused();
  // `row` under the object's section.
  ZbRoleSetting here(const ZbRoleSetting& row) const;
  uint32_t kept(const ZbRoleSetting& row, uint32_t& cache, bool read, uint32_t failCache);
  const char* text(const ZbRoleSetting& row, uint32_t length, std::string& cache);
  int switchOn(const ZbRoleSetting& row, uint32_t& cache, bool refresh);
  uint32_t setField(const char* name, const char* kindName, uint32_t value, uint32_t& cache);
  // Reads and splits a login into `login`; false (and `login` wiped) when it
  // cannot be had.
  bool GetTextUNamePlusPwd(bool primary, Login& login);
  const char* loginPart(bool primary, bool user);

  ZBPlatformInfo store_;
  ZBPassword password_;
  const char* section_ = nullptr;
  ZbRoleError error_;
  uint32_t debugLevel_ = 0;
  uint32_t lockTimeOut_ = 0;
  uint32_t queryTimeOut_ = 0;
  uint32_t queryScan_ = 9999;  // 9999: not read
  uint32_t rpcSwitch_ = 9999;
  uint32_t cursorNames_ = 9999;
  uint32_t statsOptions_ = 0;
  uint32_t statsThreshold_ = 1;
  uint32_t statsInterval_ = 2;
  uint32_t cacheHigh_ = 0;
  uint32_t cacheLow_ = 0;
  uint32_t reconnectDelay_ = 3;
  uint32_t reconnectRetry_ = 5;
  std::string type_;
  std::string instance_;
  std::string logFile_;
  std::string connection_;
  Login primary_;
  Login exec_;
  int kind_ = 0;
};
