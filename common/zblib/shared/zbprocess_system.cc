// Running a command with its output captured, and starting a process as the
// user of an active login session.

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/zblib/shared/zbprocess_internal.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/hx_logwriter.h"
#include "platform/os/child.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/host_lookup.h"
#include "platform/os/login_sessions.h"
#include "platform/os/process.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmodule.h"
#include "shared/zblib/zbprocess.h"

namespace {

// The runners pass one less than this as the length, so the last byte of the zeroed buffer is
// never written.
constexpr int kErrorBufferSize = 1024;
// The error when no active session matches the wanted user; zbprocess::ErrorText has a text of its
// own for it.
constexpr uint32_t kErrorNoSuchLogonSession = 1312;
constexpr uint32_t kErrorNoneMapped = 1332;

void WriterLine(int32_t level, const char* function, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void WriterLine(int32_t level, const char* function, uint32_t line, const char* format, ...) {
  auto writer = g_ptrLogWriter.load();
  // A line is written when its level is not above the writer's: the failure lines at -1 pass at
  // debug level 0, the success line at 2 needs level 2.
  if (!writer || writer->GetDebugLevel() < level) return;
  va_list args;
  va_start(args, format);
  writer->LogV(level, function, line, 0, nullptr, format, args);
  va_end(args);
}

int WriterLevel() {
  auto writer = g_ptrLogWriter.load();
  // -1 without a writer, so a test such as "> 1" fails.
  return writer ? writer->GetDebugLevel() : -1;
}

// "domain\user" or "user": split at the first backslash. False for a
// designation that names no user ("domain\"): only an empty one means this
// process's own user.
bool SplitDesignation(const char* designation, std::wstring* domain, std::wstring* user) {
  const std::string text = designation != nullptr ? designation : "";
  const size_t slash = text.find('\\');
  // Without a backslash `domain` is left untouched: "ann" gives only a user, "LAB\ann" gives LAB
  // and ann. A null or empty designation ends here too, with an empty user and true.
  if (slash == std::string::npos) {
    *user = FXString::ToWstring(text);
    return true;
  }
  *domain = FXString::ToWstring(text.substr(0, slash));
  *user = FXString::ToWstring(text.substr(slash + 1));
  return !user->empty();
}

// The pointer refers into `text`, so the string must outlive the start it is passed to.
const wchar_t* OrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

// The common body of the two runners; `start` starts the child with the
// write ends of the pipes and an error buffer.
template <typename Start>
int RunCommand(const char* function, const char* commandLine, std::string* stdOut,
               std::string* stdErr, bool quiet, Start start) {
  const char* command = commandLine != nullptr ? commandLine : "";
  // Stays -1 when the pipes, the start or the wait fail; otherwise it becomes the child's exit
  // code.
  int result = -1;
  zb::os::ScopedFd outRead, outWrite, errRead, errWrite;
  if (zb::os::CreatePipe(&outRead, &outWrite) != 0 ||
      zb::os::CreatePipe(&errRead, &errWrite) != 0) {
    WriterLine(-1, function, __LINE__, "CreatePipe failed with error [%d] for command [%s]",
               static_cast<int>(zb::os::GetLastError()), command);
    // The one way out that leaves the caller's `stdOut` and `stdErr` as they were; after any other
    // failure they are overwritten with what was read, possibly nothing.
    return -1;
  }
  ZbProcess process;
  char error[kErrorBufferSize] = {};
  const bool started = start(process, outWrite.get(), errWrite.get(), error) == 1;
  // Only the child's copies remain, so the pipes end when the child ends.
  outWrite.reset();
  // A write end left open in this process would keep the pipe from ending, and the read below
  // would go on waiting after the child is gone.
  errWrite.reset();
  std::string out;
  std::string err;
  if (started) {
    // Both pipes are read before the wait for the child. The other way round, a child that fills a
    // pipe would block in its write while this process waits for it to exit.
    if (zb::os::DrainPipes(outRead.get(), errRead.get(), &out, &err,
                           ZbProcess::kCapturedOutputLimit)) {
      WriterLine(-1, function, __LINE__,
                 "Output of command [%s] beyond %zu bytes per stream was dropped.", command,
                 ZbProcess::kCapturedOutputLimit);
    }
    int exitCode = -1;
    char waitError[kErrorBufferSize] = {};
    if (process.WaitForProcessToEnd(exitCode, waitError, kErrorBufferSize) == 1) {
      result = exitCode;
    } else {
      WriterLine(-1, function, __LINE__, "Error [%s] in wait for process to end.", waitError);
    }
  } else {
    WriterLine(-1, function, __LINE__, "Failed to execute system command [%s]", error);
  }
  // Any exit code but 0 is logged as a failure, together with what the child wrote to its error
  // stream. After a failed start this is a second line, with that text empty.
  if (result != 0) {
    WriterLine(-1, function, __LINE__, "Failed to execute command[%s].Error[%s]", command,
               err.c_str());
  } else if (!quiet && WriterLevel() > 1) {
    // `quiet` silences only this success line; the failure lines above are written regardless.
    WriterLine(2, function, __LINE__, "Successfully executed command [%s] with exitCode [%d]",
               command, result);
  }
  // Handed over after a failure too, so a caller can read the error output of a command that ended
  // with a nonzero code.
  if (stdOut != nullptr) *stdOut = std::move(out);
  if (stdErr != nullptr) *stdErr = std::move(err);
  return result;
}

}  // namespace

// Splits the designation, widens the password and lets RunCommand do the rest; the lambda is the
// step that differs from system_loggedinuser_nopassword. An empty user runs the command as this
// process's own user.
int ZbProcess::system(const char* commandLine, std::string* stdOut, std::string* stdErr,
                      int /*unused*/, bool quiet, const char* user, const char* password) {
  std::wstring domain, name;
  const bool named = SplitDesignation(user, &domain, &name);
  const secure_wstring secret =
      ZBPassword::UTF8StringToWideString(secure_string(password != nullptr ? password : ""));
  return RunCommand("ZbProcess::system", commandLine, stdOut, stdErr, quiet,
                    [&](ZbProcess& process, int out, int err, char* error) {
                      // Refused here rather than before RunCommand, so that it is logged and
                      // returned as -1 like any other failed start.
                      if (!named) {
                        zb::os::SetLastError(ERROR_INVALID_PARAMETER);
                        zbprocess::PutText(error, kErrorBufferSize - 1,
                                           zbprocess::ErrorText(ERROR_INVALID_PARAMETER));
                        return 0;
                      }
                      // Launch logging and the new console are both off, and the child's output
                      // and error streams are the pipes' write ends.
                      return process.StartProcess(
                          nullptr, commandLine, 0, 1, -1, out, err, error, kErrorBufferSize - 1,
                          OrNull(name), OrNull(domain), secret.c_str(), nullptr, false, false);
                    });
}

int ZbProcess::system(const char* commandLine, std::string* stdOut, std::string* stdErr, int unused,
                      bool quiet) {
  // The empty user selects this process's own identity, so the empty password is not used.
  return system(commandLine, stdOut, stdErr, unused, quiet, "", "");
}

int ZbProcess::system_loggedinuser_nopassword(const char* commandLine, std::string* stdOut,
                                              std::string* stdErr, int /*unused*/, bool quiet,
                                              const char* user) {
  std::wstring domain, name;
  // A designation without a user finds no session: the start refuses it.
  (void)SplitDesignation(user, &domain, &name);
  return RunCommand("ZbProcess::system_loggedinuser_nopassword", commandLine, stdOut, stdErr, quiet,
                    [&](ZbProcess& process, int out, int err, char* error) {
                      return process.StartProcessForUserWithoutPassword(
                          nullptr, commandLine, 0, 1, -1, out, err, error, kErrorBufferSize - 1,
                          OrNull(name), OrNull(domain), nullptr, false, false, 0);
                    });
}

// Needs no password because the user must already have an active login session: it finds that
// session, builds the credentials from a token for its account and goes on to the same Start as
// the password route.
int ZbProcess::StartProcessForUserWithoutPassword(const char* application, const char* commandLine,
                                                  int /*show*/, int /*inherit*/, int stdInput,
                                                  int stdOutput, int stdError, char* errorBuffer,
                                                  int errorBufferLength, const wchar_t* user,
                                                  const wchar_t* domain, const char* directory,
                                                  bool logLaunch, bool newConsole, int priority) {
  const char* kFunction = "ZbProcess::StartProcessForUserWithoutPassword";
  zbprocess::ReadApiSwitch();
  zbprocess::PutText(errorBuffer, errorBufferLength, "");
  CloseHandles();
  std::string priorityName;
  uint32_t flags = 0;
  const uint32_t priorityClass = GetOSLevelPriority(priorityName, flags, commandLine, priority);
  if (newConsole) flags = 0x10;
  if (logLaunch) {
    EvDebug().DebugLvl(
        kFunction, 0,
        "Preparing to launch process: <%s>. Priority: <%s>. Value: <%ld> creational flag <%d>.",
        application != nullptr ? application : (commandLine != nullptr ? commandLine : ""),
        priorityName.c_str(), static_cast<long>(priorityClass), static_cast<int>(flags));
  }
  // The single way to report an error here: sets the last error, puts its text into the caller's
  // buffer and returns 0, the failure result.
  auto fail = [&](uint32_t error) {
    zb::os::SetLastError(error);
    zbprocess::PutText(errorBuffer, errorBufferLength, zbprocess::ErrorText(error));
    return 0;
  };
  // Unlike StartProcess, a missing user is an error here and does not mean this process's own
  // user.
  if (user == nullptr || *user == L'\0') return fail(ERROR_INVALID_PARAMETER);

  std::vector<zb::os::LoginSession> sessions;
  if (!zb::os::ListLoginSessions(&sessions)) {
    // Fetched before the log call, which might change the last error.
    const uint32_t error = zb::os::GetLastError();
    EvDebug().Error(kFunction, "Failed to enumerate session.[%d].", static_cast<int>(error));
    return fail(error);
  }
  const std::string wantedUser = FXString::ToString(user);
  const std::string wantedDomain = domain != nullptr ? FXString::ToString(domain) : "";
  // A local account's domain is this machine.
  std::string machine;
  (void)zb::os::LocalHostName(&machine);
  // Only the first label of the host name counts: "build7.lab" becomes "build7". A name without a
  // dot is kept whole.
  machine = machine.substr(0, machine.find('.'));
  // Shaped like `account` in the loop so that the two compare directly. With a domain,
  // "build7\ann" matches on the machine build7, while "LAB\ann" matches no session there and ends
  // in error 1312. Without a domain the bare names are compared.
  const std::string wanted = wantedDomain.empty() ? wantedUser : wantedDomain + "\\" + wantedUser;

  zb::os::AccountCredentials found;
  bool matched = false;
  for (const zb::os::LoginSession& session : sessions) {
    if (!session.active) continue;
    // Used for the log lines only; an id that does not begin with a number shows up as 0.
    const int sessionId = std::atoi(session.id.c_str());
    zb::os::AccountCredentials credentials;
    if (!zb::os::AccountCredentialsOf(session.uid, &credentials)) {
      // One user's missing credentials must not hide the next session.
      EvDebug().Error(kFunction,
                      "Failed to lookup for Account SID for one of the users with sessionId-[%d] "
                      "with errorCode-[%d]. Will not be able to execute command for said session "
                      "Id user",
                      sessionId, static_cast<int>(kErrorNoneMapped));
      continue;
    }
    const std::string account =
        wantedDomain.empty() ? credentials.name : machine + "\\" + credentials.name;
    // Upper and lower case count as equal, so "ANN" finds the session of ann.
    if (compareNoCase(account, wanted) != 0) continue;
    // The child runs as the session user's token, not as whatever the
    // account database lists.
    zb::os::AccessToken token;
    // Uses the name from the account record and not the caller's spelling, which may differ in
    // case.
    uint32_t error = zb::os::TokenForAccount(credentials.name, IsUACOn(), &token);
    // TokenCredentials fills `found` only on success and gives the thread its earlier identity
    // back before it returns 0, so the start below does not run under the impersonated user.
    if (error == 0) error = zbprocess::TokenCredentials(&token, &found);
    if (error != 0) {
      EvDebug().Error(kFunction, "Failed to query user token errorCode-[%d].",
                      static_cast<int>(error));
      // Goes on to the next session, since the same user may have another active one.
      continue;
    }
    EvDebug().DebugLvl(kFunction, 0,
                       "Found user profile for user-[%s], sessionId-[%d] to launch process.",
                       account.c_str(), sessionId);
    matched = true;
    // The first session that yields credentials is used; later ones are not looked at.
    break;
  }
  // Reached also when a session did match but its token could not be used; that cause is only in
  // the log.
  if (!matched) return fail(kErrorNoSuchLogonSession);

  const std::vector<std::string> environment = zbprocess::UserEnvironment(found);
  // `found` and `environment` are passed by address and must stay alive until Start returns.
  return Start(kFunction, application, commandLine, stdInput, stdOutput, stdError, errorBuffer,
               errorBufferLength, &found, &environment, directory, false, 0);
}
