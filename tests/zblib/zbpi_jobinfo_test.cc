// Job-status records over a real store: the application list and its key
// names, every reader and writer with its failures, and the values each
// record operation leaves behind.
#include "shared/zblib/zbpi_jobinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/store_dump.h"
#include "support/store_test.h"
#include "support/test_env.h"

namespace {

using Values = std::map<std::string, std::string>;

// The key that the helpers below reach as "~/Jobinfo", spelled in full with backslashes for
// DumpStoreKey.
constexpr const char* kJobinfoPath = "SOFTWARE\\Zembrik Systems\\Solmira\\Instance001\\Jobinfo";

// Every value of an application's key as text (DWORDs unsigned).
Values ValuesOf(int32_t appId) {
  // A store object of its own keeps this read apart from the class under test. The id goes through
  // uint32_t because records are named by the unsigned number: -1 reads the key "4294967295". The
  // result of getRegValues is ignored, so an application without a key gives an empty map, which
  // CurrentFileNeedsTheRecord relies on.
  ZBPlatformInfo store;
  Values values;
  store.getRegValues(("~/Jobinfo/" + std::to_string(static_cast<uint32_t>(appId))).c_str(),
                     &values);
  return values;
}

// Makes a key with no values under any name, such as "abc" or "007", which addApp cannot produce
// because it builds names from numbers.
void MakeKey(const std::string& name) {
  ZBPlatformInfo store;
  ASSERT_TRUE(store.createRegKey(("~/Jobinfo/" + name).c_str()));
}

// Takes one value out of a record that otherwise stays whole, so a test can tell a missing value
// from a missing key.
void DeleteValue(int32_t appId, const char* name) {
  ZBPlatformInfo store;
  ASSERT_TRUE(store.delRegField(
      ("~/Jobinfo/" + std::to_string(static_cast<uint32_t>(appId))).c_str(), name));
}

// Base for the tests here. A failed ASSERT inside a helper such as AddRunning ends only that
// helper, and the test body carries on with the failure recorded.
class JobinfoTest : public zbtest::StoreTest {
 protected:
  // An application with a running job.
  void AddRunning(int32_t appId, int32_t jobId) {
    // The application has to come first, since addJob refuses an id that has no key.
    // StatusListReadsEveryRecord expects the pid 4242 and the name "clbackup" from here.
    ASSERT_EQ(1, info_.addApp(appId, "App", 0));
    ASSERT_EQ(1, info_.addJob(appId, jobId, 4242, "clbackup"));
  }

  // One object serves a whole test, and its last error survives later successes. Tests that must
  // see an untouched error number or text therefore make a fresh ZBPI_Jobinfo.
  ZBPI_Jobinfo info_;
};

TEST_F(JobinfoTest, ListFailsWithoutTheJobinfoKey) {
  // The 5 is there to show that a failed enumeration neither clears nor extends the caller's list.
  std::list<int32_t> ids{5};
  EXPECT_EQ(0, info_.getAppList(ids));
  EXPECT_EQ(-2, info_.getLastError());
  EXPECT_EQ("Error enumerating sub keys of jobinfo base", info_.getLastErrorMsg());
  EXPECT_EQ(std::list<int32_t>{5}, ids);
  // Presence is 0 here because the list cannot be read; a caller cannot tell this from an id that
  // is absent.
  EXPECT_EQ(0, info_.isAppIdPresent(5));

  int32_t running = 7;
  // The output keeps its 7, so only the return value tells the caller that nothing was learned.
  EXPECT_EQ(0, info_.isAnyBackupRunning(running));
  EXPECT_EQ(7, running);
  std::list<zbpiAppInfo> apps;
  EXPECT_EQ(0, info_.getClientsInfo(apps));
}

TEST_F(JobinfoTest, KeyNamesReadAsSaturatedNumbersInStoreOrder) {
  // Created out of order, so the result can only come from the order of the store. "4294967295"
  // and "99999999999" both exceed INT32_MAX and are capped at 2147483647, while "abc" has no
  // leading digits and gives 0.
  for (const char* name : {"7", "abc", "4294967295", "99999999999", "10"}) MakeKey(name);
  std::list<int32_t> ids{1};
  // The ids are appended: the 1 already in the list stays in front of the five that are read.
  ASSERT_EQ(1, info_.getAppList(ids));
  // Sorted as text: "10" < "4294967295" < "7" < "99999999999" < "abc".
  EXPECT_EQ((std::list<int32_t>{1, 10, 2147483647, 7, 2147483647, 0}), ids);
}

TEST_F(JobinfoTest, NegativeIdNamesItsUnsignedKey) {
  ASSERT_EQ(1, info_.addApp(-1, "neg", 0));
  // The newline in the search text ends the key name, so a longer name that merely starts with
  // these digits would not match.
  EXPECT_NE(std::string::npos, zbtest::DumpStoreKey(kJobinfoPath).find("\\4294967295\n"));
  std::string name;
  EXPECT_EQ(1, info_.getDisplayName(-1, name));
  EXPECT_EQ("neg", name);
  // The writer looks for the key "4294967295" itself and finds it, although the list never yields
  // -1.
  EXPECT_EQ(1, info_.setBackupJobState(-1, 4));
  // The list reads the name back as 2147483647, which has no key of its own.
  std::list<int32_t> ids;
  ASSERT_EQ(1, info_.getAppList(ids));
  EXPECT_EQ(std::list<int32_t>{2147483647}, ids);
  // Presence goes by the list, which holds 2147483647 for this record, so -1 is not found even
  // though its readers and writers work.
  EXPECT_EQ(0, info_.isAppIdPresent(-1));
  // The listed id leads to the key "2147483647", which does not exist. An id taken from the list
  // is therefore no guarantee that a write with it succeeds.
  EXPECT_EQ(0, info_.setBackupJobState(2147483647, 4));
  EXPECT_EQ("Can't set BackupJobState. AppId not present: 2147483647", info_.getLastErrorMsg());
}

TEST_F(JobinfoTest, WritersNeverMakeAKeyForAnOddlyNamedRecord) {
  // "007" and "abc" are listed as 7 and 0, but they are not the keys "7"
  // and "0" that the writers would write to.
  MakeKey("007");
  MakeKey("abc");
  // Presence compares numbers, so "007" counts as 7 and "abc" as 0.
  EXPECT_EQ(1, info_.isAppIdPresent(7));
  EXPECT_EQ(1, info_.isAppIdPresent(0));
  const std::string before = zbtest::DumpStoreKey();
  // The write fails despite the presence just reported, because it needs a key named exactly "7".
  EXPECT_EQ(0, info_.setBackupJobState(7, 1));
  EXPECT_EQ(0, info_.setDisplayName(0, "x"));
  // Comparing the whole store catches a stray new key as well as a changed value.
  EXPECT_EQ(before, zbtest::DumpStoreKey());
  // Creates "7" beside "007"; from then on the writer has its exact key and succeeds.
  EXPECT_EQ(1, info_.addApp(7, "seven", 0));
  EXPECT_EQ(1, info_.setBackupJobState(7, 1));
}

// One reader with the failure it must report. Each call asks for application 12, which
// ReadersFailOnAMissingKeyOrValue leaves out at first and then creates.
struct ReaderRow {
  // Where a reader fetches two values, naming one of them is enough, since the read fails when
  // either half is missing.
  const char* value;  // the value whose absence makes the read fail
  std::function<int(ZBPI_Jobinfo&)> read;
  std::string text;
  // Time readers report a number as well as a text: -2 when the key is missing and -3 when only
  // the value is. The other readers leave the number at 0 in both cases.
  bool time;
};

// Outputs for the lambdas in the table. They sit at namespace scope because those lambdas have no
// enclosing function to capture from; what lands in them is not checked.
int32_t i1, i2;
uint64_t u1, u2;
std::string s1;

const ReaderRow kReaders[] = {
    {"nRunningJobId", [](ZBPI_Jobinfo& j) { return j.getJob(12, i1); },
     "Error getting job for this AppId: 12", false},
    {"nBackupJobPhaseCnt", [](ZBPI_Jobinfo& j) { return j.getJobPhaseCnt(12, i1); },
     "Error getting job phase Count for this AppId: 12", false},
    {"nBackupJobState", [](ZBPI_Jobinfo& j) { return j.getBackupJobState(12, i1); },
     "Can't get BackupJobState", false},
    {"nBackupJobStartedStatus",
     [](ZBPI_Jobinfo& j) { return j.getBackupJobStartedStatus(12, i1, i2); },
     "Can't get BackupJobStartedStatus", false},
    {"nLastBackupJobStatus", [](ZBPI_Jobinfo& j) { return j.getLastBackupJobStatus(12, i1, i2); },
     "Can't get lastBackupStatus", false},
    {"nLastBackupBytes", [](ZBPI_Jobinfo& j) { return j.getLastBackupBytes(12, u1); },
     "Can't get lastBackupBytes.", false},
    {"nLastBackupFailedFiles", [](ZBPI_Jobinfo& j) { return j.getLastBackupFiles(12, u1, u2); },
     "Can't get lastBackupFiles.", false},
    {"sDisplayName", [](ZBPI_Jobinfo& j) { return j.getDisplayName(12, s1); },
     "Error getting DisplayName for this AppId 12", false},
    {"nLastBackupStartTime", [](ZBPI_Jobinfo& j) { return j.getLastBackupStartTime(12, i1); },
     "Error getting lastBackupStartTime for app: 12", true},
    {"nLastSuccessfulBackupTime",
     [](ZBPI_Jobinfo& j) { return j.getLastSuccessfulBackupTime(12, i1); },
     "Error getting LastSuccessfulBackupTime for app: 12", true},
    {"nNextBackupTime", [](ZBPI_Jobinfo& j) { return j.getNextBackupTime(12, i1); },
     "Error getting NextBackupTime for app: 12", true},
    {"nPhaseStartTime", [](ZBPI_Jobinfo& j) { return j.getPhaseStartTime(12, i1); },
     "Error getting phaseStartTime for app: 12", true},
    {"nServerElapsedTime", [](ZBPI_Jobinfo& j) { return j.getServerElapsedTime(12, i1); },
     "Error getting nServerElapsedTime for app: 12", true},
};

TEST_F(JobinfoTest, ReadersFailOnAMissingKeyOrValue) {
  // The first pass runs before any addApp, so application 12 has no key. The second pass creates
  // it and takes away one value at a time; swapping the loops would break the first.
  for (const ReaderRow& row : kReaders) {
    SCOPED_TRACE(row.text);
    // A new object per row, so that an error number left by an earlier row cannot pass for this
    // one's.
    ZBPI_Jobinfo missingKey;
    EXPECT_EQ(0, row.read(missingKey));
    EXPECT_EQ(row.time ? -2 : 0, missingKey.getLastError());
    EXPECT_EQ(row.text, missingKey.getLastErrorMsg());
  }
  for (const ReaderRow& row : kReaders) {
    SCOPED_TRACE(row.text);
    // addApp writes the full record again, which restores the value that the previous row deleted.
    ASSERT_EQ(1, info_.addApp(12, "x", 0));
    // The phase count is not among the values that addApp writes, so it is set here; otherwise its
    // reader would fail before anything was deleted.
    ASSERT_EQ(1, info_.setJobPhaseCnt(12, 1));
    // A successful read first proves that the failure below comes from the deleted value and
    // nothing else.
    ASSERT_EQ(1, row.read(info_)) << info_.getLastErrorMsg();
    DeleteValue(12, row.value);
    ZBPI_Jobinfo missingValue;
    EXPECT_EQ(0, row.read(missingValue));
    EXPECT_EQ(row.time ? -3 : 0, missingValue.getLastError());
    EXPECT_EQ(row.text, missingValue.getLastErrorMsg());
  }
}

// One writer, aimed at application 12, which the test using the table never creates.
struct WriterRow {
  std::function<int(ZBPI_Jobinfo&)> write;
  // The message up to the id; the test appends "12" to get the full text.
  const char* absentText;
};

// addApp has no row because it is the call that makes the key, and CurrentFileNeedsTheRecord
// covers setCurrFile. A new writer that needs an existing application belongs in this table.
const WriterRow kWriters[] = {
    {[](ZBPI_Jobinfo& j) { return j.setBackupJobStartedStatus(12, 1, 1); },
     "Can't set BackupJobStartedStatus. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setBackupJobState(12, 1); },
     "Can't set BackupJobState. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setJobPhaseCnt(12, 1); },
     "Can't set job phase Count. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setLastBackupBytes(12, 1); },
     "Can't set lastBackupBytes. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setLastBackupFiles(12, 1, 1); },
     "Can't set lastBackupFiles. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setLastBackupJobStatus(12, 1, 1); },
     "Can't set lastBackupStatus. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setDisplayName(12, "n"); },
     "Can't setDisplayName. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setLastBackupStartTime(12, 1); },
     "Can't set lastBackupStartTime. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setLastSuccessfulBackupTime(12, 1); },
     "Can't set LastSuccessfulBackupTime. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setNextBackupTime(12, 1); },
     "Can't setNextBackupTime. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setPhaseStartTime(12, 1); },
     "Can't set phaseStartTime. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setServerElapsedTime(12, 1); },
     "Can't set nServerElapsedTime. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setPerfctrs(12, 1, 1, 1, 1, 1, 1, 1, 0x7f); },
     "Can't set perf counters job. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.setNoJobReason(12, 1); },
     "Can't set NoJobReason job. AppId not present: "},
    {[](ZBPI_Jobinfo& j) {
       // A valid array, so the refusal is about the application and not about a null argument,
       // which has its own message.
       const char* texts[] = {"a"};
       return j.setNoJobReasonAddlInfo(12, 1, texts);
     },
     "Can't set NoJobReason additional info. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.clearNoJobReasonAddlInfo(12); },
     "Can't clearNoJobReasonAddlInfo job. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.addJob(12, 5, 1, "p"); }, "Can't add job. AppId not present: "},
    {[](ZBPI_Jobinfo& j) { return j.deleteJob(12); }, "Can't delete job. AppId not present: "},
};

TEST_F(JobinfoTest, WritersRefuseAnAbsentApplicationAndWriteNothing) {
  // With 13 present the "Jobinfo" key exists and can be listed, so the refusals concern the single
  // id 12 and not an unreadable base.
  ASSERT_EQ(1, info_.addApp(13, "other", 0));
  const std::string before = zbtest::DumpStoreKey();
  for (const WriterRow& row : kWriters) {
    SCOPED_TRACE(row.absentText);
    EXPECT_EQ(0, row.write(info_));
    // A refusal for an absent application carries the number 0; only the return value and the text
    // mark it as a failure.
    EXPECT_EQ(0, info_.getLastError());
    EXPECT_EQ(std::string(row.absentText) + "12", info_.getLastErrorMsg());
  }
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

TEST_F(JobinfoTest, ValuesReadBackAsWritten) {
  ASSERT_EQ(1, info_.addApp(3, "App three", 0));
  // Setters and getters stand in the same order and are paired by index, so a new time value needs
  // an entry at the same place in both arrays.
  const std::function<int(int32_t)> setters[] = {
      [this](int32_t t) { return info_.setLastBackupStartTime(3, t); },
      [this](int32_t t) { return info_.setLastSuccessfulBackupTime(3, t); },
      [this](int32_t t) { return info_.setNextBackupTime(3, t); },
      [this](int32_t t) { return info_.setPhaseStartTime(3, t); },
      [this](int32_t t) { return info_.setServerElapsedTime(3, t); }};
  const std::function<int(int32_t&)> getters[] = {
      [this](int32_t& t) { return info_.getLastBackupStartTime(3, t); },
      [this](int32_t& t) { return info_.getLastSuccessfulBackupTime(3, t); },
      [this](int32_t& t) { return info_.getNextBackupTime(3, t); },
      [this](int32_t& t) { return info_.getPhaseStartTime(3, t); },
      [this](int32_t& t) { return info_.getServerElapsedTime(3, t); }};
  // Zero, an ordinary time, a negative one and both ends of the range: the sign has to survive
  // being stored as an unsigned DWORD.
  for (int32_t time : {0, 1700000000, -5, INT32_MIN, INT32_MAX}) {
    for (size_t i = 0; i < std::size(setters); ++i) {
      // Starts at 1, which is none of the times tried, so a getter that reports success without
      // filling its output is caught.
      int32_t read = 1;
      ASSERT_EQ(1, setters[i](time));
      ASSERT_EQ(1, getters[i](read));
      EXPECT_EQ(time, read) << i;
    }
  }
  // Times are DWORDs, never text.
  ASSERT_EQ(1, info_.setNextBackupTime(3, -1));
  // The bits of -1 read as unsigned give 4294967295.
  EXPECT_EQ("4294967295", ValuesOf(3)["nNextBackupTime"]);

  int32_t job = 0, status = 0;
  // The status 7 comes back as 1 here, while the started status below keeps its 7. Code that needs
  // the exact number cannot take it from the last-job status.
  ASSERT_EQ(1, info_.setLastBackupJobStatus(3, 42, 7));
  ASSERT_EQ(1, info_.getLastBackupJobStatus(3, job, status));
  EXPECT_EQ(42, job);
  EXPECT_EQ(1, status);
  ASSERT_EQ(1, info_.setBackupJobStartedStatus(3, 42, 7));
  ASSERT_EQ(1, info_.getBackupJobStartedStatus(3, job, status));
  EXPECT_EQ(42, job);
  EXPECT_EQ(7, status);

  uint64_t a = 0, b = 0;
  // The largest 64-bit number shows that the count is not cut to 32 bits or treated as signed on
  // the way.
  ASSERT_EQ(1, info_.setLastBackupFiles(3, UINT64_MAX, 9));
  ASSERT_EQ(1, info_.getLastBackupFiles(3, a, b));
  EXPECT_EQ(UINT64_MAX, a);
  EXPECT_EQ(9u, b);
  // 2 to the power 40 does not fit a DWORD, so this value too must be kept at full width.
  ASSERT_EQ(1, info_.setLastBackupBytes(3, 1ull << 40));
  ASSERT_EQ(1, info_.getLastBackupBytes(3, a));
  EXPECT_EQ(1ull << 40, a);

  // Starts as "old" to show that an empty name is a stored value that overwrites the output, not a
  // failed read.
  std::string name = "old";
  ASSERT_EQ(1, info_.setDisplayName(3, ""));
  ASSERT_EQ(1, info_.getDisplayName(3, name));
  EXPECT_EQ("", name);
}

TEST_F(JobinfoTest, TwoValueReadsFillTheFirstBeforeTheSecondFails) {
  ASSERT_EQ(1, info_.addApp(3, "a", 0));
  ASSERT_EQ(1, info_.setLastBackupFiles(3, 11, 22));
  DeleteValue(3, "nLastBackupFailedFiles");
  // The 99 marks the second output as untouched, and the 0 in the first must turn into 11.
  uint64_t success = 0, failed = 99;
  EXPECT_EQ(0, info_.getLastBackupFiles(3, success, failed));
  // The first count is already in the caller's variable when the second read fails, so after a
  // failure the two outputs must not be used as a pair.
  EXPECT_EQ(11u, success);
  EXPECT_EQ(99u, failed);

  // A later success keeps the earlier error.
  std::string name;
  EXPECT_EQ(1, info_.getDisplayName(3, name));
  // Success does not clear the message. Callers have to decide by the return value and read the
  // error only after a 0.
  EXPECT_EQ("Can't get lastBackupFiles.", info_.getLastErrorMsg());
}

// Runs `fn` as the unprivileged user; the child's exit code is its verdict.
int AsNobody(const std::function<int()>& fn) {
  // A child process is needed because giving up root cannot be undone, and later tests in this
  // process still need their rights.
  return zbtest::RunInChild([&] {
    // The group goes first: after setuid the process would no longer be allowed to change it. The
    // code 90 differs from the verdicts 1 to 3 used below, so a failed switch, for instance when
    // the tests do not run as root, is recognisable.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    return fn();
  });
}

TEST_F(JobinfoTest, FailedWritesReportTheirRow) {
  // Application 3 has a job for the row that deletes it. Application 4 stays idle, because addJob
  // would refuse on its own account if a job were already there.
  AddRunning(3, 30);
  ASSERT_EQ(1, info_.addApp(4, "idle", 0));
  // Directory and file stay readable for the other user but writable for the owner only. The
  // members can then find their records, and what fails is the write.
  ASSERT_EQ(0, chmod(env_.dir().c_str(), 0755));
  ASSERT_EQ(0, chmod(env_.registry().c_str(), 0644));
  const std::string before = zbtest::DumpStoreKey();
  // A call with the error number and the full text expected after the store refuses it.
  struct Row {
    std::function<int(ZBPI_Jobinfo&)> write;
    int number;
    const char* text;
  };
  const Row rows[] = {
      {[](ZBPI_Jobinfo& j) { return j.setBackupJobState(3, 1); }, 0, "Can't set BackupJobState"},
      {[](ZBPI_Jobinfo& j) { return j.setLastBackupFiles(3, 1, 1); }, 0,
       "Can't set lastBackupFiles."},
      {[](ZBPI_Jobinfo& j) { return j.setDisplayName(3, "n"); }, 0,
       "Error setting DisplayName for this AppId 3"},
      {[](ZBPI_Jobinfo& j) { return j.setNextBackupTime(3, 1); }, -1,
       "Error setting nextBackupTime for app: 3"},
      {[](ZBPI_Jobinfo& j) { return j.setPerfctrs(3, 1, 1, 1, 1, 1, 1, 1, 0x7f); }, -1,
       "Error updating one or more perf counters for appId:3"},
      {[](ZBPI_Jobinfo& j) { return j.setNoJobReason(3, 1); }, 0,
       "Error setting NoJobReason for this AppId: 3"},
      {[](ZBPI_Jobinfo& j) { return j.deleteApp(3); }, -1, "Error deleting app:3"},
      // Record members: the clean-up that deletes a half-written record is
      // refused too, so the record stays as it was.
      {[](ZBPI_Jobinfo& j) { return j.addApp(3, "new", 1); }, -1,
       "Error creating/opening Jobinfo base key"},
      {[](ZBPI_Jobinfo& j) { return j.addJob(4, 40, 1, "p"); }, -1,
       "Error creating one or more field(s) for appId:4. JobId:40"},
      {[](ZBPI_Jobinfo& j) { return j.deleteJob(3); }, -1,
       "Error creating one or more field(s) for appId:3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Exit code 1 means the call succeeded, 2 a wrong number, 3 a wrong text, and 0 that
    // everything matched. The distinct codes are the only detail that reaches the parent.
    EXPECT_EQ(0, AsNobody([&] {
                // Built inside the child after the ids were dropped, so nothing it does runs with
                // the rights of the parent.
                ZBPI_Jobinfo info(0, 0);
                if (row.write(info) != 0) return 1;
                if (info.getLastError() != row.number) return 2;
                return info.getLastErrorMsg() == row.text ? 0 : 3;
              }));
  }
  // The parent still reads the store with its own rights and checks all rows at once: not one of
  // the refused calls left a trace.
  EXPECT_EQ(before, zbtest::DumpStoreKey());
}

// A write refused half way through a record member: every record write is
// all or nothing, so the record stays as it was and the failure is reported.
TEST_F(JobinfoTest, RecordMembersRefusedHalfWay) {
  // A call together with the name whose write is refused while it runs.
  struct Row {
    // Handed to RefuseStoreWrites as it stands. Apart from "-values", the entries are value names
    // in lower case.
    const char* refused;
    std::function<int(ZBPI_Jobinfo&)> call;
    int number;
    const char* text;
  };
  // Most rows refuse a value that the call writes along with others, such as the failed-files
  // count of setLastBackupFiles(7, 1, 2). Had the success count 1 been kept on its own, the
  // comparison of dumps would show it.
  const Row rows[] = {
      {"nrunningjobpid", [](ZBPI_Jobinfo& j) { return j.addApp(7, "new", 5); }, -1,
       "Error creating one or more field(s) for appId:7"},
      {"-values", [](ZBPI_Jobinfo& j) { return j.addApp(7, "new", 5); }, -1,
       "Error creating one or more field(s) for appId:7"},
      {"nperfctrjobphase", [](ZBPI_Jobinfo& j) { return j.addJob(7, 71, 9, "p"); }, -1,
       "Error creating one or more field(s) for appId:7. JobId:71"},
      {"nnojobreason", [](ZBPI_Jobinfo& j) { return j.addJob(7, 71, 9, "p"); }, -1,
       "Error creating one or more field(s) for appId:7. JobId:71"},
      {"sperfctrcurrfile", [](ZBPI_Jobinfo& j) { return j.deleteJob(7); }, -1,
       "Error creating one or more field(s) for appId:7"},
      {"nlastbackupfailedfiles", [](ZBPI_Jobinfo& j) { return j.setLastBackupFiles(7, 1, 2); }, 0,
       "Can't set lastBackupFiles."},
      {"nbackupjobstartedstatus",
       [](ZBPI_Jobinfo& j) { return j.setBackupJobStartedStatus(7, 9, 1); }, 0,
       "Can't set BackupJobStartedStatus"},
      {"nlastbackupjobstatus", [](ZBPI_Jobinfo& j) { return j.setLastBackupJobStatus(7, 3, 1); }, 0,
       "Can't set lastBackupStatus"},
      {"snojobreasonaddlinfo2",
       [](ZBPI_Jobinfo& j) {
         // Two texts, with the refusal on the second, so the first text and the count must not
         // stay behind either.
         const char* const texts[] = {"a", "b"};
         return j.setNoJobReasonAddlInfo(7, 2, texts);
       },
       0, "Error setting NoJobReason additional info for this AppId: 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + std::string(" / ") + row.refused);
    // Lifts the refusal of the previous row; without this the addApp below could fail on it.
    zbtest::RefuseStoreWrites(env_.registry(), "");
    // Gives every row the same record without a running job, so the addJob rows get as far as
    // writing.
    ASSERT_EQ(1, info_.addApp(7, "App", 3));
    // addApp does not write this value, so it also reveals a failed addApp(7, "new", 5) that had
    // emptied the old record before giving up.
    ASSERT_EQ(1, info_.setJobPhaseCnt(7, 2));
    const std::string before = zbtest::DumpStoreKey();
    // Set only after the record and the dump are ready, so that it affects nothing but the call
    // under test.
    zbtest::RefuseStoreWrites(env_.registry(), row.refused);
    ZBPI_Jobinfo info;
    EXPECT_EQ(0, row.call(info));
    EXPECT_EQ(row.number, info.getLastError());
    EXPECT_EQ(row.text, info.getLastErrorMsg());
    EXPECT_EQ(before, zbtest::DumpStoreKey());
  }

  // The loop ends with the last row's refusal still in force, so it is lifted once more.
  zbtest::RefuseStoreWrites(env_.registry(), "");
}

// --- Progress counters and no-job reasons ------------------------------------

TEST_F(JobinfoTest, CountersNeedARunningJob) {
  // A new application has the running job id 0, which counts as no job.
  ASSERT_EQ(1, info_.addApp(4, "a", 0));
  const Values before = ValuesOf(4);
  // The mask selects every counter, so the refusal is due to the missing job and not to an empty
  // selection.
  EXPECT_EQ(0, info_.setPerfctrs(4, 1, 1, 1, 1, 1, 1, 1, 0x7f));
  EXPECT_EQ(0, info_.getLastError());
  EXPECT_EQ("Can't set perf counters to appid 4 because of bad jobId", info_.getLastErrorMsg());
  EXPECT_EQ(before, ValuesOf(4));
  int32_t phase = 0;
  // Application 9 does not exist. The reader has one message for this and for a missing job, so
  // callers cannot tell the two apart.
  EXPECT_EQ(0, info_.getPerfctrs(9, &phase, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ("Can't get perf counters for appid 9 because of bad jobId or bad appId",
            info_.getLastErrorMsg());
}

TEST_F(JobinfoTest, MasksAndPointersSelectTheCounters) {
  AddRunning(4, 77);
  // The mask bits follow the order of the arguments: 0x05 is bits 0 and 2, the phase 3 and the
  // percentage 55. Bit 0x80 lies above the seven counters covered by 0x7f and has no effect.
  EXPECT_EQ(1, info_.setPerfctrs(4, 3, 100, 55, 10, 20, 30, 40, 0x05 | 0x80));
  Values v = ValuesOf(4);
  EXPECT_EQ("3", v["nPerfctrJobPhase"]);
  EXPECT_EQ("55", v["nPerfctrPercent"]);
  for (const char* zero : {"nPerfctrJobPerf", "nPerfctrFilesCount", "nPerfctrFilesCountTot",
                           "nPerfctrBytesCount", "nPerfctrBytesCountTot"}) {
    EXPECT_EQ("0", v[zero]) << zero;
  }
  // A mask of 0 selects nothing and still succeeds; none of the nines is stored.
  EXPECT_EQ(1, info_.setPerfctrs(4, 9, 9, 9, 9, 9, 9, 9, 0));
  EXPECT_EQ(v, ValuesOf(4));

  const uint64_t bytes = 5000, bytesTotal = 1ull << 33;
  // In this overload a null pointer plays the part of a cleared mask bit: only the two byte
  // counters are written, and the phase keeps its 3.
  EXPECT_EQ(1,
            info_.setPerfctrs(4, nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, &bytesTotal));
  v = ValuesOf(4);
  EXPECT_EQ("5000", v["nPerfctrBytesCount"]);
  EXPECT_EQ("8589934592", v["nPerfctrBytesCountTot"]);
  EXPECT_EQ("3", v["nPerfctrJobPhase"]);

  // Null outputs are skipped, so a request for no counter at all succeeds as long as a job is
  // running.
  EXPECT_EQ(1, info_.getPerfctrs(4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  DeleteValue(4, "nPerfctrFilesCount");
  int32_t phase = 0, percent = 0;
  uint64_t perf = 1, files = 123, total = 1, got = 0, gotTotal = 0;
  // One missing counter makes the call return 0 but does not stop it. The phase before it and the
  // byte total after it are both filled, and only the files count keeps its 123.
  EXPECT_EQ(0, info_.getPerfctrs(4, &phase, &perf, &percent, &files, &total, &got, &gotTotal));
  EXPECT_EQ("Error getting one or more perf counters for appId:4", info_.getLastErrorMsg());
  EXPECT_EQ(3, phase);
  EXPECT_EQ(123u, files);
  EXPECT_EQ(bytesTotal, gotTotal);
}

TEST_F(JobinfoTest, CurrentFileNeedsTheRecord) {
  std::string file = "kept";
  EXPECT_EQ(0, info_.getCurrFile(8, file));
  EXPECT_EQ("kept", file);
  // A record deleted (or never made) is not brought back by the current file.
  EXPECT_EQ(0, info_.setCurrFile(8, "/home/u/a b.txt"));
  EXPECT_EQ(0, info_.getLastError());
  EXPECT_EQ("Can't set current file. AppId not present: 8", info_.getLastErrorMsg());
  EXPECT_EQ(0, info_.isAppIdPresent(8));
  EXPECT_TRUE(ValuesOf(8).empty());

  AddRunning(8, 80);
  EXPECT_EQ(1, info_.setCurrFile(8, "/home/u/a b.txt"));
  EXPECT_EQ(1, info_.getCurrFile(8, file));
  EXPECT_EQ("/home/u/a b.txt", file);
  // Covers a late progress report: the file name arrives after the application was deleted and
  // must not create it again.
  ASSERT_EQ(1, info_.deleteApp(8));
  EXPECT_EQ(0, info_.setCurrFile(8, "/x"));
  EXPECT_EQ(0, info_.isAppIdPresent(8));
}

TEST_F(JobinfoTest, NoJobReasonAndItsTexts) {
  ASSERT_EQ(1, info_.addApp(5, "a", 0));
  uint32_t reason = 1;
  // All 32 bits set, to show that the reason is read back unsigned.
  ASSERT_EQ(1, info_.setNoJobReason(5, 0xFFFFFFFFu));
  ASSERT_EQ(1, info_.getNoJobReason(5, reason));
  EXPECT_EQ(0xFFFFFFFFu, reason);
  // Clearing writes 0 and keeps the value in the record, so a later read finds "0" and does not
  // fail.
  ASSERT_EQ(1, info_.clearNoJobReason(5));
  EXPECT_EQ("0", ValuesOf(5)["nNojobReason"]);

  // Never written: clearing fails on the count.
  EXPECT_EQ(0, info_.clearNoJobReasonAddlInfo(5));
  EXPECT_EQ("Error getting NoJobReason additional info count for this AppId: 5",
            info_.getLastErrorMsg());
  // A count of 1 without an array is rejected, while a null pointer inside the array is accepted
  // below as an empty text.
  EXPECT_EQ(0, info_.setNoJobReasonAddlInfo(5, 1, nullptr));
  EXPECT_EQ("Invalid parameter", info_.getLastErrorMsg());

  const char* three[] = {"disk full", "on C", "retry"};
  ASSERT_EQ(1, info_.setNoJobReasonAddlInfo(5, 3, three));
  const char* two[] = {"offline", nullptr};
  // Going from three texts to two lowers the count to 2 and empties the third value without
  // deleting it. The null second entry is stored as "".
  ASSERT_EQ(1, info_.setNoJobReasonAddlInfo(5, 2, two));
  Values v = ValuesOf(5);
  EXPECT_EQ("2", v["nNojobReasonAddlInfoCnt"]);
  EXPECT_EQ("offline", v["sNojobReasonAddlInfo1"]);
  EXPECT_EQ("", v["sNojobReasonAddlInfo2"]);
  EXPECT_EQ("", v["sNojobReasonAddlInfo3"]);  // emptied by the replacement

  std::string text;
  ASSERT_EQ(1, info_.getNoJobReasonAddlInfo(5, 1, text));
  EXPECT_EQ("offline", text);
  // Indexes start at 1 and the count is now 2. Index 3 fails the comparison with the count and
  // gets its own message; 0 and -1 are not greater than 2, pass that comparison, and fail when the
  // text itself is read.
  struct {
    int32_t index;
    const char* text;
  } const bad[] = {
      {3, "Error parameter index greater than NoJobReason additional info count for this AppId: 5"},
      {0, "Error getting NoJobReason additional info for this AppId: 5"},
      {-1, "Error getting NoJobReason additional info for this AppId: 5"},
  };
  for (const auto& row : bad) {
    EXPECT_EQ(0, info_.getNoJobReasonAddlInfo(5, row.index, text)) << row.index;
    EXPECT_EQ(row.text, info_.getLastErrorMsg());
  }

  // A count of 0 or below is accepted even with an array given, and is stored as unsigned: -2
  // becomes "4294967294". Index 1 is out of reach either way.
  for (int32_t count : {0, -2}) {
    ASSERT_EQ(1, info_.setNoJobReasonAddlInfo(5, count, three));
    EXPECT_EQ(std::to_string(static_cast<uint32_t>(count)), ValuesOf(5)["nNojobReasonAddlInfoCnt"]);
    EXPECT_EQ(0, info_.getNoJobReasonAddlInfo(5, 1, text));
  }
}

// --- Records -----------------------------------------------------------------

TEST_F(JobinfoTest, AddAppWritesAFreshRecord) {
  // Fills the record with a job, a phase count and a text first, so that leftovers would show
  // after the second addApp.
  AddRunning(6, 50);
  ASSERT_EQ(1, info_.setJobPhaseCnt(6, 2));
  const char* texts[] = {"x"};
  ASSERT_EQ(1, info_.setNoJobReasonAddlInfo(6, 1, texts));

  // A null name is stored as an empty one, and -100 as 4294967296 - 100 = 4294967196.
  ASSERT_EQ(1, info_.addApp(6, nullptr, -100));
  // The complete record, not a selection: the phase count and the additional texts set above are
  // absent, which shows that addApp replaces an existing record and does not merge into it. A
  // value added to addApp has to be added here too.
  const Values expected = {
      {"sDisplayName", ""},
      {"nLastBackupStartTime", "4294967196"},
      {"nLastSuccessfulBackupTime", "0"},
      {"nRunningJobId", "0"},
      {"nBackupJobStartedStatus", "0"},
      {"nNextBackupTime", "0"},
      {"nBackupJobState", "0"},
      {"nPhaseStartTime", "0"},
      {"nServerElapsedTime", "0"},
      {"nRunningJobPid", "0"},
      {"nRunningJobProcessName", ""},
      {"nPerfctrJobPhase", "0"},
      {"nPerfctrJobPerf", "0"},
      {"sPerfctrCurrFile", ""},
      {"nPerfctrPercent", "0"},
      {"nLastBackupSuccessFiles", "0"},
      {"nLastBackupFailedFiles", "0"},
      {"nLastBackupBytes", "0"},
      {"nLastBackupJobId", "0"},
      {"nLastBackupJobStatus", "0"},
      {"nPerfctrFilesCount", "0"},
      {"nPerfctrFilesCountTot", "0"},
      {"nPerfctrBytesCount", "0"},
      {"nPerfctrBytesCountTot", "0"},
      {"nNojobReason", "0"},
  };
  EXPECT_EQ(expected, ValuesOf(6));
}

TEST_F(JobinfoTest, JobsAttachAndReset) {
  ASSERT_EQ(1, info_.addApp(6, "a", 0));
  // The reason and the next backup time get non-zero values so that their reset by addJob is
  // visible.
  ASSERT_EQ(1, info_.setNoJobReason(6, 99));
  ASSERT_EQ(1, info_.setNextBackupTime(6, 1234));
  ASSERT_EQ(1, info_.addJob(6, 50, 321, "proc"));
  Values v = ValuesOf(6);
  EXPECT_EQ("50", v["nRunningJobId"]);
  EXPECT_EQ("321", v["nRunningJobPid"]);
  EXPECT_EQ("proc", v["nRunningJobProcessName"]);
  EXPECT_EQ("0", v["nNojobReason"]);
  EXPECT_EQ("0", v["nNextBackupTime"]);

  // An application holds one running job at a time. The refusal names both jobs and leaves job 50
  // as it was.
  EXPECT_EQ(0, info_.addJob(6, 51, 1, "other"));
  EXPECT_EQ(0, info_.getLastError());
  EXPECT_EQ("Can't add jobid 51 to appid 6 because a job already exists:50",
            info_.getLastErrorMsg());
  EXPECT_EQ(v, ValuesOf(6));

  // Sets every counter to 2, otherwise the zero expected after deleteJob would prove nothing.
  ASSERT_EQ(1, info_.setPerfctrs(6, 2, 2, 2, 2, 2, 2, 2, 0x7f));
  ASSERT_EQ(1, info_.deleteJob(6));
  v = ValuesOf(6);
  // deleteJob resets the pid and the counters but leaves the running job id. That is why job 50
  // still leads to application 6 below, and why a backup still counts as running.
  EXPECT_EQ("50", v["nRunningJobId"]);
  EXPECT_EQ("0", v["nRunningJobPid"]);
  EXPECT_EQ("0", v["nPerfctrBytesCountTot"]);
  int32_t app = 0, running = 0;
  EXPECT_EQ(1, info_.getAppIdFromJobId(50, app));
  EXPECT_EQ(6, app);
  EXPECT_EQ(1, info_.isAnyBackupRunning(running));
  EXPECT_EQ(1, running);

  // An unreadable running job id counts as none.
  DeleteValue(6, "nRunningJobId");
  // With the id value gone, addJob goes ahead where job 51 was refused. The null process name is
  // stored as an empty text.
  EXPECT_EQ(1, info_.addJob(6, 52, 1, nullptr));
  EXPECT_EQ("", ValuesOf(6)["nRunningJobProcessName"]);
}

TEST_F(JobinfoTest, OwnerOfAJob) {
  // Created from high to low, so that a search in order of creation would give a different owner
  // for job 0 than one in store order.
  for (int32_t app : {30, 20, 10}) ASSERT_EQ(1, info_.addApp(app, "a", 0));
  // Job 700 is known only as the last job of 20 and job 800 only as the running one of 30; the
  // search has to look at both.
  ASSERT_EQ(1, info_.setLastBackupJobStatus(20, 700, 1));
  ASSERT_EQ(1, info_.addJob(30, 800, 1, "p"));
  struct {
    int32_t job;
    int result;
    int32_t app;
  } const rows[] = {{700, 1, 20}, {800, 1, 30}, {0, 1, 10}, {900, 0, -1}};
  // Job 0 matches the zero ids of a fresh record, and "10" sorts first, so it yields 10. Callers
  // should not ask with 0. For the unknown 900 the output keeps its -1.
  for (const auto& row : rows) {
    int32_t app = -1;
    EXPECT_EQ(row.result, info_.getAppIdFromJobId(row.job, app)) << row.job;
    EXPECT_EQ(row.app, app) << row.job;
  }
  // The text belongs to the last row, the only one that fails, so a new row must not come after
  // it.
  EXPECT_EQ("unable to find appId for given job id", info_.getLastErrorMsg());
}

TEST_F(JobinfoTest, AnyBackupRunningByState) {
  int32_t running = 9;
  // An application without a job does not count, so the answer is a definite 0 in place of the 9.
  ASSERT_EQ(1, info_.addApp(1, "idle", 0));
  EXPECT_EQ(1, info_.isAnyBackupRunning(running));
  EXPECT_EQ(0, running);

  AddRunning(2, 60);
  // Of the states tried with a job id present, 2 and 5 count as not running; 0, 1, 3 and 6 count
  // as running.
  struct {
    int32_t state;
    int32_t running;
  } const rows[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {5, 0}, {6, 1}};
  for (const auto& row : rows) {
    ASSERT_EQ(1, info_.setBackupJobState(2, row.state));
    EXPECT_EQ(1, info_.isAnyBackupRunning(running)) << row.state;
    EXPECT_EQ(row.running, running) << row.state;
  }

  // A running job whose state cannot be read is never "none running", even
  // when a later application reads fine.
  ASSERT_EQ(1, info_.addApp(3, "later", 0));
  DeleteValue(2, "nBackupJobState");
  // Back to 9, so the 1 found below must have been written by the failing call.
  running = 9;
  EXPECT_EQ(0, info_.isAnyBackupRunning(running));
  EXPECT_EQ(1, running);

  // Removes the applications but keeps the "Jobinfo" key: the next query succeeds with 0, where
  // ListFailsWithoutTheJobinfoKey gets a failure.
  EXPECT_EQ(1, info_.deleteAppAll());
  EXPECT_EQ(1, info_.isAnyBackupRunning(running));
  EXPECT_EQ(0, running);
}

TEST_F(JobinfoTest, DeleteAppNeedsTheRecord) {
  // Nothing has been created yet, and the store's number for a missing key, -2, is passed on.
  EXPECT_EQ(0, info_.deleteApp(3));
  EXPECT_EQ(-2, info_.getLastError());
  EXPECT_EQ("Error deleting app:3", info_.getLastErrorMsg());
  EXPECT_EQ(0, info_.deleteAppAll());  // no "Jobinfo" key
  ASSERT_EQ(1, info_.addApp(3, "a", 0));
  EXPECT_EQ(1, info_.deleteApp(3));
  std::list<int32_t> ids;
  // Deleting the last application leaves the base key, so the list is readable and empty. For the
  // same reason deleteAppAll succeeds below with nothing to delete, after failing above without
  // the key.
  EXPECT_EQ(1, info_.getAppList(ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(1, info_.deleteAppAll());
}

// --- Status list --------------------------------------------------------------

TEST_F(JobinfoTest, StatusListReadsEveryRecord) {
  // Two default entries are in the list beforehand; the size of 3 further down shows that records
  // are appended.
  std::list<zbpiAppInfo> apps(2);
  ASSERT_EQ(1, info_.addApp(1, "idle", 10));
  EXPECT_EQ(1, info_.getClientsInfo(apps));
  ASSERT_EQ(3u, apps.size());
  EXPECT_EQ(1, apps.back().appId);
  EXPECT_EQ("idle", apps.back().displayName);
  EXPECT_EQ(10, apps.back().lastBackupStartTime);

  AddRunning(2, 70);
  // Every counter gets a different number, so two fields mixed up in the reader would show.
  ASSERT_EQ(1, info_.setPerfctrs(2, 2, 11, 40, 12, 13, 14, 15, 0x7f));
  ASSERT_EQ(1, info_.setCurrFile(2, "f"));
  ASSERT_EQ(1, info_.setBackupJobState(2, 3));
  ASSERT_EQ(1, info_.setBackupJobStartedStatus(2, 70, 1));
  ASSERT_EQ(1, info_.setNoJobReason(2, 17));
  ASSERT_EQ(1, info_.setLastBackupJobStatus(2, 69, 1));
  ASSERT_EQ(1, info_.setLastBackupFiles(2, 100, 2));
  ASSERT_EQ(1, info_.setLastBackupBytes(2, 1ull << 35));
  // Counters of an earlier job are not shown while none runs.
  AddRunning(3, 80);
  ASSERT_EQ(1, info_.setPerfctrs(3, 1, 1, 1, 1, 1, 1, 1, 0x7f));
  // The job argument overwrites the running job id: the 0 replaces 80 and leaves the counters of 1
  // in the store with no job to belong to.
  ASSERT_EQ(1, info_.setBackupJobStartedStatus(3, 0, 0));
  // No display name: the record has its id only.
  AddRunning(4, 90);
  // The record still holds job 90 and pid 4242, so the zeros checked at the end show that reading
  // stopped at the missing name.
  DeleteValue(4, "sDisplayName");

  apps.clear();
  // One unreadable record does not fail the whole call: it returns 1, and only the last error
  // tells that application 4 is incomplete.
  ASSERT_EQ(1, info_.getClientsInfo(apps));
  ASSERT_EQ(4u, apps.size());
  // Skips application 1, which was checked above. The rest follow in store order: 2, 3, 4.
  auto it = std::next(apps.begin());
  const zbpiAppInfo& running = *it++;
  EXPECT_EQ(2, running.appId);
  EXPECT_EQ(70, running.runningJobId);
  EXPECT_EQ(4242, running.runningJobPid);
  EXPECT_EQ("clbackup", running.runningJobProcessName);
  EXPECT_EQ(1, running.backupJobStartedStatus);
  EXPECT_EQ(3, running.backupJobState);
  EXPECT_EQ(17u, running.noJobReason);
  EXPECT_EQ(69, running.lastBackupJobId);
  EXPECT_EQ(1, running.lastBackupJobStatus);
  EXPECT_EQ(100u, running.lastBackupSuccessFiles);
  EXPECT_EQ(2u, running.lastBackupFailedFiles);
  EXPECT_EQ(1ull << 35, running.lastBackupBytes);
  EXPECT_EQ(2, running.perfctrJobPhase);
  EXPECT_EQ(11u, running.perfctrJobPerf);
  EXPECT_EQ(40, running.perfctrPercent);
  EXPECT_EQ(12u, running.perfctrFilesCount);
  EXPECT_EQ(13u, running.perfctrFilesCountTot);
  EXPECT_EQ(14u, running.perfctrBytesCount);
  EXPECT_EQ(15u, running.perfctrBytesCountTot);
  EXPECT_EQ("f", running.perfctrCurrFile);

  const zbpiAppInfo& ended = *it++;
  EXPECT_EQ(0, ended.runningJobId);
  // The stored percentage is 1, but the counters are filled only for a record with a running job.
  EXPECT_EQ(0, ended.perfctrPercent);
  EXPECT_EQ(0u, ended.perfctrFilesCount);

  const zbpiAppInfo& unnamed = *it;
  EXPECT_EQ(4, unnamed.appId);
  EXPECT_EQ("", unnamed.displayName);
  EXPECT_EQ(0, unnamed.runningJobId);
  EXPECT_EQ(0, unnamed.runningJobPid);
  // -3 is the number for a missing value under an existing key, as with the time readers.
  EXPECT_EQ(-3, info_.getLastError());
  EXPECT_EQ("Error getting job info for appId:4", info_.getLastErrorMsg());
}

}  // namespace
