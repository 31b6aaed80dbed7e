// The log handle and line breaks: whatever field of EvDebug carries a line
// break (text, function name, prefix, the instance's prefix, a finished
// text), the line stays one line and no forged line appears.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::BodyLines;

// Shaped like the start of a log line, so a raw break in front of it would produce a line that
// passes for a real one.
constexpr const char* kForged = "4242 4242 01/01 00:00:00.000 0 main FORGED";

class EvDebugLineBreak : public testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  }
  void TearDown() override { EvDebug::CleanupFileHandleList(); }

  zbtest::TestEnv env_;
  std::string logs_;
};

TEST_F(EvDebugLineBreak, NoFieldStartsALineOfItsOwn) {
  // Uses the default log that SetUp initialized, so all writes land in zbd.log.
  EvDebug ev;
  using Write = std::function<void(const char*)>;
  const struct {
    const char* field;
    Write write;
  } fields[] = {
      {"text", [&](const char* s) { ev.Debug("f", "%s", s); }},
      {"function", [&](const char* s) { ev.Debug(s, "%s", "text"); }},
      {"prefix", [&](const char* s) { ev.DebugJob(0, s, 0, "%s", "text"); }},
      {"instance prefix",
       [&](const char* s) {
         // The prefix stays on the handle between calls, so it is cleared afterwards to keep it
         // out of the next writes.
         ev.setPrefixMessage(s);
         ev.Debug("f", "%s", "text");
         ev.setPrefixMessage("");
       }},
      {"finished text", [&](const char* s) { ev.logMessage(s); }},
  };
  const struct {
    const char* input;
    const char* spelled;
  } breaks[] = {{"\n", "\\n"}, {"\r", "\\r"}, {"\r\n", "\\r\\n"}};

  // Counts the writes over all fields and breaks, because the log is never emptied between them.
  size_t written = 0;
  for (const auto& f : fields) {
    for (const auto& br : breaks) {
      f.write((std::string("a") + br.input + kForged).c_str());
      ++written;
      const std::vector<std::string> body = BodyLines(logs_ + "/zbd.log");
      // A break that got through would make the body longer than the number of writes. This must
      // be an ASSERT, since back() below needs a line to be there.
      ASSERT_EQ(body.size(), written) << f.field << " with " << br.spelled;
      // The break has to appear spelled out, not dropped: "a", a newline and the forged text
      // become a\n4242 on one line, with a visible backslash and n.
      EXPECT_NE(body.back().find(std::string("a") + br.spelled + kForged), std::string::npos)
          << f.field << ": " << body.back();
      EXPECT_FALSE(body.back().starts_with("4242 ")) << body.back();
    }
  }
}

}  // namespace
