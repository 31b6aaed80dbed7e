// Role objects: typed, caching views on the settings of the current instance.
//
// A role object is built on its caller's stack over a settings store handle of
// its own (ZBPlatformInfo) focused on the process's instance, asked for a few
// values and dropped. Getters never throw and write no log line of their own:
// a failed read gives the value's default, null or 0, and where a setting says
// so copies the store's last error number (and text) into the object. Texts
// returned point into the object and stay valid while it lives. An object
// belongs to one thread at a time; objects share nothing but the registry.
//
// Every value is one row of a settings table (ZbRoleSetting: section, value
// name, kind, default, limits, what a failure records); a getter is one line
// that hands its row to ZbRoleReader. The role classes of the product add rows
// and one-line getters, not read logic.
//
// Building a role class on this foundation:
//   - derive from ZBPI_PlatformBase (a platform role) or ZBPI_Base (a section
//     of the instance); the object owns its store, base and password by value,
//     so the compiler's copy and assignment are right and a copy reads its own
//     store after its source is gone. Hold no pointer to a part of the object.
//   - each value is a constexpr ZbRoleSetting row in the class's .cc; sections
//     built at run time use row.In(section), value names row.Named(name).
//   - a getter is reader().Number(row), reader().Cached(row, cache_) or
//     reader().Fresh(row, out); a setter reader().SetNumber(row, value).
//     Cached numbers: reader().Cached(row, cache_, refresh) (read again
//     while 0), CachedOrFail, Port, SetCached (a setter that keeps what it
//     wrote), Switch (a boolean value); see ZbRoleReader.
//   - a member that puts a caller's name into a section checks it first with
//     reader().SafeName(name) and returns its failure value when refused.
//   - a guarded member calls invalidZBPlatform() first and returns its
//     failure value (the last error is then 0x1400000b or the store's).
//   - texts returned point into the object's caches; an empty cache counts
//     as not read.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/zbplatforminfo.h"

class EvDebug;

// --- Settings table -----------------------------------------------------------

enum class ZbRoleKind : uint8_t {
  kNumber,  // REG_DWORD
  kText,    // string (REG_SZ, REG_EXPAND_SZ unexpanded, first of a REG_MULTI_SZ)
  kFolder,  // a text of at most 1024 characters
};

// What a successful number read is held to before it is returned.
enum class ZbRoleLimit : uint8_t {
  kNone,
  kRangeElseDefault,  // outside [low, high] the default is returned
  kClamp,             // below low gives low, above high gives high
};

// What a failed read leaves in the object's last error.
enum class ZbRoleRecord : uint8_t {
  kNothing,
  kNumber,         // the store's failure number (ZbRoleReader::FailureNumber)
  kNumberAndText,  // the number and a copy of the store's last error text
};

// One setting: a row of a role class's table.
struct ZbRoleSetting {
  const char* section;  // relative to the instance, as the store takes it
  const char* name;     // the value name
  ZbRoleKind kind;
  uint32_t fallback = 0;  // number: the result of a failed read
  ZbRoleLimit limit = ZbRoleLimit::kNone;
  uint32_t low = 0;
  uint32_t high = 0;
  ZbRoleRecord record = ZbRoleRecord::kNothing;

  // The same row under a section or value name built at run time (client
  // sections, names formed from a process name). The text must outlive the use.
  constexpr ZbRoleSetting In(const char* other_section) const {
    ZbRoleSetting row = *this;
    row.section = other_section;
    return row;
  }
  constexpr ZbRoleSetting Named(const char* other_name) const {
    ZbRoleSetting row = *this;
    row.name = other_name;
    return row;
  }
  // The same row recording another way (a setter of a value whose getter
  // records more, or less).
  constexpr ZbRoleSetting Recording(ZbRoleRecord other_record) const {
    ZbRoleSetting row = *this;
    row.record = other_record;
    return row;
  }
};

// The last failure a role object keeps: never cleared by a later success.
struct ZbRoleError {
  uint32_t number = 0;
  std::string text;

  void Set(uint32_t new_number, std::string new_text) {
    number = new_number;
    text = std::move(new_text);
  }
};

// Reads and writes rows through one store, recording failures into one error
// as each row says. A view made for one call; it owns nothing.
class ZbRoleReader {
 public:
  ZbRoleReader(ZBPlatformInfo& store, ZbRoleError& error) : store_(store), error_(error) {}

  // A number row read at every call: the value held to the row's limits, or
  // `fallback` when the read fails. The one rule for a value with a default
  // and a value with a failure value (0, -1 or a named number); the row's
  // `record` says whether the failure is kept.
  uint32_t Number(const ZbRoleSetting& row) const;
  // A number row as it is stored: true and `*value` set, or false with the
  // failure recorded and `*value` unchanged.
  bool Read(const ZbRoleSetting& row, uint32_t* value) const;
  // A text or folder row read once per object: the cache's text when it is
  // not empty, else a read into it; null when the read fails (an empty value
  // read successfully is returned as an empty text and read again next time).
  const char* Cached(const ZbRoleSetting& row, std::string& cache) const;
  // The same, read at every call into `out`.
  const char* Fresh(const ZbRoleSetting& row, std::string& out) const;
  // Writes a number row; false (and the failure recorded) when the store fails.
  bool SetNumber(const ZbRoleSetting& row, uint32_t value) const;

  // The rules of the cached numbers. A cache of 0 means "not read"; each rule
  // holds what it keeps to the row's limits before keeping it.
  //
  // Cached: the cache unless it is 0 or `refresh`; else a read into the cache,
  // the row's default when it fails. A stored 0 is read again at every call.
  uint32_t Cached(const ZbRoleSetting& row, uint32_t& cache, bool refresh) const;
  // CachedOrFail: the same, but a failed read leaves 0 in the cache and gives
  // the row's failure value (`fallback`), never kept.
  uint32_t CachedOrFail(const ZbRoleSetting& row, uint32_t& cache, bool refresh) const;
  // Port: the cache unless it is 0; else a read into it, 0 when it fails.
  // Never refreshed; a caller with a default answers it in place of 0.
  uint32_t Port(const ZbRoleSetting& row, uint32_t& cache) const;
  // SetCached: writes `value`; the cache then holds it and it is returned,
  // or 0 in both when the write fails.
  uint32_t SetCached(const ZbRoleSetting& row, uint32_t value, uint32_t& cache) const;
  // Switch: a boolean value, true when stored non-zero; false when the read
  // fails.
  bool Switch(const ZbRoleSetting& row) const;

  // A name from outside (client, NAS, service, engine, mount) that goes into
  // a key or folder path must be one safe path component: not null, not
  // empty, no "\" or "/", not "." or "..". SafeName records
  // kZbpiErrNullArgument for any other name; check before any read, write or
  // delete.
  static bool IsSafeName(const char* name);
  bool SafeName(const char* name) const;

  // What a failed store call leaves for a role object to record: the store's
  // last error number when it has one, else its register error, else -1; so
  // a failure never records 0 (success).
  static uint32_t FailureNumber(const ZBPlatformInfo& store);

  // Copies `text` with its terminator into a caller buffer of `size` bytes;
  // an empty text in the buffer and false when `text` is null or does not fit.
  static bool CopyOut(const char* text, char* buffer, uint32_t size);

 private:
  void Record(ZbRoleRecord record) const;
  // The store's read of a text or folder row into `buffer` (its size in and
  // the text's out): 1 or 0.
  int ReadText(const ZbRoleSetting& row, char* buffer, int* size) const;
  uint32_t Limit(const ZbRoleSetting& row, uint32_t value) const;

  ZBPlatformInfo& store_;
  ZbRoleError& error_;

 public:
  // --- Kept numbers, bounded texts, text writes and deletes ---
  // A number kept in `cache`: the cache as it is unless `read`; else the value
  // read into it, or on failure `failCache` into it and the row's default.
  uint32_t Kept(const ZbRoleSetting& row, uint32_t& cache, bool read, uint32_t failCache) const;
  // A text or folder row read through a buffer of `length` bytes (a longer
  // value fails like a missing one) into `out`; null and `out` empty on failure.
  const char* Bounded(const ZbRoleSetting& row, uint32_t length, std::string& out) const;
  // Writes a text row; a null text is refused (0x14000003) without writing.
  bool SetText(const ZbRoleSetting& row, const char* text) const;
  // Deletes a row's value; false (recorded) when the store fails.
  bool Delete(const ZbRoleSetting& row) const;
  // Records 0x14000003 (a refused argument) and returns false.
  bool Refuse() const;
  // The status of the store's last failed call as a number that never reads
  // as success: the store's register error, or -1 when that is 0.
  int32_t FailureStatus() const;
  // The same into a caller's fixed `buffer` of `size` bytes, offered to the
  // store as `size - 1`; null, an empty buffer and the failure recorded when
  // the read fails or does not fit. A size below 2 is refused (-1 recorded).
  const char* Bounded(const ZbRoleSetting& row, char* buffer, int size) const;
  // Records the store's last failure as `record` says, for store calls a
  // member makes itself (key trees).
  void Failed(ZbRoleRecord record) const { Record(record); }
};

// --- ZBPI_EventManager ------------------------------------------------------------

// Section "EventManager": the log folder and the log settings of the instance.
class ZBPI_EventManager {
 public:
  // The store's report flags: print a failure on standard output, log it.
  explicit ZBPI_EventManager(int printErrors = 0, int logErrors = 1);
  // The store keeps `debug` (not owned); its flags are then 0 and 1.
  explicit ZBPI_EventManager(EvDebug* debug);

  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // The store's focus: the instance the "~" sections resolve under.
  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }

  int isClusterGroupClient(const char* clientName) {
    return store_.isClusterGroupClient(clientName);
  }

  // "EventManager"/"dEVLOGDIR", kept after the first success; null when it
  // cannot be read, with the store's error number and text copied.
  const char* getLogFilesDirectory();

  // "nDEBUG"; 0 when unreadable.
  uint32_t getDebugFlag();
  // "nMaxLogFileCount" when in 2..10, else 1 (a failed read records the
  // store's number).
  uint32_t getMaxLogFilesCount();
  // "nMaxLogFileSize" when in 5..50, else 5.
  uint32_t getMaxLogFilesSize();
  // "nEventSocketTimeout" (0 when unreadable); the setter returns the value
  // written, or 0.
  uint32_t getSocketTimeout();
  uint32_t setSocketTimeout(uint32_t timeout);
  // "nSocketInactivityTimeout" (900 when unreadable); the setter as above.
  uint32_t getInactivitySocketTimeout();
  uint32_t setInactivitySocketTimeout(uint32_t timeout);
  // True when "CreateAlertsLog" can be read, whatever it holds.
  bool getCreateAlertsLog();
  // "bRedirectEventsToLog"; `value` changes only on success.
  bool getRedirectEventsToLog(int& value);
  bool setRedirectEventsToLog(int value);
  // "sParvendialesToRedirect", a multi-string of at most 1024 bytes: the
  // getter adds each locale to `locales`; the setter writes the set and
  // refuses one that does not fit (ERROR_INSUFFICIENT_BUFFER, nothing written).
  bool getParvendialesToRedirect(std::set<std::string>& locales);
  bool setParvendialesToRedirect(std::set<std::string> locales);

 protected:
  ZBPlatformInfo& store() { return store_; }
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }
  ZbRoleError& lastError() { return lastError_; }

 private:
  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  std::string logFilesDirectory_;
};

// --- ZBPI_Base ------------------------------------------------------------------

// The instance's folders (section "Base") and the machine's platform bits.
class ZBPI_Base : public ZBPI_EventManager {
 public:
  ZBPI_Base() = default;
  explicit ZBPI_Base(EvDebug* debug) : ZBPI_EventManager(debug) {}

  // The embedded store.
  ZBPlatformInfo* getPID() { return &store(); }

  // "Base"/"dBASEHOME"; null when it cannot be read.
  const char* getHomeDirectory();
  // "Base"/"dSOLMIRAHOME"; null when it cannot be read.
  const char* getSolmiraDirectory();
  // The product folder with its terminator into `buffer`: 1, or 0 and an
  // empty text when it is unknown or does not fit `size`.
  int getSolmiraDirectory(char* buffer, uint32_t size);
  // "Base"/"dTEMP" when the product type is 2, else "Base"/"dSOLMIRATEMPDIR";
  // null when it cannot be read.
  const char* getSolmiraTempDirectory();
  // That folder into `buffer`, or an empty text when unknown or too long.
  void getSolmiraTempDirectory(char* buffer, uint32_t size);

  // "Base"/"sVERSION", "Base"/"dJOBCONTROLDIR", "Install"/"Rorazuzor_DB_Path";
  // null when they cannot be read.
  const char* getVersion();
  const char* getJobControlDirectory();
  const char* getSolmiraDBPath();
  // The folder "PF" in the product folder ("/opt/solmira/PF"; nothing read
  // for it); null when the product folder is unknown or empty. The buffer
  // form copies like getSolmiraDirectory.
  const char* getPassPhraseDirectory();
  int getPassPhraseDirectory(char* buffer, uint32_t size);
  // The digits of the version text before its first "(" as a number: 11.0.0(BUILD80)
  // gives 1100. -1 without a version, 0 without a digit; at most 254 digits
  // are taken, and a number beyond INT32_MAX gives INT32_MAX.
  int getVersionNumber();

  // "Base" numbers; the defaults are 200, 10 and 10.
  uint32_t getArchiveTimeoutMinutes();
  uint32_t getMaxCountSessionPoolToAppMan();
  uint32_t getMaxCountSessionPoolToJM();
  bool setArchiveTimeoutMinutes(uint32_t minutes);

  // The machine's platform bits ("Base"/"nPLATTYPE"; bit 1 brings bit 8, a
  // bit outside 0x1bf reads 0); 0 when unknown, and read again next time.
  uint32_t getPlatformType() { return platformBits(); }
  // 1 when the bits are known and hold every bit of the role mask.
  int isPlatformTypeTS() { return hasBits(1); }
  int isPlatformTypeMA() { return hasBits(2); }
  int isPlatformTypeTC() { return hasBits(4); }
  int isPlatformTypeTSMA() { return hasBits(3); }
  int isPlatformTypeTSTC() { return hasBits(5); }
  int isPlatformTypeMATC() { return hasBits(6); }
  int isPlatformTypeTSMATC() { return hasBits(7); }

 private:
  friend class ZBPI_PlatformBase;
  // The machine's platform bits, read once when non-zero; 0 when unknown.
  uint32_t platformBits();
  int hasBits(uint32_t mask);

  uint32_t platformBits_ = 0;
  std::string homeDirectory_;
  std::string version_;
  std::string solmiraDirectory_;
  std::string solmiraTempDirectory_;
  std::string jobControlDirectory_;
  std::string dbPath_;
  std::string passPhraseDirectory_;
};

// --- ZBPI_PlatformBase ------------------------------------------------------------

// The base of the platform-role objects: a requested role over a ZBPI_Base of
// the current instance.
class ZBPI_PlatformBase {
 public:
  // The machine bits share these values; 32 is a valid machine bit without a
  // role, and 256 a valid role without a class.
  enum ZBPI_PlatformType : uint32_t {
    ZBPI_PLATFORM_NONE = 0,
    ZBPI_PLATFORM_RORAZUZORR = 1,      // management server, "RoraZuzor"
    ZBPI_PLATFORM_DUDEROZIDO = 2,      // media agent, "DuderOzido"
    ZBPI_PLATFORM_TOVICLIENT = 4,      // client, "VeloAgent"
    ZBPI_PLATFORM_TOVINETCHILD = 8,    // reporting-network child
    ZBPI_PLATFORM_TOVINETPARENT = 16,  // reporting-network parent, "ToviNet"
    ZBPI_PLATFORM_HOVARINSDK = 128,    // SDK
    ZBPI_PLATFORM_256 = 256,
  };

  // Without a type (or with 0, or an invalid PID type) the object takes the
  // machine's role: 1 when its bits hold 1, else 4, else 2, else none. The
  // forms with `debug` hand the log object (not owned) to the store.
  ZBPI_PlatformBase() : ZBPI_PlatformBase(ZBPI_PLATFORM_NONE) {}
  explicit ZBPI_PlatformBase(ZBPI_PlatformType type);
  ZBPI_PlatformBase(ZBPI_PlatformType type, EvDebug* debug);
  explicit ZBPI_PlatformBase(uint32_t pidType)
      : ZBPI_PlatformBase(convertPIDToEnumPlatformType(pidType)) {}
  ZBPI_PlatformBase(uint32_t pidType, EvDebug* debug)
      : ZBPI_PlatformBase(convertPIDToEnumPlatformType(pidType), debug) {}

  // The argument when it is one of 1, 2, 4, 8, 16, 128, 256; else 0.
  static ZBPI_PlatformType convertPIDToEnumPlatformType(uint32_t pidType);
  static uint32_t convertEnumToPIDPlatformType(ZBPI_PlatformType type) {
    return convertPIDToEnumPlatformType(type);
  }
  static uint32_t validatePIDPlatformType(uint32_t pidType) {
    return convertPIDToEnumPlatformType(pidType);
  }
  // "Rorazuzorr", "DuderOzido", "VeloAgent" for 1, 2, 4; else "UnKnown".
  static const char* getPlatformTypeName(uint32_t pidType);
  static const char* getPlatformTypeName(ZBPI_PlatformType type) {
    return getPlatformTypeName(static_cast<uint32_t>(type));
  }
  const char* getPlatformTypeName() const { return getPlatformTypeName(requestedType_); }

  ZBPI_PlatformType getZBPlatformType() const { return requestedType_; }
  ZBPI_PlatformType getClassEnumPlatformType() const { return requestedType_; }
  uint32_t getClassPIDPlatformType() const { return requestedType_; }
  // The machine's platform bits.
  uint32_t getSystemZBPlatformType() { return base_.getPlatformType(); }
  // 1 when the machine's bits do not hold the requested type (last error
  // 0x1400000b, or the base's when the bits are unknown); else 0.
  int invalidZBPlatform();

  ZBPI_Base& getBase() { return base_; }
  const char* getFocus() const { return base_.getFocus(); }
  // 1, or 0 for a null or empty name.
  int setFocus(const char* focus) { return base_.setFocus(focus); }
  void setToDefaultFocus() { base_.setToDefaultFocus(); }

  // The held base's folders and version.
  const char* getLogFilesDirectory() { return base_.getLogFilesDirectory(); }
  const char* getBaseHomeDirectory() { return base_.getHomeDirectory(); }
  int getBaseHomeDirectory(char* buffer, uint32_t size) {
    return ZbRoleReader::CopyOut(base_.getHomeDirectory(), buffer, size) ? 1 : 0;
  }
  const char* getBaseVersion() { return base_.getVersion(); }
  const char* getVersion() { return base_.getVersion(); }
  const char* getSolmiraDirectory() { return base_.getSolmiraDirectory(); }
  const char* getSolmiraTempDirectory() { return base_.getSolmiraTempDirectory(); }
  const char* getJobControlDirectory() { return base_.getJobControlDirectory(); }
  const char* getSolmiraDBPath() { return base_.getSolmiraDBPath(); }
  // The store's installed-updates text for an application type.
  const char* getPatchList(int applicationType) { return store().getPatchList(applicationType); }

  // The role's own "dHOME": "RoraZuzor" for roles 1 and 8, "DuderOzido" for 2,
  // "VeloAgent" for 4, "ToviNet" for 16; null for other roles or unreadable.
  const char* getHomeDirectory();

  // "nINSTALL" of the role (1 "RoraZuzor", 2 "Machines\<client>\DuderOzido",
  // 4 "VeloAgent"), kept while non-zero unless `refresh`; 0 when unreadable.
  uint32_t getInstallStatus(const char* clientName, bool refresh);
  int isInstallActive(const char* clientName) { return isInstallStatus(clientName, 1); }
  int isInstallInactive(const char* clientName) { return isInstallStatus(clientName, 2); }
  int isInstallFailed(const char* clientName) { return isInstallStatus(clientName, 3); }

  // The management server's host and client names, kept after the first
  // success: the server's own names for role 1, the names clients see for
  // roles 2 and 4 (under "RemoteRoraZuzors\<remote>" when a remote is given).
  // Null for other roles and when the store has none.
  const char* getRoraZuzorrHostName() { return getRoraZuzorrHostName(std::string()); }
  const char* getRoraZuzorrHostName(const std::string& remoteName);
  const char* getRoraZuzorrClientName() { return getRoraZuzorrClientName(std::string()); }
  const char* getRoraZuzorrClientName(const std::string& remoteName);
  // The host name with its terminator into `buffer`; false (buffer untouched)
  // when unknown or too long for `size`.
  bool getRoraZuzorHostName(char* buffer, uint32_t size);
  int getRoraZuzorrHostName(char* buffer, int size);

  // Whether a management-server host name is set for this role ("sTSHOSTNAME"
  // of "DuderOzido" or "VeloAgent"): 1 yes, 0 no (or a role without one),
  // -1 unreadable (checked again next time).
  int getRoraZuzorrOverride(bool refresh);

  // --- The role's network password -------------------------------------------------
  // Getters fill the held password and return it: valid while the object
  // lives, overwritten by the next password getter. Null for a role without
  // that password (no read) and when the store has none; they record nothing.
  // Roles 1 (management server), 2 and 4 (client form).
  ZBPassword* getNetworkPassword();
  // Role 8; the child name must be one safe component (else 0x14000003).
  ZBPassword* tnGetNetworkPasswordOnChild(const char* name);
  // Role 16; the name must be one safe component (else 0x14000003).
  ZBPassword* tnGetNetworkPasswordOnParent(char* name, unsigned long nameSize);
  ZBPassword* tnGetSelfNetworkPasswordOnParent();
  // Replace the password: `password` is a stored form when isEncrypted, else
  // plain text (stored as form '3'). The current password is read first (0
  // without one); when the new one cannot be written the old one is written
  // back, and 0x1400001f is recorded when that fails too. 1 on success.
  int setNetworkPassword(const char* password, bool isEncrypted);
  // Role 8 only; 0x1400001e without a password; a failed write records the
  // store's failure number before the old password is written back.
  int tnSetNetworkPasswordOnChild(const char* password, bool isEncrypted, const char* name);
  // A narrow (UTF-8) plain text to a stored form '3' in a new[] buffer of the
  // caller's (storedSize: its length plus two), and back to wide text
  // (textSize: its length plus two). 0 on success, -1 for a null input, else
  // the password object's error number; once allocated, the buffer is the
  // caller's also on failure. The plain text passes only through wiping
  // containers; wipe a decrypted buffer before delete[].
  static int wideEncrypt(char* text, char*& stored, int& storedSize);
  static int wideDecrypt(char* stored, wchar_t*& text, int& textSize);

  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

 protected:
  ZBPlatformInfo& store() { return *base_.getPID(); }
  ZbRoleReader reader() { return ZbRoleReader(store(), lastError_); }
  ZbRoleError& lastError() { return lastError_; }
  // The password of the network-password members; owned, copied with the object.
  ZBPassword& password() { return password_; }
  // The role's "dCONFIGDIR": "DuderOzido" for role 2, "VeloAgent" for 4.
  const char* getConfigDirectoryBase();

 private:
  bool verifyCurrentPlatformType(ZBPI_PlatformType type);
  int isInstallStatus(const char* clientName, uint32_t expected);
  const char* serverName(bool host, const std::string& remoteName, std::string& cache);
  int checkRorazuzorrOverride();
  // The new password of a setter in `next`; records the failure and returns
  // false when the text is neither a stored form nor encryptable.
  bool preparePassword(const char* password, bool isEncrypted, ZBPassword& next);

  int32_t override_ = -1;
  ZbRoleError lastError_;
  ZBPI_Base base_;
  ZBPassword password_;
  uint32_t installStatus_ = 0;
  ZBPI_PlatformType requestedType_ = ZBPI_PLATFORM_NONE;
  std::string homeDirectory_;
  std::string roraZuzorrHostName_;
  std::string roraZuzorrClientName_;
  std::string configDirectory_;
};

// Error numbers of the role objects.
inline constexpr uint32_t kZbpiErrLibrary = 0x14000001;       // library or entry missing
inline constexpr uint32_t kZbpiErrNullArgument = 0x14000003;  // a null argument
inline constexpr uint32_t kZbpiErrPlatformType = 0x1400000b;  // not of the requested role
inline constexpr uint32_t kZbpiErrEmptyKey = 0x14000020;      // library or entry key empty
inline constexpr uint32_t kZbpiErrNoPassword = 0x1400001e;    // a password setter without one
inline constexpr uint32_t kZbpiErrRestore = 0x1400001f;       // new and old password unwritten
