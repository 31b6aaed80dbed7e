// The logger's open file: appends, the checks after them, rotation and
// pruning, all inside the log folder checked at Initialize and kept open
// (State::folderFd): no file of the log is reached by a path.
//
// How lines stay whole across processes: every batch goes to the file in one
// writev on an O_APPEND descriptor, so the kernel appends it in one piece.
// Rotation renames the current file under an exclusive flock on that file and
// only once it has reached the limit; the rotated file therefore keeps being
// at or over the limit. A writer checks its file (statx of link count and
// size) every kCheckBytes or kCheckMs and whenever its own writes may have
// reached the limit; a writer still in a rotated file then sees it full, takes
// the lock, sees the path now names another file and reopens. The lines since
// the last check are kept, so when the check finds the file deleted (nlink 0:
// pruned by another writer's rotation, or removed) they go into the current
// file again. New current files are built under a temporary name with their
// header and moved into place without replacing (renameat2 RENAME_NOREPLACE),
// so the header is always first and two creators never clobber each other.
//
// A writer killed in the middle of a write is the exception: the kernel stops
// a write between pages once a fatal signal is pending, and the piece of line
// stays at the end of the file. After each append a writer therefore asks
// where its bytes ended (lseek); unless they came right after its own last
// append it reads the byte before them, and when that is no line feed it
// writes its first line again (KeepLineStart). A cross-process lock around the
// writes would not help: the killed holder leaves its piece all the same. A
// writer alone with its file skips the lseek (hx_logger_writers.cc).
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hxutils/hx_logger_controls.h"
#include "platform/hxutils/hx_logger_state.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/local_time.h"
#include "platform/os/log_folder.h"
#include "platform/os/secure_memory.h"

using hx_logger_internal::CurrentPid;
using hx_logger_internal::MonotonicMs;
using hx_logger_internal::NowUnix;

namespace {

// How often a writer that keeps its file open checks that the path still
// names that file (another process may have rotated a file below our limit).
constexpr int64_t kPathCheckMs = 1000;
// A writer checks its open file (link count and size) once it has written
// this many bytes, or this long after the last check, whichever comes first;
// and whenever its own lines may have taken the file to the size limit.
constexpr size_t kCheckBytes = 64 * 1024;
constexpr int64_t kCheckMs = 50;
// How long a failed open keeps the logger from trying again.
constexpr int64_t kOpenRetryMs = 1000;
// A temporary new file older than this was left by a crashed writer.
constexpr int64_t kStaleTempSeconds = 3600;
// Names with a fresh random part tried for what goes aside.
constexpr int kAsideAttempts = 16;
// Backup names tried at one rotation: the serials after the stamp in order
// first, then by random strides below kRotateStride (serials stay under
// 10^9, as backup names carry them).
constexpr int kRotateAttempts = 64;
constexpr int kRotateStepsInOrder = 8;
constexpr uint32_t kRotateStride = 1000000;

// "YYYYMMDDhhmmss" in local time.
std::string StampText(int64_t seconds) {
  struct tm tm = {};
  zb::os::LocalTimeOf(seconds, &tm);  // safe in a forked child, as localtime_r is not
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Opens the existing log file `name` of the open folder `folder` for
// appending, never through a link, and never anything but a regular file
// (its type read first on a descriptor that acts on nothing: a FIFO, a
// device or a link there is EACCES or ELOOP, and none is opened). Read access too where allowed:
// the writer reads back the byte before its lines (see KeepLineStart). A file that is not ours to
// trust (zb::os::IsTrustedLogFile) is closed again: EPERM.
int OpenAppend(int folder, const char* name, int& err) {
  zb::os::OpenOptions options;
  options.access = zb::os::FileAccess::kReadWrite;
  options.append = true;
  options.non_blocking = true;
  options.files_and_folders_only = true;
  options.links = zb::os::LinkPolicy::kNeverFollow;
  int f = -1;
  err = zb::os::OpenDescriptorAt(folder, name, options, &f);
  if (err == EACCES) {
    options.access = zb::os::FileAccess::kWrite;
    err = zb::os::OpenDescriptorAt(folder, name, options, &f);
  }
  if (err != 0) return -1;
  if (!zb::os::IsTrustedLogFile(f)) {
    zb::os::CloseDescriptor(f);
    err = EPERM;
    return -1;
  }
  return f;
}

// Every byte of the pieces; false on a failure.
bool WriteWhole(int fd, zb::os::IoSlice* iov, int count, int* calls = nullptr) {
  return zb::os::WriteAll(fd, iov, count, calls) == 0;
}

// Returns once the appends under way to the file are done: the Linux file
// systems append under the file's write lock and take it before they look
// at the length, also for an append of nothing.
bool AwaitAppends(int fd) {
  char none = 0;
  zb::os::IoSlice empty{&none, 0};
  return zb::os::WriteAll(fd, &empty, 1) == 0;
}

// Appends a line feed to the file when it ends in the piece of a line that
// a killed writer left; true when it did. The file is open for reading and
// appending. A live writer's append shows in the file page by page while it
// goes on, so a last byte read at any moment may be the middle of a line
// that is still coming: the byte is read after the appends under way are
// done, and the line feed goes in only when, once later appends are done
// too, the length is still the same.
bool EndWithLineFeed(int fd) {
  for (int round = 0; round < 8; ++round) {
    uint64_t links = 0, size = 0, again = 0;
    if (!AwaitAppends(fd) || zb::os::LinksAndSize(fd, &links, &size) != 0 || size == 0)
      return false;
    char c = 0;
    size_t got = 0;
    if (zb::os::ReadAt(fd, &c, 1, size - 1, &got) != 0 || got != 1 || c == '\n') return false;
    if (!AwaitAppends(fd) || zb::os::LinksAndSize(fd, &links, &again) != 0) return false;
    if (again == size) {
      char lineFeed = '\n';
      zb::os::IoSlice iov{&lineFeed, 1};
      return zb::os::WriteAll(fd, &iov, 1) == 0;
    }
  }
  return false;
}

// A rotated file of the family: base "_" 14 digits ["_" digits] ext [".zip"].
bool ParseRotatedName(std::string_view name, std::string_view base, std::string_view ext,
                      std::string& stamp, uint64_t& serial) {
  if (name.size() < base.size() + 1 + 14 + ext.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '_') return false;
  std::string_view rest = name.substr(base.size() + 1);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".zip") rest.remove_suffix(4);
  if (rest.size() < ext.size() || rest.substr(rest.size() - ext.size()) != ext) return false;
  rest.remove_suffix(ext.size());
  if (rest.size() < 14) return false;
  for (size_t i = 0; i < 14; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  stamp.assign(rest.substr(0, 14));
  serial = 0;
  rest.remove_prefix(14);
  if (rest.empty()) return true;
  if (rest[0] != '_' || rest.size() == 1 || rest.size() > 10) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    serial = serial * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

void CHxLogger::State::WriteFallback(zb::os::IoSlice* iov, int count) {
  if (retryOnOpenFail.load(std::memory_order_relaxed))
    WriteWhole(zb::os::kStandardError, iov, count);
}

void CHxLogger::State::WriteFallback(const char* data, size_t length) {
  zb::os::IoSlice iov{const_cast<char*>(data), length};
  WriteFallback(&iov, 1);
}

// Closes fd as it stands; the caller has settled or dropped `unchecked`.
void CHxLogger::State::CloseFile() {
  zb::os::CloseDescriptor(fd);
  fd = -1;
  unchecked.clear();
  if (unchecked.capacity() > 4 * kCheckBytes) std::string().swap(unchecked);
}

void CHxLogger::State::SettleAndClose(bool syncToDisk) {
  if (fd >= 0 && !unchecked.empty()) Settle(MonotonicMs());
  if (fd >= 0 && syncToDisk) (void)zb::os::SyncData(fd);
  CloseFile();
}

// Checks fd after writes: when it was deleted since the last check, the lines
// written since go into the current file again; when it reached the size
// limit, it is rotated. The caller holds fileMu.
void CHxLogger::State::Settle(int64_t now) {
  lastCheckMs = now;
  for (int attempt = 0; attempt < 3 && fd >= 0; ++attempt) {
    uint64_t links, size;
    if (zb::os::LinksAndSize(fd, &links, &size) != 0) break;
    if (links != 0) {
      unchecked.clear();
      NoteCheck(size);
      knownSize = size;
      if (size >= LimitBytes()) Rotate(false);
      return;
    }
    std::string lines;
    lines.swap(unchecked);
    CloseFile();
    if (!EnsureOpen(now)) {
      WriteFallback(lines.data(), lines.size());
      return;
    }
    zb::os::IoSlice iov{lines.data(), lines.size()};
    if (!AppendLines(&iov, 1, lines.data(), lines.size())) {
      WriteFallback(lines.data(), lines.size());
      CloseFile();
      return;
    }
    knownSize += lines.size();
    unchecked.swap(lines);
  }
  unchecked.clear();
}

std::string CHxLogger::State::HeaderText() {
  std::vector<std::string> info;
  std::string processor;
  {
    zb::os::MutexHold l(&infoMu);
    info = platformInfo;
    processor = processorInfo;
  }
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  struct tm tm = {};
  zb::os::LocalTimeOf(seconds, &tm);
  char when[40];
  snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string h = "# ======================================================================\n";
  h += "# Log [";
  hx_logger_internal::SpellOutControls(name, kMaxLineBytes, h);
  h += "] started " + std::string(when) + " by pid " + std::to_string(CurrentPid()) + " [";
  hx_logger_internal::SpellOutControls(program_invocation_short_name, kMaxLineBytes, h);
  h += "]\n";
  if (info.size() == 11) {
    h += "# Host [" + info[0] + "] [" + info[1] + "] Client [" + info[2] + "] TS host [" + info[3] +
         "] TS client [" + info[4] + "]\n";
    h += "# OS [" + info[5] + "] Address [" + info[6] + "] Version [" + info[7] + "]\n";
    h += "# Instance [" + info[8] + "] Process [" + info[9] + "] [" + info[10] + "]\n";
  }
  if (!processor.empty()) h += "# Processor " + processor + "\n";
  h += "# ======================================================================\n";
  return h;
}

// Builds a new current file with its header under a temporary name and moves
// it into place unless another process was quicker; returns the descriptor of
// whichever file is current then.
int CHxLogger::State::CreateCurrent(int& err, const std::string& note) {
  const std::string header = HeaderText() + note;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string temp =
        "." + base + ".new" + std::to_string(CurrentPid()) + "." + std::to_string(++tempCounter);
    zb::os::OpenOptions options;
    options.access = zb::os::FileAccess::kReadWrite;
    options.append = options.create = options.exclusive = true;
    options.no_controlling_terminal = true;
    options.links = zb::os::LinkPolicy::kNeverFollow;
    int tfd = -1;
    int e = zb::os::OpenDescriptorAt(folderFd.get(), temp.c_str(), options, &tfd);
    // The folder checked was removed since: its name is checked again.
    if (e == ENOENT && OpenFolder() == 0) {
      e = zb::os::OpenDescriptorAt(folderFd.get(), temp.c_str(), options, &tfd);
    }
    if (e != 0) {
      if (e == EEXIST) continue;
      err = e;
      return -1;
    }
    zb::os::IoSlice iov{const_cast<char*>(header.data()), header.size()};
    if (const int w = zb::os::WriteAll(tfd, &iov, 1); w != 0) {
      err = w;
      zb::os::CloseDescriptor(tfd);
      (void)zb::os::UnlinkAt(folderFd.get(), temp.c_str());
      return -1;
    }
    e = zb::os::RenameAt(folderFd.get(), temp.c_str(), file.c_str(), false);
    if (e == 0) return tfd;
    zb::os::CloseDescriptor(tfd);
    (void)zb::os::UnlinkAt(folderFd.get(), temp.c_str());
    if (e != EEXIST) {
      err = e;
      return -1;
    }
    // Another writer made the file meanwhile: use theirs.
    int fd2 = OpenAppend(folderFd.get(), file.c_str(), e);
    if (fd2 >= 0) return fd2;
    if (e != ENOENT) {
      err = e;
      return -1;
    }
  }
  err = EAGAIN;
  return -1;
}

// Moves what we may not trust out of the log file's place, under a name no
// rotation or pruning takes for a backup, and says in `note` what it did.
// The name has a random part and is taken without replacing: whoever may
// write the folder could make any name he can foresee (a stamp, a count)
// ahead of us, and so keep the entry in place and the log stopped.
bool CHxLogger::State::MoveAside(std::string* note, int& err) {
  zb::os::FileStatus st;
  if (const int e = zb::os::StatEntryAt(folderFd.get(), file.c_str(), &st); e != 0) {
    err = e;
    return false;
  }
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  const std::string stem = file + ".untrusted-" + StampText(seconds) + "-";
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    uint64_t random = 0;
    if (!zb::os::RandomBytes(&random, sizeof random)) {
      err = EIO;
      return false;
    }
    char part[16];
    snprintf(part, sizeof part, "%012llx",
             static_cast<unsigned long long>(random & 0xffffffffffffULL));
    const std::string aside = stem + part;
    const int e = zb::os::RenameAt(folderFd.get(), file.c_str(), aside.c_str(), false);
    if (e == EEXIST) continue;
    if (e != 0) {
      err = e;
      return false;
    }
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", st.mode & 07777);
    *note = "# Moved aside [";
    hx_logger_internal::SpellOutControls(file, kMaxLineBytes, *note);
    *note += "] as [";
    hx_logger_internal::SpellOutControls(aside, kMaxLineBytes, *note);
    *note += "]: owner " + std::to_string(st.owner) + ", mode " + mode + ", " +
             std::to_string(st.links) +
             " name(s); a log file is this account's or root's, with one name, and "
             "no one else may write it\n";
    return true;
  }
  err = EEXIST;
  return false;
}

int CHxLogger::State::OpenFolder(std::string* why) {
  zb::os::ScopedFd checked;
  const int err = zb::os::OpenLogFolder(folder, zb::os::LogFolderUse::kWrite, &checked, why);
  if (err == 0) folderFd = std::move(checked);
  return err;
}

int CHxLogger::State::OpenCurrent(int& err) {
  if (!folderFd.valid() && (err = OpenFolder()) != 0) return -1;
  int f = OpenAppend(folderFd.get(), file.c_str(), err);
  if (f < 0 && err == ENOENT) return CreateCurrent(err);
  if (f < 0 && err != EPERM) {
    // Whatever another account put at the file's name (in a folder he may
    // write: a link, a FIFO, a device, a folder, a file we may not open) is
    // no log file of ours: it goes aside like any file we may not trust,
    // rather than keep the log from starting. One of root's or ours is a
    // choice made with our rights, and is left alone.
    zb::os::FileStatus st;
    if (zb::os::StatEntryAt(folderFd.get(), file.c_str(), &st) == 0 &&
        hx_logger_internal::PlantedByAnother(st)) {
      err = EPERM;
    }
  }
  if (f < 0 && err == EPERM) {
    // Someone else's file, or one others may write: our lines never go there.
    std::string note;
    if (!MoveAside(&note, err)) return -1;
    return CreateCurrent(err, note);
  }
  if (f < 0) return -1;
  zb::os::FileStatus st;
  if (zb::os::StatOpenFile(f, &st) != 0 || !st.IsRegular()) {
    err = st.IsDirectory() ? EISDIR : EINVAL;
    zb::os::CloseDescriptor(f);
    return -1;
  }
  return f;
}

// `now` is MonotonicMs() of the caller.
bool CHxLogger::State::EnsureOpen(int64_t now) {
  const uint32_t generation = zb::os::ForkGeneration();
  // The descriptor of the parent: its lines are the parent's to check.
  if (fd >= 0 && forkGeneration != generation) CloseFile();
  if (fd >= 0) {
    if (now - lastPathCheckMs >= kPathCheckMs) {
      lastPathCheckMs = now;
      zb::os::FileStatus st;
      if (zb::os::StatEntryAt(folderFd.get(), file.c_str(), &st) != 0 || st.inode != ino ||
          st.device != dev) {
        SettleAndClose();
      }
    }
  }
  if (fd >= 0) return true;
  if (openFailed && !retryOnOpenFail.load(std::memory_order_relaxed) &&
      now - lastOpenFailMs < kOpenRetryMs) {
    return false;
  }
  int err = 0;
  int f = OpenCurrent(err);
  if (f < 0) {
    openFailed = true;
    lastOpenFailMs = now;
    return false;
  }
  zb::os::FileStatus st;
  if (zb::os::StatOpenFile(f, &st) != 0) {
    zb::os::CloseDescriptor(f);
    openFailed = true;
    lastOpenFailMs = now;
    return false;
  }
  openFailed = false;
  Adopt(f, st);
  return true;
}

// Makes the open file `f` (described by `st`) the one lines go to.
void CHxLogger::State::Adopt(int f, const zb::os::FileStatus& st) {
  fd = f;
  dev = st.device;
  ino = st.inode;
  forkGeneration = zb::os::ForkGeneration();
  knownSize = st.size;
  lastPathCheckMs = lastCheckMs = MonotonicMs();
  ourEnd = kUnknownEnd;
  readable = zb::os::IsOpenForReadWrite(f);
  // Counted before the first append; the same file opened again keeps its
  // record (and the chain of appends seen whole).
  JoinWriters(st);
}

// Appends whole lines: `iov` holds them, `data` the same bytes in one piece.
// The caller holds fileMu and fd is open.
bool CHxLogger::State::AppendLines(zb::os::IoSlice* iov, int count, const char* data,
                                   size_t bytes) {
  int calls = 0;
  const bool written = WriteOpenToFork(fd, iov, count, &calls);
  if (!written || calls != 1) {
    // Failed, or cut short and finished later (a full disk): where our lines
    // start is not known, and others may have appended to a piece of ours.
    ourEnd = kUnknownEnd;
    chained = false;
    tainted = true;
    othersSinceCheck = true;
    return written;
  }
  const bool alone = CountedAlone();
  if (!alone) othersSinceCheck = true;
  if (alone && chained && !strangerSeen) {
    // Nobody else counted: this append follows our last one or whole lines
    // of writers who have left. Where it ended is not asked.
    ourEnd = kUnknownEnd;
    return true;
  }
  chained = KeepLineStart(data, bytes);
  return true;
}

// Whether the byte before `start` ends a line; true at the start of the file,
// right after our own last write, and when the byte cannot be read.
bool CHxLogger::State::FollowsLineEnd(uint64_t start) {
  if (start == 0 || start == ourEnd) return true;
  char c = 0;
  size_t got = 0;
  return zb::os::ReadAt(fd, &c, 1, start - 1, &got) != 0 || got != 1 || c == '\n';
}

// A writer killed in the middle of a write leaves a piece of a line at the
// end of the file (a write is cut short between pages by a fatal signal), and
// the next append continues that line. So after each append, unless it came
// right after our own last one, look at the byte before it; when that is not
// a line feed, write our first line again, on a line of its own. The lines
// after the first start after our own line feeds. Costs one lseek per write,
// and a pread more when other writers appended in between; AppendLines skips
// it while the writers record counts us alone. `data` is the one-piece
// append that just ended. True when our lines are known to stand on lines of
// their own.
bool CHxLogger::State::KeepLineStart(const char* data, size_t bytes) {
  if (!readable) return false;
  uint64_t end = 0;
  if (zb::os::CurrentPosition(fd, &end) != 0 || end < bytes) {
    ourEnd = kUnknownEnd;
    return false;
  }
  bool whole = FollowsLineEnd(end - bytes);
  ourEnd = end;
  if (whole) return true;
  const char* lf = static_cast<const char*>(memchr(data, '\n', bytes));
  const size_t first = lf ? static_cast<size_t>(lf - data) + 1 : bytes;
  char lineFeed = '\n';
  // Twice as it stands; should yet another piece come first each time, the
  // last try starts with a line feed of its own.
  for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
    const bool ownBreak = attempt == 2;
    zb::os::IoSlice iov[2] = {{&lineFeed, 1}, {const_cast<char*>(data), first}};
    int calls = 0;
    if (!WriteWhole(fd, ownBreak ? iov : iov + 1, ownBreak ? 2 : 1, &calls) || calls != 1) {
      ourEnd = kUnknownEnd;
      tainted = true;
      return false;
    }
    if (zb::os::CurrentPosition(fd, &end) != 0 || end < first) {
      ourEnd = kUnknownEnd;
      return false;
    }
    whole = ownBreak || FollowsLineEnd(end - first);
    ourEnd = end;
  }
  return whole;
}

// Writes one batch; the caller holds fileMu.
void CHxLogger::State::WriteBatch(zb::os::IoSlice* iov, int count) {
  if (const int console = consoleFd.load(std::memory_order_relaxed); console >= 0) {
    WriteOpenToFork(console, iov, count, nullptr);
    return;
  }
  if (!initialized.load(std::memory_order_acquire)) return;

  const int64_t now = MonotonicMs();
  if (!EnsureOpen(now)) {
    WriteFallback(iov, count);
    return;
  }
  // The batch joins the lines of fd that are not yet checked (WriteAll moves
  // through the pieces, so take them first).
  const size_t start = unchecked.size();
  for (int i = 0; i < count; ++i) {
    unchecked.append(static_cast<const char*>(iov[i].data), iov[i].size);
  }
  const size_t bytes = unchecked.size() - start;
  if (!AppendLines(iov, count, unchecked.data() + start, bytes)) {
    WriteFallback(unchecked.data() + start, bytes);
    unchecked.resize(start);
    SettleAndClose();
    return;
  }
  knownSize += bytes;
  if (loggingMode.load(std::memory_order_relaxed) != 0) (void)zb::os::SyncData(fd);
  // Checking after every write would double its cost; the lines since the
  // last check are kept, so a deleted file loses none of them.
  if (unchecked.size() >= kCheckBytes || knownSize >= LimitBytes() ||
      now - lastCheckMs >= kCheckMs || !keepOpen.load(std::memory_order_relaxed)) {
    Settle(now);
  }
  if (!keepOpen.load(std::memory_order_relaxed)) CloseFile();
}

// Moves the full current file aside; the caller holds fileMu and fd is open.
void CHxLogger::State::Rotate(bool force) {
  if (!force && MonotonicMs() - lastRotateFailMs < kOpenRetryMs) return;
  // Never wait for another writer's rotation: whoever holds the lock is
  // rotating this very file, and our next write finds the new one. Where the
  // file system has no flock, go on without it.
  if (zb::os::TryLockExclusive(fd) == EWOULDBLOCK) return;
  zb::os::FileStatus ours, current;
  if (zb::os::StatOpenFile(fd, &ours) != 0 ||
      zb::os::StatEntryAt(folderFd.get(), file.c_str(), &current) != 0 ||
      !current.SameFileAs(ours)) {
    // Another writer rotated it already: follow to the new file. A writer
    // killed here after the rotation may have left a piece at the end.
    EndLastLine();
    CloseFile();
    return;
  }
  if (force ? ours.size == 0 : ours.size < LimitBytes()) {
    (void)zb::os::Unlock(fd);
    return;
  }
  // The new name sorts after every backup of ours, also when the clock went
  // back (local time at the end of summer time): pruning goes by name. The
  // names of others (in a folder they may write) are not looked at: a newer
  // stamp of theirs would only carry ours into their future.
  std::vector<Backup> backups;
  ListBackups(backups);
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  std::string stamp = StampText(seconds);
  uint64_t serial = 0;
  for (const Backup& b : backups) {
    if (b.stamp > stamp) {
      stamp = b.stamp;
      serial = b.serial + 1;
    } else if (b.stamp == stamp && b.serial >= serial) {
      serial = b.serial + 1;
    }
  }
  EndLastLine();
  bool moved = false;
  for (int tries = 0; tries < kRotateAttempts && !moved; ++tries) {
    std::string name = base + "_" + stamp;
    if (serial > 0) name += "_" + std::to_string(serial);
    name += ext;
    const int rc = zb::os::RenameAt(folderFd.get(), file.c_str(), name.c_str(), false);
    if (rc == 0) {
      moved = true;
      backups.push_back(Backup{stamp, serial, name});
    } else if (rc != EEXIST) {
      break;
    }
    // Names taken by others are passed; after a few, by a random stride, so
    // that names made ahead cannot hold the rotation up.
    uint32_t stride = 0;
    if (tries >= kRotateStepsInOrder && !zb::os::RandomBytes(&stride, sizeof stride)) break;
    serial += 1 + stride % kRotateStride;
  }
  if (!moved) {
    lastRotateFailMs = MonotonicMs();
    (void)zb::os::Unlock(fd);
    return;
  }
  PruneBackups(backups);
  EndBackupLines(backups);
  // The old descriptor (still locked) goes; the next write opens or makes the
  // new current file. Make it now so that its header comes first.
  int err = 0;
  int f = CreateCurrent(err);
  CloseFile();
  if (f >= 0) {
    zb::os::FileStatus st;
    if (zb::os::StatOpenFile(f, &st) == 0) {
      Adopt(f, st);
    } else {
      zb::os::CloseDescriptor(f);
    }
  }
}

// Ends the file in a line feed when it does not: a writer killed in the
// middle of a line leaves a piece at the end, and once the file is rotated
// nobody appends behind it to end that line. The caller holds fileMu and the
// file's lock; fd is open.
void CHxLogger::State::EndLastLine() {
  if (!readable || !EndWithLineFeed(fd)) return;
  ++knownSize;
  ourEnd = kUnknownEnd;
  chained = false;
}

// Writers still in a rotated file go on appending there until their next
// check; one killed there leaves its piece at the end with nobody behind it.
// So every rotation also ends the last line of the backups it keeps, under
// each one's lock (a backup locked now is being ended by the writer that
// holds it).
void CHxLogger::State::EndBackupLines(const std::vector<Backup>& backups) {
  for (const Backup& b : backups) {
    if (b.name.ends_with(".zip")) continue;
    // A backup opened write-only cannot be read back: EndWithLineFeed then
    // leaves it alone.
    int err = 0;
    const int f = OpenAppend(folderFd.get(), b.name.c_str(), err);
    if (f < 0) continue;
    if (zb::os::TryLockExclusive(f) != EWOULDBLOCK) (void)EndWithLineFeed(f);
    zb::os::CloseDescriptor(f);  // and with it the lock
  }
}

// Backups of this log in the folder that are ours: regular files of this
// account's or root's (a writer rotates root's file as it writes it), never
// what another account made or named so (in a folder he may write), which
// would otherwise count against ours. Also removes new files of ours that a
// crashed writer never moved into place.
void CHxLogger::State::ListBackups(std::vector<Backup>& backups) {
  backups.clear();
  zb::os::DirectoryReader dir;
  if (dir.OpenOf(folderFd.get()) != 0) return;
  const std::string tempPrefix = "." + base + ".new";
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  std::string entry;
  int err = 0;
  while (dir.NextName(&entry, &err)) {
    const bool temp = entry.compare(0, tempPrefix.size(), tempPrefix) == 0;
    Backup b;
    if (!temp && !ParseRotatedName(entry, base, ext, b.stamp, b.serial)) continue;
    zb::os::FileStatus st;
    if (dir.Status(entry.c_str(), &st) != 0 || !st.IsRegular() ||
        hx_logger_internal::PlantedByAnother(st)) {
      continue;
    }
    if (temp) {
      if (st.modify_time.seconds < seconds - kStaleTempSeconds) {
        (void)dir.Remove(entry.c_str(), false);
      }
      continue;
    }
    b.name = entry;
    backups.push_back(std::move(b));
  }
}

// Deletes backups beyond the backup count (oldest first) and backups older
// than the retention period; `backups` keeps the others, newest first.
void CHxLogger::State::PruneBackups(std::vector<Backup>& backups) {
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    if (a.serial != b.serial) return a.serial > b.serial;
    return a.name > b.name;
  });
  const size_t keep = static_cast<size_t>(std::max(0, maxVersions.load()));
  const int64_t retain = retainSeconds.load();
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  size_t kept = 0;
  for (size_t i = 0; i < backups.size(); ++i) {
    const char* entry = backups[i].name.c_str();
    bool remove = i >= keep;
    if (!remove && retain > 0) {
      zb::os::FileStatus st;
      if (zb::os::StatEntryAt(folderFd.get(), entry, &st) == 0 &&
          st.modify_time.seconds < seconds - retain) {
        remove = true;
      }
    }
    if (remove) {
      (void)zb::os::UnlinkAt(folderFd.get(), entry);
    } else if (kept++ != i) {
      backups[kept - 1] = std::move(backups[i]);
    }
  }
  backups.resize(kept);
}
