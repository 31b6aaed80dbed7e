// EvDebug: the debug-log handle every component writes its lines through.
//
// A handle is a small value (two words) built on the caller's stack, most
// often without an instance, which selects the process's default log, and
// dropped after a few lines:
//
//   EvDebug().DebugLvl("ZbThing::run", 3, "queue %d of %s", depth, name);
//
// The handle neither formats nor writes. It picks the log instance the line
// belongs to (a thread's pushed instance, see ThLvlEvDebugFileInstance), drops
// the line when that instance was never initialised, when logging is switched
// off or when the line's level is above the instance's debug level, re-reads
// the instance's level, size and backup count from the settings store once per
// refresh period (30 s by default), and hands the unformatted line to the
// instance's CHxLogger. Levels: -1 error lines (always written while logging
// is on), 0 plain lines, higher numbers more detail; a line passes when its
// level is not above the debug level (1 by default).
//
// A log writes nothing until its owner initialises it (`initialize`, with an
// id from `getLogId`); lines written before are lost. Only initialisation
// reports a failure (its result); the message path never fails outward and
// nothing here throws.
//
// Thread safety: handles may be used from any thread at once; the message path
// takes no lock. Initialisation and the logger-list members serialise on one
// process-wide lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hxutils/hx_error.h"
#include "platform/os/thread_annotations.h"
#include "platform/zbfocus/zbpi_focus.h"

class CHxLogger;
class EvDebug;
class ZB_CAPABILITY("mutex") ZbCriticalSection;  // shared/zblib/zbsync.h

// The handle's process-wide locks, named here so that the annotations below
// can say what they guard; only the handle's own files take them.
namespace evdebug_internal {
// Guards EvDebug::LogList and every instance's prefix.
ZbCriticalSection& OffListLock();
// Guards the process identity (EvDebug::c_processName and the texts).
ZbCriticalSection& IdentityLock();
}  // namespace evdebug_internal

// --- The table of known logs ----------------------------------------------------

// One known log: its id, name and the defaults of its settings.
struct ZBLogFileInfo {
  uint32_t id;        // CRC-32 of the upper-cased name, bit 31 cleared
  const char* name;   // 2 to 33 characters: letters, digits and "_"
  uint32_t reserved;  // 0 in every row; carried along and printed
  uint32_t level;     // default debug level
  uint32_t size;      // default size limit of the file, in MB
  uint32_t backups;   // default number of rotated files kept
};

// The row of `id`. On a miss *info is the default row {0, "", 0, 1, 1, 5}, an
// error line goes to the default log and the result is false; a null `info`
// is false.
bool getLogFileInfoById(uint32_t id, const ZBLogFileInfo** info);
// The row of a log or module name ("cl_<client>_" prefixes and "_<suffix>"
// tails are taken off first, case does not matter); misses as above.
bool getLogFileInfoByName(const char* name, const ZBLogFileInfo** info);
// Takes a module name back to its log name: "cl_c1_L" and "cl_c1_L_Job5" give
// "L"; a name not beginning with "cl_" is its own log name.
std::string getModuleNameFromLogName(const std::string& name);
// The look-ups are built with the library; kept for callers that ask for it.
void buildLogFileInfoMap();
// Every row, in table order.
const ZBLogFileInfo* getLogFileInfoTable(size_t* rows);

// --- Log instance -----------------------------------------------------------------

// One configured log. The owner keeps it alive for as long as handles may use
// it; an instance attached to a logger detaches itself when destroyed. The
// fields the message path reads are atomics so that a refresh on one thread
// and lines on another never race.
class EvDebugFileInstance {
 public:
  static constexpr int32_t kNotInitialized = -1;
  static constexpr int32_t kInitializing = -2;
  static constexpr int32_t kInitialized = -3;

  constexpr EvDebugFileInstance() = default;
  EvDebugFileInstance(const EvDebugFileInstance& other);
  EvDebugFileInstance& operator=(const EvDebugFileInstance& other);
  ~EvDebugFileInstance();

  // -1 not initialised, -2 initialisation under way, -3 initialised; only -3
  // lets lines through.
  std::atomic<int32_t> state{kNotInitialized};
  // Writes this instance's file; may be shared with other instances; owned by
  // the logger list, not by the instance.
  std::atomic<CHxLogger*> logger{nullptr};
  std::atomic<int32_t> debugLevel{1};
  // What a missing or zero "<module>_DEBUGLEVEL" falls back to.
  std::atomic<int32_t> defaultDebugLevel{1};
  // Given to lines that carry none.
  std::atomic<int64_t> jobId{0};
  // Names every registry value of this log. Set by initialisation only.
  std::string moduleName;
  // The module's own off switch.
  std::atomic<bool> turnOff{false};
  // Given to lines that carry none (EvDebug::setPrefixMessage).
  std::string prefix ZB_GUARDED_BY(evdebug_internal::OffListLock());
  // Seconds since 1970 of the last settings refresh.
  std::atomic<int32_t> lastRefresh{0};
  // The store's change stamp (zb::os::RegChangeStamp) when it was last read.
  std::atomic<uint64_t> storeStamp{0};

 private:
  friend class EvDebug;
  // Whether `prefix` is non-empty, so that lines of the many instances
  // without a prefix never take the lock.
  std::atomic<bool> hasPrefix_{false};
};

// A line as a log viewer holds it: the date (10 characters) directly
// followed by the time (8), and the message text.
struct MsgEventFormatted {
  char date[10];
  char time[8];
  const char* message;
};

// --- The handle -------------------------------------------------------------------

class EvDebug : public ZBPI_Focus {
 public:
  // With null the handle uses the process default instance (or the instance
  // the current thread has pushed); otherwise the instance given, which its
  // owner keeps alive. No allocation, no lock.
  explicit EvDebug(EvDebugFileInstance* instance = nullptr)
      : instance(instance != nullptr ? instance : s_defaultInstance),
        flags(instance != nullptr ? 0 : kUsesDefaultInstance) {}
  EvDebug(const EvDebug&) = default;
  EvDebug& operator=(const EvDebug&) = default;
  ~EvDebug() = default;

  // Null when the handle uses the process default instance, else its own.
  EvDebugFileInstance* GetFileInstance() const;
  // The top of the current thread's instance stack, or the process default
  // instance when the thread has pushed nothing.
  EvDebugFileInstance* RefreshInstance() const;
  // Whether the effective instance is initialised.
  bool IsInitialized() const;
  // Whether the handle's own instance (not a pushed one) is initialised.
  bool canILogDebugMsgs() const;

  // Front ends. A job id of 0 means the instance's job id; a null prefix the
  // instance's prefix; a null function name none.
  void Debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void DebugLvl(const char* function, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugLvl(const char* function, int level, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // `tag` goes to the logger unchanged; no other front end sets one.
  void DebugLvl(const char* function, int32_t tag, int level, int64_t jobId, const char* format,
                ...) __attribute__((format(printf, 6, 7)));
  void DebugFLDJ(const char* function, uint32_t line, int level, int64_t jobId, const char* format,
                 ...) __attribute__((format(printf, 6, 7)));
  void DebugJob(int level, const char* prefix, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DebugJob(const char* prefix, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void LogMessage(int level, const char* function, uint32_t line, int64_t jobId, const char* prefix,
                  const char* format, ...) __attribute__((format(printf, 7, 8)));
  void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The integer is carried along and has no effect: the line is at level 0.
  void debug(int reserved, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debugLvl(int level, int64_t jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void debug_args(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // "Entering [name] Line [n]" / "Exiting [...]" at level 0; the line part
  // only for a non-zero line.
  void traceIn(const char* name, int line);
  void traceOut(const char* name, int line);
  // A finished text, written as it stands when the effective instance is
  // initialised; no level, switch or refresh applies.
  void logMessage(const char* text);

  // The message path behind every front end. `reserved` is never read.
  void handleMsgEventDebug_NEW(int level, int32_t tag, const char* function, uint32_t line,
                               int reserved, int64_t jobId, const char* prefix, const char* format,
                               va_list args) __attribute__((format(printf, 9, 0)));
  void handleMsgEventDebug_NEW(int level, const char* function, uint32_t line, int reserved,
                               int64_t jobId, const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 8, 0)));
  void handleMsgEventDebug_NEW(int level, const char* function, int reserved, int64_t jobId,
                               const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 7, 0)));

  // --- Log names ---
  // The id of a log name: CRC-32 of the upper-cased name, bit 31 cleared;
  // 0x7FFFFFFF for null. A name the table lacks still gets its id, and a note
  // goes to the system log.
  static uint32_t getLogId(const char* name);
  // The row's name of `id`, with "-" and `suffix` when the suffix is not
  // empty; error 774 "Couldn't find the log name for id:[<id>]" (out
  // unchanged) when the table lacks the id.
  static CHxError GetLogName(uint32_t id, const std::string& suffix, std::string& name);

  // --- Initialisation and the logger list ---
  // Initialises the handle's own instance (the process default instance for a
  // handle built without one; a thread's pushed instance never counts) once:
  // true when it is initialised afterwards (also when it already was; the
  // arguments are then ignored). `folder` null or empty: the
  // "EventManager"/"dEVLOGDIR" setting, else the fallback folder
  // (getTempLogFilePath). `flag` goes to CHxLogger::Initialize as its
  // rotate-at-start flag.
  // The log folder itself must be a real folder, not a link, of this user or
  // of root that others may not write (missing levels are made so); folders
  // above it are followed. False, with the instance left not initialised for
  // a later try, when no line could ever be written: an unknown id, no
  // folder, a folder that fails that rule, a log name with "/", or a log file
  // the logger refuses (a link in its place, a folder this user cannot
  // write). The reason's text then goes to ReportToSysLog and its Windows
  // error code becomes the thread's last error (zb::os::GetLastError).
  bool initialize(uint32_t logId, int64_t jobId, const char* folder, bool flag,
                  const std::string& suffix);
  bool initialize(uint32_t logId, int64_t jobId, bool flag, const std::string& suffix);
  // Points the handle at `instance` (null: the default instance) first.
  bool initialize(EvDebugFileInstance* instance, uint32_t logId, int64_t jobId, bool flag,
                  const std::string& suffix);
  // Closes (and syncs) every logger's file; the next line opens it again.
  void finalize();
  // Closes the effective instance's file when it is initialised.
  void CloseLogFile(bool syncToDisk);
  // Detaches the default instance from its logger (it returns to not
  // initialised) and deletes the logger unless another instance still
  // writes through it.
  static void CleanupDefaultFileHandle();
  // Detaches every instance (all return to not initialised) and deletes
  // every logger. No line may be under way on another thread meanwhile.
  static void CleanupFileHandleList();
  // Forgets the loggers without deleting them or touching any instance.
  static void ResetFileHandleList();

  // The fallback log folder: "dEVLOGDIR" when set and trusted as initialize
  // requires (a link or a folder others may change is passed over); else the
  // machine folder
  // $SOLMIRA_LOG_ROOT/<focus> (default /var/log/solmira) when it is a real,
  // root-owned folder not writable by others that this user can write (root
  // creates it); else a private folder of this user made with mode 0700:
  // $XDG_RUNTIME_DIR/solmira/log, else $HOME/.cache/solmira/log. Empty when
  // none of them can be had. Never a folder anyone may write to.
  std::string getTempLogFilePath();
  // Whether the calling user can write a log file into `folder`.
  static bool canUserWriteToPath(const char* folder);
  // Hands `text` to the system log: through the own instance's logger when it
  // has one, else through a temporary logger.
  void ReportToSysLog(const char* text);
  // No NFS test on this platform: false (and a line saying so).
  static bool isNFS(const char* path);
  // Prunes and compresses the rotated logs of one log folder (log
  // maintenance, evdebug_maintenance.h). Error 4306 for an empty or missing
  // folder; the archiver's error when it cannot start (nothing is touched).
  static CHxError PruneLogFiles(std::string& folder);

  // --- Refresh and switches ---
  void refreshAllParams();
  // Re-reads "<name>_DEBUGLEVEL" (null: the module name); a change is logged
  // at level 0 before it takes effect.
  void refreshDebugLevel(const char* name);
  void refreshLogFileSize();
  void refreshMaxVersion();
  // Reads "ALL_TurnOffLogging" and "<module>_TurnOffLogging"; called by
  // initialisation only.
  void refreshLoggingSwitch();

  // --- Settings of the effective instance ---
  int getDebugLevel();
  int GetDebugLevel() { return getDebugLevel(); }
  void setDebugLevel(int level);
  int64_t getJobId();
  // Refused (with a level-7 line) for the default instance of a service.
  void setJobId(int64_t jobId);
  const char* getModuleName();
  // Replaces the prefix under the off-list lock, then refreshes the level.
  void setPrefixMessage(const char* prefix);
  // Members on the handle's own instance (the default instance for a handle
  // built without one) and only when IsInitialized: -2, 0 or nothing else.
  int getDefaultDebugLevel();
  void setDefaultDebugLevel(int level);
  uint64_t getDefaultLogFileSize();
  void setDefaultLogFileSize(uint64_t megabytes);
  int getDefaultMaxVersion();
  // The effective instance's logger, when it is initialised (else 0 or
  // nothing): size limit in MB, backup count.
  uint64_t getLogFileSize();
  void setLogFileSize(uint64_t megabytes);
  int getMaxVersion();
  // The module name when initialised, else "".
  const char* getApplicationName();
  // Renames the module (the names of its settings); call it before other
  // threads write through the instance.
  void setModuleName(const char* name);
  void setLogToSTDOUT(bool toStdout);
  void SetRetryOnLogOpenFail(bool retry);
  // 200 opens and closes the file for every write; any other value keeps it
  // open. getAccessMethod: 100 or 200 (0 when not initialised).
  void setAccessMethod(int method);
  int getAccessMethod();
  bool canUserWriteToLog();
  // "<application>_DEBUGLEVEL" of "EventManager" (blanks read as "_"); -1
  // when missing or 0.
  int getAppDebugLevel(const char* application);
  static void IncStatsCounter(const std::string& name);
  static void LogStats(const std::string& name);

  // "<module>_RetainLogsInDays_Default", kept in whole days (at least 1);
  // setting 0 deletes it. The getter answers seconds; false when the value
  // is missing or the instance not initialised.
  bool getDefaultRetainLogsTill(uint32_t& seconds);
  void setDefaultRetainLogsTill(uint32_t seconds);
  void resetDefaultRetainLogsTill();

  // Waits for a debugger by "<name>_DEBUGWAITTIME" (the module name when
  // none; only while the debug level is at least `level`): n > 0 waits up to
  // n seconds, ending when a debugger attaches. debugWaitOnFile with the
  // value 0 creates "<product temp folder>/<value name>.resume" and waits
  // until someone removes it; true when it waited.
  void debugWait();
  void debugWait(const char* name);
  void debugWait(const char* name, int level);
  bool debugWaitOnFile(const char* name);
  bool debugWaitOnFile(const char* name, int level);
  // While the debug level is at least `level`, waits (a second at a time)
  // while any of these marker files exists, in order: P, P.go, and with a
  // function name F (":" made "."): P.F, P.F.go, and for a line L > 0
  // P.F.L, P.F.L.go. `announce` writes one line at the first wait.
  void debugBreak(const char* path, const char* function, int line, int level, bool announce);

  // "<pid> <tid> <date> <time> <message>" into `buffer` of `size` bytes
  // (always terminated, cut when longer); returns `buffer`.
  static char* printStringFormatted(const struct MsgEventFormatted& record, char* buffer,
                                    size_t size);

  // --- Streaming and the logging service ---
  // Binds the streaming library now, also without a compute id.
  static void forceZbScaleStreaming();
  // Asks the logging-service library (libzbloggingservice.so, bound at the
  // first call) to release its thread pool for this process; what happens
  // goes to the default log.
  static void cleanupAsyncLoggingInProcess();

  // --- Host identity and product version ---
  // Recorded once by the first initialisation that can have them (never for
  // a product without instances) and unchanged afterwards; the accessors
  // answer "" (or -1) until then. The address is the host name's first
  // address as text, or the host name when it does not resolve; the host
  // name is "NO CLIENT" when none can be had.
  static char c_hostName[260];
  static char c_clientName[260];
  static std::string c_hostIP;
  static std::string c_NicMac;
  // The middle piece of a three-piece "sProductVersion" (340 and 3400 give
  // 34); -1 until known.
  static int32_t c_ServicePackVer;
  static const char* getHostName();
  static const char* getClientName();
  static const char* getIPString();
  static const char* getMACAddress();
  static int getServicePackVersion();
  // As the last initialisation that created a logger recorded them.
  static std::string getProcessName();
  static int32_t getProcessId();
  // "release.sp.update" of "sProductVersion" (the update taken from
  // "UpdateBinTran"/"UP_Transaction" when the version has none), computed
  // once per process; "" while it cannot be read or parsed.
  static std::string GetProductVersion();

  // --- Process-wide state ---
  // The all-logs off switch, read at initialisation.
  static std::atomic<bool> m_bTurnOffAllLogs;
  // Module names whose own off switch was found on.
  static std::vector<std::string> LogList ZB_GUARDED_BY(evdebug_internal::OffListLock());
  // Filled by initialisation: the process name is the executable's base name
  // (not argv[0]); the texts are re-read at every initialisation, and one that
  // cannot be read keeps its previous value. Written under a lock of their
  // own, which the system-log report takes too; other readers must not race
  // an initialisation.
  static char c_processName[256] ZB_GUARDED_BY(evdebug_internal::IdentityLock());
  static uint32_t c_processId ZB_GUARDED_BY(evdebug_internal::IdentityLock());
  static std::string sTSHostName ZB_GUARDED_BY(evdebug_internal::IdentityLock());
  static std::string sTSClientName ZB_GUARDED_BY(evdebug_internal::IdentityLock());
  static std::string sVersion ZB_GUARDED_BY(evdebug_internal::IdentityLock());
  static std::atomic<bool> zbdMonitoringInitialized;

 protected:
  void FileInst_Set(EvDebugFileInstance* instance);

 private:
  friend class ThLvlEvDebugFileInstance;
  // Set when the handle was built without an instance of its own.
  static constexpr uint32_t kUsesDefaultInstance = 0x1;
  // The process default instance (never null, never destroyed).
  static EvDebugFileInstance* const s_defaultInstance;

  EvDebugFileInstance* EffectiveInstance() const;
  // Steps of the message path up to the level test: the instance a line of
  // `level` goes to, or null when the line is dropped.
  EvDebugFileInstance* Admit(int level);
  void Write(EvDebugFileInstance* target, int level, int32_t tag, const char* function,
             uint32_t line, int64_t jobId, const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 9, 0)));
  void WaitForDebugger(const char* function, const char* valueName, uint32_t seconds);
  void DebugWait(const char* valueName);
  bool DebugWaitOnFile(const char* valueName);
  bool InitializeInstance(uint32_t logId, int64_t jobId, const char* folder,
                          const std::string& suffix, bool flag);
  // Installs the bridge that sends the utility library's lines to the
  // default log (once).
  void ConfigureHxUtils();
  // A number of "EventManager" through a quiet store; 0 when missing.
  static uint32_t ReadSetting(const char* format, const std::string& module);
  // Logs the image settings ("Image File Execution Options") of this
  // process's executable, once per process (evdebug_gflags.cc).
  void PrintGflags();

  static bool ThLvlInst_Init();
  static EvDebugFileInstance* ThLvlInst_PeekTOS();

  EvDebugFileInstance* instance;
  uint32_t flags;
};

// --- Per-thread instance ------------------------------------------------------------

// While alive, makes `instance` the current thread's log for every handle of
// this thread built without an instance (once the default log is initialised).
// Scopes nest, the innermost wins; a scope must end on the thread that made
// it. A null instance changes nothing.
class ThLvlEvDebugFileInstance {
 public:
  explicit ThLvlEvDebugFileInstance(EvDebugFileInstance* instance);
  ~ThLvlEvDebugFileInstance();
  ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
  // Does nothing: a scope belongs to the block that made it.
  ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) { return *this; }

 private:
  void ThLvlInst_Push(EvDebugFileInstance* instance);
  void ThLvlInst_Pop();

  bool pushed_ = false;
};
