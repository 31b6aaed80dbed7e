// Starting, waiting for and stopping one child process; the processor cap.

#include "shared/zblib/zbprocess.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/zblib/shared/zbprocess_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/os/cpu_limit.h"
#include "platform/os/error.h"
#include "platform/os/kernel_object.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

// Of these three creation flags, StartProcessWithPriority acts only on kCreateNewConsole, which
// becomes ChildSpec::new_session. The other two reach no further than its launch log line.
constexpr uint32_t kDetachedProcess = 0x8;
constexpr uint32_t kCreateNewConsole = 0x10;
constexpr uint32_t kCreateNoWindow = 0x08000000;
constexpr uint32_t kNormalPriorityClass = 0x20;
constexpr uint32_t kBelowNormalPriorityClass = 0x4000;
constexpr uint32_t kHighPriorityClass = 0x80;
constexpr uint32_t kErrorLogonFailure = 1326;
// The size the cap's "set" line has always named: that of the rate record.
constexpr int kRateRecordSize = 8;

// Null means that logons go through zbprocess::LogonCredentials. Atomic, because starts on other
// threads may load it while it is being set.
std::atomic<ZbProcess::Logon> g_logon{nullptr};
// Set with release after bUseUnicodeApi is written, so a thread that loads true here also sees the
// switch.
std::atomic<bool> g_switchRead{false};

// Turns the Windows priority class into a Unix nice value, where a lower number means more
// processor time: High gives -10, Below Normal 10, anything else 0.
int NiceOf(uint32_t priorityClass) {
  if (priorityClass == kBelowNormalPriorityClass) return 10;
  if (priorityClass == kHighPriorityClass) return -10;
  return 0;
}

// "NAME=value" entries with `name` set to `value`, an earlier entry of that
// name replaced in place.
void Put(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  // The "=" belongs to the compared text, so setting HOME leaves an entry such as "HOMEDIR=/x"
  // alone.
  const std::string prefix = name + "=";
  for (std::string& entry : entries) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return;
    }
  }
  entries.push_back(prefix + value);
}

}  // namespace

namespace zbprocess {

// The stored number is the inverse of the flag: 0 or no stored value gives bUseUnicodeApi = true,
// any other number false. Once the read is done, later calls return at the first line, so a change
// in the store does not reach a running process.
void ReadApiSwitch() {
  if (g_switchRead.load(std::memory_order_acquire)) return;
  ZBPlatformInfo store;
  uint32_t value = 0;
  if (store.getNumber("Session", "nUseANSIProcessPath", &value) != 1) value = 0;
  ZbProcess::bUseUnicodeApi = value == 0;
  g_switchRead.store(true, std::memory_order_release);
}

void PutText(char* buffer, int length, const std::string& text) {
  if (buffer == nullptr || length < 1) return;
  // `length` counts the terminator, so one place is kept for it: "Timeout" put into a buffer of 5
  // becomes "Time".
  const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string ErrorText(uint32_t code) {
  // The platform's table is asked first; the texts below are used only where it has none. A code
  // unknown to both, say 99999, gives "Error 99999".
  std::string text = zb::os::Win32ErrorText(code);
  if (!text.empty()) return text;
  switch (code) {
    case 1312:
      return "A specified logon session does not exist. It may already have been terminated.\r\n";
    case 1326:
      return "The user name or password is incorrect.\r\n";
    default:
      return "Error " + std::to_string(code) + "\r\n";
  }
}

// Starts from a copy of this process's environment and replaces three entries in it; the rest,
// such as PATH, stays as this process has it.
std::vector<std::string> UserEnvironment(const zb::os::AccountCredentials& user) {
  std::vector<std::string> entries = zb::os::CurrentEnvironment();
  Put(entries, "HOME", user.home);
  Put(entries, "USER", user.name);
  Put(entries, "LOGNAME", user.name);
  return entries;
}

}  // namespace zbprocess

using zbprocess::PutText;
using zbprocess::ReadApiSwitch;

bool ZbProcess::bUseUnicodeApi = true;

void ZbProcess::SetLogonForTesting(Logon logon) { g_logon.store(logon, std::memory_order_release); }

ZbProcess::~ZbProcess() { CloseHandles(); }

// child_ is not copied: the copy carries the ids and the variables, while the hold on the running
// child stays with the original.
ZbProcess::ZbProcess(const ZbProcess& other)
    : processId_(other.processId_),
      threadId_(other.threadId_),
      envVariables_(other.envVariables_) {}

ZbProcess& ZbProcess::operator=(const ZbProcess& other) {
  // Without this test, assigning an object to itself would close its own child's handle.
  if (this != &other) {
    CloseHandles();
    processId_ = other.processId_;
    threadId_ = other.threadId_;
    envVariables_ = other.envVariables_;
  }
  return *this;
}

void ZbProcess::SetEnvVariable(const std::string& name, const std::string& value) {
  envVariables_[name] = value;
}

void ZbProcess::SetEnvVariables(const std::unordered_map<std::string, std::string>& variables) {
  // emplace keeps a value that is already there, unlike SetEnvVariable, which overwrites. With A=1
  // set, passing {A=2, B=3} leaves A=1 and adds B=3.
  for (const auto& [name, value] : variables) envVariables_.emplace(name, value);
}

void ZbProcess::ClearEnvVariables() { envVariables_.clear(); }

// Finds the program's file name in the command line and looks up a store value named after it. For
// example, "C:\tools\run.exe" -v in quotes is cut after the last slash, then at the first space,
// then loses its closing quote, which leaves run.exe and the value name run.exe_CreateWindow. A
// missing value counts as 0, so no console.
bool ZbProcess::IsConsoleNeededForCommand(const char* commandLine) {
  if (commandLine == nullptr) return false;
  std::string word = commandLine;
  const size_t slash = word.find_last_of("\\/");
  if (slash != std::string::npos) word = word.substr(slash + 1);
  if (word.empty()) return false;
  word = word.substr(0, word.find(' '));
  // A quoted path keeps its closing quote after the cut at the space; left in, it would become
  // part of the value name.
  if (!word.empty() && word.back() == '"') word.pop_back();
  std::string name = word + "_CreateWindow";
  if (name.size() > 1023) name.resize(1023);
  ZBPlatformInfo store;
  uint32_t value = 0;
  return store.getNumber("Session", name.c_str(), &value) == 1 && value != 0;
}

// Answers twice: the priority class as the result with its name in `priorityName`, and the
// creation flag in `creationFlags`. Both depend on the store as well as on the arguments, so the
// store can override what the caller asked for.
uint32_t ZbProcess::GetOSLevelPriority(std::string& priorityName, uint32_t& creationFlags,
                                       const char* commandLine, int priority) {
  ZBPlatformInfo store;
  creationFlags = kDetachedProcess;
  uint32_t noWindow = 0;
  // The store's no-window switch is tested first and wins: the per-command console value is then
  // not even looked up.
  if (store.getNumber("Session", "nProcessCreationUseNoWindowFlag", &noWindow) == 1 &&
      noWindow != 0) {
    creationFlags = kCreateNoWindow;
  } else if (IsConsoleNeededForCommand(commandLine)) {
    EvDebug().DebugLvl("GetOSLevelPriority", 0, "Setting CREATE_NEW_CONSOLE flag for:%s",
                       commandLine);
    creationFlags = kCreateNewConsole;
  }
  int32_t number = 0;
  uint32_t laptop = 0;
  // The order decides: a stored PROCESS_PRIORITY beats the laptop setting, which beats the
  // caller's argument. With 1 stored, a caller asking for 2 still gets Below Normal.
  if (store.getNumber("Session", "PROCESS_PRIORITY", &number) == 1) {
    // as stored
  } else if (store.getNumber("FileSystemAgent", "nLaptopAgent", &laptop) == 1 && laptop != 0) {
    number = 1;
  } else {
    // A caller's value outside 0 to 2 counts as 0. A stored one is not checked here, but the
    // switch below sends any number other than 1 and 2 to Normal as well.
    number = priority >= 0 && priority <= 2 ? priority : 0;
  }
  switch (number) {
    case 1:
      priorityName = "Below Normal";
      return kBelowNormalPriorityClass;
    case 2:
      priorityName = "High";
      return kHighPriorityClass;
    default:
      priorityName = "Normal";
      return kNormalPriorityClass;
  }
}

std::vector<std::string> ZbProcess::EnvironmentBlock(const zb::os::AccountCredentials* user) const {
  // StartProcessWithPriority turns this empty result into a null environment pointer for the
  // child. With a user the list is always built, since HOME, USER and LOGNAME have to change.
  if (envVariables_.empty() && user == nullptr) {
    EvDebug().DebugLvl(bUseUnicodeApi ? "ZbProcess::GetEnvironmentVariablesBlockW"
                                      : "ZbProcess::GetEnvironmentVariablesBlockA",
                       4, "No environment variables set for process.");
    return {};
  }
  std::vector<std::string> entries =
      user != nullptr ? zbprocess::UserEnvironment(*user) : zb::os::CurrentEnvironment();
  // Put last, so a variable set on this object wins over the inherited one and over the user's
  // HOME, USER or LOGNAME.
  for (const auto& [name, value] : envVariables_) Put(entries, name, value);
  return entries;
}

int ZbProcess::StartProcess(const char* application, const char* commandLine, int show, int inherit,
                            int stdInput, int stdOutput, int stdError, char* errorBuffer,
                            int errorBufferLength, const wchar_t* user, const wchar_t* domain,
                            const wchar_t* password, const char* directory, bool logLaunch,
                            bool newConsole) {
  // Priority 0 is Normal, unless the store says otherwise in GetOSLevelPriority.
  return StartProcessWithPriority(application, commandLine, show, inherit, stdInput, stdOutput,
                                  stdError, errorBuffer, errorBufferLength, user, domain, password,
                                  directory, logLaunch, newConsole, 0);
}

int ZbProcess::StartProcessWithPriority(const char* application, const char* commandLine,
                                        int /*show*/, int /*inherit*/, int stdInput, int stdOutput,
                                        int stdError, char* errorBuffer, int errorBufferLength,
                                        const wchar_t* user, const wchar_t* domain,
                                        const wchar_t* password, const char* directory,
                                        bool logLaunch, bool newConsole, int priority) {
  // Must come before the function name is chosen, which depends on bUseUnicodeApi.
  ReadApiSwitch();
  const char* function =
      bUseUnicodeApi ? "ZbProcess::StartProcessUnicode" : "ZbProcess::StartProcess";
  PutText(errorBuffer, errorBufferLength, "");
  // The object holds one child at a time, so the handle of an earlier one is let go before a new
  // start.
  CloseHandles();
  std::string priorityName;
  uint32_t flags = 0;
  const uint32_t priorityClass = GetOSLevelPriority(priorityName, flags, commandLine, priority);
  // The caller's wish for a console overrides the flag taken from the store, including no-window.
  if (newConsole) flags = kCreateNewConsole;
  if (logLaunch) {
    EvDebug().DebugLvl(
        function, 0,
        "Preparing to launch process: <%s>. Priority: <%s>. Value: <%ld> creational flag <%d>.",
        application != nullptr ? application : (commandLine != nullptr ? commandLine : ""),
        priorityName.c_str(), static_cast<long>(priorityClass), static_cast<int>(flags));
  }

  zb::os::AccountCredentials credentials;
  // Without a user name the child runs under this process's own identity, and domain and password
  // are not looked at.
  const bool asUser = user != nullptr && *user != L'\0';
  if (asUser) {
    const Logon logon = g_logon.load(std::memory_order_acquire);
    const std::wstring name = user;
    const std::wstring where = domain != nullptr ? domain : L"";
    const secure_wstring secret(password != nullptr ? password : L"");
    uint32_t error = kErrorLogonFailure;
    if (logon != nullptr) {
      // A batch logon is tried first and an interactive one only if that fails; when both fail,
      // the caller gets the error of the second.
      error = logon(name, where, secret, kLogonBatch, &credentials);
      if (error != 0) error = logon(name, where, secret, kLogonInteractive, &credentials);
    } else {
      // One PAM logon stands for both logon types: trying twice would count
      // a wrong password twice towards a lockout.
      error = zbprocess::LogonCredentials(name, where, secret, &credentials);
    }
    if (error != 0) {
      zb::os::SetLastError(error);
      PutText(errorBuffer, errorBufferLength, zbprocess::ErrorText(error));
      return 0;
    }
  }
  const std::vector<std::string> environment = EnvironmentBlock(asUser ? &credentials : nullptr);
  // The spec holds only pointers to the credentials and the environment, so both locals have to
  // live until Start returns.
  return Start(function, application, commandLine, stdInput, stdOutput, stdError, errorBuffer,
               errorBufferLength, asUser ? &credentials : nullptr,
               environment.empty() ? nullptr : &environment, directory, flags == kCreateNewConsole,
               NiceOf(priorityClass));
}

// The last step of both ways to start: fills a ChildSpec, starts the child and records its id. By
// now the identity is settled; a null `user` means no change of user.
int ZbProcess::Start(const char* /*function*/, const char* application, const char* commandLine,
                     int stdInput, int stdOutput, int stdError, char* errorBuffer,
                     int errorBufferLength, const zb::os::AccountCredentials* user,
                     const std::vector<std::string>* environment, const char* directory,
                     bool newSession, int nice) {
  // Cleared first, so that a failed start does not leave the ids of an earlier child.
  processId_ = 0;
  threadId_ = 0;
  zb::os::ChildSpec spec;
  if (commandLine != nullptr) spec.argv = FXString::SplitArguments(commandLine);
  // With an application given, that is the file to run and the command line supplies the
  // arguments, its first word included: "/bin/sh" with "sh -c ls" runs /bin/sh with sh, -c, ls.
  // Without one, the command line's first word is the program and is looked up on the search path.
  if (application != nullptr && *application != '\0') {
    spec.program = application;
    if (spec.argv.empty()) spec.argv.push_back(application);
  } else if (!spec.argv.empty()) {
    spec.program = spec.argv.front();
    spec.search_path = true;
  }
  spec.environment = environment;
  spec.std_input = stdInput;
  spec.std_output = stdOutput;
  spec.std_error = stdError;
  spec.directory = directory;
  spec.nice = nice;
  spec.new_session = newSession;
  spec.user = user;
  const uint32_t error =
      spec.program.empty() ? ERROR_FILE_NOT_FOUND : zb::os::StartChild(spec, &child_);
  if (error != 0) {
    zb::os::SetLastError(error);
    PutText(errorBuffer, errorBufferLength, zbprocess::ErrorText(error));
    return 0;
  }
  processId_ = static_cast<unsigned int>(child_.pid());
  // No separate thread id exists for the child, so the process id stands in for it.
  threadId_ = processId_;
  return 1;
}

int ZbProcess::WaitForProcessToEnd(int& exitCode, char* errorBuffer, int errorBufferLength) {
  return WaitForProcessToEnd(exitCode, errorBuffer, errorBufferLength, -1);
}

int ZbProcess::WaitForProcessToEnd(int& exitCode, char* errorBuffer, int errorBufferLength,
                                   int timeoutSeconds) {
  // Also 0 on failure and timeout, so the exit code means something only when the result is 1.
  exitCode = 0;
  PutText(errorBuffer, errorBufferLength, "");
  if (!child_.valid()) return 0;
  // A negative timeout waits without limit and 0 does not wait at all. The product is formed in 64
  // bits: 5,000,000 seconds would be 5,000,000,000 ms, beyond 32 bits, and is cut to 0xFFFFFFFE,
  // one below the value Windows uses for an endless wait.
  const uint32_t timeout =
      timeoutSeconds < 0
          ? zb::os::kInfinite
          : static_cast<uint32_t>(std::min<int64_t>(int64_t{timeoutSeconds} * 1000, 0xFFFFFFFEu));
  const uint32_t result = child_.Wait(timeout);
  // The child is still held after a timeout, so the caller can wait again or call StopProcess.
  if (result == WAIT_TIMEOUT) {
    PutText(errorBuffer, errorBufferLength, "Timeout");
    return 0;
  }
  if (result != 0) {
    PutText(errorBuffer, errorBufferLength, zbprocess::ErrorText(result));
    return 0;
  }
  exitCode = static_cast<int>(child_.exit_code());
  return 1;
}

int ZbProcess::StopProcess() {
  if (!child_.valid()) return 0;
  // If the child cannot be terminated, the handle is kept and a later call can try again.
  if (child_.Terminate() != 0) return 0;
  // Collected at once, so the ended child leaves nothing behind.
  (void)child_.Wait(zb::os::kInfinite);
  CloseHandles();
  return 1;
}

void ZbProcess::CloseHandles() { child_.Close(); }

uint32_t ZbProcess::GetProcessDuplicateHandle(int& handle) {
  // Set before any check, so a failing call does not leave an old descriptor number with the
  // caller.
  handle = -1;
  if (!child_.valid()) return ERROR_INVALID_HANDLE;
  return child_.Duplicate(&handle);
}

// Caps the calling process, not child_, and uses no member. Returns 0 for success and -1 for
// failure, unlike the start and wait methods, where 1 is success and 0 failure.
int ZbProcess::LimitCPURate(const char* groupName, int percent) {
  const char* kFunction = "LimitProcCPURate";
  // Accepts 1 to 99; 100 would be no limit and is refused along with the rest.
  if (percent <= 0 || percent >= 100) {
    EvDebug().Error(kFunction, "Error: Invalid CPU rate limit specified. Limit [%d]", percent);
    return -1;
  }
  if (groupName == nullptr || !zb::os::IsSafeGroupName(groupName)) {
    EvDebug().Error(kFunction, "Error: Invalid CPU rate limit grp name specified.");
    return -1;
  }
  zb::os::CpuLimitStep failed = zb::os::CpuLimitStep::kNone;
  const uint32_t error = zb::os::LimitProcessCpu(groupName, percent, &failed);
  if (error != 0) {
    const int code = static_cast<int>(error);
    // `failed` names the step that went wrong, so each gets its own log line.
    switch (failed) {
      case zb::os::CpuLimitStep::kCreate:
        EvDebug().Error(kFunction,
                        "Failed to create job object for Grp [%s], CPU rate limit [%d]. Err [%d]",
                        groupName, percent, code);
        break;
      case zb::os::CpuLimitStep::kSetLimit:
        EvDebug().Error(kFunction,
                        "Failed to set job object info for CPU rate limit [%d]. Size [%d], Err "
                        "[%d].",
                        percent, kRateRecordSize, code);
        break;
      default:
        EvDebug().Error(kFunction, "Failed to assign job object for CPU rate limit [%d]. Err [%d]",
                        percent, code);
        break;
    }
    return -1;
  }
  EvDebug().DebugLvl(kFunction, 0, "Successfully set CPU limit for current process to [%d]",
                     percent);
  return 0;
}
