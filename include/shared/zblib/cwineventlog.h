// The product's event-log writers: events of an event source, in the machine's
// system log (syslog, the source as its ident) and in the process's recorder
// (zb::os::RecordedEventLog, which tests read).
//
// CWinEventLog is one source; PrepareRegistry keeps the source's registration
// ("SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>": message
// file, types, categories) in the settings store as the product expects.
// CSolmiraWinEventLog is the product's own source, "Solmira" (or "Mirelstow"),
// whose events carry id 0x60000001 and one text. CZBOSLog writes such an event
// with a localized text taken by message id from "Parvendi_C.dll" in the
// library's own folder; without it the text is empty.
//
// Objects hold no handle between calls and may be built for each report.
// Results are Windows-style ints: non-zero for success. Nothing is logged.
// Thread-safe apart from using one object on two threads at once.
#pragma once

#include <cstdarg>
#include <cstdint>

class CWinEventLog {
 public:
  // The source name, cut at 255 bytes.
  explicit CWinEventLog(const char* source);
  CWinEventLog(const CWinEventLog& other) = default;
  CWinEventLog& operator=(const CWinEventLog& other) = default;
  virtual ~CWinEventLog() = default;

  // 1 when the registration holds these values afterwards, 0 when it could
  // not be written. When any differs, the four registration values are
  // deleted and written anew; the source's key itself is deleted between the
  // two only when no sub-key is left in it (other values go with it). An
  // empty source, or one holding "\" or "/", is refused (0, nothing touched).
  int PrepareRegistry(const char* messageFile, const char* categoryFile, uint32_t categoryCount);

  int LogEvent(uint32_t eventId, uint16_t type, uint16_t category, const void* user);
  int LogEvent(uint32_t eventId, const char* text, uint16_t type, uint16_t category,
               const void* user);
  int LogEvent(uint32_t eventId, const char** texts, uint16_t count, const void* data,
               uint32_t dataSize, uint16_t type, uint16_t category, const void* user);
  int LogEventW(uint32_t eventId, const wchar_t** texts, uint16_t count, const void* data,
                uint32_t dataSize, uint16_t type, uint16_t category, const void* user);

  const char* source() const { return m_szSource; }

 private:
  int CheckRegistryEntries(const char* keyPath, const char* messageFile, const char* categoryFile,
                           uint32_t categoryCount);
  int CreateRegistryEntries(const char* keyPath, const char* messageFile, const char* categoryFile,
                            uint32_t categoryCount);
  void DeleteRegistryEntries(const char* keyPath);
  void Register();
  void Deregister();

  char m_szSource[256];
  // Set for the length of one report.
  uintptr_t m_hEventSource = 0;
};

class CSolmiraWinEventLog : public CWinEventLog {
 public:
  static constexpr uint32_t kEventId = 0x60000001;

  CSolmiraWinEventLog();
  // "Mirelstow" when `alternative` is non-zero, else "Solmira".
  explicit CSolmiraWinEventLog(int alternative);

  // Registers the source with "SolmiraWinEventLogMsgs.DLL" of "Base"/"dBASEHOME";
  // 0 when that folder is unknown.
  int PrepareRegistry();

  int LogErrorEvent(const char* text);
  int LogErrorEvent(const wchar_t* text);
  int LogWarningEvent(const char* text);
  int LogWarningEvent(const wchar_t* text);
  int LogInfoEvent(const char* text);
  int LogInfoEvent(const wchar_t* text);
  int LogEvent(const char* text, uint16_t type);
  int LogEvent(const wchar_t* text, uint16_t type);
  using CWinEventLog::LogEvent;

 private:
  // The wide text as UTF-8 in *out (to be freed with delete[]); 0 for a null
  // text.
  int ConvertWCStringToMBString(const wchar_t* text, char** out);
};

class CZBOSLog {
 public:
  CZBOSLog() = default;
  virtual ~CZBOSLog() = default;
  CZBOSLog(const CZBOSLog&) = default;
  CZBOSLog& operator=(const CZBOSLog&) = default;

  // The source's registration (CSolmiraWinEventLog::PrepareRegistry).
  int Initialize();
  // An event with the localized text of `messageId` formatted with the rest.
  int LogErrorMsg(int messageId, ...);
  int LogWarningMsg(int messageId, ...);
  int LogInfoMsg(int messageId, ...);

 private:
  int Report(uint16_t type, int messageId, va_list args);

  CSolmiraWinEventLog m_log;
};
