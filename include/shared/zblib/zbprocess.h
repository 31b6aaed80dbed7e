// Child processes of the product's programs: start one (as this process's
// user, as a user named with a password, or as the user of an active login
// session), wait for it, stop it; run a command and capture its output; cap
// the processor use of this process.
//
// A command line is never given to a shell: it is split by the Windows rules
// (FXString::SplitArguments) and executed directly. With an application
// named, that file runs with the split command line as its arguments;
// without one, the first word is the program, looked for in PATH only when it
// holds no "/". Standard handles are descriptors (-1: none given, the child
// shares ours); there are no windows, so `show` has no effect, and a new
// console is a session of its own. Exit codes are the child's exit status, or
// 128 + the signal that ended it (so a stopped child reports 137).
//
// Users. A user named with a password is logged on through the library's
// logon (PAM; a wrong password fails with 1326 and starts nothing); the
// token it gives, or the token of a session's user, is impersonated once on
// the calling thread (an administrator's full half may be swapped in) and its
// ids, groups and home become the child's. The credentials are taken on in
// the child alone (groups, gid, uid), and the child's HOME, USER and LOGNAME
// are the user's. The password stays in wiping strings only. A ZbProcess is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/accounts.h"
#include "platform/os/child.h"
#include "shared/zbdatacrypt/secure_string.h"

class ZbProcess {
 public:
  // Logon types of the replacement, as Windows numbers them.
  static constexpr int kLogonInteractive = 2;
  static constexpr int kLogonBatch = 4;
  // For tests: a logon that fills `out` for user `user` of `domain` (may be
  // empty) with `password`, returning 0 or a Windows error number, tried as
  // batch then interactive in place of the library's logon; null restores it.
  using Logon = uint32_t (*)(const std::wstring& user, const std::wstring& domain,
                             const secure_wstring& password, int logonType,
                             zb::os::AccountCredentials* out);
  static void SetLogonForTesting(Logon logon);

  // The switch between the two creation paths, read once from the store
  // ("Session"/"nUseANSIProcessPath"); both run the same start here, only
  // their log lines differ.
  static bool bUseUnicodeApi;

  ZbProcess() = default;
  // Closes the handles; the child keeps running.
  ~ZbProcess();
  // A copy takes the ids and the extra variables, not the child: one object
  // owns a child's handles.
  ZbProcess(const ZbProcess& other);
  ZbProcess& operator=(const ZbProcess& other);

  // Extra variables for the child's environment. An extra variable replaces
  // an inherited one of the same name.
  void SetEnvVariable(const std::string& name, const std::string& value);
  // Adds the variables whose names are not set yet.
  void SetEnvVariables(const std::unordered_map<std::string, std::string>& variables);
  void ClearEnvVariables();

  // 1 when started, 0 with the system's text in `errorBuffer` otherwise.
  int StartProcess(const char* application, const char* commandLine, int show, int inherit,
                   int stdInput, int stdOutput, int stdError, char* errorBuffer,
                   int errorBufferLength, const wchar_t* user = nullptr,
                   const wchar_t* domain = nullptr, const wchar_t* password = nullptr,
                   const char* directory = nullptr, bool logLaunch = false,
                   bool newConsole = false);
  // Priority 0 normal, 1 below normal, 2 high (the store may decide).
  int StartProcessWithPriority(const char* application, const char* commandLine, int show,
                               int inherit, int stdInput, int stdOutput, int stdError,
                               char* errorBuffer, int errorBufferLength, const wchar_t* user,
                               const wchar_t* domain, const wchar_t* password,
                               const char* directory, bool logLaunch, bool newConsole,
                               int priority);

  // 1 with `exitCode` when the child has ended; 0 with "Timeout" or the
  // system's text otherwise. `timeoutSeconds` -1 waits without limit.
  int WaitForProcessToEnd(int& exitCode, char* errorBuffer, int errorBufferLength);
  int WaitForProcessToEnd(int& exitCode, char* errorBuffer, int errorBufferLength,
                          int timeoutSeconds);
  // Ends the child at once and closes the handles; 0 when there is none.
  int StopProcess();
  void CloseHandles();
  // A new descriptor of the child (a pidfd, which the caller closes); -1 and
  // 6 without a child.
  uint32_t GetProcessDuplicateHandle(int& handle);
  unsigned int GetChildPid() const { return processId_; }

  // Caps this process, with every process that names the same group, at
  // `percent` (1..99) of the machine: of all the processors it may run on
  // (20 on 8 processors is 1.6 of them). 0, or -1 when refused (an unsafe
  // group name among others) or not possible; the log line says which step
  // failed.
  static int LimitCPURate(const char* groupName, int percent);

  // Runs `commandLine` hidden with its output captured (every byte, up to
  // kCapturedOutputLimit bytes of each stream; the rest is read and dropped,
  // so the command is never held up, and a log line says so) and returns its
  // exit code, or -1 when it could not be run or waited for.
  // `user` is "user" or "domain\user"; empty runs it as this process's user.
  static constexpr size_t kCapturedOutputLimit = size_t{64} << 20;
  static int system(const char* commandLine, std::string* stdOut, std::string* stdErr, int unused,
                    bool quiet, const char* user, const char* password);
  static int system(const char* commandLine, std::string* stdOut, std::string* stdErr, int unused,
                    bool quiet);
  // The same as the user of an active login session (no password needed).
  static int system_loggedinuser_nopassword(const char* commandLine, std::string* stdOut,
                                            std::string* stdErr, int unused, bool quiet,
                                            const char* user);
  // Starts as the user of the first active login session whose account is
  // "domain\user" (letter case aside; an empty domain matches the account
  // alone), with that user's environment. 1 when started, else 0.
  int StartProcessForUserWithoutPassword(const char* application, const char* commandLine, int show,
                                         int inherit, int stdInput, int stdOutput, int stdError,
                                         char* errorBuffer, int errorBufferLength,
                                         const wchar_t* user, const wchar_t* domain,
                                         const char* directory, bool logLaunch, bool newConsole,
                                         int priority);

 private:
  uint32_t GetOSLevelPriority(std::string& priorityName, uint32_t& creationFlags,
                              const char* commandLine, int priority);
  bool IsConsoleNeededForCommand(const char* commandLine);
  std::vector<std::string> EnvironmentBlock(const zb::os::AccountCredentials* user) const;
  int Start(const char* function, const char* application, const char* commandLine, int stdInput,
            int stdOutput, int stdError, char* errorBuffer, int errorBufferLength,
            const zb::os::AccountCredentials* user, const std::vector<std::string>* environment,
            const char* directory, bool newSession, int nice);

  zb::os::Child child_;
  unsigned int processId_ = 0;
  unsigned int threadId_ = 0;
  std::unordered_map<std::string, std::string> envVariables_;
};
