/*
 * Turns errno values into Windows error numbers, keeps one such number per thread, and supplies
 * English text for them. A failed call's errno goes through a linear search of kErrnoTable, and
 * the result is either just returned or also stored in t_last_error, where the same thread can
 * read it later. Text lookup is a separate step over kTextTable: it works on the number it is
 * given and neither reads nor changes the stored one. Both tables are constant, so the
 * thread-local number is the only state that changes and no locking is needed.
 */
#include "platform/os/error.h"

#include <cerrno>

namespace zb::os {
namespace {

// Initial-exec: every call of the library sets it, and the general model
// costs a call into the dynamic loader each time.
thread_local uint32_t t_last_error __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;

// One errno and the number it becomes. Several rows may share a code (ENOENT, ESRCH, ENXIO and
// ENODEV all give ERROR_FILE_NOT_FOUND), so a code cannot be turned back into its errno.
struct ErrnoRow {
  int err;
  // Mostly an ERROR_ number, but EOWNERDEAD yields the wait result WAIT_ABANDONED, so callers can
  // meet both families.
  uint32_t code;
};

// The one errno -> Windows table. Anything not listed is ERROR_INVALID_FUNCTION.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_REGISTRY_IO_FAILED},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_DIRECTORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_FUNCTION},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {EDQUOT, ERROR_DISK_FULL},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_BAD_PATHNAME},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EOWNERDEAD, WAIT_ABANDONED},
    {ENOTRECOVERABLE, ERROR_INVALID_HANDLE},
    {EILSEQ, ERROR_INVALID_DATA},
};

// One number and its sentence. The text is a string literal stored without a line ending;
// Win32ErrorText appends that.
struct TextRow {
  uint32_t code;
  const char* text;
};

// Each code that kErrnoTable can yield, and the fallback ERROR_INVALID_FUNCTION, has a row here. A
// new code added there needs a row here as well, or its text comes back empty.
constexpr TextRow kTextTable[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for "
     "deletion."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_NO_LOGON_SERVERS,
     "There are currently no logon servers available to service the logon request."},
    {ERROR_NO_SUCH_LOGON_SESSION,
     "A specified logon session does not exist. It may already have been terminated."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NO_SUCH_USER, "The specified account does not exist."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_ACCOUNT_RESTRICTION, "Account restrictions are preventing this user from signing in."},
    {ERROR_ACCOUNT_DISABLED, "This user can't sign in because this account is currently disabled."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_ACCOUNT_EXPIRED, "The user's account has expired."},
    {ERROR_PASSWORD_MUST_CHANGE, "The user's password must be changed before signing in."},
    {ERROR_ACCOUNT_LOCKED_OUT,
     "The referenced account is currently locked out and may not be logged on to."},
    {ERROR_EMPTY, "The library, drive, or media pool is empty."},
    {WAIT_ABANDONED, "The wait was abandoned."},
};

}  // namespace

// The first matching row wins, so a second row for the same errno would have no effect. Errno 0
// has a row of its own and gives ERROR_SUCCESS, so errno must be captured before another call can
// change it.
uint32_t Win32FromErrno(Errno err) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.err == err.value) return row.code;
  }
  // ESPIPE maps to this number through its own row, so the result alone does not show whether the
  // errno was listed.
  return ERROR_INVALID_FUNCTION;
}

// Reading does not reset the number. It stays until the thread stores another, so it tells
// something only right after a call that reported failure; a new thread starts with ERROR_SUCCESS.
uint32_t GetLastError() { return t_last_error; }

// Takes a number that is already a Windows one and stores it without mapping or checking it.
void SetLastError(uint32_t code) { t_last_error = code; }

// Returning the stored number lets a caller record and report a failure in one statement. With
// EACCES, the table gives ERROR_ACCESS_DENIED, which is both left for GetLastError and returned.
uint32_t SetLastErrorFromErrno(Errno err) {
  const uint32_t code = Win32FromErrno(err);
  t_last_error = code;
  return code;
}

// Builds a new string on each call, which the caller owns. For ERROR_ACCESS_DENIED the result is
// "Access is denied." followed by "\r\n", so a caller placing it inside a line must strip the
// ending.
std::string Win32ErrorText(uint32_t code) {
  for (const TextRow& row : kTextTable) {
    if (row.code == code) return std::string(row.text) + "\r\n";
  }
  // An unknown number gives no "\r\n" either, so testing for an empty string is enough to detect
  // it.
  return std::string();
}

}  // namespace zb::os
