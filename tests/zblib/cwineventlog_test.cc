// The event-log writers: what reaches the process's recorder, and the source
// registration in a real store.

#include "shared/zblib/cwineventlog.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/system_log.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

// The last part is the source name, so this is the key that PrepareRegistry works on for the
// default CSolmiraWinEventLog. The tests read and write it directly to check the result.
constexpr const char* kSolmiraKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Solmira";

class EventLog : public testing::Test {
 protected:
  // The recorder belongs to the process and outlives a test, so events left from an earlier one
  // would upset the counts and indexes below.
  void SetUp() override { zb::os::ClearRecordedEventLog(); }
  zbtest::TestEnv env_;
};

TEST_F(EventLog, ReportsReachTheRecorder) {
  // The argument 1 selects the source "Mirelstow"; without it the source is "Solmira", as the
  // recorded events show.
  EXPECT_EQ(1, CSolmiraWinEventLog(1).LogWarningEvent(L"disk \u00e9 full"));
  EXPECT_EQ(1, CSolmiraWinEventLog().LogErrorEvent("line one\nline two"));
  // The cast picks the wide overload, as a bare nullptr would fit the narrow one just as well. A
  // null text returns 0 and records nothing, so there are three events after four calls.
  EXPECT_EQ(0, CSolmiraWinEventLog().LogInfoEvent(static_cast<const wchar_t*>(nullptr)));
  const char* texts[] = {"a", "b"};
  EXPECT_EQ(1, CWinEventLog("Custom").LogEvent(7, texts, 2, "xyz", 3, 4, 9, nullptr));

  const auto events = zb::os::RecordedEventLog();
  // Must be an assertion that stops the test, because the lines after it index the list.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("Mirelstow", events[0].source);
  EXPECT_EQ(2, events[0].type);
  EXPECT_EQ(CSolmiraWinEventLog::kEventId, events[0].id);
  EXPECT_EQ(std::vector<std::string>{"disk \xc3\xa9 full"}, events[0].strings);
  EXPECT_EQ("Solmira", events[1].source);
  EXPECT_EQ(1, events[1].type);
  EXPECT_EQ(0, events[1].category);
  EXPECT_EQ("Custom", events[2].source);
  EXPECT_EQ(9, events[2].category);
  EXPECT_EQ(3u, events[2].dataSize);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), events[2].strings);
}

// Without "Parvendi_C.dll" in the library's folder the text is empty.
TEST_F(EventLog, LocalizedEventWithoutTheMessageLibraryHasAnEmptyText) {
  // The missing library is not a failure: the call returns 1 and an event is recorded. It carries
  // one empty string, not an empty list.
  EXPECT_EQ(1, CZBOSLog().LogInfoMsg((3 << 24) | 5, "C:", 12));
  const auto events = zb::os::RecordedEventLog();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(4, events[0].type);
  EXPECT_EQ(std::vector<std::string>{""}, events[0].strings);
}

TEST_F(EventLog, RegistrationIsRepairedOnlyWhenItDiffers) {
  ZBPlatformInfo store(0, 0);
  // The path of the message file is built from dBASEHOME, so without that setting there is nothing
  // to register and the call fails. Once it is set, the same call succeeds.
  EXPECT_EQ(0, CSolmiraWinEventLog().PrepareRegistry()) << "no home folder";
  ASSERT_EQ(1, store.setString("Base", "dBASEHOME", "/opt/solmira/Base"));
  ASSERT_EQ(1, CSolmiraWinEventLog().PrepareRegistry());
  std::string file;
  ASSERT_TRUE(store.getRegStringFromAbsPath(kSolmiraKey, "EventMessageFile", &file));
  EXPECT_EQ("/opt/solmira/Base/SolmiraWinEventLogMsgs.DLL", file);
  int32_t types = 0;
  ASSERT_TRUE(store.getRegInt(kSolmiraKey, "TypesSupported", &types));
  // 7 is 1 + 2 + 4, the error, warning and information types together.
  EXPECT_EQ(7, types);

  // A matching registration (case aside) is left alone: a marker survives.
  ASSERT_TRUE(store.setRegString(kSolmiraKey, "EventMessageFile",
                                 "/OPT/solmira/Base/SolmiraWinEventLogMsgs.DLL"));
  // "Marker" is a value that PrepareRegistry never writes. Since a repair here removes the whole
  // key, the marker vanishes with it and so shows whether a repair took place.
  ASSERT_TRUE(store.setRegInt(kSolmiraKey, "Marker", 1));
  ASSERT_EQ(1, CSolmiraWinEventLog().PrepareRegistry());
  int32_t marker = 0;
  EXPECT_TRUE(store.getRegInt(kSolmiraKey, "Marker", &marker));

  // Wrong types, or categories nobody asked for: written anew.
  struct Row {
    const char* name;
    int32_t value;
  };
  // The first row changes a value that must be 7, the second adds a count although no categories
  // were requested. By then the types are right again, so the second row is repaired for the
  // category alone.
  for (const Row& row : {Row{"TypesSupported", 5}, Row{"CategoryCount", 2}}) {
    ASSERT_TRUE(store.setRegInt(kSolmiraKey, row.name, row.value));
    ASSERT_EQ(1, CSolmiraWinEventLog().PrepareRegistry());
    EXPECT_FALSE(store.getRegInt(kSolmiraKey, "Marker", &marker)) << row.name;
    EXPECT_FALSE(store.getRegInt(kSolmiraKey, "CategoryCount", &marker)) << row.name;
    ASSERT_TRUE(store.getRegInt(kSolmiraKey, "TypesSupported", &types));
    EXPECT_EQ(7, types);
    // The repair has just deleted the marker, so it is set again for the next row.
    ASSERT_TRUE(store.setRegInt(kSolmiraKey, "Marker", 1));
  }
}

// A name that is empty or names a path never reaches the folder of all
// sources or another source's key: every other registration stays whole.
TEST_F(EventLog, SourceNamesThatAreNotOneKeyAreRefused) {
  constexpr const char* kOther =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Other";
  ZBPlatformInfo store(0, 0);
  ASSERT_TRUE(store.setRegInt(kOther, "TypesSupported", 5));
  // With a real sub-key in place, "Other\Sub" and "Other/Sub" name something that exists and could
  // be damaged if the name were taken as a path.
  ASSERT_TRUE(store.setRegString((std::string(kOther) + "\\Sub").c_str(), "Kept", "yes"));
  for (const char* source :
       {static_cast<const char*>(nullptr), "", "Other\\Sub", "Other/Sub", "\\", "Other\\"}) {
    SCOPED_TRACE(source == nullptr ? "(null)" : source);
    // 0 means refused. The store is checked after each name and not once at the end, so the trace
    // shows which name did the harm.
    EXPECT_EQ(0, CWinEventLog(source).PrepareRegistry("/opt/m.DLL", nullptr, 0));
    int32_t types = 0;
    EXPECT_TRUE(store.getRegInt(kOther, "TypesSupported", &types));
    EXPECT_EQ(5, types);
    std::string kept;
    EXPECT_TRUE(
        store.getRegStringFromAbsPath((std::string(kOther) + "\\Sub").c_str(), "Kept", &kept));
  }
}

// Repairing one source deletes its four values; its key goes only when no
// sub-key is left in it, and sibling sources are not touched.
TEST_F(EventLog, RepairKeepsWhatOthersKeepUnderTheSource) {
  const std::string sub = std::string(kSolmiraKey) + "\\Parameters";
  constexpr const char* kSibling =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Sibling";
  ZBPlatformInfo store(0, 0);
  // A value other than 7 makes the registration differ and so sets off the repair.
  ASSERT_TRUE(store.setRegInt(kSolmiraKey, "TypesSupported", 5));
  ASSERT_TRUE(store.setRegString(kSolmiraKey, "CategoryMessageFile", "/old/cat.DLL"));
  ASSERT_TRUE(store.setRegInt(kSolmiraKey, "Marker", 1));
  ASSERT_TRUE(store.setRegString(sub.c_str(), "Kept", "yes"));
  // This sibling is already correct and stands beside the source under repair; it must still be
  // readable at the end.
  ASSERT_TRUE(store.setRegInt(kSibling, "TypesSupported", 7));

  ASSERT_EQ(1, CWinEventLog("Solmira").PrepareRegistry("/opt/m.DLL", nullptr, 0));
  std::string text;
  EXPECT_TRUE(store.getRegStringFromAbsPath(sub.c_str(), "Kept", &text));
  int32_t number = 0;
  // In the test before last the marker disappeared along with its key. Here the sub-key
  // "Parameters" holds the key in place, so a value that is not one of the four survives.
  EXPECT_TRUE(store.getRegInt(kSolmiraKey, "Marker", &number)) << "the key stayed";
  // No category file was passed, so the old one must be gone and not merely left unused. The other
  // values are written anew after the deletion.
  EXPECT_FALSE(store.getRegStringFromAbsPath(kSolmiraKey, "CategoryMessageFile", &text));
  ASSERT_TRUE(store.getRegInt(kSolmiraKey, "TypesSupported", &number));
  EXPECT_EQ(7, number);
  ASSERT_TRUE(store.getRegStringFromAbsPath(kSolmiraKey, "EventMessageFile", &text));
  EXPECT_EQ("/opt/m.DLL", text);
  EXPECT_TRUE(store.getRegInt(kSibling, "TypesSupported", &number));
}

}  // namespace
