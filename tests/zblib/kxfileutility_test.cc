/*
 * Runs the file, lock, temp-file, process-id, debug-log, directory, copy and rename helpers on
 * real files in a folder of each test's own, comparing return codes and the error number held
 * afterwards. Retries are measured by swapping the library's sleep for a counter. Denied access is
 * tried in a forked child that drops to uid 65534, so those tests have to start as root and first
 * open the test folder to others. The sleep hook, debug mask, debug folder and environment belong
 * to the whole process, so a test that changes them puts them back or works in a child.
 */
#include "shared/zblib/kxfileutility.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hxutils/hx_time.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "support/test_env.h"

namespace {

// Has static storage because CountingSleep is a plain function and has no object to count in.
std::atomic<int> g_sleeps{0};
void CountingSleep(uint32_t) { ++g_sleeps; }

// Counts the library's sleeps instead of sleeping.
class FakeSleep {
 public:
  // Zeroes the shared counter, so each instance counts from its own start. One made in a forked
  // child changes the child's copy and leaves the parent's count alone.
  FakeSleep() {
    g_sleeps = 0;
    hx::SetSleepForTesting(&CountingSleep);
  }
  // Takes the hook out altogether and does not restore an earlier one, so two instances must not
  // overlap within one process.
  ~FakeSleep() { hx::SetSleepForTesting(nullptr); }
  int count() const { return g_sleeps; }
};

class KxFileTest : public testing::Test {
 protected:
  // The debug file's folder is the test's own, without the marker: off.
  KxFileTest() { env_.SetEnv("SOLMIRA_KXDEBUG_DIR", env_.dir()); }

  // Takes a name relative to the test folder, unlike Read, which takes a full path. An existing
  // file is emptied first.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(env_.Path(name), std::ios::binary) << content;
  }
  // A file that is missing or cannot be opened reads as an empty string, the same as an empty
  // file.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs `fn` in a child that dropped to nobody.
  static int AsNobody(const std::function<int()>& fn) {
    return zbtest::RunInChild([&] {
      // The group goes first: once the uid is dropped, the process may no longer change its gid.
      // 99 marks a failed drop, so `fn` should not return it for anything else.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 99;
      return fn();
    });
  }
  zbtest::TestEnv env_;
};

// Each row is an open that must fail with -1, together with the number the object then holds.
// Positive numbers follow Windows' numbering, such as 80 for a file that exists already; -1 is the
// class's own refusal, as for the two cast modes.
TEST_F(KxFileTest, OpenErrorNumbers) {
  Write("there", "data");
  mkdir(env_.Path("folder").c_str(), 0755);
  struct Row {
    const char* name;
    ZBFile::OpenMode_t mode;
    int error;
  };
  const Row rows[] = {
      {"missing", ZBFile::OPEN_READ, 2},
      {"missing", ZBFile::OPEN_READWRITE, 2},
      {"nofolder/file", ZBFile::OPEN_READ, 2},  // 3 from the system is held as 2
      {"nofolder/file", ZBFile::OPEN_CREATE, 2},
      {"folder", ZBFile::OPEN_READ, 5},  // a folder is no file
      {"folder", ZBFile::OPEN_CREATE, 5},
      {"there", ZBFile::OPEN_CREATE_ONLY, 80},
      {"there", static_cast<ZBFile::OpenMode_t>(5), -1},
      {"there", static_cast<ZBFile::OpenMode_t>(-1), -1},
  };
  for (const Row& row : rows) {
    // A new object for each row, so that a number held from the row before cannot satisfy this
    // one.
    ZBFile file;
    EXPECT_EQ(file.open(env_.Path(row.name).c_str(), row.mode, 0), -1) << row.name;
    EXPECT_EQ(file.getLastError(), row.error) << row.name << " mode " << row.mode;
  }
  EXPECT_EQ(Read(env_.Path("there")), "data") << "no refused mode empties the file";

  // The door itself still tells a missing folder (3) from a missing file (2).
  int fd = -1;
  // This call returns the error number itself instead of -1, and on failure it leaves fd as it
  // was, which the last check relies on.
  EXPECT_EQ(zb::os::OpenFile(env_.Path("nofolder/x").c_str(), zb::os::FileAccess::kRead,
                             zb::os::FileDisposition::kOpenExisting, false, 0, &fd),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(zb::os::OpenFile(env_.Path("there").c_str(), zb::os::FileAccess::kRead,
                             zb::os::FileDisposition::kCreateNew, false, 0, &fd),
            ERROR_FILE_EXISTS);
  EXPECT_EQ(fd, -1);
}

TEST_F(KxFileTest, OpenStatesRetriesAndAccessDenied) {
  Write("a", "x");
  ZBFile file;
  ASSERT_EQ(file.open(env_.Path("a").c_str(), ZBFile::OPEN_CREATE), 0);
  // An object that is open refuses another open with its own -1 and keeps the file it has.
  EXPECT_EQ(file.open(env_.Path("a").c_str(), ZBFile::OPEN_READ), -1);
  EXPECT_EQ(file.getLastError(), -1);
  // Asking for zero bytes probes the state without moving anything: 0 from an open object, where a
  // closed one answers -1.
  EXPECT_EQ(file.read(nullptr, 0), 0) << "still open after the refused second open";
  EXPECT_EQ(Read(env_.Path("a")), "x") << "mode 3 does not empty";
  {
    FakeSleep sleep;
    ZBFile missing;
    // With 2 as the third argument a missing file is tried again twice, with one sleep for each
    // retry.
    EXPECT_EQ(missing.open(env_.Path("none").c_str(), ZBFile::OPEN_READ, 2), -1);
    EXPECT_EQ(missing.getLastError(), 2);
    EXPECT_EQ(sleep.count(), 2);
  }
  // A file only root may read.
  Write("secret", "s");
  chmod(env_.Path("secret").c_str(), 0600);
  const std::string secret = env_.Path("secret");
  // The folder must let others through. Otherwise the denial could come from the folder and the
  // file's own mode 0600 would go untested.
  chmod(env_.dir().c_str(), 0755);
  EXPECT_EQ(AsNobody([&] {
              ZBFile denied;
              if (denied.open(secret.c_str(), ZBFile::OPEN_READ) != -1) return 1;
              return denied.getLastError();
            }),
            5);
}

// Opening for writing must stop at the link itself, since going through it would let the writer
// change a file somewhere else.
TEST_F(KxFileTest, WriterDoesNotFollowLinks) {
  Write("target", "keep");
  ASSERT_EQ(symlink(env_.Path("target").c_str(), env_.Path("link").c_str()), 0);
  ZBFile file;
  EXPECT_EQ(file.open(env_.Path("link").c_str(), ZBFile::OPEN_CREATE), -1);
  EXPECT_EQ(file.getLastError(), static_cast<int>(ERROR_BAD_PATHNAME));
  // The same object is used again, so this also shows that a refused open leaves it closed and
  // ready for another.
  ASSERT_EQ(file.open(env_.Path("link").c_str(), ZBFile::OPEN_READ), 0) << "readers may follow";
  EXPECT_EQ(Read(env_.Path("target")), "keep");
}

// One file is followed through its life: 10 buffered bytes, 5000 written directly and a 6-byte
// line make 5016, and the later offsets and sizes build on that sum.
TEST_F(KxFileTest, BufferedTransfersAndOffsets) {
  const std::string path = env_.Path("buf");
  ZBFile file;
  ASSERT_EQ(file.open(path.c_str(), ZBFile::OPEN_CREATE_ONLY), 0);
  EXPECT_EQ(file.bufWrite("0123456789", 10), 10);
  EXPECT_EQ(Read(path), "") << "small writes wait in the buffer";
  // The offset counts the 10 waiting bytes although the file on disk is still empty.
  EXPECT_EQ(file.getCurOffset(), 10);
  EXPECT_EQ(file.bufWriteFlush(), 0);
  EXPECT_EQ(Read(path).size(), 10u);
  const std::string big(5000, 'b');
  EXPECT_EQ(file.bufWrite(big.data(), 5000), 5000);
  EXPECT_EQ(Read(path).size(), 5010u) << "a large write goes straight through";
  // putLine ends the line with CR and LF, 6 bytes here, and with true the text is on disk without
  // a separate flush.
  EXPECT_EQ(file.putLine("line", true), 0);
  EXPECT_EQ(Read(path).substr(5010), "line\r\n");

  ASSERT_EQ(file.seek(0, ZBFile::SEEK_FROM_BEGIN), 0);
  char buffer[4096];
  EXPECT_EQ(file.bufRead(buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(file.getCurOffset(), 10) << "the handle is ahead by the unread bytes";
  // The reads so far end at 10 + 4096 = 4106. The next one asks for 4096 bytes, gets the 910 that
  // remain, and the one after it returns 0: the end of the file is no error.
  EXPECT_EQ(file.bufRead(buffer, 4096), 4096);
  EXPECT_EQ(file.bufRead(buffer, 4096), 5016 - 4106);
  EXPECT_EQ(file.bufRead(buffer, 10), 0);
  // Six bytes back from 5016 is 5010, the start of the line that putLine added.
  EXPECT_EQ(file.seek(-6, ZBFile::SEEK_FROM_END), 0);
  EXPECT_EQ(file.getCurOffset(), 5010);
  EXPECT_EQ(file.seek(0, static_cast<ZBFile::SeekMode_t>(7)), -1);
  EXPECT_EQ(file.getLastError(), -1);

  // The view starts at byte 0 of the file although the current offset is 5010.
  const char* view = file.mapViewOfFile();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 10), "0123456789");

  int64_t size = 0;
  EXPECT_EQ(ZBFile::getFileSize(path.c_str(), &size), 0);
  EXPECT_EQ(size, 5016);
  // Empties the file rather than cutting it at the current offset of 5010, as the size of 0 after
  // close shows.
  EXPECT_EQ(file.truncate(), 0);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(ZBFile::getFileSize(path.c_str(), &size), 0);
  EXPECT_EQ(size, 0);
  // The static size query returns the error number directly, unlike the object's methods, which
  // return -1 and hold the number.
  EXPECT_EQ(ZBFile::getFileSize(env_.Path("none").c_str(), &size), 2);
  EXPECT_EQ(file.truncate(), -1);
  EXPECT_EQ(file.read(buffer, 1), -1);

  // The answer has three values: 1 for a file, 0 for a folder and -1 when nothing is there, so it
  // cannot be used as a plain truth value.
  EXPECT_EQ(ZBFile::isFile(path.c_str()), 1);
  EXPECT_EQ(ZBFile::isFile(env_.dir().c_str()), 0);
  EXPECT_EQ(ZBFile::isFile(env_.Path("none").c_str()), -1);

  ZBFile reader;
  ASSERT_EQ(reader.open(path.c_str(), ZBFile::OPEN_READ), 0);
  EXPECT_EQ(reader.write("x", 1), -1) << "a read-only file refuses writes";
  EXPECT_EQ(reader.getLastError(), -1);
}

// getLine returns 1 for a line, 0 at the end of the file and -1 on failure. One CR before the LF,
// or at the end of the file, is dropped with the line end; any other CR stays in the text.
TEST_F(KxFileTest, GetLine) {
  struct Row {
    const char* content;
    // The size includes the terminating null. With 4, "abcdef" yields "abc" and -1, the rest of
    // that line is thrown away, and the next call starts at "nxt", which just fits.
    uint32_t size;
    std::vector<std::pair<int, std::string>> lines;  // result, text
  };
  const Row rows[] = {
      {"abcdef\r\nnxt\n", 4, {{-1, "abc"}, {1, "nxt"}, {0, ""}}},
      {"abcdef\r\nnext\n", 100, {{1, "abcdef"}, {1, "next"}, {0, ""}}},
      {"last", 100, {{1, "last"}, {0, ""}}},
      {"a\rb\n", 100, {{1, "a\rb"}}},
      {"ab\r\r\n", 100, {{1, "ab\r"}}},
      {"ab\r", 100, {{1, "ab"}, {0, ""}}},
      {"\n\n", 100, {{1, ""}, {1, ""}, {0, ""}}},
      {"", 100, {{0, ""}}},
  };
  for (const Row& row : rows) {
    Write("lines", row.content);
    ZBFile file;
    ASSERT_EQ(file.open(env_.Path("lines").c_str(), ZBFile::OPEN_READ), 0);
    file.setBufSize(row.size == 4 ? 4 : 1024);  // a tiny buffer crosses refills
    for (const auto& [result, text] : row.lines) {
      char buffer[100];
      EXPECT_EQ(file.getLine(buffer, row.size), result) << row.content;
      EXPECT_EQ(std::string(buffer), text) << row.content;
      if (result == -1) {
        // -2 says that the line was cut, apart from the -1 that stands for a refused call.
        EXPECT_EQ(file.getLastError(), -2);
      }
    }
  }
  ZBFile file;
  ASSERT_EQ(file.open(env_.Path("lines").c_str(), ZBFile::OPEN_READ), 0);
  char buffer[4];
  // The file is empty after the last row, so reading it would give 0. The -1 shows that a size
  // with no room even for the null is refused first.
  EXPECT_EQ(file.getLine(buffer, 0), -1);
  EXPECT_EQ(file.getLastError(), -1);
}

// Size changes between transfers keep every waiting byte, whatever the order
// of shrinking and growing (a grow once copied 4086 unread bytes into 2048).
TEST_F(KxFileTest, SetBufSizeKeepsWaitingBytes) {
  // The letters repeat every 26 bytes, so lost, doubled or shifted bytes show unless the shift is
  // a multiple of 26.
  std::string content;
  for (int i = 0; i < 6000; ++i) content += static_cast<char>('a' + i % 26);
  Write("sized", content);
  const std::vector<std::vector<uint32_t>> sizeRuns = {
      {1024, 2048},        // shrink below the unread bytes, then grow
      {512, 8192},         // grow past the first block
      {4096, 16, 100000},  // tiny, then far larger
  };
  for (const std::vector<uint32_t>& sizes : sizeRuns) {
    ZBFile file;
    ASSERT_EQ(file.open(env_.Path("sized").c_str(), ZBFile::OPEN_READWRITE), 0);
    ASSERT_EQ(file.setBufSize(4096), 0);
    char buffer[6000];
    // Reading 10 bytes through a 4096-byte buffer leaves 4086 of them waiting, more than the 1024,
    // 512 and 16 that some runs shrink to.
    ASSERT_EQ(file.bufRead(buffer, 10), 10);
    for (uint32_t size : sizes) ASSERT_EQ(file.setBufSize(size), 0) << size;
    // The position the caller sees stays at 10, whatever a size change does with bytes read ahead.
    EXPECT_EQ(file.getCurOffset(), 10);
    ASSERT_EQ(file.bufRead(buffer + 10, 5990), 5990) << sizes.size();
    EXPECT_EQ(std::string(buffer, 6000), content) << sizes.size();

    // Bytes waiting to be written survive the same changes.
    ASSERT_EQ(file.seek(0, ZBFile::SEEK_FROM_END), 0);
    ASSERT_EQ(file.bufWrite("tail", 4), 4);
    for (uint32_t size : sizes) ASSERT_EQ(file.setBufSize(size), 0) << size;
    ASSERT_EQ(file.bufWriteFlush(), 0);
    EXPECT_EQ(Read(env_.Path("sized")), content + "tail");
    // Puts back the 6000 bytes without the tail, since the next run compares against the original
    // content.
    Write("sized", content);
  }
}

// Windows locks a byte through any handle: an exclusive lock on a file opened
// for reading and a shared one on a file opened for writing work, and still
// exclude the other opens of the file.
TEST_F(KxFileTest, LockInEveryOpenMode) {
  Write("locked", "data");
  const std::string path = env_.Path("locked");
  struct Row {
    ZBFile::OpenMode_t mode;
    ZBFile::LockMode_t lock;
    ZBFile::LockMode_t other;  // refused while the first is held
  };
  const Row rows[] = {
      {ZBFile::OPEN_READ, ZBFile::LOCK_EXCLUSIVE, ZBFile::LOCK_SHARED},
      {ZBFile::OPEN_WRITE, ZBFile::LOCK_SHARED, ZBFile::LOCK_EXCLUSIVE},
      {ZBFile::OPEN_READ, ZBFile::LOCK_SHARED, ZBFile::LOCK_EXCLUSIVE},
      {ZBFile::OPEN_WRITE, ZBFile::LOCK_EXCLUSIVE, ZBFile::LOCK_EXCLUSIVE},
  };
  for (const Row& row : rows) {
    ZBFile holder;
    ASSERT_EQ(holder.open(path.c_str(), row.mode), 0);
    // lock answers 1 when it holds the lock, 0 when another open of the file is in the way, and -1
    // when the call itself is refused.
    EXPECT_EQ(holder.lock(row.lock, 0), 1) << "mode " << row.mode << " lock " << row.lock;
    ZBFile other;
    // The second object opens the file the opposite way, so reading and writing handles are set
    // against each other in each row.
    ASSERT_EQ(other.open(path.c_str(),
                         row.mode == ZBFile::OPEN_READ ? ZBFile::OPEN_WRITE : ZBFile::OPEN_READ),
              0);
    EXPECT_EQ(other.lock(row.other, 0), 0) << "mode " << row.mode << " lock " << row.lock;
    // 33 is Windows' lock violation. It comes with the result 0 and tells a held lock from a
    // misused call.
    EXPECT_EQ(other.getLastError(), 33);
    EXPECT_EQ(holder.unlock(), 0);
    // The object that was refused gets the lock as soon as it is free, so a failed try must leave
    // no trace in it.
    EXPECT_EQ(other.lock(row.other, 0), 1);
  }
  EXPECT_EQ(Read(path), "data");
}

// An empty file cannot be mapped: Windows says 1006, in the object and as the
// thread's last error, and a later map of data works.
TEST_F(KxFileTest, MapViewOfEmptyFile) {
  Write("empty", "");
  ZBFile file;
  ASSERT_EQ(file.open(env_.Path("empty").c_str(), ZBFile::OPEN_READWRITE), 0);
  // Cleared first, so that the 1006 read back below must come from the mapping call.
  zb::os::SetLastError(0);
  EXPECT_EQ(file.mapViewOfFile(), nullptr);
  EXPECT_EQ(file.getLastError(), static_cast<int>(ERROR_FILE_INVALID));
  EXPECT_EQ(zb::os::GetLastError(), ERROR_FILE_INVALID);
  // The file now has 3 bytes, so the second mapping has to use the present size and nothing kept
  // from the failed one.
  ASSERT_EQ(file.write("abc", 3), 3);
  const char* view = file.mapViewOfFile();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 3), "abc");
}

TEST_F(KxFileTest, LockByte) {
  Write("lock", "");
  const std::string path = env_.Path("lock");
  ZBFile holder;
  ASSERT_EQ(holder.open(path.c_str(), ZBFile::OPEN_READWRITE), 0);
  EXPECT_EQ(holder.unlock(), -1) << "not locked";
  ASSERT_EQ(holder.lock(ZBFile::LOCK_EXCLUSIVE, 0), 1);
  // The object itself refuses this with -1. It is not the 0 of a lock held elsewhere, and the
  // first lock stays in force.
  EXPECT_EQ(holder.lock(ZBFile::LOCK_EXCLUSIVE, 0), -1) << "twice without unlock";
  EXPECT_EQ(holder.getLastError(), -1);

  // Another process meets the held byte: 33 after 5 x seconds + 1 tries.
  EXPECT_EQ(zbtest::RunInChild([&] {
              FakeSleep sleep;
              ZBFile other;
              if (other.open(path.c_str(), ZBFile::OPEN_READWRITE) != 0) return 90;
              // One second means 6 tries with 5 sleeps between them, counted instead of slept. The
              // codes from 90 up cannot be taken for the expected 33.
              if (other.lock(ZBFile::LOCK_SHARED, 1) != 0) return 91;
              if (sleep.count() != 5) return 92;
              return other.getLastError();
            }),
            33);
  // Each open of the file is its own owner, in this process too.
  ZBFile second;
  ASSERT_EQ(second.open(path.c_str(), ZBFile::OPEN_READ), 0);
  // POSIX record locks belong to the process and would let this through, so the lock has to belong
  // to the single open of the file.
  EXPECT_EQ(second.lock(ZBFile::LOCK_SHARED, 0), 0);
  EXPECT_EQ(second.getLastError(), 33);
  EXPECT_EQ(holder.unlock(), 0);
  EXPECT_EQ(second.lock(ZBFile::LOCK_SHARED, 0), 1);
  ZBFile third;
  ASSERT_EQ(third.open(path.c_str(), ZBFile::OPEN_READ), 0);
  EXPECT_EQ(third.lock(ZBFile::LOCK_SHARED, 0), 1) << "shared locks share";
  EXPECT_EQ(third.lock(static_cast<ZBFile::LockMode_t>(2), 0), -1);
}

TEST_F(KxFileTest, TempFileNamesAndPlantedLinks) {
  ZBProcessId self;
  self.thisProcess();
  std::string id = self.getIdString();
  // The id text contains slashes, which cannot stand in a file name, so the temp file's name
  // carries underscores in their place.
  std::replace(id.begin(), id.end(), '/', '_');
  const std::string base = env_.Path("tmp_") + id + "_";

  ZBTempFile first;
  ZBTempFile second;
  EXPECT_STREQ(first.getName(), "Uninitialized");
  ASSERT_EQ(first.create(env_.dir().c_str(), "tmp"), 0);
  ASSERT_EQ(second.create(env_.dir().c_str(), "tmp"), 0);
  EXPECT_EQ(first.getName(), base + "0");
  EXPECT_EQ(second.getName(), base + "1");
  EXPECT_EQ(first.bufWrite("abc", 3), 3);
  EXPECT_EQ(first.close(), 0);
  EXPECT_EQ(Read(base + "0"), "abc") << "closed, not deleted";

  // A link planted under the next name is passed over, its target untouched.
  Write("victim", "keep");
  ASSERT_EQ(symlink(env_.Path("victim").c_str(), (base + "2").c_str()), 0);
  ZBTempFile third;
  // Names 0 and 1 are taken by files and 2 by the link, so creation moves on to 3. A link counts
  // as a taken name even though it leads to a file that could be opened.
  ASSERT_EQ(third.create(env_.dir().c_str(), "tmp"), 0);
  EXPECT_EQ(third.getName(), base + "3");
  EXPECT_EQ(Read(env_.Path("victim")), "keep");

  ZBTempFile missing;
  EXPECT_EQ(missing.create(env_.Path("nofolder").c_str(), "tmp"), -1);
  EXPECT_EQ(missing.getLastError(), 2);
  // The name that was tried stays readable after the failure. Its number is 0 although three files
  // were made before, so the number is not one count for the whole process.
  EXPECT_STREQ(missing.getName(), (env_.Path("nofolder/tmp_") + id + "_0").c_str());
}

TEST_F(KxFileTest, ProcessId) {
  ZBProcessId none;
  EXPECT_EQ(none.getIdString(), nullptr);
  EXPECT_EQ(none.isRunning(), -1);

  ZBProcessId self;
  self.thisProcess();
  EXPECT_EQ(self.isRunning(), 1);
  const std::string text = self.getIdString();
  ZBProcessId copy;
  ASSERT_EQ(copy.setIdString(text.c_str()), 0);
  EXPECT_EQ(copy.getPid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(copy.isRunning(), 1) << "same id, same start";

  ZBProcessId reused;
  // The part after the last slash belongs to the start time. Raising it by one gives an id with
  // the same pid but another start; the cast wraps the largest value to 0, so the result still
  // fits 32 bits.
  const uint32_t low = static_cast<uint32_t>(std::stoul(text.substr(text.rfind('/') + 1)));
  const std::string other =
      text.substr(0, text.rfind('/') + 1) + std::to_string(static_cast<uint32_t>(low + 1));
  ASSERT_EQ(reused.setIdString(other.c_str()), 0);
  EXPECT_EQ(reused.isRunning(), 0) << "another start time is another process";

  // An ended child.
  std::string childText;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The child sends its own id through the pipe and ends, which gives the parent a well-formed id
  // of a process that is gone.
  pid_t child = fork();
  if (child == 0) {
    ZBProcessId me;
    me.thisProcess();
    const char* id = me.getIdString();
    ssize_t ignored = ::write(pipeFds[1], id, strlen(id));
    (void)ignored;
    _exit(0);
  }
  ::close(pipeFds[1]);
  char buffer[64] = {};
  // One byte less than the zeroed buffer is read, so the text is terminated whatever its length.
  ASSERT_GT(::read(pipeFds[0], buffer, sizeof(buffer) - 1), 0);
  ::close(pipeFds[0]);
  int status = 0;
  // Reaps the child before the question is asked; until then its pid would still be present as a
  // zombie.
  waitpid(child, &status, 0);
  ZBProcessId ended;
  ASSERT_EQ(ended.setIdString(buffer), 0);
  EXPECT_EQ(ended.isRunning(), 0);

  ZBProcessId bad;
  EXPECT_EQ(bad.setIdString("12/34"), -1);
  // After a refused text the object has no id, so it answers -1 for unknown, like the fresh one
  // above, and not 0 for ended.
  EXPECT_EQ(bad.isRunning(), -1);
}

TEST_F(KxFileTest, DebugFileInItsOwnFolder) {
  // The debug file is shared by all live objects and closed with the last of them. An object left
  // over from elsewhere would keep it open and spoil the checks below.
  ASSERT_EQ(ZBTDebuggable::usageCount, 0);
  const std::string folder = env_.Path("debug");
  mkdir(folder.c_str(), 0700);
  ZBTDebuggable::setDebugFolder(folder.c_str());
  EXPECT_EQ(ZBTDebuggable::getDebugFolder(), folder);

  {  // Without the marker nothing is opened.
    ZBTDebuggable quiet;
    ZBTDebuggable::debugMask = 1;
    quiet.debug(1, "nowhere");
    ZBTDebuggable::debugMask = 0;
    EXPECT_EQ(ZBTDebuggable::debugLog, nullptr);
  }
  // The presence of this marker file is what permits the debug file; its content is empty.
  Write("debug/KXIndexLogging", "");
  // A link planted as the debug file is not followed: the fallback is used.
  Write("victim", "keep");
  ASSERT_EQ(symlink(env_.Path("victim").c_str(), (folder + "/log.out").c_str()), 0);
  const std::string fallback = folder + "/log" + std::to_string(getpid()) + ".out";
  {
    ZBTDebuggable on;
    on.setDebugPrefix("TEST");
    on.debug(1, "masked %d", 1);
    EXPECT_EQ(ZBTDebuggable::debugLog, nullptr) << "opened by the first line switched on";
    // The mask is a set of bits: 3 lets level 2 through because 2 & 3 is not 0, while level 4 is
    // dropped because 4 & 3 is 0.
    ZBTDebuggable::debugMask = 3;
    on.debug(2, "shown %d", 2);
    EXPECT_NE(ZBTDebuggable::debugLog, nullptr);
    on.debug(4, "masked %d", 4);
    ZBTDebuggable::debugMask = 0;
  }
  EXPECT_EQ(ZBTDebuggable::debugLog, nullptr) << "the last object closes the file";
  EXPECT_EQ(Read(env_.Path("victim")), "keep");
  const std::string text = Read(fallback);
  EXPECT_NE(text.find("Hello from pid " + std::to_string(getpid())), std::string::npos);
  EXPECT_NE(text.find("TEST: shown 2\n"), std::string::npos);
  EXPECT_EQ(text.find("masked"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(fallback.c_str(), &st), 0);
  // The log is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ZBTDebuggable::setDebugFolder(nullptr);
  ZBTDebuggable date;
  // Zero is shown as a word and not as a date. One day, 86400 seconds, falls in 1970 in every time
  // zone, so the year can be checked without knowing the local one.
  EXPECT_STREQ(date.dateToString(0), "now");
  const std::string when = date.dateToString(86400);
  EXPECT_EQ(when.find('\n'), std::string::npos);
  EXPECT_NE(when.find("1970"), std::string::npos);
}

// With the debug levels off, the file utilities never look for the debug
// folder: no folder is made and the settings store is not opened.
TEST_F(KxFileTest, DebugOffResolvesNoFolder) {
  ASSERT_EQ(ZBTDebuggable::debugMask, 0u);
  ZBTDebuggable::setDebugFolder(nullptr);
  env_.SetEnv("SOLMIRA_KXDEBUG_DIR", "");
  env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("logroot"));
  env_.SetEnv("HOME", env_.Path("home"));
  env_.SetEnv("XDG_RUNTIME_DIR", "");
  // A store that exists, so that opening it would show.
  const uint32_t one = 1;
  bool atCreate = false;
  ASSERT_EQ(zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, "Probe", KEY_ALL_ACCESS, "v", REG_DWORD,
                                    &one, 4, &atCreate),
            ERROR_SUCCESS);
  // Closes the connection that the set-up above opened. A later use of the store would have to
  // open it again and so be seen by the watch.
  zb::os::RegCloseThreadConnections();
  // The test's own files lie a level down, where the watch does not look.
  mkdir(env_.Path("work").c_str(), 0755);
  mkdir(env_.Path("work/sub").c_str(), 0755);

  // Every open or creation in the test's folder shows up here.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added once the set-up is done, so its own files cause no events. A watch covers the entries of
  // this folder and not those of folders below it.
  ASSERT_GE(inotify_add_watch(watch, env_.dir().c_str(), IN_OPEN | IN_CREATE), 0);
  {
    ZBFile file;
    ASSERT_EQ(file.open(env_.Path("work/f").c_str(), ZBFile::OPEN_CREATE), 0);
    EXPECT_EQ(file.putLine("x", true), 0);
    file.debug(1, "switched off");
    ZBDirectory dir;
    EXPECT_EQ(dir.open(env_.Path("work/sub").c_str()), 0);
  }
  std::vector<std::string> touched;
  // The events are read in place through a cast, so the buffer needs the alignment of the event
  // structure.
  alignas(inotify_event) char events[4096];
  // The descriptor does not block: once the queue is empty, read returns -1 and the loop ends.
  for (ssize_t got; (got = ::read(watch, events, sizeof(events))) > 0;) {
    for (char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      touched.push_back(event->len > 0 ? event->name : "(folder)");
      // Events vary in length. The header is followed by `len` bytes of name with padding, and
      // `len` is 0 when the folder itself was touched.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(touched, std::vector<std::string>{}) << "registry.db: " << env_.registry();
  EXPECT_EQ(access(env_.Path("logroot").c_str(), F_OK), -1);
  EXPECT_EQ(access(env_.Path("home").c_str(), F_OK), -1);
}

// A process without an instance still gets its file utilities: the debug
// folder falls back without reading the instance's settings.
TEST_F(KxFileTest, WorksWithoutAnInstance) {
  // Runs in a child because the focus and the debug folder are settings of the whole process and
  // would otherwise carry over to later tests.
  const int rc = zbtest::RunInChild([&] {
    ZBPI_Focus::setFocus("");
    ZBTDebuggable::setDebugFolder(nullptr);
    env_.SetEnv("SOLMIRA_KXDEBUG_DIR", "");
    ZBFile file;
    return file.open(env_.Path("nofocus").c_str(), ZBFile::OpenMode_t(3), 0, 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// --- Directories and file operations ----------------------------------------------

std::vector<std::string> ListAll(ZBDirectory& dir) {
  // Reads on from wherever the directory stands until the null at its end, so it has to be opened
  // again before a second listing.
  std::vector<std::string> names;
  while (char* name = dir.read()) names.push_back(name);
  return names;
}

TEST_F(KxFileTest, DirectoryListing) {
  Write("a.log", "12345");
  Write("B.txt", "123");
  ZBDirectory dir;
  EXPECT_EQ(dir.read(), nullptr);
  EXPECT_EQ(dir.getLastError(), -1);
  // The path works with and without a trailing slash. The second round opens an object that is
  // still open, which starts the listing afresh.
  for (const std::string& name : {env_.dir(), env_.dir() + "/"}) {
    ASSERT_EQ(dir.open(name.c_str()), 0);
    std::vector<std::string> names = ListAll(dir);
    EXPECT_EQ(dir.getLastError(), 0) << "the end is no failure";
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    // After the two dot entries the order is up to the file system, so the names are sorted; by
    // bytes, capital B comes before a.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B.txt", "a.log"}));
    EXPECT_EQ(dir.read(), nullptr);
    EXPECT_EQ(dir.getLastError(), 0);
  }
  ASSERT_EQ(dir.open(env_.dir().c_str()), 0);
  // 5 bytes of a.log and 3 of B.txt. The scan uses up the listing, which is why the directory is
  // opened again before each following call.
  EXPECT_EQ(dir.sumSizes(), 8);
  ASSERT_EQ(dir.open(env_.dir().c_str()), 0);
  std::string found;
  // 0 means found, with the full path in the string, and 1 means that no name matched.
  EXPECT_EQ(dir.findFileByPattern(".log", found), 0);
  EXPECT_EQ(found, env_.Path("a.log"));
  ASSERT_EQ(dir.open(env_.dir().c_str()), 0);
  EXPECT_EQ(dir.findFileByPattern(".LOG", found), 1) << "case-sensitive";
  EXPECT_EQ(dir.close(), 0);
  EXPECT_EQ(dir.sumSizes(), -1) << "not open";

  struct Row {
    std::string folder;
    int error;
  };
  const Row rows[] = {{"", -1}, {env_.Path("none"), 2}, {env_.Path("a.log"), 2}};
  for (const Row& row : rows) {
    ZBDirectory bad;
    EXPECT_EQ(bad.open(row.folder.c_str()), -1) << row.folder;
    EXPECT_EQ(bad.getLastError(), row.error) << row.folder;
  }
  mkdir(env_.Path("closed").c_str(), 0700);
  const std::string closed = env_.Path("closed");
  chmod(env_.dir().c_str(), 0755);
  EXPECT_EQ(AsNobody([&] {
              ZBDirectory denied;
              if (denied.open(closed.c_str()) != -1) return 1;
              return denied.getLastError();
            }),
            13);

  ZBDirectoryW wide;
  // Widens byte by byte, which is right for a path of plain ASCII characters.
  const std::wstring folder = std::wstring(env_.dir().begin(), env_.dir().end());
  ASSERT_EQ(wide.open(folder.c_str()), 0);
  int count = 0;
  while (wchar_t* name = wide.read()) {
    if (count == 0) {
      EXPECT_EQ(std::wstring(name), L".");
    }
    ++count;
  }
  // The two dot entries, a.log, B.txt and the folder made for the denied case.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(wide.getLastError(), 0);
  EXPECT_EQ(wide.open(L""), -1);
  EXPECT_EQ(wide.open((folder + L"/none").c_str()), -1);
  EXPECT_EQ(wide.getLastError(), 2);
}

TEST_F(KxFileTest, DirectoryBulkOperations) {
  mkdir(env_.Path("src").c_str(), 0755);
  mkdir(env_.Path("dst").c_str(), 0755);
  Write("src/one", "1");
  Write("src/Skip.me", "s");
  Write("dst/one", "old content");
  ZBDirectory dir;
  EXPECT_EQ(dir.copyFiles(env_.Path("dst").c_str(), nullptr), -1) << "not open";
  ASSERT_EQ(dir.open(env_.Path("src").c_str()), 0);
  // The second argument names a file to leave out. It matches whatever the case, SKIP.ME for
  // Skip.me, unlike findFileByPattern.
  EXPECT_EQ(dir.copyFiles(env_.Path("dst").c_str(), "SKIP.ME"), 0);
  EXPECT_EQ(Read(env_.Path("dst/one")), "1") << "an existing target is overwritten";
  EXPECT_EQ(access(env_.Path("dst/Skip.me").c_str(), F_OK), -1);

  mkdir(env_.Path("src/sub").c_str(), 0755);
  ASSERT_EQ(dir.open(env_.Path("src").c_str()), 0);
  EXPECT_EQ(dir.copyFiles(env_.Path("dst").c_str(), nullptr), -1) << "a sub-folder fails";
  EXPECT_EQ(dir.getLastError(), 5);

  ASSERT_EQ(dir.open(env_.Path("src").c_str()), 0);
  EXPECT_EQ(dir.removeFiles(nullptr), -1) << "fails at the sub-folder";
  // Removal holds the system's EISDIR here, while the copy above held Windows' 5 for the same
  // sub-folder.
  EXPECT_EQ(dir.getLastError(), EISDIR);
  rmdir(env_.Path("src/sub").c_str());
  Write("src/keep", "k");
  Write("src/gone", "g");
  ASSERT_EQ(dir.open(env_.Path("src").c_str()), 0);
  // The files to remove may include some left by the failed run, since it stopped at the
  // sub-folder and the order of the entries is not fixed.
  EXPECT_EQ(dir.removeFiles("KEEP"), 0);
  ASSERT_EQ(dir.open(env_.Path("src").c_str()), 0);
  std::vector<std::string> names = ListAll(dir);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "keep"}));

  mkdir(env_.Path("empty").c_str(), 0755);
  ASSERT_EQ(dir.open(env_.Path("empty").c_str()), 0);
  EXPECT_EQ(dir.sumSizes(), 0);

  uint64_t freeKb = 0;
  uint64_t totalKb = 0;
  uint32_t unit = 0;
  // The call takes a writable char pointer, hence an array here and data() on a string below.
  char root[] = "/";
  EXPECT_EQ(dir.getFreeSpace(root, &freeKb, &totalKb, &unit), 0);
  EXPECT_EQ(unit, 1024u);
  EXPECT_GT(totalKb, 0u);
  EXPECT_LE(freeKb, totalKb);
  std::string missing = env_.Path("none");
  EXPECT_EQ(dir.getFreeSpace(missing.data(), &freeKb, &totalKb, &unit), -1);
  EXPECT_EQ(dir.getLastError(), 2);

  int error = 0;
  EXPECT_EQ(ZBCopyFile(env_.Path("none").c_str(), env_.Path("x").c_str(), &error), -1);
  EXPECT_EQ(error, 2);
}

// A copy whose target is its own source, under any name, is refused with 32
// and leaves the file as it was (it used to empty it).
TEST_F(KxFileTest, CopyOntoItselfIsRefused) {
  mkdir(env_.Path("d").c_str(), 0755);
  Write("d/f", "content");
  // A hard link has a different path but is the same file, so comparing names cannot catch it; the
  // check has to go by the file's identity.
  ASSERT_EQ(link(env_.Path("d/f").c_str(), env_.Path("hard").c_str()), 0);
  ASSERT_EQ(symlink(env_.Path("d/f").c_str(), env_.Path("soft").c_str()), 0);
  struct Row {
    std::string source;
    std::string target;
  };
  const Row rows[] = {
      {env_.Path("d/f"), env_.Path("d/f")},      {env_.Path("d/f"), env_.Path("d/./f")},
      {env_.Path("d/f"), env_.Path("d/../d/f")}, {env_.Path("d/f"), env_.Path("hard")},
      {env_.Path("hard"), env_.Path("d/f")},     {env_.Path("d/f"), env_.Path("soft")},
      {env_.Path("soft"), env_.Path("d/f")},
  };
  for (const Row& row : rows) {
    int error = 0;
    EXPECT_EQ(ZBCopyFile(row.source.c_str(), row.target.c_str(), &error), -1) << row.target;
    EXPECT_EQ(error, static_cast<int>(ERROR_SHARING_VIOLATION)) << row.target;
    // Checked after each row, because opening the target for a copy would empty the source before
    // anything was read from it.
    EXPECT_EQ(Read(env_.Path("d/f")), "content") << row.source << " -> " << row.target;
  }

  // A folder copied into itself keeps every file.
  Write("d/g", "more");
  ZBDirectory dir;
  ASSERT_EQ(dir.open(env_.Path("d").c_str()), 0);
  EXPECT_EQ(dir.copyFiles(env_.Path("d").c_str(), nullptr), -1);
  EXPECT_EQ(dir.getLastError(), static_cast<int>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Read(env_.Path("d/f")), "content");
  EXPECT_EQ(Read(env_.Path("d/g")), "more");
}

TEST_F(KxFileTest, RecursiveMkdir) {
  struct Row {
    std::string path;
    int result;
    int error;
  };
  const Row rows[] = {
      {env_.Path("a/b/c"), 0, 0},
      {env_.Path("a/b/c"), 0, 0},  // existing
      {env_.Path("x/y/"), 0, 0},
      {env_.Path("a/b/c") + std::string(1100, 'n'), -1, -777},
      {env_.Path("file/sub"), -1, ENOTDIR},
  };
  // An ordinary file in the middle of a path, so that the last row cannot make a folder below it.
  Write("file", "");
  for (const Row& row : rows) {
    // Reset so that an errno left from an earlier row cannot pass for this one. The over-long path
    // puts -777 there, a number that no system call sets.
    errno = 0;
    EXPECT_EQ(zbRecursiveMkdir(row.path.c_str()), row.result) << row.path;
    if (row.result != 0) {
      EXPECT_EQ(errno, row.error) << row.path;
    } else {
      EXPECT_EQ(ZBFile::isFile(row.path.c_str()), 0) << row.path;
    }
  }
}

TEST_F(KxFileTest, SafeRenameAndRmdir) {
  FakeSleep sleep;
  Write("from", "f");
  EXPECT_EQ(zbSafeRename(env_.Path("from").c_str(), env_.Path("to").c_str()), 0);
  EXPECT_EQ(Read(env_.Path("to")), "f");
  // The first rename took the source away, so this one fails with ENOENT. The count further down
  // shows that neither it nor the rmdir of a full folder was retried.
  EXPECT_EQ(zbSafeRename(env_.Path("from").c_str(), env_.Path("to").c_str()), -1);
  EXPECT_EQ(errno, ENOENT) << "other errors return at once";
  mkdir(env_.Path("full").c_str(), 0755);
  Write("full/x", "");
  EXPECT_EQ(zbSafeRmdir(env_.Path("full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(sleep.count(), 0);
  mkdir(env_.Path("gone").c_str(), 0755);
  EXPECT_EQ(zbSafeRmdir(env_.Path("gone").c_str()), 0);

  // Denied: 20 tries, 19 waits, errno kept.
  chmod(env_.dir().c_str(), 0755);
  const std::string to = env_.Path("to");
  const std::string full = env_.Path("full");
  // The folder has mode 0755 and belongs to root, so nobody may not change its entries and both
  // calls get EACCES. Rename sleeps 19 times and rmdir another 19, which gives 38.
  EXPECT_EQ(AsNobody([&] {
              FakeSleep inner;
              if (zbSafeRename(to.c_str(), (to + "2").c_str()) != -1 || errno != EACCES) return 1;
              if (inner.count() != 19) return 2;
              if (zbSafeRmdir(full.c_str()) != -1 || errno != EACCES) return 3;
              return inner.count() == 38 ? 0 : 4;
            }),
            0);
}

// Only a denied permission is worth waiting for. A rename never replaces what
// is there (as Windows' rename does not); EPERM (a sticky folder) is final.
TEST_F(KxFileTest, SafeRenameAndRmdirFailAtOnce) {
  Write("a", "a");
  Write("b", "b");
  // POSIX rename reports success and does nothing when both names are links to one file, so the
  // EEXIST expected for this pair has to come from the helper.
  ASSERT_EQ(link(env_.Path("a").c_str(), env_.Path("a2").c_str()), 0);
  mkdir(env_.Path("dir1").c_str(), 0755);
  // An empty target folder would be replaced by a plain POSIX rename, so this pair checks the
  // refusal for folders.
  mkdir(env_.Path("dir2").c_str(), 0755);
  // A sticky folder others may write, holding root's file and folder.
  chmod(env_.dir().c_str(), 0755);
  mkdir(env_.Path("sticky").c_str(), 0755);
  // A separate chmod, because the mode given to mkdir is reduced by the umask. In a sticky folder
  // others may create entries but may not rename or remove those of another owner.
  chmod(env_.Path("sticky").c_str(), 01777);
  Write("sticky/f", "f");
  mkdir(env_.Path("sticky/d").c_str(), 0755);
  struct Row {
    std::string from;  // empty: zbSafeRmdir of `to`
    std::string to;
    bool asNobody;
    int error;
  };
  const Row rows[] = {
      {env_.Path("a"), env_.Path("b"), false, EEXIST},
      {env_.Path("a"), env_.Path("a2"), false, EEXIST},  // a hard link of itself
      {env_.Path("dir1"), env_.Path("dir2"), false, EEXIST},
      {env_.Path("none"), env_.Path("c"), false, ENOENT},
      {env_.Path("sticky/f"), env_.Path("sticky/g"), true, EPERM},
      {"", env_.Path("sticky/d"), true, EPERM},
  };
  for (const Row& row : rows) {
    auto attempt = [&row] {
      FakeSleep sleep;
      const int rc = row.from.empty() ? zbSafeRmdir(row.to.c_str())
                                      : zbSafeRename(row.from.c_str(), row.to.c_str());
      if (rc != -1) return 100;
      // The sleeps are checked before errno is returned, so a call that waited first fails with
      // 101 even if its errno is right. Both codes lie well above the errno values in the table.
      if (sleep.count() != 0) return 101;
      return errno;
    };
    EXPECT_EQ(row.asNobody ? AsNobody(attempt) : attempt(), row.error) << row.from << " " << row.to;
  }
  zb::os::SetLastError(0);
  // The refusal is reported in both styles: errno in the rows above, and here the Windows number
  // as the thread's last error.
  EXPECT_EQ(zbSafeRename(env_.Path("a").c_str(), env_.Path("b").c_str()), -1);
  EXPECT_EQ(zb::os::GetLastError(), ERROR_ALREADY_EXISTS);
  // Each pair must be exactly as before, both names present with their own content: a refused
  // rename may not move or replace anything.
  EXPECT_EQ(Read(env_.Path("a")), "a");
  EXPECT_EQ(Read(env_.Path("b")), "b");
  EXPECT_EQ(Read(env_.Path("a2")), "a");
  EXPECT_EQ(ZBFile::isFile(env_.Path("dir1").c_str()), 0);
  EXPECT_EQ(ZBFile::isFile(env_.Path("sticky/f").c_str()), 1);
  EXPECT_EQ(ZBFile::isFile(env_.Path("sticky/d").c_str()), 0);
}

}  // namespace
