// The settings store handle over a real store file: key paths, typed values,
// register errors and their reports, defaults, and bad input.
#include "shared/zblib/zbplatforminfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/winerror.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace {

// The trailing backslash lets a test append a section name directly. Instance001 is the focus a
// handle starts with in these tests, so this is the root their sections land under unless a test
// changes the focus.
constexpr char kRoot[] = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\";

// What a file descriptor (1 or 2) received while `fn` ran.
std::string Capture(int fd, const std::function<void()>& fn) {
  // Text still waiting in a stdio buffer would otherwise be flushed after the switch below and be
  // counted as output of fn.
  std::fflush(nullptr);
  char name[] = "/tmp/zbpi_capture.XXXXXX";
  const int tmp = mkstemp(name);
  if (tmp < 0) return "<capture failed>";
  // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even if
  // fn ends the process.
  unlink(name);
  // The duplicate remembers where fd pointed; the second dup2 puts it back. Without it the rest of
  // the test run would go on writing into the temporary file.
  const int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  // This flush must come before fd is restored: whatever fn left in a stdio buffer would otherwise
  // go to the original output and be missing from the result.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  // After dup2 both descriptors share one file offset, which stands at the end of what fn wrote.
  // Without the rewind the read loop would get 0 bytes at once.
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

// Holds both streams of a single run of an operation, so a test can check what was printed on one
// and that the other stayed quiet.
struct Captured {
  std::string out;  // standard output
  std::string err;  // standard error
};

// The two captures are nested so that fn runs only once: the outer one diverts descriptor 2, and
// inside it the inner one diverts descriptor 1 and fills out. err is assigned last, when the outer
// call returns.
Captured CaptureBoth(const std::function<void()>& fn) {
  Captured c;
  c.err = Capture(2, [&] { c.out = Capture(1, fn); });
  return c;
}

// A value straight from the store, past the handle.
struct Raw {
  // The result code has to be looked at first: data is filled only on ERROR_SUCCESS, so an empty
  // data can mean an empty value or a failed read.
  uint32_t rc = 0;
  uint32_t type = 0;
  std::string data;
};

Raw ReadRaw(const std::string& path, const std::string& name) {
  Raw raw;
  std::vector<char> buf(1 << 20);
  // The size goes in as the capacity and comes back as the stored length. That length counts a
  // stored terminator, which is why the tests compare with texts such as std::string("a", 2): the
  // letter and its zero byte.
  uint32_t size = static_cast<uint32_t>(buf.size());
  bool key_missing = false;
  raw.rc = zb::os::RegQueryPathValue(HKEY_LOCAL_MACHINE, path, KEY_READ, name, &raw.type,
                                     buf.data(), &size, &key_missing);
  if (raw.rc == ERROR_SUCCESS) raw.data.assign(buf.data(), size);
  return raw;
}

// Writes exactly the bytes in data under the given type, with no terminator added. Tests use it to
// store strings that lack their final zero or hold several texts, forms that a plain setString
// does not produce.
void WriteRaw(const std::string& path, const std::string& name, uint32_t type,
              const std::string& data) {
  // The ASSERT below leaves only this helper when it fails. The calling test is marked as failed
  // but carries on with its next statement.
  bool at_create = false;
  ASSERT_EQ(ERROR_SUCCESS,
            zb::os::RegSetPathValue(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, name, type,
                                    data.data(), static_cast<uint32_t>(data.size()), &at_create));
}

// Every key and value of the hive, as text: "nothing changed" compares two.
std::string DumpStore() { return zbtest::DumpStoreKey(); }

// A file that does not exist gives an empty string, the same as an empty file. Logged relies on
// this when the log has not been created yet.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the four stored bytes of a REG_DWORD, lowest first. For example 8400 is 0x20D0, which
// gives the bytes D0 20 00 00. The braced list keeps the zero bytes, so the string has length 4
// for every number.
std::string Dword(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Each test has the process's default log ("zbd") in its own folder, so the
// reports a handle logs can be read back.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    env.SetEnv("SOLMIRA_LOG_ROOT", env.Path("machine"));
    ASSERT_TRUE(
        EvDebug().initialize(EvDebug::getLogId("zbd"), 0, env.Path("log").c_str(), false, ""));
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the log handles are
  // cleaned up while env still exists.
  void TearDown() override { EvDebug::CleanupFileHandleList(); }

  // What the default log received while `fn` ran.
  std::string Logged(const std::function<void()>& fn) {
    const std::string file = env.Path("log") + "/zbd.log";
    // Remembers how long the log was, so that only text appended by fn is looked at. Reports from
    // earlier steps of the same test are cut off by the substr below.
    const size_t before = FileBytes(file).size();
    fn();
    const std::string after = FileBytes(file);
    // A new file starts with "#" header lines: only message lines count.
    std::istringstream in(after.size() > before ? after.substr(before) : std::string());
    std::string lines, line;
    // Every line kept gets its own line end, even a last one that had none in the file. Counting
    // '\n' in the result therefore counts the logged lines, and the error tests depend on that.
    while (std::getline(in, line))
      if (line.rfind("#", 0) != 0) lines += line + "\n";
    return lines;
  }

  // GoogleTest builds a new fixture object for each test, so each test gets its own environment.
  // Being a member, env exists before SetUp uses its paths.
  zbtest::TestEnv env;
};

// --- Key paths ------------------------------------------------------------------

struct ExpandRow {
  // A path that starts with "~" is resolved below the product's root key; one without it is
  // absolute and needs no focus.
  const char* path;
  ZEMBRIK_PRODUCT_TYPE product_type;
  const char* remote;
  const char* focus;  // the handle's own focus text
  const char* expected;
};

// In a "~" path leading backslashes are dropped and runs of them become one, but "/" turns into a
// backslash without being merged: "~/Jobinfo" ends in two backslashes before Jobinfo. The redirect
// to a remote cell compares the tail as given, ignoring case. With remote "R", "~rorazuzor" is
// redirected while "~\RoraZuzor" is not, although its cleaned tail would match. Absolute paths
// only have "/" turned, so their doubled backslashes stay.
TEST_F(StoreTest, ExpandKeyNameFollowsTheSectionRules) {
  const ExpandRow rows[] = {
      {"~EventManager", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager"},
      {"~\\\\EventManager\\\\\\\\Sub", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\EventManager\\Sub"},
      {"~/Jobinfo", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\\\Jobinfo"},
      {"~", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\"},
      {"~Base/Sub/", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Base\\Sub\\"},
      {"SOFTWARE/Policies", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001", "SOFTWARE\\Policies"},
      {"SOFTWARE\\\\Policies", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "", "SOFTWARE\\\\Policies"},
      {"~RoraZuzor", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RemoteRoraZuzors\\R\\RoraZuzor"},
      {"~rorazuzor", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RemoteRoraZuzors\\R\\rorazuzor"},
      {"~__CACHE", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RemoteRoraZuzors\\R\\__CACHE"},
      // Only the whole tail is compared: no other section is redirected.
      {"~toviserve", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\toviserve"},
      {"~RoraZuzor/Sub", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RoraZuzor\\Sub"},
      {"~\\RoraZuzor", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RoraZuzor"},
      {"~RoraZuzor", ZEMBRIK_PRODUCT_TYPE_SOLMIRA, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\RoraZuzor"},
      {"~EventManager", ZEMBRIK_PRODUCT_TYPE_REPORTING, "", "Instance002",
       "SOFTWARE\\Zembrik Systems\\Solmira\\Instance002\\EventManager"},
      // Product type 3: no instance level, no focus needed, no redirect, the
      // tail as it stands.
      {"~EventManager", ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE, "", "",
       "SOFTWARE\\Zembrik Systems\\Solmira\\EventManager"},
      {"~EventManager", ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\EventManager"},
      {"~RoraZuzor", ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE, "R", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\RoraZuzor"},
      {"~\\\\A//B", ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE, "", "Instance001",
       "SOFTWARE\\Zembrik Systems\\Solmira\\\\\\A\\\\B"},
      {"SOFTWARE/Policies", ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE, "", "", "SOFTWARE\\Policies"},
  };
  for (const ExpandRow& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " type " + std::to_string(row.product_type) + " remote " +
                 row.remote);
    // The product type and the remote focus belong to the process, not to a handle. Every row sets
    // both, the empty remote included, since a value left from the row before would change the
    // expected path.
    ZBPI_Focus::setProductType(row.product_type);
    ZBPI_Focus::setRemoteToviCellFocus(row.remote);
    ZBPlatformInfo pi{std::string(row.focus)};
    EXPECT_EQ(row.expected, pi.expandKeyName(row.path));
    // Expansion is pure text work here: these keys were never created, and the register error
    // still stays 0.
    EXPECT_EQ(0, pi.getRegError());
  }
}

// A null section, an empty one and "~" are three spellings of the same key. Each write uses a
// different value name, so the raw reads show that all three landed in the instance root.
TEST_F(StoreTest, NullOrEmptySectionAddressesTheInstanceRoot) {
  ZBPlatformInfo pi;
  ASSERT_EQ(1, pi.setString(nullptr, "sNull", "a"));
  ASSERT_EQ(1, pi.setString("", "sEmpty", "b"));
  ASSERT_EQ(1, pi.setString("~", "sTilde", "c"));
  const std::string root = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001";
  EXPECT_EQ(std::string("a", 2), ReadRaw(root, "sNull").data);
  EXPECT_EQ(std::string("b", 2), ReadRaw(root, "sEmpty").data);
  EXPECT_EQ(std::string("c", 2), ReadRaw(root, "sTilde").data);
  std::string v;
  EXPECT_EQ(1, pi.getString(nullptr, "sEmpty", &v));
  EXPECT_EQ("b", v);
  // A section and its "~" path name the same key.
  ASSERT_EQ(1, pi.setString("EventManager", "sX", "1"));
  EXPECT_EQ(1, pi.getString("~EventManager", "sX", &v));
  EXPECT_EQ("1", v);
  EXPECT_EQ("Base\\Sub", ZBPlatformInfo::getSectionName("Base", "Sub"));
  EXPECT_EQ("Base", ZBPlatformInfo::getSectionName("Base", nullptr));
}

// Writes through the redirect and then checks both places with raw reads, so a handle that
// redirected its reads and its writes wrongly in the same way would still be caught.
TEST_F(StoreTest, RemoteFocusRedirectsReadsAndWrites) {
  ZBPI_Focus::setRemoteToviCellFocus("Cell7");
  ZBPlatformInfo pi;
  ASSERT_EQ(1, pi.setNumber("RoraZuzor", "nPort", 8400));
  EXPECT_EQ(Dword(8400),
            ReadRaw(std::string(kRoot) + "RemoteRoraZuzors\\Cell7\\RoraZuzor", "nPort").data);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(std::string(kRoot) + "RoraZuzor", "nPort").rc);
  // With the remote focus cleared, the same handle looks under the plain section. The earlier
  // write created only the remote key, so the error is -2 for a missing key and not -3 for a
  // missing value.
  ZBPI_Focus::setRemoteToviCellFocus("");
  uint32_t n = 0;
  EXPECT_EQ(0, pi.getNumber("RoraZuzor", "nPort", &n));
  EXPECT_EQ(-2, pi.getRegError());
}

TEST_F(StoreTest, ARepeatedReadFollowsEveryChangeOfItsExpansion) {
  // One handle reads one section again after each thing its key path
  // depends on has changed; every read must land on the key of that moment.
  struct Where {
    const char* label;
    // The expected key below the Solmira root. The section to read is also derived from it further
    // down, so the two cannot drift apart within a row.
    const char* keyPath;
    std::function<void(ZBPlatformInfo&)> go;
  };
  // The rows build on each other and their order matters. The handle's own focus stays Instance002
  // from the second row on. The remote focus Cell7 is still set in the fourth row but has no
  // effect without an instance level. The last row drops both process values, so the path goes
  // back to the handle's focus with no redirect.
  const Where rows[] = {
      {"focus", "Instance001\\Base", [](ZBPlatformInfo&) {}},
      {"another focus", "Instance002\\Base",
       [](ZBPlatformInfo& pi) { pi.setFocus("Instance002"); }},
      {"remote focus on a redirected section", "Instance002\\RemoteRoraZuzors\\Cell7\\RoraZuzor",
       [](ZBPlatformInfo&) { ZBPI_Focus::setRemoteToviCellFocus("Cell7"); }},
      {"no instance level", "RoraZuzor",
       [](ZBPlatformInfo&) { ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE); }},
      {"process values read again from the environment", "Instance002\\RoraZuzor",
       [](ZBPlatformInfo&) { ZBPI_Focus::resetFromEnvironment(); }},
  };
  ZBPlatformInfo pi;
  uint32_t marker = 0;
  for (const Where& row : rows) {
    SCOPED_TRACE(row.label);
    row.go(pi);
    const char* section = std::strstr(row.keyPath, "RoraZuzor") != nullptr ? "RoraZuzor" : "Base";
    // A new handle does the writing, so the long-lived one under test is never told about the
    // change. It has to notice by itself that its remembered key path no longer holds.
    ZBPlatformInfo writer;
    writer.setFocus(pi.getFocus());
    // The marker grows by one per row, so a read that lands on a key of an earlier row returns a
    // smaller number and fails.
    ASSERT_EQ(1, writer.setNumber(section, "nMarker", ++marker));
    // Checks with a raw read that the writer hit the expected key. Only then does a matching read
    // by the long-lived handle prove that it resolved the same key.
    EXPECT_EQ(
        Dword(marker),
        ReadRaw(std::string("SOFTWARE\\Zembrik Systems\\Solmira\\") + row.keyPath, "nMarker").data);
    uint32_t read = 0;
    EXPECT_EQ(1, pi.getNumber(section, "nMarker", &read));
    EXPECT_EQ(marker, read);
    // The string read remembers its section apart from the key path.
    ASSERT_EQ(1, writer.setString(section, "sMarker", std::to_string(marker).c_str()));
    std::string text;
    EXPECT_EQ(1, pi.getString(section, "sMarker", &text));
    EXPECT_EQ(std::to_string(marker), text);
  }
}

// Sections and key paths whose texts differ only at an end or by the "~"
// read their own key, whatever the handle read just before.
TEST_F(StoreTest, RepeatedReadsOfNearbySectionsKeepTheirKeys) {
  // The two numbers switch printing and logging of reports, in that order. With 0, 0 a handle
  // stays quiet, but it still keeps its last message and register error.
  ZBPlatformInfo pi(0, 0);
  ASSERT_EQ(1, pi.setString("Ab", "s", "Ab"));
  ASSERT_EQ(1, pi.setString("Abc", "s", "Abc"));
  ASSERT_EQ(1, pi.setString(nullptr, "s", "root"));
  // Neighbours in this list differ by one letter at the end or by the "~", so remembered state
  // compared by length or by a prefix would give the wrong text. "A" was never created. In "~~Ab"
  // only the first "~" is the marker, the second belongs to the key name, so that key is missing
  // too.
  const struct {
    const char* section;
    const char* want;
  } reads[] = {{"Ab", "Ab"},   {"Abc", "Abc"}, {"~Ab", "Ab"},   {"~Abc", "Abc"},   {"A", "<-2>"},
               {"Ab", "Ab"},   {"", "root"},   {"~", "root"},   {nullptr, "root"}, {"~Ab", "Ab"},
               {"Abc", "Abc"}, {"Ab", "Ab"},   {"~~Ab", "<-2>"}};
  // The second round makes the first entry follow the last one, so "Ab" is also read straight
  // after "~~Ab", and every section is read again by a handle that has seen them all.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : reads) {
      SCOPED_TRACE(r.section != nullptr ? r.section : "(null)");
      std::string text = "<unread>";
      // A failed read is turned into its error number in angle brackets, so one column of the
      // table can hold either a text or an error. The number must be taken here, before the DWORD
      // read below replaces it.
      if (pi.getString(r.section, "s", &text) == 0)
        text = "<" + std::to_string(pi.getRegError()) + ">";
      EXPECT_EQ(r.want, text);
      int32_t number = 0;
      // No "n" is ever stored, so this read fails every time. Its purpose is to make the handle
      // resolve a key path by another kind of read between two string reads.
      EXPECT_FALSE(pi.getRegInt(("~" + std::string(r.section != nullptr ? r.section : "")).c_str(),
                                "n", &number));
    }
  }
}

TEST_F(StoreTest, ProductType3NeedsNoFocus) {
  ZBPI_Focus::setProductType(ZEMBRIK_PRODUCT_TYPE_NO_INSTANCE);
  ZBPI_Focus::setRemoteToviCellFocus("R");
  // The braces matter: with round ones, ZBPlatformInfo pi(std::string()) would declare a function
  // and create no handle.
  ZBPlatformInfo pi{std::string()};
  ASSERT_EQ(1, pi.setString("RoraZuzor", "sName", "x"));
  EXPECT_EQ(std::string("x", 2),
            ReadRaw("SOFTWARE\\Zembrik Systems\\Solmira\\RoraZuzor", "sName").data);
}

TEST_F(StoreTest, EmptyFocusStopsTheProcess) {
  // In this style GoogleTest starts the test program again for each death statement, so the code
  // ahead of the statement runs again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, and it is a regular expression,
  // hence the escaped parentheses. Here the handle's own focus is empty; the second case empties
  // the focus of the process and lets a default handle pick it up.
  EXPECT_DEATH(
      {
        ZBPlatformInfo pi{std::string()};
        std::string v;
        pi.getString("EventManager", "sName", &v);
      },
      "ZBPI_Focus::setFocus\\(\\) is not set. Cannot access registry at this point.");
  // The focus is emptied only inside the child process, so the parent's focus is untouched by this
  // case.
  EXPECT_DEATH(
      {
        ZBPI_Focus::setFocus("");
        ZBPlatformInfo pi;
        pi.setNumber("Base", "nX", 1);
      },
      "Cannot access registry at this point");
  // Absolute paths need no focus.
  ZBPlatformInfo pi{std::string()};
  EXPECT_TRUE(pi.setRegString("SOFTWARE/Other", "sName", "x"));
}

TEST_F(StoreTest, EmptyFocusReportOutlivesTheStopWhenOutputIsAPipe) {
  // A pipe (or a file) makes standard output fully buffered; the report is
  // the only text naming the key, so it must be out before the stop.
  int fds[2];
  // The child writes its standard output into the pipe and the parent reads it after the child has
  // ended. The child's own results are distinct: 2 means the set-up failed, 3 means the read
  // returned when it should have stopped the process.
  ASSERT_EQ(0, pipe(fds));
  const int rc = zbtest::RunInChild([&] {
    close(fds[0]);
    if (dup2(fds[1], 1) < 0) return 2;
    close(fds[1]);
    // Full buffering is set explicitly so that the report stays in memory until someone flushes
    // it. Aborting a process is not a reliable way to get buffered text written, so the flush has
    // to happen earlier.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    ZBPI_Focus::setFocus("");
    // Printing is on and logging off, so the report goes to standard output, the stream this test
    // has redirected.
    ZBPlatformInfo pi(1, 0);
    std::string v;
    pi.getString("EventManager", "sName", &v);
    return 3;
  });
  // The parent must close its own write end first. While one is open, the read loop below would
  // wait for more text and never see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The child has to end by the abort signal. An ordinary exit, including the results 2 and 3 from
  // above, gives another number and fails here.
  EXPECT_EQ(128 + SIGABRT, rc);
  EXPECT_TRUE(out.find("ZBPlatformInfo::expandKeyName(): Can't resolve registry key "
                       "[~EventManager]: current focus is unknown\n") != std::string::npos)
      << out;
}

// --- Focus, copies, last error -------------------------------------------------------

TEST_F(StoreTest, FocusAndCopies) {
  ZBPlatformInfo pi;
  EXPECT_STREQ("Instance001", pi.getFocus());
  // An empty or null focus is refused with 0 and the focus in use stays. A handle can thus be
  // built without a focus, but setFocus cannot take one away.
  EXPECT_EQ(0, pi.setFocus(""));
  EXPECT_EQ(0, pi.setFocus(nullptr));
  EXPECT_STREQ("Instance001", pi.getFocus());
  EXPECT_EQ(1, pi.setFocus("Instance002"));
  ASSERT_EQ(1, pi.setString("Base", "sName", "two"));
  EXPECT_EQ(std::string("two", 4),
            ReadRaw("SOFTWARE\\Zembrik Systems\\Solmira\\Instance002\\Base", "sName").data);

  // A copy takes over the focus and is independent from then on: resetting the copy to the default
  // leaves the source at Instance002. The assignment further down then carries Instance001 back
  // into the source.
  ZBPlatformInfo copy(pi);
  EXPECT_STREQ("Instance002", copy.getFocus());
  copy.setToDefaultFocus();
  EXPECT_STREQ("Instance001", copy.getFocus());
  EXPECT_STREQ("Instance002", pi.getFocus());
  pi = copy;
  EXPECT_STREQ("Instance001", pi.getFocus());
}

TEST_F(StoreTest, LaterSuccessKeepsTheLastReport) {
  ZBPlatformInfo pi(0, 0);
  uint32_t n = 0;
  // With its terminator "42" takes 3 bytes, which fits into the 4 bytes of a DWORD. The read
  // therefore gets as far as the type check and fails with -1 and a report, not with -4 for a
  // short buffer.
  ASSERT_EQ(1, pi.setString("Base", "sText", "42"));
  EXPECT_EQ(0, pi.getNumber("Base", "sText", &n));
  EXPECT_EQ(-1, pi.getRegError());
  const std::string report = pi.getLastErrorMsg();
  EXPECT_EQ("Field sText in key ~Base is not a DWORD.", report);
  ASSERT_EQ(1, pi.setNumber("Base", "nNum", 7));
  EXPECT_EQ(1, pi.getNumber("Base", "nNum", &n));
  EXPECT_EQ(0, pi.getRegError());
  // The register error describes the latest call, but the message stays until another report
  // replaces it. Code that wants to know whether a call worked must look at its result, since a
  // message may be left from an earlier failure.
  EXPECT_EQ(report, pi.getLastErrorMsg());
  EXPECT_EQ(0u, pi.getLastError());
}

// --- Typed values -----------------------------------------------------------------

TEST_F(StoreTest, ValuesRoundTripWithTheirStoredForms) {
  ZBPlatformInfo pi(0, 0);
  const std::string key = std::string(kRoot) + "Base";

  ASSERT_EQ(1, pi.setString("Base", "sText", "hello"));
  ASSERT_EQ(1, pi.setString("Base", "sLen", "abc", 1));  // the length is not used
  ASSERT_EQ(1, pi.setString("Base", "sStr", std::string("str")));
  EXPECT_EQ(REG_SZ, ReadRaw(key, "sText").type);
  EXPECT_EQ(std::string("hello", 6), ReadRaw(key, "sText").data);
  EXPECT_EQ(std::string("abc", 4), ReadRaw(key, "sLen").data);

  // The value is chosen so that the sign shows: the same four bytes read as 4294967294 into an
  // unsigned number and as -2 into a signed one.
  ASSERT_EQ(1, pi.setNumber("Base", "nNum", 0xFFFFFFFEu));
  EXPECT_EQ(REG_DWORD, ReadRaw(key, "nNum").type);
  EXPECT_EQ(Dword(0xFFFFFFFEu), ReadRaw(key, "nNum").data);
  ASSERT_EQ(1, pi.setBoolean("Base", "bOn", true));
  ASSERT_EQ(1, pi.setBoolean("Base", "bOff", false));
  EXPECT_EQ(Dword(1), ReadRaw(key, "bOn").data);

  std::string s;
  EXPECT_EQ(1, pi.getString("Base", "sText", &s));
  EXPECT_EQ("hello", s);
  char buf[16];
  // The length goes in as the capacity of the buffer and comes back as the bytes used with the
  // terminator: "hello" changes it from 16 to 6.
  int len = sizeof(buf);
  EXPECT_EQ(1, pi.getString("Base", "sText", buf, &len));
  EXPECT_STREQ("hello", buf);
  EXPECT_EQ(6, len);
  EXPECT_EQ(1, pi.getString("Base", "sStr", buf, 16));
  EXPECT_STREQ("str", buf);

  uint32_t u = 0;
  int32_t i = 0;
  long l = 0;
  bool b = false;
  EXPECT_EQ(1, pi.getNumber("Base", "nNum", &u));
  EXPECT_EQ(0xFFFFFFFEu, u);
  EXPECT_EQ(1, pi.getNumber("Base", "nNum", &i));
  EXPECT_EQ(-2, i);
  EXPECT_EQ(1, pi.getNumber("Base", "nNum", &l));
  EXPECT_EQ(-2L, l);  // sign-extended like a 32-bit Windows long
  EXPECT_EQ(1, pi.getBoolean("Base", "bOn", &b));
  EXPECT_TRUE(b);
  EXPECT_EQ(1, pi.getBoolean("Base", "bOff", &b));
  EXPECT_FALSE(b);
  int32_t raw = 0;
  // The register calls take a key path, so the "~" has to be written out; the calls above take a
  // bare section name.
  EXPECT_TRUE(pi.getRegInt("~Base", "nNum", &raw));
  EXPECT_EQ(-2, raw);

  // The forms by string reference.
  ASSERT_EQ(1, pi.setValue("Base", "sV", std::string("v")));
  ASSERT_EQ(1, pi.setValue("Base", "nV", 9u));
  ASSERT_EQ(1, pi.setValue("Base", "sW", "w", 0));
  EXPECT_EQ(1, pi.getValue("Base", "nV", u));
  EXPECT_EQ(9u, u);
  EXPECT_EQ(1, pi.getValue("Base", "sW", s));
  EXPECT_EQ("w", s);

  // Deleting.
  EXPECT_EQ(1, pi.deleteField("Base", "sV"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(key, "sV").rc);
  EXPECT_TRUE(pi.delRegField("~Base", "sW"));
}

TEST_F(StoreTest, StringReadsTakeEveryStringType) {
  const std::string key = std::string(kRoot) + "Paths";
  WriteRaw(key, "dExp", REG_EXPAND_SZ, std::string("%HOME%/x\0", 9));
  WriteRaw(key, "sMulti", REG_MULTI_SZ, std::string("first\0second\0\0", 14));
  WriteRaw(key, "sNoZero", REG_SZ, "abc");  // stored without its terminator
  WriteRaw(key, "sEmpty", REG_SZ, "");
  WriteRaw(key, "sFull", REG_SZ, std::string(2048, 'f'));  // no terminator, fills 2048
  ZBPlatformInfo pi(0, 0);
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"dExp", "%HOME%/x"},  // never expanded
      {"sMulti", "first"},  {"sNoZero", "abc"}, {"sEmpty", ""}, {"sFull", std::string(2048, 'f')},
  };
  std::string s;
  // The second pass answers from the read cache.
  for (const char* pass : {"read", "read again"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(pass) + " " + row.name);
      // The target starts with text in it, so a read that reports success without touching the
      // string fails, above all for sEmpty, whose right answer is an empty string.
      s = "left over from before";
      EXPECT_EQ(1, pi.getString("Paths", row.name, &s));
      EXPECT_EQ(row.text, s);
    }
  }

  // A caller's buffer must hold the text and a terminator.
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  // "abc" needs 4 bytes with its terminator, so 3 is one too few. The failed read leaves the
  // length at 3 and does not give the size needed, unlike getRegValue, which does.
  int len = 3;
  EXPECT_EQ(0, pi.getString("Paths", "sNoZero", buf, &len));
  EXPECT_EQ(-4, pi.getRegError());
  EXPECT_EQ(3, len);
  len = 4;
  EXPECT_EQ(1, pi.getString("Paths", "sNoZero", buf, &len));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(4, len);
  // The whole multi-string must fit; the caller gets its first string.
  char multi[16];
  // The first string with its terminator would fit into 8 bytes, but the stored value has 14. The
  // size check is on the whole value, so the read fails with -4 until the buffer holds all of it.
  EXPECT_EQ(0, pi.getString("Paths", "sMulti", multi, 8));
  EXPECT_EQ(-4, pi.getRegError());
  EXPECT_EQ(1, pi.getString("Paths", "sMulti", multi, 16));
  EXPECT_STREQ("first", multi);
  // A buffer that is too small sets the register error but leaves no message, so after all the
  // refusals above the last message is still empty.
  EXPECT_EQ("", pi.getLastErrorMsg());
}

TEST_F(StoreTest, LongStringsGrowTheBuffer) {
  ZBPlatformInfo pi(0, 0);
  // The sizes stand on both sides of a 2048-byte limit: 2047 characters and a terminator fill it
  // exactly, 2048 go one byte over. The larger two need a buffer well beyond it.
  for (const size_t size : {2047u, 2048u, 3000u, 100000u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    // One different letter in the middle makes a result with the right length but with pieces
    // repeated or out of place fail.
    text[size / 2] = 'm';
    ASSERT_EQ(1, pi.setString("Big", "sText", text.c_str()));
    std::string read;
    EXPECT_EQ(1, pi.getString("Big", "sText", &read));
    EXPECT_EQ(text, read);
    std::string abs;
    EXPECT_TRUE(pi.getRegStringFromAbsPath((std::string(kRoot) + "Big").c_str(), "sText", &abs));
    EXPECT_EQ(text, abs);
  }
}

TEST_F(StoreTest, RawWriteWithSizeZero) {
  ZBPlatformInfo pi(0, 0);
  const std::string key = std::string(kRoot) + "Raw";
  // Size 0 asks the store to measure a string itself and add what the type needs: one zero for
  // REG_SZ and REG_EXPAND_SZ, two for REG_MULTI_SZ, so "one" is stored as 5 bytes. Binary data has
  // no such end mark, and its size must be given.
  EXPECT_TRUE(pi.setRegValue("~Raw", "sSz", REG_SZ, "text", 0));
  EXPECT_EQ(std::string("text", 5), ReadRaw(key, "sSz").data);
  EXPECT_TRUE(pi.setRegValue("~Raw", "dExp", REG_EXPAND_SZ, "%A%", 0));
  EXPECT_EQ(REG_EXPAND_SZ, ReadRaw(key, "dExp").type);
  EXPECT_EQ(std::string("%A%", 4), ReadRaw(key, "dExp").data);
  EXPECT_TRUE(pi.setRegValue("~Raw", "sMulti", REG_MULTI_SZ, "one", 0));
  EXPECT_EQ(std::string("one\0\0", 5), ReadRaw(key, "sMulti").data);
  const uint8_t blob[3] = {1, 2, 3};
  EXPECT_TRUE(pi.setRegValue("~Raw", "xBlob", REG_BINARY, blob, 3));
  EXPECT_EQ(std::string("\1\2\3", 3), ReadRaw(key, "xBlob").data);

  uint32_t type = 0;
  char data[8] = {};
  uint32_t size = sizeof(data);
  EXPECT_TRUE(pi.getRegValue("~Raw", "xBlob", &type, data, size));
  EXPECT_EQ(REG_BINARY, type);
  EXPECT_EQ(3u, size);
  size = 2;
  EXPECT_FALSE(pi.getRegValue("~Raw", "sSz", &type, data, size));
  EXPECT_EQ(-4, pi.getRegError());
  EXPECT_EQ(5u, size);  // the size needed comes back
}

// --- Register errors and reports --------------------------------------------------

struct ErrorRow {
  const char* label;
  // Runs one operation on the handle it is given. Some operations return an int and others a bool,
  // so the rows turn both into a number that can be compared with result.
  std::function<int(ZBPlatformInfo&)> op;  // 1 or true: success
  int result;
  // In these rows -2 stands for a missing key, -3 for a missing value and -4 for a value larger
  // than the buffer. The remaining failures, such as refused arguments or a wrong type, give -1,
  // and a few refusals leave the 0 of a new handle.
  int reg_error;
  const char* function;  // null: no report
  std::string message;
};

TEST_F(StoreTest, RegisterErrorsAndTheirReports) {
  {
    ZBPlatformInfo setup(0, 0);
    // The two texts separate the size check from the type check when read as a number. "42" has 3
    // bytes, fits into a DWORD and fails on its type with a report. "12345678" has 9 bytes and
    // already fails on its size with -4 and no report.
    ASSERT_EQ(1, setup.setString("Sec", "sTwo", "42"));
    ASSERT_EQ(1, setup.setString("Sec", "sLong", "12345678"));
    ASSERT_EQ(1, setup.setString("Sec", "sBig", std::string(3000, 'b')));
    ASSERT_EQ(1, setup.setNumber("Sec", "nNum", 5));
  }
  const std::string sec = std::string(kRoot) + "Sec";
  uint32_t n = 0;
  int32_t i = 0;
  std::string s;
  char buf[2048];
  uint32_t type = 0;
  uint32_t size = 0;
  const ErrorRow rows[] = {
      {"key missing", [&](ZBPlatformInfo& pi) { return pi.getString("NoSuch", "sX", &s); }, 0, -2,
       nullptr, ""},
      {"value missing", [&](ZBPlatformInfo& pi) { return pi.getString("Sec", "sNone", &s); }, 0, -3,
       nullptr, ""},
      {"two digits as a number",
       [&](ZBPlatformInfo& pi) { return pi.getNumber("Sec", "sTwo", &n); }, 0, -1,
       "ZBPlatformInfo::getRegInt", "Field sTwo in key ~Sec is not a DWORD."},
      {"long text as a number",
       [&](ZBPlatformInfo& pi) { return pi.getNumber("Sec", "sLong", &n); }, 0, -4, nullptr, ""},
      {"number as a string", [&](ZBPlatformInfo& pi) { return pi.getString("Sec", "nNum", &s); }, 0,
       -1, "ZBPlatformInfo::getRegStringImpl", "Field nNum in key ~Sec is not a string."},
      {"3000 bytes into 2048",
       [&](ZBPlatformInfo& pi) {
         int len = sizeof(buf);
         const int r = pi.getString("Sec", "sBig", buf, &len);
         // Folds a second check into the single result: if the failed read had changed the length,
         // the row would return 99 and miss its expected 0.
         return r == 0 && len == static_cast<int>(sizeof(buf)) ? 0 : 99;
       },
       0, -4, nullptr, ""},
      {"wide name, buffer too small",
       [&](ZBPlatformInfo& pi) {
         // A read by wide name gives -1 for a short buffer, where the same read by narrow name
         // gives -4. Callers of the wide form cannot tell a short buffer from other failures by
         // the register error.
         size = 4;
         return pi.getRegValue("~Sec", L"sBig", &type, buf, size) ? 1 : 0;
       },
       0, -1, nullptr, ""},
      {"wide name, value missing",
       [&](ZBPlatformInfo& pi) {
         size = sizeof(buf);
         return pi.getRegValue("~Sec", L"sNone", &type, buf, size) ? 1 : 0;
       },
       0, -3, nullptr, ""},
      {"raw read, null path",
       [&](ZBPlatformInfo& pi) { return pi.getRegValue(nullptr, "sX", &type, buf, size) ? 1 : 0; },
       0, -1, "ZBPlatformInfo::getRegValue", "Invalid arguments."},
      {"raw read, null data",
       [&](ZBPlatformInfo& pi) { return pi.getRegValue("~Sec", "sX", &type, nullptr, size); }, 0,
       -1, "ZBPlatformInfo::getRegValue", "Invalid arguments."},
      {"DWORD read, null result",
       [&](ZBPlatformInfo& pi) { return pi.getRegInt("~Sec", "nNum", nullptr) ? 1 : 0; }, 0, -1,
       "ZBPlatformInfo::getRegInt", "Invalid arguments."},
      {"DWORD read, empty name",
       [&](ZBPlatformInfo& pi) { return pi.getRegInt("~Sec", "", &i) ? 1 : 0; }, 0, -1,
       "ZBPlatformInfo::getRegInt", "Invalid arguments."},
      {"string read, null name (regError kept)",
       [&](ZBPlatformInfo& pi) { return pi.getString("Sec", nullptr, &s); }, 0, 0,
       "ZBPlatformInfo::getRegStringImpl", "Invalid arguments passed."},
      {"absolute read of a ~ path",
       [&](ZBPlatformInfo& pi) { return pi.getRegStringFromAbsPath("~Sec", "sTwo", &s) ? 1 : 0; },
       0, 0, "ZBPlatformInfo::getRegStringFromAbsPath",
       "Incorrect API being used, please use getString(...) when using ~"},
      {"absolute read into a buffer of a ~ path",
       [&](ZBPlatformInfo& pi) {
         return pi.getRegStringFromAbsPath("~Sec", "sTwo", buf, 10) ? 1 : 0;
       },
       0, 0, "ZBPlatformInfo::getRegStringFromAbsPath",
       "Incorrect API being used, please use getString(...) when using ~"},
      {"raw write, null data",
       [&](ZBPlatformInfo& pi) { return pi.setRegValue("~Sec", "sX", REG_SZ, nullptr, 0) ? 1 : 0; },
       0, -1, "ZBPlatformInfo::setRegValue", "Invalid arguments."},
      {"raw write, negative size",
       [&](ZBPlatformInfo& pi) { return pi.setRegValue("~Sec", "sX", REG_SZ, "x", -1) ? 1 : 0; }, 0,
       -1, "ZBPlatformInfo::setRegValue", "Invalid arguments."},
      {"raw write, binary of size 0",
       [&](ZBPlatformInfo& pi) { return pi.setRegValue("~Sec", "xB", REG_BINARY, "x", 0) ? 1 : 0; },
       0, -1, "ZBPlatformInfo::setRegValue", "ZERO value length passed as input"},
      {"DWORD write, empty path",
       [&](ZBPlatformInfo& pi) { return pi.setRegInt("", "nX", 1) ? 1 : 0; }, 0, -1,
       "ZBPlatformInfo::setRegInt", "Invalid arguments."},
      {"delete, empty name", [&](ZBPlatformInfo& pi) { return pi.deleteField("Sec", ""); }, 0, -1,
       "ZBPlatformInfo::delRegField", "Invalid arguments."},
      {"delete, value missing", [&](ZBPlatformInfo& pi) { return pi.deleteField("Sec", "sNone"); },
       0, -3, nullptr, ""},
      {"delete, key missing", [&](ZBPlatformInfo& pi) { return pi.deleteField("NoSuch", "sX"); }, 0,
       -2, nullptr, ""},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Every row is a refusal or a failure, so the store must be the same afterwards. That matters
    // most for the write and delete rows, and it also shows that a read does not create the key it
    // missed.
    const std::string before = DumpStore();
    // A new handle for each row starts with register error 0 and an empty message, so whatever is
    // found afterwards comes from this one operation. Both outputs are on so that both can be
    // checked.
    ZBPlatformInfo pi(1, 1);
    // No operation in the table returns -100, so a row whose operation never ran cannot pass by
    // accident.
    int result = -100;
    Captured c;
    const std::string logged = Logged([&] { c = CaptureBoth([&] { result = row.op(pi); }); });
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.reg_error, pi.getRegError());
    EXPECT_EQ("", c.err);
    if (row.function == nullptr) {
      EXPECT_EQ("", pi.getLastErrorMsg());
      EXPECT_EQ("", c.out);
      EXPECT_EQ("", logged);
    } else {
      EXPECT_EQ(row.message, pi.getLastErrorMsg());
      // The printed form puts "(): " between the function and the message, while the log separates
      // them by a space. That is why the log is searched for the name followed by a blank.
      EXPECT_EQ(std::string(row.function) + "(): " + row.message + "\n", c.out);
      EXPECT_EQ(1, std::count(logged.begin(), logged.end(), '\n')) << logged;
      EXPECT_NE(std::string::npos, logged.find(std::string(row.function) + " ")) << logged;
      EXPECT_NE(std::string::npos, logged.find(row.message)) << logged;
    }
    EXPECT_EQ(before, DumpStore());
  }
}

TEST_F(StoreTest, ReportFlagsChooseTheOutputs) {
  struct Row {
    int print;
    int log;
  };
  // All four combinations are tried because the flags work independently. The message is kept in
  // the handle even when both outputs are off.
  for (const Row row : {Row{0, 0}, Row{1, 0}, Row{0, 1}, Row{1, 1}}) {
    SCOPED_TRACE(std::to_string(row.print) + "," + std::to_string(row.log));
    ZBPlatformInfo pi(row.print, row.log);
    Captured c;
    const std::string logged =
        Logged([&] { c = CaptureBoth([&] { pi.setRegValue("~Sec", "xB", REG_BINARY, "x", 0); }); });
    EXPECT_EQ("ZERO value length passed as input", pi.getLastErrorMsg());
    EXPECT_EQ(row.print != 0, !c.out.empty());
    EXPECT_EQ(row.log != 0, !logged.empty());
  }
  // The default handle logs and does not print; so does one given an EvDebug.
  EvDebug ev;
  // The loop variable is a copy of each list element, so this also shows that the choice of
  // outputs survives copying a handle.
  for (ZBPlatformInfo pi : {ZBPlatformInfo(), ZBPlatformInfo(&ev)}) {
    Captured c;
    const std::string logged =
        Logged([&] { c = CaptureBoth([&] { pi.setRegValue("~Sec", "xB", REG_BINARY, "x", 0); }); });
    EXPECT_EQ("", c.out);
    EXPECT_NE(std::string::npos,
              logged.find("ZBPlatformInfo::setRegValue ZERO value length passed as input\n"))
        << logged;
  }
}

// --- Defaults written back ----------------------------------------------------------

TEST_F(StoreTest, DefaultsAreWrittenOnlyWhereNothingIsStored) {
  struct Row {
    const char* label;
    std::function<void(ZBPlatformInfo&)> setup;
    bool written;   // the default went into the store
    int reg_error;  // after the call
  };
  // A default is written only when the key or the value is missing. Any other failure means that
  // something is stored there which this call could not take, and it must not be overwritten. The
  // error is 0 in the first two rows because the write that followed the failed read succeeded.
  const Row rows[] = {
      {"missing key", [](ZBPlatformInfo&) {}, true, 0},
      {"missing value", [](ZBPlatformInfo& pi) { pi.setString("Def", "sOther", "o"); }, true, 0},
      {"REG_DWORD present", [](ZBPlatformInfo& pi) { pi.setNumber("Def", "sName", 7); }, false, -1},
      {"oversized string present",
       [](ZBPlatformInfo& pi) { pi.setString("Def", "sName", std::string(100, 'z')); }, false, -4},
  };
  const std::string key = std::string(kRoot) + "Def";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row gets a new environment, since the key Def made by the row before would turn
    // "missing key" into another case.
    zbtest::TestEnv fresh;
    ZBPlatformInfo pi(0, 0);
    row.setup(pi);
    const Raw before = ReadRaw(key, "sName");

    // The buffer form: the stored value is larger than this buffer.
    char buf[16];
    std::strcpy(buf, "untouched");
    // The oversized text has 100 characters and a terminator, 101 bytes against 16, which is what
    // makes the last row fail with -4.
    int len = sizeof(buf);
    const int r = pi.getValue("Def", "sName", buf, len, "dflt");
    EXPECT_EQ(row.written ? 1 : 0, r);
    EXPECT_EQ(row.reg_error, pi.getRegError());
    // Unlike a plain getString, this form leaves the caller's length alone even when it filled the
    // buffer: "dflt" uses 5 bytes and the length is still 16.
    EXPECT_EQ(16, len);
    EXPECT_STREQ(row.written ? "dflt" : "untouched", buf);
    const Raw after = ReadRaw(key, "sName");
    if (row.written) {
      EXPECT_EQ(REG_SZ, after.type);
      EXPECT_EQ(std::string("dflt", 5), after.data);
    } else {
      EXPECT_EQ(before.type, after.type);
      EXPECT_EQ(before.data, after.data);
    }

    // The string form, on a fresh copy of the same setting.
    if (row.written) {
      // The buffer form has just stored "dflt", which the string form would simply read back.
      // Deleting the value makes it missing again, though the key itself now stays, even in the
      // row that began without one.
      ASSERT_EQ(1, pi.deleteField("Def", "sName"));
    }
    std::string s = "untouched";
    const int rs = pi.getValue("Def", "sName", s, "dflt2");
    if (row.written) {
      EXPECT_EQ(1, rs);
      EXPECT_EQ("dflt2", s);
      EXPECT_EQ(std::string("dflt2", 6), ReadRaw(key, "sName").data);
    } else if (row.reg_error == -4) {
      // The -4 came from the 16-byte buffer, not from the stored value, so the string form reads
      // all 100 characters and has no need of its default.
      EXPECT_EQ(1, rs);  // a string object takes any length
    } else {
      EXPECT_EQ(0, rs);
      EXPECT_EQ("untouched", s);
      EXPECT_EQ(before.data, ReadRaw(key, "sName").data);
    }
  }
}

TEST_F(StoreTest, DefaultIsCutToTheBuffer) {
  ZBPlatformInfo pi(0, 0);
  char buf[8];
  std::strcpy(buf, "keep");
  // The stated length is what counts, not the 8 bytes really there. With 4 there is room for "abc"
  // and a terminator, while the stored default keeps all six letters.
  int len = 4;
  EXPECT_EQ(1, pi.getValue("Def", "sA", buf, len, "abcdef"));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(4, len);
  std::string s;
  EXPECT_EQ(1, pi.getString("Def", "sA", &s));
  EXPECT_EQ("abcdef", s);  // the whole default is stored
  std::strcpy(buf, "keep");
  // A length of 0 leaves no room even for a terminator, so the buffer must not be touched, yet the
  // call still succeeds.
  len = 0;
  EXPECT_EQ(1, pi.getValue("Def", "sB", buf, len, "xyz"));
  EXPECT_STREQ("keep", buf);
  // Without a default nothing is written.
  s = "untouched";
  EXPECT_EQ(0, pi.getValue("Def", "sC", s));
  EXPECT_EQ("untouched", s);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(std::string(kRoot) + "Def", "sC").rc);
}

// --- Failing stores -----------------------------------------------------------------

TEST_F(StoreTest, StoreThatIsNotADatabase) {
  {
    // Puts plain bytes where the store's database should be, so every open of it fails. The tests
    // below check that a read, a write and a delete each report this and leave the file as it was.
    std::ofstream junk(env.registry(), std::ios::binary);
    junk << std::string(8192, 'J');
  }
  const std::string bytes = FileBytes(env.registry());
  ZBPlatformInfo pi(0, 0);
  std::string s;
  EXPECT_EQ(0, pi.getString("EventManager", "sName", &s));
  EXPECT_EQ(-1, pi.getRegError());
  // rfind with position 0 tests only whether the message starts with this text. The part after the
  // colon is the system's own wording and is left out of the comparison.
  EXPECT_EQ(0u, pi.getLastErrorMsg().rfind(
                    std::string("Failed to open registry key [") + kRoot + "EventManager]: ", 0))
      << pi.getLastErrorMsg();
  EXPECT_EQ(0, pi.setString("EventManager", "sName", "secret-value"));
  EXPECT_EQ(-1, pi.getRegError());
  EXPECT_EQ(0u, pi.getLastErrorMsg().rfind(
                    std::string("Failed to open registry key [") + kRoot + "EventManager]: ", 0))
      << pi.getLastErrorMsg();
  EXPECT_EQ(std::string::npos, pi.getLastErrorMsg().find("secret-value"));
  // A report that ends with a system text's line end gets no second one.
  ZBPlatformInfo printing(1, 0);
  const std::string out = Capture(1, [&] { printing.setString("EventManager", "sName", "x"); });
  EXPECT_EQ(0u, out.rfind("ZBPlatformInfo::setRegValue(): Failed to open registry key [", 0));
  // The message already ends with the system text's line end, so the printing code must not add
  // its usual newline behind it.
  EXPECT_TRUE(out.ends_with(".\r\n")) << out;
  EXPECT_EQ(0, pi.deleteField("EventManager", "sName"));
  EXPECT_EQ(-1, pi.getRegError());
  // The delete words its report differently from the read and the write: "key" here, "registry
  // key" there. Code or tests that match on the text have to know both.
  EXPECT_EQ(0u, pi.getLastErrorMsg().rfind(
                    std::string("Failed to open key [") + kRoot + "EventManager]: ", 0))
      << pi.getLastErrorMsg();
  // The contents are compared inside EXPECT_TRUE so that a failure prints this short note and not
  // thousands of bytes of the file.
  EXPECT_TRUE(bytes == FileBytes(env.registry())) << "the store file changed";
}

TEST_F(StoreTest, TruncatedStore) {
  {
    ZBPlatformInfo pi(0, 0);
    // 200 values of 500 characters make at least 100,000 bytes, so the cut to 4196 bytes further
    // down is sure to remove most of what was written.
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(1, pi.setString(("Sec" + std::to_string(k)).c_str(), "sName",
                                std::string(500, 'a').c_str()));
    }
  }
  // Closing the last connection moves everything into the main file; then
  // the main file alone is cut short.
  zb::os::RegCloseThreadConnections();
  // The side files could still supply content that the cut takes from the main file, so they are
  // removed before it is shortened.
  std::filesystem::remove(env.registry() + "-wal");
  std::filesystem::remove(env.registry() + "-shm");
  std::filesystem::resize_file(env.registry(), 4096 + 100);
  const std::string bytes = FileBytes(env.registry());
  ZBPlatformInfo pi(0, 0);
  std::string s;
  const int r = pi.getString("Sec150", "sName", &s);
  EXPECT_EQ(0, r);
  EXPECT_EQ(-1, pi.getRegError());
  // Only the presence of a message is checked, because which step first runs into the missing
  // data, and so the wording, is left open.
  EXPECT_FALSE(pi.getLastErrorMsg().empty());
  EXPECT_EQ(0, pi.setString("Sec150", "sName", "b"));
  EXPECT_EQ(-1, pi.getRegError());
  EXPECT_TRUE(bytes == FileBytes(env.registry())) << "the store file changed";
}

// Runs `fn` as the unprivileged user; the child's exit code is its verdict.
int AsNobody(const std::function<int()>& fn) {
  // The work is done in a child because a process that gives up its user cannot take it back, and
  // the rest of the tests would then run without their rights.
  return zbtest::RunInChild([&] {
    // The group has to go first: after setuid the process no longer has the right to change it.
    // The result 90 lies apart from the small numbers the checks return, so a failed switch is not
    // taken for a failed check.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    return fn();
  });
}

TEST_F(StoreTest, AccessDeniedIsReported) {
  {
    ZBPlatformInfo pi(0, 0);
    ASSERT_EQ(1, pi.setString("Base", "sName", "x"));
  }
  // The other user must be able to pass through the folder to reach the file at all. Otherwise
  // every case would fail on the folder, and the file's own mode would never be tested.
  ASSERT_EQ(0, chmod(env.dir().c_str(), 0755));
  ASSERT_EQ(0, chmod(env.registry().c_str(), 0644));
  const std::string bytes = FileBytes(env.registry());
  const std::string open_report = std::string("Failed to open registry key [") + kRoot + "Base]: ";
  // Readable by all, writable by root only: reads work, writes are refused.
  EXPECT_EQ(0, AsNobody([&] {
              ZBPlatformInfo pi(0, 0);
              std::string s;
              // Failures are returned as numbers because an expectation that fails inside the
              // child would not mark the parent's test as failed. The number tells which step went
              // wrong.
              if (pi.getString("Base", "sName", &s) != 1 || s != "x") return 1;
              if (pi.setString("Base", "sName", "secret-value") != 0) return 2;
              if (pi.getRegError() != -1) return 3;
              if (pi.getLastErrorMsg().rfind(open_report, 0) != 0) return 4;
              if (pi.getLastErrorMsg().find("secret-value") != std::string::npos) return 5;
              if (pi.deleteField("Base", "sName") != 0 || pi.getRegError() != -1) return 6;
              if (pi.getLastErrorMsg().rfind(std::string("Failed to open key [") + kRoot, 0) != 0)
                return 7;
              return 0;
            }));
  ASSERT_EQ(0, chmod(env.registry().c_str(), 0600));
  EXPECT_EQ(0, AsNobody([&] {
              ZBPlatformInfo pi(0, 0);
              std::string s = "untouched";
              // A refused read must leave the caller's string as it was, so that a default placed
              // there beforehand survives.
              if (pi.getString("Base", "sName", &s) != 0 || s != "untouched") return 1;
              if (pi.getRegError() != -1) return 2;
              if (pi.getLastErrorMsg().rfind(open_report, 0) != 0) return 3;
              return 0;
            }));
  // The host's extra access bits reach every open: asking to write turns a
  // read of a file nobody else may write into a refusal.
  ASSERT_EQ(0, chmod(env.registry().c_str(), 0644));
  EXPECT_EQ(0, AsNobody([&] {
              // The flags are shared by all handles of a process. Setting them in the child keeps
              // them away from the other tests.
              ZBPlatformInfo::Reg_Additional_Flags = KEY_SET_VALUE;
              ZBPlatformInfo pi(0, 0);
              std::string s;
              if (pi.getString("Base", "sName", &s) != 0 || pi.getRegError() != -1) return 1;
              if (pi.getLastErrorMsg().rfind(open_report, 0) != 0) return 2;
              // The same handle reads again after the flags are cleared and now succeeds, which
              // shows that they are looked at on each open and not remembered when the handle is
              // made.
              ZBPlatformInfo::Reg_Additional_Flags = 0;
              if (pi.getString("Base", "sName", &s) != 1 || s != "x") return 3;
              return 0;
            }));
  EXPECT_TRUE(bytes == FileBytes(env.registry())) << "the store file changed";
}

// --- Bad input -----------------------------------------------------------------------

TEST_F(StoreTest, BadNamesFailClearlyOrRoundTrip) {
  // The same 10,000 letters are used twice: as a value name they are accepted, as a key name they
  // are refused.
  const std::string long_name(10000, 'n');
  struct Row {
    std::string section;
    std::string name;
    bool ok;  // a defined success; else a clear failure that changes nothing
  };
  const Row rows[] = {
      {"Quo\"ted'", "s\"Name'", true},
      {"Pct%s%n%x", "s%s%n%d", true},
      {"..", "s..", true},  // a key named "..": names are data, never paths
      {"a/../b", "sName", true},
      {"Sec\\", "sName", true},
      {"\\Sec", "sName", true},
      {"/Sec/", "sName", true},
      {"Sec", "sName\\Sub", true},
      {"Line\nBreak", "s\r\nName", true},
      {"Sec", long_name, true},
      {long_name, "sName", false},  // longer than a key name may be
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.section.substr(0, 20) + " / " + row.name.substr(0, 20));
    // Taken before the write, so the row that is refused can be checked for having left no
    // half-made key behind.
    const std::string before = DumpStore();
    ZBPlatformInfo pi(0, 1);
    int w = -100;
    Captured c;
    const std::string logged = Logged([&] {
      c = CaptureBoth(
          [&] { w = pi.setString(row.section.c_str(), row.name.c_str(), "secret-value"); });
    });
    // Whatever happens to the names, the value being written must not turn up in standard error,
    // in the log or in the last message. This holds for the rows that succeed as well as for the
    // one that fails.
    EXPECT_EQ(std::string::npos, c.err.find("secret-value"));
    EXPECT_EQ(std::string::npos, logged.find("secret-value"));
    EXPECT_EQ(std::string::npos, pi.getLastErrorMsg().find("secret-value"));
    std::string s = "untouched";
    if (row.ok) {
      EXPECT_EQ(1, w);
      EXPECT_EQ(1, pi.getString(row.section.c_str(), row.name.c_str(), &s));
      EXPECT_EQ("secret-value", s);
      // Deleting by the same two names shows that write, read and delete all resolve an odd name
      // to the same place, and it takes the value away before the next row.
      EXPECT_EQ(1, pi.deleteField(row.section.c_str(), row.name.c_str()));
    } else {
      EXPECT_EQ(0, w);
      EXPECT_EQ(-1, pi.getRegError());
      EXPECT_EQ(0u, pi.getLastErrorMsg().rfind("Failed to open registry key [", 0));
      EXPECT_EQ(before, DumpStore());
      // A report is one line, whatever the names hold.
      EXPECT_EQ(1, std::count(logged.begin(), logged.end(), '\n')) << logged;
      int r = -100;
      // The capture's result is dropped on purpose: it only keeps the output of this expected
      // failure out of the test run's own.
      CaptureBoth([&] { r = pi.getString(row.section.c_str(), row.name.c_str(), &s); });
      EXPECT_EQ(0, r);
      EXPECT_EQ(-1, pi.getRegError());
      EXPECT_EQ("untouched", s);
    }
  }
}

}  // namespace
