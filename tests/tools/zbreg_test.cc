// The zbreg command run as a separate process on the test's own store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_hives.h"
#include "support/profile_fixture.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

// Runs the zbreg binary in a child process and checks its exit code, its output and what it leaves
// in the registry store. A test usually sets up keys through RegKey in this process, runs the
// command through Zbreg or ZbregAsked, then reads the store back with DumpPath or Value. Parent
// and child meet through the environment: the child is spawned with environ, so a store path
// changed with SetEnv before a run applies to the command as well as to the checks after it.
extern char** environ;

namespace {

using zb::os::RegKey;

// The exit code stays -1 when the process was never started, so a failed spawn cannot pass for
// zbreg's own 0 or 1. A death by signal is stored as 128 plus the signal number.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads from the current offset to the end. A read error ends the text just as the end of the file
// does.
std::string Slurp(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs zbreg with `args`; stdin is /dev/null, so nothing is confirmed.
// `stack_kib`, when given, limits its stack (through the shell's ulimit);
// `limit_seconds`, when given, kills it after that long (exit code 137).
Result Zbreg(const std::vector<std::string>& args, int stack_kib = 0, int limit_seconds = 0) {
  Result r;
  // Files instead of pipes: no deadlock on large output.
  char out_name[] = "/tmp/zbreg_out.XXXXXX";
  char err_name[] = "/tmp/zbreg_err.XXXXXX";
  // The names are unlinked as soon as both files are open. The descriptors keep the files alive,
  // so nothing stays in /tmp even if the test dies halfway.
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> line;
  // The shell takes the first word after the script as $0 and the rest as $@. With a stack of 128
  // and the argument "query", it sets the limit and then execs zbreg with "query". Because of the
  // exec the process id stays the same, so waitpid sees the status of the real command and not
  // that of a shell in between.
  if (stack_kib != 0)
    line = {"/bin/sh", "-c", "ulimit -s " + std::to_string(stack_kib) + " && exec \"$0\" \"$@\""};
  // This comes after the shell part and before the binary, so when both limits are given the shell
  // execs timeout, which in turn starts zbreg under the inherited stack limit.
  if (limit_seconds != 0)
    line.insert(line.end(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(limit_seconds)});
  line.push_back(ZBREG_BINARY);
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `line`, so `line` must not change from here until the
  // spawn is done.
  for (const std::string& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a usable path. That holds for the
  // shell, for timeout and for ZBREG_BINARY.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A wait interrupted by a signal is simply tried again.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A process killed by SIGKILL gives 128 + 9 = 137, the same number a shell would report.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child wrote through duplicates of these descriptors, which share one file offset with
  // them. The offset therefore stands at the end of the output, and without the rewind Slurp would
  // read nothing.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = Slurp(out_fd);
  r.err = Slurp(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// Runs zbreg with `args` on a terminal; once it asks its question, runs
// `meanwhile` and answers `answer`. Result::out holds all it wrote there.
Result ZbregAsked(const std::vector<std::string>& args, const std::function<void()>& meanwhile,
                  const std::string& answer) {
  Result r;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process,
  // and O_CLOEXEC keeps the master side out of the child.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const std::string slave_name = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The terminal's slave side is opened only in the child, as stdin, stdout and stderr. Error
  // messages therefore arrive in Result::out, and Result::err stays empty.
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, slave_name.c_str(), O_RDWR | O_NOCTTY, 0);
  std::vector<std::string> line = {ZBREG_BINARY};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  bool asked = false;
  while (started) {
    pollfd p{master, POLLIN, 0};
    // The reading stops after 60 seconds without output.
    if (poll(&p, 1, 60000) <= 0) break;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    // Once the child has exited, nobody holds the slave side open any more and the read fails or
    // returns 0. That is the normal way out of this loop.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
    // The search covers all text so far, because the question may arrive split over two reads. The
    // question then stays in the text, so `asked` is what keeps the answer from being sent a
    // second time.
    if (!asked && r.out.find("(Yes/No)? ") != std::string::npos) {
      asked = true;
      // This must run before the answer is written: zbreg is still waiting for input, so the
      // change surely falls between its question and its deletion.
      meanwhile();
      // A terminal in its default line mode hands over input only once the line is complete, hence
      // the newline.
      const std::string text = answer + "\n";
      if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
    }
  }
  if (started) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(master);
  return r;
}

// A file that cannot be opened yields an empty string, so comparing with known, non-empty content
// also catches a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every key below `key` with its values, in enumeration order, as text.
void Dump(const RegKey& key, const std::string& rel, std::string* out) {
  *out += "[" + rel + "]\n";
  // Names and data are written with their length in front, so newlines or zero bytes inside them
  // cannot make two different trees look alike. A value "v" of type REG_SZ holding "x" and its
  // terminator becomes "1:v 1 2:x\0".
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t i = 0;
  for (; key.EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    *out += std::to_string(name.size()) + ":" + name + " " + std::to_string(type) + " " +
            std::to_string(data.size()) + ":" + std::string(data.begin(), data.end()) + "\n";
  }
  // The names are gathered before the descent, so the enumeration of this key is finished before
  // any child is opened.
  std::vector<std::string> subkeys;
  for (i = 0; key.EnumKey(i, &name) == ERROR_SUCCESS; ++i) subkeys.push_back(name);
  for (const std::string& sub : subkeys) {
    RegKey child;
    // ASSERT_EQ can only be used in a function returning void, and it leaves just this call. That
    // is why the text goes out through a pointer; the callers go on with what was collected.
    ASSERT_EQ(child.Open(key, sub, KEY_READ), ERROR_SUCCESS) << sub;
    Dump(child, rel + "\\" + sub, out);
  }
}

// The top key is labelled with an empty relative path, so dumps of the same tree taken from two
// stores compare equal. An empty `path` dumps the whole machine hive.
std::string DumpPath(const std::string& path) {
  RegKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ), ERROR_SUCCESS) << path;
  std::string out;
  Dump(key, "", &out);
  return out;
}

class ZbregTest : public ::testing::Test {
 protected:
  // gtest calls TearDown before it destroys the fixture, so this thread's connections are closed
  // while env_ still exists.
  void TearDown() override { zb::os::RegCloseThreadConnections(); }

  // Missing parent keys are created along the way; the deep tree test gets its 512 levels from a
  // single call. A failure is recorded with EXPECT, as ASSERT cannot be used in a function that
  // returns a value.
  RegKey MustCreate(const std::string& path) {
    RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, 0, nullptr), ERROR_SUCCESS)
        << path;
    return key;
  }

  // The bytes are stored exactly as given and no terminator is added. Callers that want one must
  // include it and pass the length explicitly, because a string built from a plain literal stops
  // at the first zero.
  void Set(RegKey& key, const std::string& name, uint32_t type, const std::string& bytes) {
    EXPECT_EQ(key.SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())),
              ERROR_SUCCESS)
        << name;
  }

  // Asks for the size first and then for the data. A missing value and a value of zero length both
  // return an empty vector, so a caller that must tell them apart has to look at the type too.
  std::vector<uint8_t> Value(const std::string& path, const std::string& name, uint32_t* type) {
    RegKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ), ERROR_SUCCESS);
    uint32_t size = 0;
    if (key.QueryValue(name, type, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<uint8_t> data(size);
    EXPECT_EQ(key.QueryValue(name, type, data.data(), &size), ERROR_SUCCESS);
    return data;
  }

  zbtest::TestEnv env_;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a tree of awkward names and data, exports it, imports the file into a second store and
// compares the raw dumps. Exporting again from that store then has to give the identical text.
TEST_F(ZbregTest, ExportThenImportReproducesTheTreeExactly) {
  RegKey root = MustCreate("Tree");
  Set(root, "", REG_SZ, std::string("default\0", 8));
  Set(root, "plain", REG_SZ, std::string("hello \"world\" C:\\path\0", 22));
  Set(root, "lines", REG_SZ, std::string("one\ntwo\r\n\0", 10));
  // The dump compares raw bytes, so these 3 bytes must not come back as 4 with a terminator added.
  // The next rows likewise fix inner zeros, doubled terminators and invalid UTF-8.
  Set(root, "no terminator", REG_SZ, "abc");
  Set(root, "inner zero", REG_SZ, std::string("a\0b\0", 4));
  Set(root, "two zeros", REG_SZ, std::string("ab\0\0", 4));
  Set(root, "bad utf8", REG_SZ, std::string("\xff\xfe\0", 3));
  // Lengths count UTF-8 bytes: 7 for the first word, 1 for the space, 6 for the two characters and
  // 1 for the terminator make 15.
  Set(root, "unicode", REG_SZ, std::string("Grüße 日本\0", 15));
  Set(root, "empty sz", REG_SZ, "");
  Set(root, "expand", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15));
  // The bytes are little-endian: 01 00 00 80 is the number 80000001 that the exported text is
  // checked for below.
  Set(root, "dword", REG_DWORD, std::string("\x01\x00\x00\x80", 4));
  // Two bytes are not a whole number of this type, so the size has to survive the round trip along
  // with the type.
  Set(root, "short dword", REG_DWORD, std::string("\x01\x02", 2));
  Set(root, "qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8));
  Set(root, "multi", REG_MULTI_SZ, std::string("a\0bb\0\0", 6));
  Set(root, "binary", REG_BINARY, std::string("\0\x01\0\xff\0", 5));
  Set(root, "empty binary", REG_BINARY, "");
  Set(root, "none", REG_NONE, "");
  for (uint32_t type : {REG_DWORD_BIG_ENDIAN, REG_LINK, REG_RESOURCE_LIST,
                        REG_FULL_RESOURCE_DESCRIPTOR, REG_RESOURCE_REQUIREMENTS_LIST}) {
    Set(root, "type" + std::to_string(type), type, std::string("\0z\n", 3));
  }
  // Odd value names.
  Set(root, "with \"quotes\" and \\ and = and ]", REG_SZ, std::string("x\0", 2));
  Set(root, "line\nfeed", REG_DWORD, std::string("\0\0\0\0", 4));
  // In the file a bare @ stands for the default value, so a value really named "@" must not come
  // back as the default one.
  Set(root, "@", REG_SZ, std::string("at\0", 3));
  Set(root, "%percent%", REG_SZ, std::string("..\0", 3));

  // Odd key names and empty keys.
  MustCreate("Tree\\Empty");
  MustCreate("Tree\\Empty\\Deeper\\Still empty");
  RegKey odd = MustCreate("Tree\\close]bracket]");
  Set(odd, "v", REG_BINARY, std::string(300, '\0'));
  MustCreate("Tree\\line\nfeed key");
  MustCreate("Tree\\\"starts with a quote");
  MustCreate("Tree\\..");
  MustCreate("Tree\\%TEMP%");
  MustCreate("Tree\\Ünïcödé");
  MustCreate("Tree\\[bracketed]");

  // The dump has to be taken here, while the environment still points to the first store.
  const std::string before = DumpPath("Tree");
  const std::string file = env_.Path("tree.reg");
  Result r = Zbreg({"export", "HKLM\\Tree", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.rfind("ZBREG Registry Export 1\n", 0), 0u);
  EXPECT_NE(text.find("\"plain\"=\"hello \\\"world\\\" C:\\\\path\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"dword\"=dword:80000001\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
  // The key's own name ends in a bracket, so only the last bracket on the line closes the header.
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Tree\\close]bracket]]\n"), std::string::npos);

  // Into an empty store.
  env_.SetEnv("SOLMIRA_REGISTRY", env_.Path("fresh.db"));
  r = Zbreg({"import", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DumpPath("Tree"), before);

  // And the new store exports the same text.
  r = Zbreg({"export", "HKEY_LOCAL_MACHINE\\tree", env_.Path("again.reg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second export asked for "tree" in lower case. Equal text therefore also shows that keys
  // are found regardless of case and written in their stored spelling.
  EXPECT_EQ(ReadFile(env_.Path("again.reg")), text);
}

// Root runs zbreg on files a user names, in folders that user may change:
// a link there never leads the export to root's file, and a FIFO never holds
// an export or an import.
TEST_F(ZbregTest, ExportAndImportNeverGoThroughAStrangersLinkOrFifo) {
  constexpr uid_t kStranger = 65534;
  MustCreate("Tree");
  const std::string sentinel = env_.Path("sentinel");
  std::ofstream(sentinel) << "root's";
  ASSERT_EQ(0, chmod(sentinel.c_str(), 0600));
  const std::string home = env_.Path("home");
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, symlink(sentinel.c_str(), (home + "/link.reg").c_str()));
  ASSERT_EQ(0, mkfifo((home + "/fifo.reg").c_str(), 0666));
  // lchown changes the owner of the link itself, where chown would follow it and give the sentinel
  // away. The empty name stands for the folder. Giving files to another user needs root.
  for (const char* name : {"/link.reg", "/fifo.reg", ""})
    ASSERT_EQ(0, lchown((home + name).c_str(), kStranger, kStranger));

  const std::vector<std::vector<std::string>> rows = {
      {"export", "HKLM\\Tree", home + "/link.reg"},
      {"export", "HKLM\\Tree", home + "/fifo.reg"},
      {"import", home + "/fifo.reg"},
  };
  for (const auto& args : rows) {
    const std::string what = args[0] + " " + args.back();
    // Opening a FIFO normally blocks until the other end is opened, which nobody does here. The
    // limit of 60 seconds turns such a hang into exit code 137, which fails the next check.
    const Result r = Zbreg(args, 0, 60);
    EXPECT_EQ(r.exit_code, 1) << what << " (137: it did not return)\n" << r.err;
    EXPECT_EQ(ReadFile(sentinel), "root's") << what;
    struct stat st {};
    // The FIFO must still be one afterwards: an export may neither write into it nor replace it
    // with a regular file.
    EXPECT_EQ(0, lstat((home + "/fifo.reg").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
  }
}

// Takes one key through its life on the command line: values of many types are added, shown by
// query, overwritten and deleted, and at the end the whole tree goes.
TEST_F(ZbregTest, AddQueryDelete) {
  struct AddCase {
    std::vector<std::string> args;  // after "add HKLM\App /v NAME"
    uint32_t type;
    std::string bytes;
  };
  // Expected bytes are those in the store: strings gain a terminator and numbers are
  // little-endian, so 0x12345678 becomes 78 56 34 12. In the REG_MULTI_SZ row the typed \0
  // separates the strings, giving a, 0, b, 0, 0.
  const AddCase cases[] = {
      {{"/d", "text"}, REG_SZ, std::string("text\0", 5)},
      {{"/t", "REG_EXPAND_SZ", "/d", "%HOME%"}, REG_EXPAND_SZ, std::string("%HOME%\0", 7)},
      {{"/t", "REG_MULTI_SZ", "/d", "a\\0b"}, REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {{"/t", "REG_DWORD", "/d", "0x12345678"}, REG_DWORD, "\x78\x56\x34\x12"},
      {{"/t", "reg_dword", "/d", "10"}, REG_DWORD, std::string("\x0a\0\0\0", 4)},
      {{"/t", "REG_QWORD", "/d", "0x0102030405060708"},
       REG_QWORD,
       "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {{"/t", "REG_BINARY", "/d", "00ff7f"}, REG_BINARY, std::string("\0\xff\x7f", 3)},
      {{"/t", "REG_NONE"}, REG_NONE, ""},
  };
  // Values are named by their row, and the checks below rely on it: v3 is the REG_DWORD 0x12345678
  // and v6 the REG_BINARY. New rows belong at the end of the table.
  int n = 0;
  for (const AddCase& c : cases) {
    const std::string name = "v" + std::to_string(n++);
    std::vector<std::string> args = {"add", "HKLM\\App\\Sub", "/v", name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Zbreg(args);
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
    // 99 is no type in the table. Starting from 0 would let the REG_NONE row pass even if no type
    // had been returned.
    uint32_t type = 99;
    EXPECT_EQ(Value("App\\Sub", name, &type), Bytes(c.bytes)) << name;
    EXPECT_EQ(type, c.type) << name;
  }
  ASSERT_EQ(Zbreg({"add", "HKLM\\App\\Sub", "/ve", "/d", "default"}).exit_code, 0);
  ASSERT_EQ(Zbreg({"add", "HKLM\\App\\Other"}).exit_code, 0);

  Result r = Zbreg({"query", "HKLM\\App\\Sub"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\nHKEY_LOCAL_MACHINE\\App\\Sub\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("    v0    REG_SZ    text\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    v3    REG_DWORD    0x12345678\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    v6    REG_BINARY    00FF7F\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << r.out;

  r = Zbreg({"query", "hklm\\app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without /s the direct subkeys are listed by path. Other comes before Sub although Sub was
  // created first, and App appears in its stored spelling.
  EXPECT_NE(r.out.find("\nHKEY_LOCAL_MACHINE\\App\\Other\nHKEY_LOCAL_MACHINE\\App\\Sub\n"),
            std::string::npos)
      << r.out;
  r = Zbreg({"query", "HKLM\\App", "/v", "V3", "/s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole output is compared: keys without a match print nothing, and the value name appears
  // as typed, V3, not as stored, v3.
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\App\\Sub\n    V3    REG_DWORD    0x12345678\n");

  // An existing value is overwritten only with /f (stdin is no terminator).
  r = Zbreg({"add", "HKLM\\App\\Sub", "/v", "v0", "/d", "secret-new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("secret-new"), std::string::npos);
  ASSERT_EQ(Zbreg({"add", "HKLM\\App\\Sub", "/v", "v0", "/d", "new", "/f"}).exit_code, 0);
  uint32_t type = 0;
  EXPECT_EQ(Value("App\\Sub", "v0", &type), Bytes(std::string("new\0", 4)));

  // Deletes.
  EXPECT_EQ(Zbreg({"delete", "HKLM\\App\\Sub", "/v", "v1"}).exit_code, 1) << "needs /f";
  ASSERT_EQ(Zbreg({"delete", "HKLM\\App\\Sub", "/v", "v1", "/f"}).exit_code, 0);
  // v1 held data before, so an empty result here does mean that it is gone.
  EXPECT_TRUE(Value("App\\Sub", "v1", &type).empty());
  EXPECT_EQ(Zbreg({"delete", "HKLM\\App\\Sub", "/v", "v1", "/f"}).exit_code, 1);
  ASSERT_EQ(Zbreg({"delete", "HKLM\\App\\Sub", "/va", "/f"}).exit_code, 0);
  RegKey sub;
  // /va removes the values but must leave the key itself, so it still opens and has nothing to
  // enumerate.
  ASSERT_EQ(sub.Open(HKEY_LOCAL_MACHINE, "App\\Sub", KEY_READ), ERROR_SUCCESS);
  std::string name;
  EXPECT_EQ(sub.EnumValue(0, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // This process still has App\Sub open, which must not hold back the deletion of the tree above
  // it.
  ASSERT_EQ(Zbreg({"delete", "HKLM\\App", "/f"}).exit_code, 0);
  EXPECT_EQ(sub.Open(HKEY_LOCAL_MACHINE, "App", KEY_READ), ERROR_FILE_NOT_FOUND);
}

// An import is one change: a bad line anywhere, found by the reader or by
// the store, leaves every key and value as it was (overwrites included).
TEST_F(ZbregTest, ImportWithABadLineChangesNothing) {
  RegKey app = MustCreate("App");
  Set(app, "kept", REG_SZ, std::string("old\0", 4));
  const std::string before = DumpPath("");
  const std::string sound =
      "ZBREG Registry Export 1\n"
      "[HKEY_LOCAL_MACHINE\\App]\n"
      "\"kept\"=\"new\"\n"
      "\"added\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\App\\New\\Deeper]\n"
      "@=\"x\"\n";
  struct BadTail {
    const char* what;
    std::string lines;
    const char* line_no;
  };
  // The first two rows fail while the text is read; the other three read well and are turned down
  // by the store.
  const BadTail cases[] = {
      {"unreadable data", "\"v\"=dword:zz\n", "Line 7"},
      {"unreadable key line", "[HKEY_CURRENT_USER\\X]\n", "Line 7"},
      {"value name too long for the store", "\"" + std::string(16384, 'n') + "\"=\"v\"\n",
       "Line 7"},
      {"key name too long for the store", "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n",
       "Line 7"},
      {"type the store refuses", "\"v\"=hex(c):00\n", "Line 7"},
  };
  for (const BadTail& c : cases) {
    const std::string file = env_.Path("partly.reg");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // zbreg starts.
    std::ofstream(file, std::ios::trunc) << sound << c.lines;
    const Result r = Zbreg({"import", file});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err.rfind(std::string("ERROR: ") + c.line_no, 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(DumpPath(""), before) << c.what;
  }
  // The same lines without the bad tail are applied whole.
  std::ofstream(env_.Path("sound.reg"), std::ios::trunc) << sound;
  // Without this run, an import that never changed anything would pass the loop above.
  const Result r = Zbreg({"import", env_.Path("sound.reg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  uint32_t type = 0;
  EXPECT_EQ(Value("App", "kept", &type), Bytes(std::string("new\0", 4)));
  EXPECT_EQ(Value("App\\New\\Deeper", "", &type), Bytes(std::string("x\0", 2)));
}

// A store whose tail was cut takes no change from zbreg.
TEST_F(ZbregTest, AddToACutStoreIsRefused) {
  RegKey key = MustCreate("Big");
  const std::string big(4000, 'x');
  // 20 values of 4000 bytes make 80000 bytes of data, far more than the 4096 cut off below.
  for (int i = 0; i < 20; ++i) Set(key, "v" + std::to_string(i), REG_BINARY, big);
  zb::os::RegCloseThreadConnections();
  const std::string sound = ReadFile(env_.registry());
  ASSERT_EQ(truncate(env_.registry().c_str(), static_cast<off_t>(sound.size() - 4096)), 0);
  const std::string cut = ReadFile(env_.registry());
  // With /f there is no question to fail on, so the refusal has to come from the state of the
  // store.
  const Result r = Zbreg({"add", "HKLM\\Big", "/v", "late", "/d", "x", "/f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("corrupt"), std::string::npos) << r.err;
  // Compared with == inside EXPECT_TRUE so that a failure does not print two large binary files.
  EXPECT_TRUE(ReadFile(env_.registry()) == cut) << "the cut store was written";
}

// Failures: exit code 1 and one line on stderr, never showing value data.
TEST_F(ZbregTest, FailuresSayOneLineWithoutData) {
  MustCreate("Here");
  std::ofstream(env_.Path("bad.reg")) << "ZBREG Registry Export 1\n[HKLM\\X]\n\"v\"=dword:secret\n";
  std::ofstream(env_.Path("notours.reg")) << "Windows Registry Editor Version 5.00\n";
  const std::vector<std::vector<std::string>> cases = {
      {"query", "HKLM\\Nowhere"},
      {"query", "HKCU\\Here"},
      {"query", "HKLM\\Here", "/v", "missing"},
      {"add", "HKLM\\Here", "/v", "n", "/t", "REG_DWORD", "/d", "secret"},
      {"add", "HKLM\\Here", "/v", "n", "/t", "REG_BINARY", "/d", "secret"},
      {"add", "HKLM\\Here", "/v", "n", "/t", "REG_FOO", "/d", "secret"},
      {"add", "HKLM\\Here", "/v", "n", "/d", "secret", "/bogus"},
      {"delete", "HKLM\\Nowhere", "/f"},
      {"import", env_.Path("bad.reg")},
      {"import", env_.Path("notours.reg")},
      {"import", env_.Path("missing.reg")},
      {"export", "HKLM\\Here", env_.Path("no/such/folder/x.reg")},
      {"frobnicate", "HKLM\\Here"},
  };
  for (const auto& args : cases) {
    const Result r = Zbreg(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << shown << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << shown << r.err;
    // The unknown command and the unknown switch may write more than one line; the other failures
    // may not.
    if (args[0] != "frobnicate" && args.back() != "/bogus") {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
    }
  }
  // Nothing was written by the failed adds.
  uint32_t type = 0;
  EXPECT_TRUE(Value("Here", "n", &type).empty());
}

// Key paths as a person types them: a value needs a key below the hive
// root, and a path with an empty name in it is a typing mistake, refused
// before the store (which passes over such runs) sees it.
TEST_F(ZbregTest, KeyPathsMustNameEveryKeyAndValuesAKeyBelowTheRoot) {
  // The users hive gets a path of its own where nothing has been created, so the check after the
  // loop can tell whether a refused command wrote to it.
  env_.SetEnv("SOLMIRA_REGISTRY_USERS", env_.Path("users.db"));
  RegKey here = MustCreate("Here\\Sub");
  Set(here, "v", REG_SZ, std::string("x\0", 2));
  std::ofstream(env_.Path("root.reg"))
      << "ZBREG Registry Export 1\n[HKEY_LOCAL_MACHINE]\n\"n\"=\"x\"\n";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The backslashes are doubled for C++: "HKLM\\Here\\\\Sub" is typed as HKLM\Here\\Sub, with an
  // empty name between the last two separators. The first three rows are about values directly in
  // a hive root instead.
  const Case refused[] = {
      {{"add", "HKLM", "/v", "n", "/d", "x", "/f"}, "below the hive root"},
      {{"add", "HKU\\", "/ve", "/d", "x", "/f"}, "below the hive root"},
      {{"import", env_.Path("root.reg")}, "Line 3: a value needs a key below the hive root"},
      {{"add", "HKLM\\SOFTWARE\\\\\\\\T", "/v", "n", "/d", "x"}, "Invalid key name"},
      {{"add", "HKLM\\Here//T"}, "Invalid key name"},
      {{"add", "HKLM\\\\Here"}, "Invalid key name"},
      {{"add", "HKLM\\\\"}, "Invalid key name"},
      {{"add", "HKLM\\Here\\T\\\\"}, "Invalid key name"},
      {{"query", "HKLM\\Here\\\\Sub"}, "Invalid key name"},
      {{"delete", "HKLM\\Here\\\\Sub", "/f"}, "Invalid key name"},
      {{"delete", "HKLM\\Here\\\\Sub", "/v", "v", "/f"}, "Invalid key name"},
      {{"export", "HKLM\\Here\\\\Sub", env_.Path("x.reg")}, "Invalid key name"},
  };
  const std::string before = DumpPath("");
  for (const Case& c : refused) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Result r = Zbreg(c.args);
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << r.err;
    EXPECT_EQ(DumpPath(""), before) << shown;
  }
  RegKey users;
  EXPECT_EQ(users.Open(HKEY_USERS, "", KEY_READ), ERROR_FILE_NOT_FOUND) << "HKU was written";
  // A refused export must fail before it creates its output file.
  EXPECT_FALSE(std::ifstream(env_.Path("x.reg")).good());

  // One trailing separator is no empty name; the root takes keys.
  Result r = Zbreg({"query", "HKLM\\Here\\Sub\\", "/v", "v"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Zbreg({"add", "HKLM\\Here\\New\\", "/v", "n", "/d", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  uint32_t type = 0;
  EXPECT_EQ(Value("Here\\New", "n", &type), Bytes(std::string("x\0", 2)));
  EXPECT_EQ(Zbreg({"query", "HKLM\\"}).exit_code, 0);
}

// Through a loaded user hive, delete, export and import work on that hive,
// and an export names its keys by their own path: re-importing it never
// reaches the machine's keys.
TEST_F(ZbregTest, DeleteExportImportThroughALoadedHive) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const std::string sid = "S-1-5-21-10-20-30-7003";
  RegKey plain = MustCreate("Software\\Vendor");
  Set(plain, "Who", REG_SZ, std::string("machine\0", 8));
  // This machine key lies exactly where the user hive is loaded below. While the hive is loaded it
  // hides this key, so a command that reached the wrong one would show up as "machine" or change
  // it.
  RegKey shadowed = MustCreate(sid + "\\Software\\Vendor");
  Set(shadowed, "Who", REG_SZ, std::string("machine\0", 8));
  const std::string hive = env_.Path("NTUSER.DAT");
  zbtest::WriteUserHive(env_, hive, {{"Software\\Vendor", "Who", "user"}});
  ASSERT_EQ(zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive), 0u);
  const std::string key = "HKLM\\" + sid + "\\Software\\Vendor";

  Result r = Zbreg({"export", key, env_.Path("user.reg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string exported = ReadFile(env_.Path("user.reg"));
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\" + sid + "\\Software\\Vendor]\n\"Who\"=\"user\""),
            std::string::npos)
      << exported;
  r = Zbreg({"delete", key, "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ofstream(env_.Path("in.reg"), std::ios::trunc)
      << "ZBREG Registry Export 1\n[HKEY_LOCAL_MACHINE\\" << sid << "\\Imported]\n\"v\"=\"x\"\n";
  r = Zbreg({"import", env_.Path("in.reg")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Zbreg({"query", "HKLM\\" + sid + "\\Imported", "/v", "v"});
  EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\" + sid + "\\Imported"), std::string::npos) << r.out;
  // The failure also shows that the hidden machine key does not come into view once the hive's own
  // key is deleted.
  r = Zbreg({"query", key});
  EXPECT_EQ(r.exit_code, 1) << "the user's key was not deleted: " << r.out;

  // Only after unloading do paths below the SID lead to the machine's keys again, so the checks
  // that they are untouched have to come after this.
  ASSERT_EQ(zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid), 0u);
  uint32_t type = 0;
  EXPECT_EQ(Value("Software\\Vendor", "Who", &type), Bytes(std::string("machine\0", 8)));
  EXPECT_EQ(Value(sid + "\\Software\\Vendor", "Who", &type), Bytes(std::string("machine\0", 8)));
  RegKey gone;
  EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, sid + "\\Imported", KEY_READ), ERROR_FILE_NOT_FOUND);
}

// A delete removes the key the person confirmed: a hive unloaded while the
// question waits leaves the machine hive's key of the same name alone.
TEST_F(ZbregTest, DeleteRemovesOnlyTheKeyThatWasConfirmed) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a hive needs root";
  const std::string sid = "S-1-5-21-10-20-30-7004";
  RegKey shadowed = MustCreate(sid + "\\Software\\Vendor");
  Set(shadowed, "Who", REG_SZ, std::string("machine\0", 8));
  const std::string hive = env_.Path("NTUSER.DAT");
  zbtest::WriteUserHive(env_, hive, {{"Software\\Vendor", "Who", "user"}});
  ASSERT_EQ(zb::os::RegLoadKey(HKEY_LOCAL_MACHINE, sid, hive), 0u);
  const Result r = ZbregAsked(
      {"delete", "HKLM\\" + sid + "\\Software\\Vendor"},
      [&] { EXPECT_EQ(zb::os::RegUnLoadKey(HKEY_LOCAL_MACHINE, sid), 0u); }, "y");
  // If the question never appeared, the hive was never unloaded and the checks below would prove
  // nothing.
  EXPECT_NE(r.out.find("(Yes/No)?"), std::string::npos) << r.out;
  EXPECT_NE(r.exit_code, 0) << r.out;
  uint32_t type = 0;
  EXPECT_EQ(Value(sid + "\\Software\\Vendor", "Who", &type), Bytes(std::string("machine\0", 8)));
}

// The deepest tree the store holds is walked on a small stack: query /s
// and export keep one level of the walk on the heap, not a call frame.
TEST_F(ZbregTest, DeepestTreeIsWalkedOnASmallStack) {
  std::string path = "Deep";
  // The loop adds 511 names to the first one, which makes the 512 keys counted below.
  for (int level = 1; level < 512; ++level) path += "\\k";
  RegKey deepest = MustCreate(path);
  Set(deepest, "v", REG_SZ, std::string("bottom\0", 7));
  constexpr int kStackKib = zbtest::kSanitized ? 1024 : 128;  // the sanitizers' frames are larger
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  Result r = Zbreg({"query", "HKLM\\Deep", "/s"}, kStackKib);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, "\nHKEY_LOCAL_MACHINE\\Deep"), 512u);
  EXPECT_EQ(count(r.out, "bottom"), 1u);
  r = Zbreg({"query", "HKLM\\Deep", "/s", "/v", "v"}, kStackKib);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the deepest key has a value "v", so the 511 keys above it are walked without being
  // printed.
  EXPECT_EQ(count(r.out, "\nHKEY_LOCAL_MACHINE\\Deep"), 1u);
  r = Zbreg({"export", "HKLM\\Deep", env_.Path("deep.reg")}, kStackKib);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string exported = ReadFile(env_.Path("deep.reg"));
  EXPECT_EQ(count(exported, "[HKEY_LOCAL_MACHINE\\Deep"), 512u);

  // The export reads back into the same tree.
  const std::string before = DumpPath("Deep");
  RegKey root;
  ASSERT_EQ(root.Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS), ERROR_SUCCESS);
  // The tree is removed first, so the import has to rebuild it from the file alone.
  ASSERT_EQ(root.DeleteTree("Deep"), ERROR_SUCCESS);
  r = Zbreg({"import", env_.Path("deep.reg")}, kStackKib);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DumpPath("Deep"), before);
}

}  // namespace
