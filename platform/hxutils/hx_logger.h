// CHxLogger: writes one log file, sizes it, rotates it and prunes its backups.
//
// One logger per log file. Many threads and many processes may write one file
// at once: every line reaches the file whole, once, never interleaved with
// another, also across a rotation done by another process, and it is in the
// kernel (write(2) done, no user-space buffer) before the call returns, so a
// process killed right after loses nothing. A writer killed in the middle of
// a write may leave a piece of its line; a line appended right after such a
// piece is written once more on a line of its own before its call returns,
// so every returned line stands whole on its own line (the piece, with a copy
// of that line glued to it, stays as one broken line). Threads of one process commit as a
// group: one caller at a time leads and writes every line waiting by then with
// one writev (one write per line on one thread, batches under load).
// A writer checks its file every 64 KiB or 50 ms, not after every line; when
// the file was deleted meanwhile (pruned by another process, or removed), the
// lines written since the last check go into the new current file at that
// check, or at CloseLogFile and destruction at the latest.
// Failures never reach the caller as a crash or a block: a line that cannot be
// written is dropped (see SetRetryOnLogOpenFail).
//
// Files, in the folder given to Initialize:
//   <name>.log                         the current file (".log" is not added
//                                      when the name already ends in ".log"
//                                      or ".txt")
//   <name>_<YYYYMMDDhhmmss>.log        a rotated file, stamped in local time
//   <name>_<YYYYMMDDhhmmss>_<n>.log    the same when that stamp is taken
//                                      already (n = 1, 2, ...)
// A new backup's name sorts after every backup there: n is one more than the
// highest n of its stamp, and a stamp later than the clock (after the end of
// summer time) is reused with the next n. A rotated file keeps its ".log"
// extension, so log maintenance recognises it (also after zipping it).
// A new current file begins with a header of lines starting with "#" that
// carry the platform information. Rotation happens once the current file
// reaches the size limit; afterwards rotated files beyond the backup count
// (oldest first) and rotated files last written before the retention period
// are deleted. Files are opened without following a symbolic link.
// The folder is checked once, at Initialize, by the log folder rule
// (zb::os::OpenLogFolder: every level above it root's or this user's and
// written by nobody else, the folder itself no link, this user's or root's,
// closed to others' writes), and kept open: every file is made, opened,
// moved aside, rotated and pruned through it from then on, so a name above
// it that leads elsewhere later changes nothing. Only a checked folder that
// was removed is looked for again by its name, under the same rule.
//
// Line layout (fields separated by one blank, optional fields left out):
//   <pid> <tid> <MM/DD HH:MM:SS.mmm> <job id> [<level>] {<tag>} <function>[:<line>] <prefix> <text>
//   [<level>]         only while SetShowLogLevel(true)
//   {<tag>}           only for a non-zero tag
//   <function>        only for a non-empty function name; ":<line>" only for
//                     a non-zero source line
//   <prefix>          only for a non-empty prefix
// The time is local time to the millisecond; trailing line feeds of the text
// are dropped. Control characters other than tab, in any field, are spelled
// out as C escapes ("\n", "\r", "\x1b"), so no text starts a line of its own;
// other bytes, UTF-8 included, pass unchanged. A line longer than kMaxLineBytes (line feed
// included) is cut to that size, never inside a UTF-8 sequence, and still ends in a line feed.
//
// Thread safety: LogMessageV, LogMessage, LogMessageSyslog, the getters and
// the setters may be called from any thread at once. Initialize is called
// once, before the logger is shared; the destructor runs when no other thread
// uses the logger. A child made by fork opens the file anew at its first line
// (the parent's descriptor and rotation lock stay the parent's).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hxutils/hx_error.h"

class CHxLogger;

// Offered every line the loggers write (the line without its line feed).
// Returning true takes the line: the logger then does not write it.
using HxLogMessageHook = bool (*)(CHxLogger* logger, int level, const char* line);
// Receives the texts given to LogMessageSyslog.
using HxSyslogCallback = void (*)(const char* text);

class CHxLogger {
 public:
  // A longer line is cut to this size, line feed included.
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  // The level at which the logger filters nothing.
  static constexpr int32_t kLevelNoFilter = 2147483647;
  // Size limit and backup count before any setter: 10 MB and 5 files.
  static constexpr uint64_t kBuiltinLogFileSizeMB = 10;
  static constexpr int32_t kBuiltinMaxVersions = 5;

  CHxLogger();
  ~CHxLogger();
  CHxLogger(const CHxLogger&) = delete;
  CHxLogger& operator=(const CHxLogger&) = delete;

  // Names the log and checks that its folder can take the file. `name` is the
  // application name (no "/"); `folder` the log folder (created with its
  // parents when missing, each inside a level that passed the rule above; a
  // trailing "/" is allowed; "." and ".." are taken by name). `level`
  // becomes the debug level. `rotateAtStart`: a non-empty current file is
  // rotated away at once, so that this process starts a new file. `openNow`:
  // the current file is created (with its header) now rather than at the
  // first line.
  // Errors: ERROR_INVALID_PARAMETER (empty name or folder, "/" in the name),
  // ERROR_ACCESS_DENIED (a folder that fails the rule, folder or file not
  // writable, or something other than a plain file, such as a symbolic link,
  // in place of the file), or the system's error for a folder that cannot
  // be made. After a failure the logger stays usable: lines are dropped
  // until the folder can be written.
  CHxError Initialize(const std::string& name, const std::string& folder, int32_t level,
                      bool rotateAtStart, bool openNow);

  // Formats and writes one line when `level` passes the debug level: a line
  // passes when its level is negative (error lines) or not above the debug
  // level; at kLevelNoFilter everything passes. `function` and `prefix` may
  // be null.
  void LogMessageV(int32_t level, int32_t tag, const char* function, uint32_t line, int64_t jobId,
                   const char* prefix, const char* format, va_list args)
      __attribute__((format(printf, 8, 0)));
  // The same with the arguments given in place.
  void LogMessageF(int32_t level, int32_t tag, const char* function, uint32_t line, int64_t jobId,
                   const char* prefix, const char* format, ...)
      __attribute__((format(printf, 8, 9)));
  // Writes a finished text as it stands (a line feed is added when missing);
  // no level applies.
  void LogMessage(const char* text);
  // Hands the text to the syslog callback, when one is set, and writes it to
  // the file like LogMessage when the logger has one.
  void LogMessageSyslog(const char* text);

  // Size limit in MB; 0 means the default size. A limit set in bytes reads
  // back as whole MB.
  uint64_t GetLogFileSize() const;
  void SetLogFileSize(uint64_t megabytes);
  uint64_t GetDefaultLogFileSize() const;
  void SetDefaultLogFileSize(uint64_t megabytes);
  // The limit in bytes (for tests and tools that need a limit below 1 MB);
  // 0 returns to the limit in MB.
  void SetLogFileSizeBytes(uint64_t bytes);

  // Number of rotated files kept; a negative count is taken as 0.
  int32_t GetMaxVersions() const;
  void SetMaxVersions(int32_t versions);
  int32_t GetDefaultMaxVersions() const;
  void SetDefaultMaxVersions(int32_t versions);

  int32_t GetDebugLevel() const;
  void SetDebugLevel(int32_t level);

  // Rotated files last written more than `seconds` ago are deleted at the
  // next rotation; 0 keeps them however old.
  void SetRetainLogsTill(int64_t seconds);
  int64_t GetRetainLogsTill() const;

  // 0: a line is in the kernel when the call returns (the default).
  // 1 and 2: in addition the file's data is synced to disk after every write,
  // so a line also survives a crash of the machine. Other values are ignored.
  void SetLoggingMode(uint32_t mode);
  uint32_t GetLoggingMode() const;

  // Lines go to standard output (or standard error) instead of the file;
  // false returns to the file.
  void SetLogToStdout(bool toStdout);
  void SetLogToStderr(bool toStderr);
  // Keep the file open between writes (the default); false opens and closes
  // it for every write.
  void SetKeepLogFileOpen(bool keepOpen);
  bool GetKeepLogFileOpen() const;
  // When the file cannot be opened: false (the default) drops the line and
  // tries to open again at the first line a second or more later; true tries
  // again at every line and writes a line that still fails to standard error.
  void SetRetryOnLogOpenFail(bool retry);

  // The platform information written into the header of every new file.
  void SetPlatformInformation(const std::string& hostName, const std::string& physicalHostName,
                              const std::string& clientName, const std::string& tsHostName,
                              const std::string& tsClientName, const std::string& osText,
                              const std::string& addressText, const std::string& productVersion,
                              const std::string& instance, const std::string& processName,
                              uint32_t processId);
  // The processor information of the header: `productType` and `edition`
  // texts and the processor's address width in bits.
  void SetProcessorInformation(const std::string& productType, const std::string& edition,
                               uint32_t addressWidth);
  void SetSyslogCallback(HxSyslogCallback callback);

  // Closes the file; the next line opens it again. With `syncToDisk` the
  // file's data is synced to disk first.
  void CloseLogFile(bool syncToDisk);
  // Whether the current user (an impersonated one, say) can write the log
  // file now: the folder checked at Initialize is writable to it, and the
  // file, when present, is a plain file it may write (by its mode, group or
  // access list).
  bool CanUserWriteToLog() const;
  // The name given to Initialize.
  const std::string& GetAppName() const;
  // The full path of the current file ("" before Initialize).
  std::string GetLogFilePath() const;

  // A text naming the file that a logger of (name, folder) writes: the
  // normalised absolute path of its current file. Equal texts mean one file.
  static CHxError GetLockName(const std::string& name, const std::string& folder,
                              std::string& lockName);
  // The lock name of this logger (computed now, like the static form).
  std::string GetLockName() const;

  // Process-wide: show each line's level (off at start).
  static void SetShowLogLevel(bool show);
  static bool GetShowLogLevel();
  // Process-wide: the hook offered every line; null removes it.
  static void SetLogMessageHook(HxLogMessageHook hook);

  // The logger's inner state (defined in hx_logger_state.h, private to the
  // logger).
  struct State;

 private:
  void Submit(int32_t level, char* data, size_t length);
  std::unique_ptr<State> state_;
};
