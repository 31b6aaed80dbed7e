// Global flags: the once-per-process log of the process's own image settings,
// the daily check that expires image settings of the product's executables,
// and the report file "GlobalFlagInfo.log".

#include <algorithm>
#include <ctime>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_registry.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/evdebug_gflags.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// Below this path there is one key per image, named after the executable. The daily check lists
// these keys and deletes the expired ones; PrintGflags reads the one of its own process.
constexpr const char* kIfeoPath =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr const char* kSessionManagerPath = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// Holds two values per image, for example "zbd_Timeout" and "zbd_Detected", as 32-bit seconds.
// Being stored, an expiry outlasts the process that set it.
constexpr const char* kBookkeepingKey = "~Runtime\\gflags";
constexpr const char* kReportName = "GlobalFlagInfo.log";
// The "ptg" bit alone. A system-wide value of exactly this is logged at level 5 and gets no report
// block; with a further bit set the value is reported in full.
constexpr uint32_t kPoolTaggingOnly = 0x400;

// One bit of a GlobalFlag value and its texts. Each mask in the table is a single bit, so a value
// can match several rows; the abbreviation may be empty, as for 0x200.
struct GlobalFlag {
  uint32_t mask;
  const char* abbreviation;
  const char* description;
};

// In the order the report lists them.
constexpr GlobalFlag kGlobalFlags[] = {
    {0x1000, "ust", "Create user mode stack trace database"},
    {0x200000, "dhc", "Disable heap coalesce on free"},
    {0x80000000, "dpd", "Disable protected DLL verification"},
    {0x10000, "dse", "Disable stack extension"},
    {0x10000000, "cse", "Early critical section event creation"},
    {0x100, "vrf", "Enable application verifier"},
    {0x20, "hfc", "Enable heap free checking"},
    {0x40, "hpc", "Enable heap parameter checking"},
    {0x800, "htg", "Enable heap tagging"},
    {0x8000, "htd", "Enable heap tagging by DLL"},
    {0x10, "htc", "Enable heap tail checking"},
    {0x80, "hvc", "Enable heap validation on call"},
    {0x2000000, "hpa", "Enable page heap"},
    {0x100000, "scb", "Enable system critical breaks"},
    {0x2, "sls", "Show loader snaps"},
    {0x1, "soe", "Stop on exception"},
    {0x20000000, "sue", "Stop on unhandled user-mode exception"},
    {0x8000000, "ddp", "Buffer DbgPrint Output"},
    {0x2000, "kst", "Create kernel mode stack trace database"},
    {0x4, "dic", "Debug initial command"},
    {0x4000000, "dwl", "Debug WinLogon"},
    {0x80000, "dps", "Disable paging of kernel stacks"},
    {0x800000, "eel", "Enable exception logging"},
    {0x40000, "ksl", "Enable loading of kernel debugger symbols"},
    {0x1000000, "eot", "Enable object handle type tagging"},
    {0x400, "ptg", "Enable pool tagging"},
    {0x4000, "otl", "Maintain a list of objects for each type"},
    {0x200, "", "Enable silent process exit monitoring"},
};

// Process-wide state of the timer and of PrintGflags; the timer runs on one
// scheduler thread, and PrintGflags under the logger-list lock.
int32_t g_nextCheckTime = 0;
// Lets later images and later checks of this process skip creating the key. It stays false after a
// failure, so the next new image tries again.
bool g_bookkeepingKeyMade = false;
bool g_printGflagsPending = true;

int32_t Now() { return static_cast<int32_t>(hx::NowUnixSecondsCoarse()); }

// "%c" in local time, in a buffer of a known size.
std::string FormatTime(int32_t when) {
  // localtime_r takes a pointer to a time_t, so the 32-bit number needs a copy of that type; its
  // own address would be read past its end.
  const time_t value = when;
  std::tm local{};
  char text[31] = {};
  // strftime gives 0 when the text and its end mark do not fit the 31 bytes, and the buffer is
  // then not to be used. The caller gets an empty string instead.
  if (localtime_r(&value, &local) == nullptr || strftime(text, sizeof text, "%c", &local) == 0) {
    return std::string();
  }
  return text;
}

// `when` moved by `days` calendar days and `hours` hours in local time,
// normalised. Times are stored as 32-bit seconds: a moment past that range
// stays at its end rather than wrapping into the past.
int32_t AddLocal(int32_t when, int32_t days, int32_t hours) {
  // Plain 64-bit arithmetic, kept as the answer in case the calendar conversion fails.
  const int64_t plain = int64_t{when} + int64_t{days} * 86400 + int64_t{hours} * 3600;
  const time_t value = when;
  std::tm local{};
  time_t moved = static_cast<time_t>(plain);
  if (localtime_r(&value, &local) != nullptr) {
    // mktime brings fields past their range back in order, so a day of 28 plus 7 lands in the next
    // month. tm_isdst of -1 lets it work out summer time for the new date: across a clock change
    // the local hour stays the same, while the elapsed time differs from 7 * 86400 by the change.
    local.tm_mday += days;
    local.tm_hour += hours;
    local.tm_isdst = -1;
    if (const time_t normalised = mktime(&local); normalised != static_cast<time_t>(-1)) {
      moved = normalised;
    }
  }
  // 36500 days are 3153600000 seconds, more than the 2147483647 that fit, so an expiry that far
  // away ends up at INT32_MAX.
  return static_cast<int32_t>(std::clamp<int64_t>(moved, INT32_MIN, INT32_MAX));
}

int32_t AddDays(int32_t when, int32_t days) { return AddLocal(when, days, 0); }
// The 24 hours go into the hour field: 15:20 becomes 39:20, which mktime turns into 15:20 on the
// next day.
int32_t AddDay(int32_t when) { return AddLocal(when, 0, 24); }

// Folds only A to Z, so the bytes of multi-byte characters pass unchanged. Registry keys and file
// names both go through here before the daily check compares them; leaving out either side would
// break the match.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The report block of one value: a heading, a line per flag in table order,
// an empty line. `log` names each flag found in the debug log.
std::string FlagBlock(const std::string& heading, uint32_t value, const char* image) {
  std::string block = heading + "\n";
  // A value of 0x30 gives the "hfc" line and then the "htc" line, by table order and not by bit.
  // Bits without a row add nothing, so a value made up of such bits leaves just the heading and
  // the empty line.
  for (const GlobalFlag& flag : kGlobalFlags) {
    if ((value & flag.mask) == 0) continue;
    block += "\t";
    block += flag.abbreviation;
    block += " - ";
    block += flag.description;
    block += "\n";
    // Null stands for the system-wide value, whose flags go to the report without a log line each.
    if (image != nullptr) {
      EvDebug().DebugLvl("PrintImageflags", 3, "Image:%s. Setting:%s", image, flag.description);
    }
  }
  return block + "\n";
}

// The report file's writes; only the first failure of a run is logged.
struct ReportWriter {
  CHxFile file;
  bool opened = false;
  bool failureLogged = false;

  // `failure` is used as the format string and must hold exactly one "%s", which takes the error
  // text.
  void Write(const std::string& text, const char* failure) {
    const CHxError written = file.Write(text);
    if (written.IsError() && !failureLogged) {
      failureLogged = true;
      EvDebug().Error("PrintImageflags", failure, written.AsString().c_str());
    }
  }
};

void PrintImageflags(const std::vector<std::string>& images) {
  static constexpr const char* kFunction = "PrintImageflags";
  // With no images the run ends before the system-wide flags are read, and a report from an
  // earlier run stays in place.
  if (images.empty()) {
    EvDebug().DebugLvl(kFunction, 5, "No images with gflags found");
    return;
  }
  ZBPI_PlatformBase platform;
  const char* folder = platform.getLogFilesDirectory();
  // Tested before the path is put together, because a std::string must not be built from a null
  // pointer.
  if (folder == nullptr) {
    EvDebug().Error(kFunction, "Unable to fetch the log file path.");
    return;
  }
  std::string reportPath = folder;
  if (reportPath.empty() || reportPath.back() != '/') reportPath += '/';
  reportPath += kReportName;
  // The text is collected under this name and moved to the report's name at the end, so a
  // half-written report does not appear there.
  const std::string workPath = reportPath + ".tmp";

  // Truncated when opened: a shorter report must not keep the tail of an
  // older, longer work file.
  ReportWriter report;
  const CHxError opened = report.file.Open(
      workPath, CHxFile::kWriteOnly | CHxFile::kCreate | CHxFile::kTruncate, CHxFile::kModeWrite);
  report.opened = !opened.IsError();
  // A failed open does not end the run: the flags still go to the debug log, and the final
  // replacement of the report is left out.
  if (!report.opened) {
    EvDebug().Error(kFunction, "Opening file: [%s] is failed. Error:[%s]", workPath.c_str(),
                    opened.AsString().c_str());
  }

  ZBPlatformInfo store(0, 0);
  for (const std::string& image : images) {
    const std::string keyPath = std::string(kIfeoPath) + "\\" + image;
    std::map<std::string, std::string> values;
    // The key may have gone since the daily check listed it. A failed read and a key without
    // values are logged apart, and either way the next image is taken.
    if (!store.getRegValues(keyPath.c_str(), &values)) {
      EvDebug().Error(kFunction, "Error occurred while checking gflag settings for image %s.",
                      keyPath.c_str());
      continue;
    }
    if (values.empty()) {
      EvDebug().Error(kFunction, "No gflag settings are found under %s. ", keyPath.c_str());
      continue;
    }
    for (const auto& [name, text] : values) {
      // The values come as decimal text and are read in 64 bits, so "2147483648" arrives whole as
      // 0x80000000, the "dpd" bit. Text that does not start with a number gives 0.
      const int64_t number = std::strtoll(text.c_str(), nullptr, 10);
      const uint32_t low = static_cast<uint32_t>(number);
      EvDebug().DebugLvl(kFunction, 3, "Image:%s. Flag:%s Value:0x%x", image.c_str(), name.c_str(),
                         low);
      // Only a non-zero GlobalFlag, its name in any case, gets a report block; other values of the
      // key end with the log line above.
      if (FXString::EqualsNoCase(name, "GlobalFlag") && number != 0) {
        const std::string heading =
            "Current Registry Settings for " + image + " executable are: " + text + " (DWORD)";
        report.Write(FlagBlock(heading, low, image.c_str()),
                     "Writing image flags failed. Error:[%s]");
      }
    }
  }

  int32_t systemFlags = 0;
  // Of the four outcomes only the last reaches the report: an unreadable value and 0 are logged as
  // errors, and pool tagging alone is logged at level 5.
  if (!store.getRegInt(kSessionManagerPath, "GlobalFlag", &systemFlags)) {
    EvDebug().Error(kFunction, "Error occurred while checking system wide gflag settings.");
  } else if (systemFlags == 0) {
    EvDebug().Error(kFunction, "System wide gflags are not set. ");
  } else if (static_cast<uint32_t>(systemFlags) == kPoolTaggingOnly) {
    EvDebug().DebugLvl(kFunction, 5, "Enable pool tagging is set.");
  } else {
    EvDebug().Error(kFunction, "System Registry gflags. Flag:GlobalFlag Value:0x%x",
                    static_cast<uint32_t>(systemFlags));
    const std::string heading =
        "Current Boot Registry Settings are: " + std::to_string(systemFlags) + " (DWORD)";
    report.Write(FlagBlock(heading, static_cast<uint32_t>(systemFlags), nullptr),
                 "Writing system wide flags failed. Error:[%s]");
  }

  (void)report.file.Close();
  // Without a work file there is nothing to move, and the earlier report must not be removed for
  // it.
  if (!report.opened) return;
  (void)FXFile::RemoveFile(reportPath);
  const CHxError moved = FXFile::ZBMoveFileEx(workPath, reportPath, MOVEFILE_REPLACE_EXISTING);
  if (moved.IsError()) {
    EvDebug().Error(kFunction, "Move file from [%s] to [%s] is failed. Error:[%s]",
                    workPath.c_str(), reportPath.c_str(), moved.AsString().c_str());
  }
}

// The lower-cased names of the files of `folder`. The product's executables
// carry no ".exe" on Linux, so every file of the folder counts.
bool ListExecutables(const std::string& folder, std::vector<std::string>* names, CHxError* error) {
  auto_find_handle handle;
  FXFile::CFileData data;
  CHxError found = FXFile::ZBFindFirstFile(handle, folder + "/*", data);
  if (found.IsError()) {
    // A pattern that matches nothing is no failure: `names` stays as it was, and the caller sees a
    // folder without executables.
    if (FXErrorUtil::IsWin32(found, ERROR_FILE_NOT_FOUND)) return true;  // an empty folder
    *error = found;
    return false;
  }
  // The first entry is already in `data`, hence the test at the end. `continue` jumps to that
  // test, so a directory is passed over and the next entry is still fetched.
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring name = data.cFileName[0] != L'\0' ? data.cFileName : data.cAlternateFileName;
    names->push_back(AsciiLower(FXString::ToString(name)));
  } while (!FXFile::ZBFindNextFile(handle, data).IsError());
  return true;
}

// One image of the product's home folder: expires it, or records when it was
// first seen. Whether it belongs in the report.
bool CheckHomeImage(ZBPlatformInfo& store, const std::string& image, int32_t now,
                    int32_t expiryDays, bool* clearingFailed) {
  static constexpr const char* kFunction = "CheckGlobalFlags_OnTimer";
  const std::string timeoutName = image + "_Timeout";
  const std::string detectedName = image + "_Detected";
  int32_t timeout = 0;
  // A stored timeout means that an earlier check has seen the image. Up to and including that
  // second it is only reported; afterwards its settings are deleted.
  if (store.getRegInt(kBookkeepingKey, timeoutName.c_str(), &timeout)) {
    if (now <= timeout) return true;
    EvDebug().Debug(kFunction,
                    "Timed out for Image %s. Expiry time:%s. Hence deleting the gflag from "
                    "registry.",
                    image.c_str(), FormatTime(timeout).c_str());
    const std::wstring key = FXString::ToWstring(std::string(kIfeoPath) + "\\" + image);
    // The settings go before the bookkeeping. If this fails, the past timeout stays stored, so the
    // next check finds the image expired again and repeats the attempt.
    const CHxError deleted = FXRegistry::DeleteRegKey(zb::os::RegHive::kLocalMachine, key, 0);
    if (deleted.IsError()) {
      // The first failure of a run is logged at level -1 and those after it at 4; `clearingFailed`
      // is shared by all images of the run for this.
      EvDebug().DebugLvl(kFunction, *clearingFailed ? 4 : -1,
                         "Error occurred while clearing gflags for image %s. Error:%s",
                         image.c_str(), deleted.AsString().c_str());
      *clearingFailed = true;
      return false;
    }
    // Both values have to go: with an old timeout left behind, settings made again later for the
    // same image would count as expired at once instead of getting a new period.
    for (const std::string& value : {timeoutName, detectedName}) {
      if (!store.delRegField(kBookkeepingKey, value.c_str())) {
        EvDebug().DebugLvl(kFunction, *clearingFailed ? -1 : 4,
                           "Error occurred while deleting time out entry for image %s.",
                           image.c_str());
      }
    }
    return false;
  }

  if (!g_bookkeepingKeyMade) {
    // Without the key there is no place for an expiry, so the image is left out of this report. As
    // nothing was stored, the next check takes it as new.
    if (!store.createRegKey(kBookkeepingKey)) {
      EvDebug().Error(kFunction, "Error occurred while creating %s.", kBookkeepingKey);
      return false;
    }
    g_bookkeepingKeyMade = true;
  }
  // With 7 days, an image first seen on the 1st expires on the 8th at the same local time, and the
  // first check after that deletes its settings. With 0 days the next check already does.
  const int32_t expiry = AddDays(now, expiryDays);
  EvDebug().Debug(kFunction, "Image:%s. Will expire on: %s", image.c_str(),
                  FormatTime(expiry).c_str());
  if (!store.setRegInt(kBookkeepingKey, detectedName.c_str(), now)) {
    EvDebug().Error(kFunction, "Error occurred while setting gflag time out value for image %s.",
                    image.c_str());
  }
  // A failed write is only logged and the image is still reported. If the timeout is the value
  // that is missing, the next check takes the image as new and the period starts over.
  if (!store.setRegInt(kBookkeepingKey, timeoutName.c_str(), expiry)) {
    EvDebug().Error(kFunction, "Error occurred while setting gflag time out value for image %s.",
                    image.c_str());
  }
  return true;
}

}  // namespace

extern "C" int CheckGlobalFlags_OnTimer() {
  static constexpr const char* kFunction = "CheckGlobalFlags_OnTimer";
  ZBPlatformInfo store(0, 0);
  uint32_t disabled = 0;
  // The switch is tested before the daily limit and returns without touching g_nextCheckTime, so a
  // switched-off call does not use up the day's check.
  if (store.getValue("Zbd", "disablegflagcheck", disabled) == 1 && disabled != 0) {
    EvDebug().DebugLvl(kFunction, 3, "Image level gflag check is switched off by [%s]/[%s].", "Zbd",
                       "disablegflagcheck");
    return 0;
  }
  const int32_t now = Now();
  // g_nextCheckTime starts at 0, so the first call in a process runs the check. Calls up to the
  // stored time end here with 1.
  if (now <= g_nextCheckTime) {
    EvDebug().DebugLvl(kFunction, 3,
                       "Skipping image level gflag presence check. Will check after: %s",
                       FormatTime(g_nextCheckTime).c_str());
    return 1;
  }
  EvDebug().DebugLvl(kFunction, 3, "Checking for image level gflags at registry");
  ZBPI_Base base;
  const char* home = base.getHomeDirectory();
  if (home == nullptr || *home == '\0') {
    EvDebug().Error(kFunction, "Failed to get the base path.");
    return 0;
  }
  // Set only once the home folder is known: a missing one is tried again on the next call, while a
  // failure further down waits for the next day.
  g_nextCheckTime = AddDay(now);

  std::vector<std::string> executables;
  CHxError listed;
  if (!ListExecutables(home, &executables, &listed)) {
    EvDebug().Error(kFunction, "Failed to identify binaries in the base path. Error:%s",
                    listed.AsString().c_str());
    return 0;
  }

  std::vector<std::wstring> keys;
  const CHxError read = FXRegistry::GetRegKeys(zb::os::RegHive::kLocalMachine,
                                               FXString::ToWstring(kIfeoPath), keys, 0);
  if (read.IsError()) {
    EvDebug().Error(kFunction, "Error occurred while checking images for gflags under %s. Error:%s",
                    kIfeoPath, read.AsString().c_str());
    return 0;
  }
  if (keys.empty()) {
    EvDebug().DebugLvl(kFunction, 3, "No images with gflags enabled are found under %s. ",
                       kIfeoPath);
    return 1;
  }

  uint32_t expiryDays = 7;
  // The default is set again in case the call left something else in the variable.
  if (store.getNumber("Zbd", "GflagExpireDays", &expiryDays) != 1) expiryDays = 7;
  // The bound keeps the cast positive: 0xFFFFFFFF would turn into -1 and put the expiry a day
  // before the image was first seen.
  const int32_t days = static_cast<int32_t>(std::min<uint32_t>(expiryDays, 36500));

  std::vector<std::string> report;
  bool clearingFailed = false;
  // Images fall into three groups. One that matches a file of the home folder is dated, reported
  // or expired by CheckHomeImage; another with ".exe" in its name is only reported and its
  // settings are never deleted here; the rest are ignored.
  for (const std::wstring& key : keys) {
    const std::string image = AsciiLower(FXString::ToString(key));
    EvDebug().DebugLvl(kFunction, 3, "Checking if image %s is present under base directory.",
                       image.c_str());
    bool present = false;
    // Both sides are lower-cased already, so a plain comparison is enough to match a key "Zbd"
    // with a file "zbd".
    for (const std::string& file : executables) present = present || file == image;
    if (present) {
      EvDebug().DebugLvl(kFunction, 3, "Image %s is present under base directory.", image.c_str());
      if (CheckHomeImage(store, image, now, days, &clearingFailed)) report.push_back(image);
    } else if (image.find(".exe") != std::string::npos) {
      report.push_back(image);
    }
  }
  PrintImageflags(report);
  return 0;
}

void EvDebug::PrintGflags() {
  static constexpr const char* kFunction = "EvDebug::PrintGflags";
  // The flag is cleared before any work, so a run that finds nothing or cannot read the key is not
  // repeated either.
  if (!g_printGflagsPending) return;
  g_printGflagsPending = false;
  std::string process;
  {
    // The shared name is copied under the lock, and the block ends there so that the lock is not
    // held while the registry is read and lines are logged.
    ZbCriticalSectionLock guard(&evdebug_internal::IdentityLock());
    process = c_processName;
  }
  ZBPlatformInfo store(0, 0);
  std::map<std::string, std::string> values;
  if (!store.getRegValues((std::string(kIfeoPath) + "\\" + process).c_str(), &values)) {
    DebugLvl(kFunction, 3, "Gflags are not set for the image %s. Return code:[%d]", process.c_str(),
             store.getRegError());
    return;
  }
  if (values.empty()) {
    DebugLvl(kFunction, 3, "No gflag settings are found for the current process:[%s].",
             process.c_str());
    return;
  }
  // Every value of the key is logged as its stored text; unlike in FlagBlock, a GlobalFlag number
  // is not split into named flags.
  for (const auto& [name, text] : values) {
    Debug(kFunction, "Image:%s. Flag:%s Value:%s", process.c_str(), name.c_str(), text.c_str());
  }
}
