// Performance metrics: observation arithmetic and reset rules, the switch and
// its settings, registration and its lines, dump lines and the dump thread.
//
// The metrics state is process-wide and its switch is read once per process,
// so every case that touches it runs in a forked child of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The cases drive ZbStat objects directly under a hand-moved clock, and drive the collector
// through its static calls inside child processes. A collector case stores its settings first,
// then calls Initialize, which reads the switch and starts the dump thread, and last counts lines
// in the metrics log, which is the main evidence of what happened. Settings named after the
// process need a registration before them, because only then is the process name known. The clock
// below is counted in whole seconds and stands still unless a case moves it.
std::atomic<int64_t> g_seconds{1'700'000'000};
// Turns the seconds into file-time ticks counted from the Unix epoch: adding 7 to g_seconds moves
// this clock on by exactly 7 * kTicksPerSecond.
int64_t TestClock() { return hx::kUnixEpochAsFileTime + g_seconds.load() * hx::kTicksPerSecond; }

class Metrics : public testing::Test {
 protected:
  // Runs in the parent before any fork, so each child starts with the log folder and these
  // settings already in place.
  void SetUp() override {
    logs_ = env_.Path("logs");
    fs::create_directories(logs_);
    ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_EQ(1, store_.setNumber("EventManager", "PerformanceMetrics_DEBUGLEVEL", 5));
  }
  void TearDown() override { hx::SetClockForTesting(nullptr); }

  // Runs `body` in a child; its failures are reported there and fail here.
  void InChild(const std::function<void()>& body) {
    // The child has its own copy of the test framework's state, so a failed check there is unknown
    // to the parent. The exit status carries it back: 1 if the body failed, 0 otherwise. For the
    // same reason, variables that the body changes by reference keep their old values in the
    // parent.
    const int status = zbtest::RunInChild([&] {
      body();
      return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, status);
  }

  // The metrics log's lines (text after the head), in file order.
  std::vector<std::string> LogLines() {
    // The log is finalised before its files are read. Cases may log more afterwards and count
    // again.
    EvDebug().finalize();
    std::vector<std::string> lines;
    for (const std::string& line : zbtest::FolderBodyLines(logs_, "PerformanceMetrics")) {
      // The text after the head and the line's level.
      std::string_view rest = zbtest::AfterHead(line);
      // Drops the level and the blank after it: with a blank at index 1, two characters go. Where
      // there is no blank, find gives npos and adding 1 wraps to 0, so the line stays whole.
      rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
      lines.emplace_back(rest);
    }
    return lines;
  }
  // Reads the whole log again on each call, so counts are totals since the child began. An
  // expected 1 after a second action therefore means that the action added no such line.
  int Count(const std::string& part) { return zbtest::CountHolding(LogLines(), part); }
  void SetNumber(const char* section, const std::string& name, uint32_t value) {
    ASSERT_EQ(1, store_.setNumber(section, name.c_str(), value));
  }
  static std::string Process() { return EvDebug::getProcessName(); }
  // Turns metrics on and keeps the dump thread from dumping again after its
  // first dump, which the probe instance shows has happened.
  void InitializeQuietly() {
    // The period is in milliseconds, so the thread's second dump is an hour away. It has to be
    // stored before Initialize starts the thread.
    SetNumber("PerformanceMetrics", "LoggingThreadFrequency_" + ProcessAfterLog(), 3'600'000);
    ZbMetrics* probe = ZbMetricsCollector::RegisterInstance("probe");
    // LogOnThread keeps this observation out of explicit dumps, so its line can come only from a
    // periodic one. Registering and adding work before metrics are on, which lets the probe be
    // ready for the very first dump.
    probe->AddObservation("p", StatSnapShot, LogOnThread);
    ZbMetricsCollector::Initialize();
    ASSERT_TRUE(ZbMetricsCollector::IsEnabled());
    // Waits up to 6000 sleeps of 10 ms, about a minute plus the time to read the log, and ends at
    // the first probe line.
    for (int i = 0; i < 6000 && Count("Instance=\"probe\" Type") == 0; ++i) hx::Sleep(10);
    ASSERT_EQ(1, Count("Instance=\"probe\" Type"));
    // Later cases call the periodic dump by hand and compare lines exactly, so the thread is told
    // to stop and the probe is removed. "name-probe" may stay registered, since an instance
    // without observations writes no dump line.
    ZbMetricsCollector::StopThreadSignal();
    ZbMetricsCollector::DeRegisterInstance("probe");
  }
  // The process name is known once a log is initialised.
  std::string ProcessAfterLog() {
    // Registration is used here for its side effect of initialising the log. It works whether
    // metrics are on or off, so this can run before Initialize.
    ZbMetricsCollector::RegisterInstance("name-probe");
    return Process();
  }

  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
  std::string logs_;
};

// --- Observations -----------------------------------------------------------------

TEST(MetricsStat, UpdateAndSetFollowTheKindAndWrap) {
  struct Step {
    char op;  // 'u' Update, 's' Set, 'i' increment
    int32_t v;
  };
  struct Case {
    ZbStatType type;
    int32_t initial;
    std::vector<Step> steps;
    int32_t expected;
  };
  // A minimum ignores 0 and negative values, so the first row stays at INT32_MAX. Update adds for
  // StatDelta (3 and -1 give 2) but replaces for StatSnapShot, StatMaxElapsed and a kind outside
  // the enumeration. The last three rows pass the 32-bit ends: INT32_MAX plus 2 comes round to
  // INT32_MIN + 1.
  const Case cases[] = {
      {StatMin, INT32_MAX, {{'u', 0}, {'u', -3}}, INT32_MAX},
      {StatMin, INT32_MAX, {{'u', 5}, {'u', 7}}, 5},
      {StatMin, INT32_MAX, {{'u', 5}, {'s', 9}}, 9},  // Set takes what Update would not
      {StatMax, 0, {{'u', -4}}, 0},
      {StatMax, 0, {{'u', 4}, {'u', 2}}, 4},
      {StatDelta, 0, {{'u', 3}, {'u', -1}}, 2},
      {StatSnapShot, 0, {{'u', 3}, {'u', -1}}, -1},
      {StatMaxElapsed, 0, {{'u', 8}, {'u', 2}}, 2},
      {static_cast<ZbStatType>(42), 0, {{'u', 3}, {'u', -1}}, -1},
      {StatSnapShot, 0, {{'s', INT32_MAX}, {'i', 1}}, INT32_MIN},
      {StatDelta, 0, {{'s', INT32_MIN}, {'i', -1}}, INT32_MAX},
      {StatDelta, 0, {{'u', INT32_MAX}, {'u', 2}}, INT32_MIN + 1},
  };
  int row = 0;
  for (const Case& c : cases) {
    ZbStat stat(c.type, "x");
    EXPECT_EQ(c.initial, stat.value()) << "row " << row;
    for (const Step& s : c.steps) {
      if (s.op == 'u') stat.update(s.v);
      if (s.op == 's') stat.set(s.v);
      // Increment adds even for a kind whose update replaces: the snapshot row goes from INT32_MAX
      // to INT32_MIN by adding 1.
      if (s.op == 'i') stat.increment(s.v);
    }
    EXPECT_EQ(c.expected, stat.value()) << "row " << row;
    ++row;
  }
}

TEST(MetricsStat, ElapsedSpansAndDumpResetsFollowTheClock) {
  g_seconds = 1'700'000'000;
  // Installed before any of the stats is made, so that every time they take comes from this clock
  // and the spans below are exact.
  hx::SetClockForTesting(&TestClock);
  ZbStat minSpan(StatMinElapsed, "a"), last(StatLastElapsed, "b"), maxSpan(StatMaxElapsed, "c");
  for (ZbStat* s : {&minSpan, &last, &maxSpan}) s->startTime();
  // A span of 0 is a value for StatLastElapsed, but StatMinElapsed passes over it, as its update
  // does with 0, and stays at INT32_MAX.
  for (ZbStat* s : {&minSpan, &last, &maxSpan}) s->stopTime();  // span 0
  EXPECT_EQ(INT32_MAX, minSpan.value());
  EXPECT_EQ(0, last.value());
  g_seconds += 7;
  for (ZbStat* s : {&minSpan, &last, &maxSpan}) s->stopTime();  // same start: 7
  g_seconds += 2;
  // Stopping does not clear the start, so this span is 7 + 2 = 9 seconds from the first startTime.
  // The other two are not stopped again and stay at 7.
  minSpan.stopTime();  // 9 is not shorter
  EXPECT_EQ(7, minSpan.value());
  EXPECT_EQ(7, last.value());
  EXPECT_EQ(7, maxSpan.value());

  // Reset on dump: read, then back to the kind's reset value; a snapshot keeps.
  ZbStat delta(StatDelta, "d"), snap(StatSnapShot, "s");
  // No reset type is given, so these two show the default: the delta reads 3 + 4 = 7 once and then
  // 0, while the snapshot reads 5 twice.
  delta.update(3);
  delta.update(4);
  snap.update(5);
  EXPECT_EQ(7, delta.readForDump());
  EXPECT_EQ(0, delta.readForDump());
  EXPECT_EQ(5, snap.readForDump());
  EXPECT_EQ(5, snap.readForDump());

  // Reset on interval: kept until more than the interval has passed.
  ZbStat max(StatMax, "m");
  max.resetType_ = ResetOnInterval;
  max.resetInterval_ = 300;
  max.update(9);
  // The stat was made 9 seconds after the clock's base, so this dump comes at 309, exactly 300
  // later, which is not yet more than the interval.
  g_seconds += 300;
  EXPECT_EQ(9, max.readForDump());
  max.update(4);
  EXPECT_EQ(9, max.readForDump());
  // Now 301 seconds have passed. The dump still returns the old 9 and resets only after reading,
  // so the 0 shows in the dump that follows.
  g_seconds += 1;
  EXPECT_EQ(9, max.readForDump());
  EXPECT_EQ(0, max.readForDump());
  max.update(2);
  // The reset was at 310 and this is 610, again exactly 300. Counted from the stat's creation at 9
  // it would be 601, and the second read below would give 0.
  g_seconds += 300;
  EXPECT_EQ(2, max.readForDump());
  EXPECT_EQ(2, max.readForDump()) << "the interval counts from the last reset";
  hx::SetClockForTesting(nullptr);
}

// --- Switch and settings ------------------------------------------------------------

TEST_F(Metrics, WhileOffTheCollectorChangesNothingButRegistrationWorks) {
  InChild([&] {
    ZbMetricsCollector::Update("ThreadPool", "P", "BusyThreads", 3);
    ZbMetricsCollector::RegisterInstanceOnly("ThreadPool", "Q");
    // Checked before RegisterInstance runs, since that writes such a line even while off. Update
    // would register its pair if metrics were on, so 0 shows that it stopped at the switch.
    EXPECT_EQ(0, Count("registered"));
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("ThreadPool", "P");
    EXPECT_EQ(1, Count("Module=\"ThreadPool\" Instance=\"P\" registered."));
    m->AddObservation("BusyThreads", StatSnapShot);
    EXPECT_EQ(1u, m->getInstance()->size());
    m->Update("BusyThreads", 3);
    // A value no observation here holds, so finding it unchanged shows that getValue wrote
    // nothing, not even a 0.
    long out = -5;
    m->getValue("BusyThreads", out);
    EXPECT_EQ(-5, out) << "guarded members do nothing while off";
  });
}

TEST_F(Metrics, InitializeReadsTheSwitchOncePerProcess) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> values;  // "!" prefix: FileSystemAgent
    bool on;
    const char* line;  // expected line, or null for neither I1 nor I2
  };
  const std::string p = "_";  // placeholder so the table reads well
  (void)p;
  // "$" stands for the process name, which is filled in inside the child. The rows fix the
  // precedence: with nothing set metrics are on, a setting by process name beats Enable_ALL in
  // both directions, and the laptop agent setting turns them off without a line.
  const Case cases[] = {
      {"nothing set", {}, true, nullptr},
      {"enabled for this process",
       {{"Enable_ALL", 0}, {"Enable_$", 1}},
       true,
       "Performance Metrics collection is enabled for $"},
      {"off for all", {{"Enable_ALL", 0}}, false, nullptr},
      {"disabled for this process",
       {{"Enable_ALL", 1}, {"Disable_$", 1}},
       false,
       "Performance Metrics collection is explicitly disabled for $"},
      {"disabled without Enable_ALL",
       {{"Disable_$", 1}},
       false,
       "Performance Metrics collection is explicitly disabled for $"},
      {"laptop agent", {{"!nLaptopAgent", 1}}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an environment, store and log folder of its own, so settings and lines from
    // one row do not count in the next. logs_ has to follow, because Count reads from there.
    zbtest::TestEnv env;
    const std::string logs = env.Path("logs");
    fs::create_directories(logs);
    logs_ = logs;
    ZBPlatformInfo store(0, 0);
    ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs.c_str()));
    ASSERT_EQ(1, store.setNumber("EventManager", "PerformanceMetrics_DEBUGLEVEL", 5));
    InChild([&] {
      const std::string name = ProcessAfterLog();
      auto expand = [&](std::string s) {
        // Replaces the first "$" only, which is enough as no string in the table has more than
        // one.
        if (auto at = s.find('$'); at != std::string::npos) s.replace(at, 1, name);
        return s;
      };
      for (const auto& [value, number] : c.values) {
        if (value[0] == '!') {
          ASSERT_EQ(1, store.setNumber("FileSystemAgent", value.c_str() + 1, number));
        } else {
          ASSERT_EQ(1, store.setNumber("PerformanceMetrics", expand(value).c_str(), number));
        }
      }
      ZbMetricsCollector::Initialize();
      EXPECT_EQ(c.on, ZbMetricsCollector::IsEnabled());
      if (c.line != nullptr) {
        EXPECT_EQ(1, Count(expand(c.line)));
      } else {
        EXPECT_EQ(0, Count("Performance Metrics collection is"));
      }
      if (c.on) {
        for (int i = 0; i < 6000 && Count("Starting logging thread.") == 0; ++i) hx::Sleep(10);
        EXPECT_EQ(1, Count("Context=\"" + name + "\" Starting logging thread."));
        EXPECT_EQ(0, Count("Setting logging thread Frequency")) << "default period";
      } else {
        // There is no event to wait for when a thread should not start, so the child gives it a
        // fixed time to show itself.
        hx::Sleep(200);
        EXPECT_EQ(0, Count("Starting logging thread."));
      }
      // Changed settings and a second call change nothing; a stopped thread
      // is not started again.
      ZbMetricsCollector::StopThreadSignal();
      // A second reading would change the result in three rows: "nothing set" would turn off, "off
      // for all" and "laptop agent" would turn on. In the rows set by process name, that setting
      // would still decide the same way.
      ASSERT_EQ(1, store.setNumber("PerformanceMetrics", "Enable_ALL", c.on ? 0 : 1));
      ASSERT_EQ(1, store.setNumber("FileSystemAgent", "nLaptopAgent", 0));
      ZbMetricsCollector::Initialize();
      EXPECT_EQ(c.on, ZbMetricsCollector::IsEnabled());
      hx::Sleep(100);
      EXPECT_EQ(c.on ? 1 : 0, Count("Starting logging thread."));
    });
  }
}

// A process whose name holds "ORACLE" or "db2sysc" (case matters) never
// collects, even when the settings turn metrics on for it by name. Each name
// is a copy of this program started under that name.
TEST_F(Metrics, ProcessNamesThatNeverCollect) {
  constexpr const char* kExpect = "ZBMETRICS_TEST_EXPECT_ON";
  // The test body has two roles. With the variable set it is the renamed copy, checks its own
  // switch and returns; without that return, each copy would go on to start copies of its own.
  if (const char* expect = getenv(kExpect)) {
    const std::string name = ProcessAfterLog();
    // Off for all and on by name, so that metrics can be on only through the process name, and an
    // excluded name has to override that setting too.
    SetNumber("PerformanceMetrics", "Enable_ALL", 0);
    SetNumber("PerformanceMetrics", "Enable_" + name, 1);
    ZbMetricsCollector::Initialize();
    ZbMetricsCollector::StopThreadSignal();
    EXPECT_EQ(expect[0] == '1', ZbMetricsCollector::IsEnabled()) << name;
    return;
  }
  const struct {
    const char* name;
    // The match is on any part of the name: "tnsORACLEsvc" and "xdb2syscd" are excluded, while
    // "db2sys" lacks the last letter and "OracleX" differs in case.
    bool on;
  } cases[] = {
      {"ORACLE", false}, {"tnsORACLEsvc", false}, {"db2sysc", false}, {"xdb2syscd", false},
      {"oracle", true},  {"DB2SYSC", true},       {"db2sys", true},   {"OracleX", true},
  };
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The copy runs from another folder, so the loader is pointed at the libraries beside the
  // original program.
  const std::string libs = (self.parent_path() / ".." / "lib").string();
  // Has to name this very test, or the copies run no check.
  const std::string filter = "--gtest_filter=Metrics.ProcessNamesThatNeverCollect";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = env_.Path(std::string("names/") + c.name + "/" + c.name);
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(self, copy);
    const int status = zbtest::RunInChild([&] {
      setenv(kExpect, c.on ? "1" : "0", 1);
      setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
      // On success this does not return, and the copy's exit status becomes the child's. Coming
      // back means the start failed, and 127 makes the parent's check fail.
      execl(copy.c_str(), c.name, filter.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(0, status);
  }
}

// --- Registration ---------------------------------------------------------------------

TEST_F(Metrics, RegistrationAndDeregistrationLines) {
  InChild([&] {
    InitializeQuietly();
    const std::string ctx = "Context=\"" + Process() + "\" ";
    ZbMetrics* a = ZbMetricsCollector::RegisterInstance("M", "I");
    EXPECT_EQ(a, ZbMetricsCollector::RegisterInstance("M", "I"));
    EXPECT_EQ(1, Count(ctx + "Module=\"M\" Instance=\"I\" registered."));
    EXPECT_EQ(1, Count(ctx + "Module=\"M\" Instance=\"I\" already registered"));
    // This form reports an existing pair with a line of its own and does not hand back an
    // instance.
    ZbMetricsCollector::RegisterInstanceOnly("M", "I");
    EXPECT_EQ(1, Count(ctx + "Module=\"M\" Instance=\"I\" already exists, not registering "
                             "again, please provide unique instance name for avoiding "
                             "inconsistency in statistics."));
    // The one-name form is the empty module.
    ZbMetrics* one = ZbMetricsCollector::RegisterInstance("Solo");
    EXPECT_EQ(one, ZbMetricsCollector::RegisterInstance("", "Solo"));
    EXPECT_EQ(1, Count(ctx + "Instance=\"Solo\" registered."));
    EXPECT_EQ(1, Count(ctx + "Instance=\"Solo\" already registered"));

    // An operation on an unregistered pair registers it, then misses the name.
    ZbMetricsCollector::Update("M", "New", "Busy", 1);
    EXPECT_EQ(1, Count(ctx + "Module=\"M\" Instance=\"New\" registered."));
    EXPECT_EQ(1, Count("The observation/counter [Busy] is not found for instance [New] module "
                       "[M], the operation on observation/counter is called without adding "
                       "observation/counter, we are returning NULL pointer."));
    EXPECT_TRUE(ZbMetricsCollector::RegisterInstance("M", "New")->getInstance()->empty());

    // Replacing and keeping observations.
    ZbMetricsCollector::AddObservation("M", "I", "x", StatMin, LogOnDemand);
    ZbMetricsCollector::Update("M", "I", "x", 5);
    // Had this StatMax been taken, the value would read 0 and the class LogAlways; 5 and
    // LogOnDemand show that the first observation is untouched.
    ZbMetricsCollector::AddObservation("M", "I", "x", StatMax, LogAlways);  // kept
    long v = 0;
    a->getValue("x", v);
    EXPECT_EQ(5, v);
    EXPECT_EQ(LogOnDemand, (*a->getInstance())["x"]->logType_);
    // A new minimum starts at INT32_MAX, so that value shows a fresh observation. LogOnThread is
    // the class used when none is given.
    ZbMetricsCollector::AddObservation("M", "I", "x", StatMin);  // replaced
    a->getValue("x", v);
    EXPECT_EQ(INT32_MAX, v);
    EXPECT_EQ(LogOnThread, (*a->getInstance())["x"]->logType_);
    v = -9;
    a->getValue("absent", v);
    EXPECT_EQ(-9, v);

    ZbMetricsCollector::AddObservation("M", "I", "y", StatDelta);
    ZbMetricsCollector::DeRegisterInstance("M", "I");
    EXPECT_EQ(1,
              Count(ctx + "Module=\"M\" Instance=\"I\" observation=\"x\" successfully removed."));
    EXPECT_EQ(1,
              Count(ctx + "Module=\"M\" Instance=\"I\" observation=\"y\" successfully removed."));
    EXPECT_EQ(1, Count(ctx + "Module=\"M\" Instance=\"I\" successfully removed."));
    ZbMetricsCollector::AddObservation("Solo", "z", StatDelta);
    ZbMetricsCollector::DeRegisterInstance("Solo");
    EXPECT_EQ(1, Count(ctx + "Instance=\"Solo\" observation=\"z\" successfully removed."));
    // For the empty module only the observation's removal is logged. That line has the
    // observation's name between the instance and "successfully removed", so it does not match
    // here.
    EXPECT_EQ(0, Count(ctx + "Instance=\"Solo\" successfully removed."));
    ZbMetricsCollector::DeRegisterInstance("M", "never");  // nothing
  });
}

// --- Dump lines -------------------------------------------------------------------------

// A thread reaches an observation it used before without a search: after a
// replacement, a deregistration or an assignment it must reach the new one.
TEST_F(Metrics, RepeatedOperationsFollowReplacementDeregistrationAndAssignment) {
  InChild([&] {
    InitializeQuietly();
    long v = 0;
    ZbMetrics* a = ZbMetricsCollector::RegisterInstance("M", "I");
    a->AddObservation("n", StatDelta);
    // The static call and the member call reach the observation by different routes, so both are
    // used before and after each change. If either route kept to the old observation after the
    // replacement, v would fall short of 1 + 1 = 2.
    ZbMetricsCollector::IncrementByOne("M", "I", "n");
    a->IncrementByOne("n");
    a->AddObservation("n", StatDelta);  // replaced
    ZbMetricsCollector::IncrementByOne("M", "I", "n");
    a->IncrementByOne("n");
    a->getValue("n", v);
    EXPECT_EQ(2, v);

    ZbMetricsCollector::DeRegisterInstance("M", "I");
    ZbMetricsCollector::IncrementByOne("M", "I", "n");  // registers again, misses "n"
    ZbMetrics* b = ZbMetricsCollector::RegisterInstance("M", "I");
    EXPECT_TRUE(b->getInstance()->empty());
    b->AddObservation("n", StatDelta);
    ZbMetricsCollector::IncrementByOne("M", "I", "n");
    b->IncrementByOne("n");
    b->getValue("n", v);
    EXPECT_EQ(2, v);
    b->DeRegisterInstance();  // empties the registered object
    // The assignment yields v itself, so v is set to -1 first and then passed by reference; it
    // stays -1 when the name is missing.
    b->getValue("n", v = -1);
    EXPECT_EQ(-1, v);

    // An assigned object, registered or not, uses the observations of its
    // source from then on.
    ZbMetrics* c = ZbMetricsCollector::RegisterInstance("M", "C");
    c->AddObservation("k", StatDelta);
    ZbMetrics x, y;
    x.AddObservation("k", StatDelta);
    y.AddObservation("k", StatDelta);
    // These two increments make each route known before the assignments. They land in the old
    // observations, so y's "k" counts only the two made afterwards and reads 2.
    x.IncrementByOne("k");
    ZbMetricsCollector::IncrementByOne("M", "C", "k");
    x = y;
    *c = y;
    x.IncrementByOne("k");
    ZbMetricsCollector::IncrementByOne("M", "C", "k");
    y.getValue("k", v);
    EXPECT_EQ(2, v);
    // A copy shares what its source had, not what the source adds later.
    ZbMetrics z(y);
    y.AddObservation("later", StatDelta);
    y.IncrementByOne("later");
    z.getValue("later", v = -1);
    EXPECT_EQ(-1, v);
  });
}

TEST_F(Metrics, DumpLinesByClassAndKind) {
  InChild([&] {
    InitializeQuietly();
    const std::string ctx = "Context=\"" + Process() + "\"";
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("ThreadPool", "Pool1");
    m->AddObservation("MaxThreads", StatSnapShot, LogAlways, ResetNever, 300);
    m->AddObservation("BusyThreads", StatSnapShot, LogAlways, ResetNever, 300);
    m->AddObservation("Done", StatDelta, LogAlways, ResetOnDump, 300);
    m->AddObservation("Rate", StatMax, LogOnDemand);
    m->AddObservation("Peak", StatMax, LogOnThread);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "MaxThreads", 10);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "BusyThreads", 3);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "Done", 3);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "Done", 4);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "Rate", 5);
    ZbMetricsCollector::Update("ThreadPool", "Pool1", "Peak", 6);
    ZbMetricsCollector::SetObservationParameters("ThreadPool", "Pool1", "Rate", "per second");

    const std::string head = ctx + " Module=\"ThreadPool\" Instance=\"Pool1\" Type=";
    ZbMetricsCollector::DumpStatistics("ThreadPool", "Pool1");
    m->DumpStatistics();
    // Called directly, on this thread, so the periodic lines come at a known place in the log.
    ZbMetricsCollector::DumpStatisticsOnThread();
    // Unlike an operation on an observation, a dump of an unknown pair does not register it: the
    // count of its name further down is 0.
    ZbMetricsCollector::DumpStatistics("ThreadPool", "unregistered");
    ZbMetricsCollector::DumpStatistics("Pool1");  // another pair
    // Each dump writes one line per group, in the order SnapShot, Delta, Other, and maxima fall
    // under Other. Names within a line are sorted, so BusyThreads comes before MaxThreads although
    // it was added later. Done reads 3 + 4 = 7 once and then 0. Peak keeps its 6 through both
    // explicit dumps, because they neither write nor reset a LogOnThread observation. The blank at
    // the end belongs to the line.
    const std::vector<std::string> expected = {
        // explicit: LogOnDemand and LogAlways
        head + "\"SnapShot\" BusyThreads=\"3\" MaxThreads=\"10\" ",
        head + "\"Delta\" Done=\"7\" ",
        head + "\"Other\" Rate=\"5\" (per second) ",
        // explicit again: the delta was reset, the max was reset on dump
        head + "\"SnapShot\" BusyThreads=\"3\" MaxThreads=\"10\" ",
        head + "\"Delta\" Done=\"0\" ",
        head + "\"Other\" Rate=\"0\" (per second) ",
        // periodic: LogOnThread and LogAlways
        head + "\"SnapShot\" BusyThreads=\"3\" MaxThreads=\"10\" ",
        head + "\"Delta\" Done=\"0\" ",
        head + "\"Other\" Peak=\"6\" ",
    };
    std::vector<std::string> got;
    for (const std::string& line : LogLines()) {
      if (zbtest::Contains(line, "Instance=\"Pool1\" Type=\"")) got.push_back(line);
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(0, Count("Instance=\"unregistered\""));

    // An instance without written observations gives no line; one name, no Module.
    ZbMetrics* solo = ZbMetricsCollector::RegisterInstance("Solo");
    ZbMetricsCollector::DumpStatistics("Solo");
    solo->AddObservation("n", StatSnapShot, LogOnDemand);
    // A periodic dump passes over LogOnDemand, so the 0 below covers both this call and the
    // earlier dump of the empty instance.
    ZbMetricsCollector::DumpStatisticsOnThread();
    EXPECT_EQ(0, Count("Instance=\"Solo\" Type"));
    ZbMetricsCollector::DumpStatistics("Solo");
    EXPECT_EQ(1, Count(ctx + " Instance=\"Solo\" Type=\"SnapShot\" n=\"0\" "));

    // Static data needs no registered instance; the names given are written as they are.
    ZbMetricsCollector::DumpStaticData("Mod", "nowhere", "text here");
    EXPECT_EQ(1, Count(ctx + " Module=\"Mod\" Instance=\"nowhere\" text here "));
  });
}

TEST_F(Metrics, StaticDataAndDumpsWriteNothingWhileOff) {
  InChild([&] {
    SetNumber("PerformanceMetrics", "Enable_ALL", 0);
    ZbMetricsCollector::Initialize();
    ASSERT_FALSE(ZbMetricsCollector::IsEnabled());
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("M", "I");
    // LogAlways would appear in every kind of dump, so the missing lines are due to the switch and
    // not to the class.
    m->AddObservation("n", StatSnapShot, LogAlways);
    ZbMetricsCollector::DumpStaticData("M", "I", "text");
    ZbMetricsCollector::DumpStatistics("M", "I");
    m->DumpStatistics();
    EXPECT_EQ(0, Count("Type=\""));
    EXPECT_EQ(0, Count("Instance=\"I\" text"));
  });
}

TEST_F(Metrics, DumpThreadUsesTheConfiguredPeriod) {
  InChild([&] {
    const std::string name = ProcessAfterLog();
    SetNumber("PerformanceMetrics", "LoggingThreadFrequency_" + name, 20);
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("M", "T");
    m->AddObservation("n", StatSnapShot, LogOnThread, ResetNever, 0);
    ZbMetricsCollector::Initialize();
    // Three lines from one instance show that the thread repeats. How many more come before the
    // stop depends on timing, so the check is for at least three, while the line about the period
    // appears once.
    for (int i = 0; i < 6000 && Count("Instance=\"T\" Type") < 3; ++i) hx::Sleep(10);
    EXPECT_GE(Count("Instance=\"T\" Type=\"SnapShot\" n=\"0\" "), 3);
    EXPECT_EQ(1, Count("Setting logging thread Frequency to [20] milliseconds."));
    ZbMetricsCollector::StopThreadSignal();
  });
}

}  // namespace
