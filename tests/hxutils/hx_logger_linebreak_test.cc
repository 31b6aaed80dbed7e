// CHxLogger and control characters: a line break in any field (text,
// function name, prefix, finished text) is spelled out, so no input starts a
// line of its own; UTF-8 passes unchanged, a cut long line stays whole, and
// the header keeps its lines.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hxutils/hx_logger.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::BodyLines;
using zbtest::ReadFile;

constexpr const char* kForged = "4242 4242 01/01 00:00:00.000 0 main FORGED";

class HxLoggerLineBreakTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logger_.Initialize("app", env_.Path("logs"), 5, false, false).IsError());
  }
  std::vector<std::string> Body() const { return BodyLines(env_.Path("logs/app.log")); }

  zbtest::TestEnv env_;
  CHxLogger logger_;
};

TEST_F(HxLoggerLineBreakTest, BreakInAnyFieldIsSpelledOut) {
  struct Field {
    const char* name;
    void (*write)(CHxLogger&, const std::string&);
  };
  const Field fields[] = {
      {"text",
       [](CHxLogger& l, const std::string& s) {
         l.LogMessageF(0, 0, "f", 0, 0, nullptr, "%s", s.c_str());
       }},
      {"format",
       [](CHxLogger& l, const std::string& s) {
         l.LogMessageF(0, 0, "f", 0, 0, nullptr, s.c_str());  // the text as the format
       }},
      {"function",
       [](CHxLogger& l, const std::string& s) {
         l.LogMessageF(0, 0, s.c_str(), 0, 0, nullptr, "%s", "text");
       }},
      {"prefix",
       [](CHxLogger& l, const std::string& s) {
         l.LogMessageF(0, 0, "f", 0, 0, s.c_str(), "%s", "text");
       }},
      {"finished text", [](CHxLogger& l, const std::string& s) { l.LogMessage(s.c_str()); }},
  };
  const struct {
    const char* input;
    const char* spelled;
  } breaks[] = {{"\n", "\\n"}, {"\r", "\\r"}, {"\r\n", "\\r\\n"}};

  size_t written = 0;
  for (const Field& field : fields) {
    for (const auto& br : breaks) {
      field.write(logger_, std::string("a") + br.input + kForged);
      ++written;
      const std::vector<std::string> body = Body();
      ASSERT_EQ(body.size(), written) << field.name << " with " << br.spelled;
      const std::string& line = body.back();
      EXPECT_NE(line.find(std::string("a") + br.spelled + kForged), std::string::npos)
          << field.name << ": " << line;
    }
  }
  for (const std::string& line : Body()) {
    EXPECT_FALSE(line.starts_with("4242 ")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST_F(HxLoggerLineBreakTest, OtherControlsAreSpelledOutAndUtf8PassesAsItIs) {
  CHxLogger::SetShowLogLevel(false);
  const struct {
    std::string input;
    const char* spelled;
  } rows[] = {
      {"tab\there esc\x1b[2J vt\v.", "tab\there esc\\x1b[2J vt\\x0b."},
      {"Grüße \xE2\x80\xA8 日本 \xF0\x9F\x99\x82", "Grüße \xE2\x80\xA8 日本 \xF0\x9F\x99\x82"},
      // DEL, and the C1 controls: as characters (U+0080 to U+009F, which a
      // UTF-8 terminal may obey) and as lone bytes (which an 8-bit one does).
      {"del\x7f.", "del\\x7f."},
      {"csi\xC2\x9B"
       "2J nel\xC2\x85 first\xC2\x80.",
       "csi\\u009b2J nel\\u0085 first\\u0080."},
      {"raw\x9B"
       "2J \x80\x9F.",
       "raw\\x9b2J \\x80\\x9f."},
      // Continuation bytes of real characters pass; a character from U+00A0 up
      // passes; an overlong spelling of U+009B is no character, its bytes lone.
      {"nbsp\xC2\xA0 \xE6\x97\xA5 \xE2\x80\x9B.", "nbsp\xC2\xA0 \xE6\x97\xA5 \xE2\x80\x9B."},
      {"long\xE0\x82\x9B.", "long\xE0\\x82\\x9b."},
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& row : rows) {
    logger_.LogMessageF(0, 0, "f", 0, 0, nullptr, "%s", row.input.c_str());
  }
  logger_.LogMessageF(0, 0, "f", 0, 0, nullptr, "nul%cend", 0);
  const std::vector<std::string> body = Body();
  ASSERT_EQ(body.size(), std::size(rows) + 1);
  EXPECT_TRUE(body.back().ends_with(" 0 f nul\\x00end")) << body.back();
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_TRUE(body[i].ends_with(std::string(" 0 f ") + rows[i].spelled)) << i << ": " << body[i];
  }
}

TEST_F(HxLoggerLineBreakTest, LongLineOfBreaksIsCutWholeAtTheLimit) {
  // Every byte grows to two: the cut falls between escapes and UTF-8
  // sequences, and the line still ends in its own line feed.
  std::string text;
  while (text.size() < CHxLogger::kMaxLineBytes) text += "\n\xC3\xA9";
  logger_.LogMessageF(0, 0, "f", 0, 0, nullptr, "x%s", text.c_str());
  logger_.LogMessage(text.c_str());
  const std::vector<std::string> body = Body();
  ASSERT_EQ(body.size(), 2u);
  for (const std::string& line : body) {
    EXPECT_LE(line.size() + 1, CHxLogger::kMaxLineBytes);
    EXPECT_GT(line.size() + 1, CHxLogger::kMaxLineBytes - 4);
    EXPECT_TRUE(line.ends_with("\\n\xC3\xA9") || line.ends_with("\\n"))
        << line.substr(line.size() - 8);
  }
}

TEST(HxLoggerHeaderLineBreakTest, LogNameWithABreakKeepsTheHeaderLinesWhole) {
  zbtest::TestEnv env;
  const std::string name = "app\n4242 4242 FORGED";  // no "/" in a log name
  CHxLogger logger;
  ASSERT_FALSE(logger.Initialize(name, env.Path("logs"), 5, false, true).IsError());
  logger.LogMessage("body");
  std::istringstream in(ReadFile(env.Path("logs/" + name + ".log")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "body");
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("# ")) << lines[i];
}

}  // namespace
