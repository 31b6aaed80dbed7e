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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "shared/zblib/zbplatforminfo.h"

class CHxLibrary;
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
  kNumber,         // the store's last error number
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

  // A number row: the value held to the row's limits, or its default.
  uint32_t Number(const ZbRoleSetting& row) const;
  // A text or folder row read once per object: the cache's text when it is
  // not empty, else a read into it; null when the read fails (an empty value
  // read successfully is returned as an empty text and read again next time).
  const char* Cached(const ZbRoleSetting& row, std::string& cache) const;
  // The same, read at every call into `out`.
  const char* Fresh(const ZbRoleSetting& row, std::string& out) const;
  // Writes a number row; false (and the failure recorded) when the store fails.
  bool SetNumber(const ZbRoleSetting& row, uint32_t value) const;

  // Copies `text` with its terminator into a caller buffer of `size` bytes;
  // an empty text in the buffer and false when `text` is null or does not fit.
  static bool CopyOut(const char* text, char* buffer, uint32_t size);

 private:
  void Record(ZbRoleRecord record) const;

  ZBPlatformInfo& store_;
  ZbRoleError& error_;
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

  // "EventManager"/"dEVLOGDIR", kept after the first success; null when it
  // cannot be read, with the store's error number and text copied.
  const char* getLogFilesDirectory();

 protected:
  ZBPlatformInfo& store() { return store_; }
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }
  ZbRoleError& lastError() { return lastError_; }

 private:
  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  std::string logFilesDirectory_;
  // Room for the further "EventManager" values (log-file limits, socket
  // time-outs, event redirection): rows in the table, caches here.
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

  // Non-zero when the machine's platform bits hold 1 (management server).
  int isPlatformTypeTS();

 private:
  friend class ZBPI_PlatformBase;
  // The machine's platform bits, read once when non-zero; 0 when unknown.
  uint32_t platformBits();

  uint32_t platformBits_ = 0;
  std::string homeDirectory_;
  std::string solmiraDirectory_;
  std::string solmiraTempDirectory_;
  // Room for the version, job-control, database and pass-phrase caches.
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
  // machine's role: 1 when its bits hold 1, else 4, else 2, else none.
  ZBPI_PlatformBase() : ZBPI_PlatformBase(ZBPI_PLATFORM_NONE) {}
  explicit ZBPI_PlatformBase(ZBPI_PlatformType type);
  explicit ZBPI_PlatformBase(uint32_t pidType)
      : ZBPI_PlatformBase(convertPIDToEnumPlatformType(pidType)) {}

  // The argument when it is one of 1, 2, 4, 8, 16, 128, 256; else 0.
  static ZBPI_PlatformType convertPIDToEnumPlatformType(uint32_t pidType);

  ZBPI_PlatformType getZBPlatformType() const { return requestedType_; }
  // 1 when the machine's bits do not hold the requested type (last error
  // 0x1400000b, or the base's when the bits are unknown); else 0.
  int invalidZBPlatform();

  ZBPI_Base& getBase() { return base_; }
  const char* getFocus() const { return base_.getFocus(); }
  // 1, or 0 for a null or empty name.
  int setFocus(const char* focus) { return base_.setFocus(focus); }
  void setToDefaultFocus() { base_.setToDefaultFocus(); }

  const char* getLogFilesDirectory() { return base_.getLogFilesDirectory(); }

  // The management server's host name, kept after the first success: the
  // server's own name for role 1, the name clients see for roles 2 and 4.
  // Null for other roles and when the store has none.
  const char* getRoraZuzorrHostName();

  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

 protected:
  ZBPlatformInfo& store() { return *base_.getPID(); }
  ZbRoleReader reader() { return ZbRoleReader(store(), lastError_); }
  ZbRoleError& lastError() { return lastError_; }

 private:
  bool verifyCurrentPlatformType(ZBPI_PlatformType type);

  ZbRoleError lastError_;
  ZBPI_Base base_;
  ZBPI_PlatformType requestedType_ = ZBPI_PLATFORM_NONE;
  std::string roraZuzorrHostName_;
  // Room for the override state, the password, the install status and the
  // role home, client-name and configuration caches.
};

// --- ZBPI_ToviClient -------------------------------------------------------------

// The client role (platform type 4) of the current instance.
class ZBPI_ToviClient : public ZBPI_PlatformBase {
 public:
  ZBPI_ToviClient() : ZBPI_PlatformBase(ZBPI_PLATFORM_TOVICLIENT) {}

  // "Machines\<client>"/"dJOBRESULTSDIR", read at every call; null when the
  // machine is not a client (0x1400000b), the name is null (0x14000003) or the
  // value cannot be read (the store's error number and text copied).
  const char* getJobResultsDirectory(const char* clientName);

 private:
  std::string jobResultsDirectory_;
};

// --- ZBPI_Session --------------------------------------------------------------

// Section "Session": session ports, time-outs and socket settings.
class ZBPI_Session {
 public:
  // Address families as the network layer numbers them.
  enum IPFamily : int32_t {
    kIPFamilyUnspecified = 0,
    kIPFamilyIPv4 = 2,
    kIPFamilyIPv6 = 23,
  };

  explicit ZBPI_Session(int printErrors = 0, int logErrors = 1);
  explicit ZBPI_Session(EvDebug* debug);

  const char* getFocus() const { return store_.getFocus(); }
  int setFocus(const char* focus) { return store_.setFocus(focus); }
  void setToDefaultFocus() { store_.setToDefaultFocus(); }
  uint32_t getLastError() const { return lastError_.number; }
  std::string getLastErrorMsg() const { return lastError_.text; }

  // "nPreferredIPFamily" (1 when missing): 1 IPv4, 2 IPv6, else unspecified.
  IPFamily GetPreferredIPFamily();
  // "<name>_FDSETSZ" (the name cut to fit 1023 characters), 0 when missing;
  // without a name, "default_FDSETSZ".
  int getFdsetSize(const char* name);
  int getFdsetSize() { return getFdsetSize("default"); }

 private:
  ZbRoleReader reader() { return ZbRoleReader(store_, lastError_); }

  ZBPlatformInfo store_;
  ZbRoleError lastError_;
  // Room for the port, time-out and retry caches.
};

// --- ZBPI_Library ----------------------------------------------------------------

// A plug-in library named by values of section "Library": the first names the
// library's path, the second its entry. The library stays loaded when the
// object goes, so an entry taken from it stays callable.
class ZBPI_Library : public ZBPI_Base {
 public:
  using EntryPoint = int (*)();

  // Either key may be null (none).
  ZBPI_Library(const char* libraryKey, const char* entryKey);

  // The library, loaded on the first call; null when its path cannot be read
  // or it does not load (last error 0x14000001).
  CHxLibrary* loadLibrary();
  // The entry, kept after the first success; null when the library or the
  // entry name is missing ("Failed to get entry name for ...", -1) or the
  // entry is not in the library ("Failed to get proc address of ...",
  // 0x14000001). The texts become the last error text; nothing is logged.
  EntryPoint getEntryPoint();

 private:
  const char* getLibraryPath();
  const char* getEntryName();
  const char* readKey(const std::string& key, std::string& cache);

  // Shared by copies; never frees what it loaded.
  std::shared_ptr<CHxLibrary> module_;
  EntryPoint entryPoint_ = nullptr;
  std::string libraryKey_;
  std::string libraryPath_;
  std::string entryKey_;
  std::string entryName_;
};

// Error numbers of the role objects.
inline constexpr uint32_t kZbpiErrLibrary = 0x14000001;       // library or entry missing
inline constexpr uint32_t kZbpiErrNullArgument = 0x14000003;  // a null argument
inline constexpr uint32_t kZbpiErrPlatformType = 0x1400000b;  // not of the requested role
inline constexpr uint32_t kZbpiErrEmptyKey = 0x14000020;      // library or entry key empty
