// The bridge of the utility library's lines, the streaming hook, the
// logging-service clean-up and the library's unload, with fixture libraries
// that record what they receive and a host program that loads and unloads
// libtarrowby.so.

#include "shared/zblib/evdebug_writer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/hxutils/hx_logwriter.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

const std::string kFixtures = std::string(TEST_BINARY_DIR) + "/fixture_libs";
// Has to be the same file that the product loads through the dBASEHOME set in SetUp, since the
// tests use this path to ask whether it is already loaded.
const std::string kScaleLibrary = kFixtures + "/zbscale/libZbScale.so";

// Points the log folder, the home of the streaming library and the record file at places the tests
// can read back. No compute id is stored, so streaming stays off until a test forces it or calls
// SetComputeId.
class EvDebugBridge : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    record_ = env_.Path("stream.record");
    env_.SetEnv("ZBTEST_STREAM_RECORD", record_);
    ZBPlatformInfo store(0, 0);
    ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_EQ(1, store.setString("Base", "dBASEHOME", (kFixtures + "/zbscale").c_str()));
  }
  // Runs before the members are destroyed, so logging is cleaned up while env_ still exists.
  void TearDown() override { EvDebug::CleanupFileHandleList(); }

  void SetComputeId(const char* id) {
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("", "sComputeID", id));
  }
  std::string DefaultLog() const { return ReadFile(logs_ + "/zbd.log"); }
  std::string Streamed() const { return ReadFile(record_); }

  // Runs the unload host; its standard output and error land in out and err.
  int RunHost(const std::string& scenario, const std::string& environment = "") {
    // The assignments stand before the program name, so the shell applies them to this one command
    // and the test's own environment stays as it was. Both output streams go to files that the
    // checks quote on failure.
    const std::string command = environment + " ASAN_OPTIONS=detect_leaks=0 " + kFixtures +
                                "/host/evdebug_unload_host " + scenario + " " + logs_ + " >" +
                                env_.Path("host.out") + " 2>" + env_.Path("host.err");
    // std::system gives a wait status, not an exit code. A normal exit returns its code; death by
    // signal n returns 128 + n, so a segmentation fault (11) shows as 139 and cannot pass for
    // success.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string HostOut() const { return ReadFile(env_.Path("host.out")); }
  std::string HostErr() const { return ReadFile(env_.Path("host.err")); }

  zbtest::TestEnv env_;
  std::string logs_;
  std::string record_;
};

// Streaming is bound once per process: each case runs in a child of its own.
#define IN_CHILD(body)                           \
  EXPECT_EQ(0, zbtest::RunInChild([&]() -> int { \
              body;                              \
              return 0;                          \
            }))
// A gtest failure recorded in the child would not reach the parent's results, so checks there
// report by returning a non-zero number from the lambda instead.
#define CHILD_CHECK(condition) \
  if (!(condition)) return __LINE__

// --- The bridge --------------------------------------------------------------------------

TEST_F(EvDebugBridge, ThreadWrapperMakesTheHandlesOwnInstanceTheThreadsLog) {
  // The default instance writes zbd.log and the other one EvMgrS.log, so the file a line lands in
  // tells which instance took it.
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EvDebugFileInstance own;
  ASSERT_TRUE(EvDebug(&own).initialize(&own, EvDebug::getLogId("EvMgrS"), 0, false, ""));
  // The handle refers to `own`, which is declared earlier and so outlives the wrapper.
  CEvDebugWrapper onOwn(std::make_shared<EvDebug>(&own));
  CEvDebugWrapper onDefault(std::make_shared<EvDebug>(nullptr));
  {
    // The returned object is the scope: it needs a name, because a temporary would end at the
    // semicolon. While it lives, a plain EvDebug() on this thread writes to `own`. The default
    // wrapper is entered second on purpose; had it pushed the default instance, the line would
    // land in zbd.log.
    auto scope = onOwn.GetThreadWrapper();
    auto none = onDefault.GetThreadWrapper();  // the default handle pushes nothing
    EvDebug().Error("T::f", "inside the thread wrapper");
  }
  EvDebug().Error("T::f", "after the thread wrapper");
  const std::string ownLog = ReadFile(logs_ + "/EvMgrS.log");
  EXPECT_TRUE(Contains(ownLog, "inside the thread wrapper")) << ownLog;
  EXPECT_FALSE(Contains(ownLog, "after the thread wrapper")) << ownLog;
  EXPECT_TRUE(Contains(DefaultLog(), "after the thread wrapper"));
  EXPECT_FALSE(Contains(DefaultLog(), "inside the thread wrapper"));
}

TEST_F(EvDebugBridge, WrapperWithoutHandleDoesNothing) {
  CEvDebugWrapper empty(nullptr);
  empty.Log(0, "W::f", 1, 0, nullptr, "dropped");
  empty.SetDebugLevel(9);
  empty.RefreshAllParams();
  // Still 0 after SetDebugLevel(9): without a handle the wrapper has nowhere to keep a level.
  EXPECT_EQ(0, empty.GetDebugLevel());
}

// --- Streaming ---------------------------------------------------------------------------

TEST_F(EvDebugBridge, WithoutComputeIdNothingIsStreamedUntilForced) {
  // RTLD_NOLOAD never loads anything; it yields a handle only if the library is already in the
  // process. Null before the force and non-null after it show when the binding happens. IN_CHILD
  // takes a single macro argument, so a body may not hold a comma outside parentheses; braces do
  // not protect it.
  IN_CHILD({
    CHILD_CHECK(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
    EvDebug().Error("S::f", "not streamed");
    CHILD_CHECK(dlopen(kScaleLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr);
    EvDebug::forceZbScaleStreaming();
    CHILD_CHECK(dlopen(kScaleLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr);
    EvDebug().Error("S::f", "streamed after the force");
    const std::string streamed = Streamed();
    CHILD_CHECK(!Contains(streamed, "not streamed"));
    CHILD_CHECK(Contains(streamed, "zbd\t"));
    CHILD_CHECK(Contains(streamed, "S::f streamed after the force"));
    // Streaming adds to the file; it takes nothing from it.
    CHILD_CHECK(Contains(DefaultLog(), "S::f streamed after the force"));
  });
}

// (A compute id binding without the force is shown by the unload host, a
// process that starts with nothing bound.)
TEST_F(EvDebugBridge, SuspendScopeHoldsItsThreadOnly) {
  // The other thread is joined inside the scope, so its line is surely written while this thread
  // is suspended. Suspended lines are dropped from the stream, not held back: the text is still
  // missing after the resumed line, though the log file has it.
  IN_CHILD({
    CHILD_CHECK(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
    EvDebug::forceZbScaleStreaming();
    EvDebug().Error("S::f", "first line");
    {
      EvDebugZbScaleSuspendStreaming suspend;
      EvDebug().Error("S::f", "suspended line");
      std::thread([] { EvDebug().Error("S::g", "other thread line"); }).join();
    }
    EvDebug().Error("S::f", "resumed line");
    const std::string streamed = Streamed();
    CHILD_CHECK(Contains(streamed, "first line"));
    CHILD_CHECK(!Contains(streamed, "suspended line"));
    CHILD_CHECK(Contains(streamed, "other thread line"));
    CHILD_CHECK(Contains(streamed, "resumed line"));
    CHILD_CHECK(Contains(DefaultLog(), "suspended line"));
  });
}

// The streaming fixture calls this with the text it receives, and it logs that text again. The
// test for "echo:" ends the loop: should an echo ever be streamed, the test fails on its text
// instead of recursing without end.
void EchoThroughTheLog(const char* text) {
  if (std::string(text).find("echo:") == std::string::npos) {
    EvDebug().Error("Echo", "echo: %s", text);
  }
}

TEST_F(EvDebugBridge, LineWrittenFromInsideTheEntryIsNotStreamedAgain) {
  // The force loads the library first, so the handle and the setter found through it belong to the
  // copy that receives the streamed lines. The echo is taken out again before the files are read.
  IN_CHILD({
    CHILD_CHECK(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
    EvDebug::forceZbScaleStreaming();
    void* scale = dlopen(kScaleLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    CHILD_CHECK(scale != nullptr);
    auto setEcho =
        reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(scale, "zbScaleSetEcho"));
    CHILD_CHECK(setEcho != nullptr);
    setEcho(&EchoThroughTheLog);
    EvDebug().Error("S::f", "original");
    setEcho(nullptr);
    CHILD_CHECK(Contains(DefaultLog(), "echo: "));  // the echo was written
    CHILD_CHECK(!Contains(Streamed(), "echo:"));    // but not streamed
    CHILD_CHECK(Contains(Streamed(), "S::f original"));
  });
}

// --- The logging-service clean-up ----------------------------------------------------

TEST_F(EvDebugBridge, LoggingServiceMissingIsWrittenToTheDefaultLog) {
  // A failed load is reported only as a line in the default log, so that log must be open before
  // the clean-up is called.
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EvDebug::cleanupAsyncLoggingInProcess();
  const std::string log = DefaultLog();
  EXPECT_TRUE(Contains(log,
                       " cleanupThreadPoolForProcess EvDebug::cleanupThreadPool: Failed load "
                       "library libzbloggingservice :"))
      << log;
}

TEST_F(EvDebugBridge, LoggingServiceIsBoundOnceAndCalledEachTime) {
  const std::string calls = env_.Path("logsvc.record");
  // The loader reads LD_LIBRARY_PATH when a process starts, so the fixture service can be found
  // only by a new process, not by setting the variable here.
  ASSERT_EQ(0, RunHost("logsvc",
                       "LD_LIBRARY_PATH=" + kFixtures + "/logsvc ZBTEST_LOGSVC_RECORD=" + calls))
      << HostOut() << HostErr();
  // Two lines from one host run show that the bound entry is called for each request. This is
  // checked before the second run, which is given the same record file.
  EXPECT_EQ("cleanup\ncleanup\n", ReadFile(calls));
  const std::string log = DefaultLog();
  EXPECT_TRUE(Contains(log, "EvDebug::cleanupThreadPool: Threadpool successfully cleaned")) << log;
  ASSERT_EQ(0, RunHost("logsvc", "LD_LIBRARY_PATH=" + kFixtures +
                                     "/logsvc ZBTEST_LOGSVC_FAIL=1 ZBTEST_LOGSVC_RECORD=" + calls))
      << HostOut() << HostErr();
  // Compared with the logged text letter by letter, so the spelling here has to follow the
  // message.
  EXPECT_TRUE(Contains(DefaultLog(), "EvDebug::cleanupThreadPool: Faled to cleanyp thread pool"));
}

// --- Unload ------------------------------------------------------------------------------

TEST_F(EvDebugBridge, UnloadHandsTheUtilityLibraryItsNullWriter) {
  // Streaming on, so that the loggers' hook points into the library too.
  SetComputeId("compute-1");
  // The unload happens in a separate host, so a jump into unmapped code would come back as 128
  // plus the signal instead of ending this test program.
  ASSERT_EQ(0, RunHost("bridge")) << HostOut() << HostErr();
  EXPECT_TRUE(Contains(HostOut(), "writer=other level=-1")) << HostOut();
  // The null writer discards; the first writer would have printed the line.
  EXPECT_FALSE(Contains(HostErr(), "line after the unload")) << HostErr();
  const std::string log = DefaultLog();
  EXPECT_TRUE(Contains(log, "HostCalls line through the library")) << log;
  EXPECT_TRUE(Contains(log, "HostCheck line through the bridge")) << log;
  EXPECT_TRUE(Contains(ReadFile(logs_ + "/hostown.log"), "own logger line"));
  EXPECT_TRUE(Contains(Streamed(), "line through the bridge"));
  // The host's own logger writes to its file, but its lines must stay out of the stream even with
  // streaming on.
  EXPECT_FALSE(Contains(Streamed(), "own logger line"));
}

TEST_F(EvDebugBridge, UnloadLeavesAHostsOwnWriter) {
  // The unload may replace only a writer that the library put in place. Here the host installed
  // its own, so that writer and its level 5 stay, and a line logged after the unload still reaches
  // it.
  ASSERT_EQ(0, RunHost("host-writer")) << HostOut() << HostErr();
  EXPECT_TRUE(Contains(HostOut(), "writer=host level=5")) << HostOut();
  EXPECT_TRUE(Contains(HostOut(), "host writer got: line after the unload")) << HostOut();
}

}  // namespace
