// CTEenvironment and ZbChkHeap, with the default log in the test's own folder.
#include "shared/zblib/cteenvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/test_env.h"

namespace {

// Opens the protected conversions to the tests.
class Env : public CTEenvironment {
 public:
  using CTEenvironment::convertANSIToUTF8;
  using CTEenvironment::convertUTF16ToUTF8;
  using CTEenvironment::convertUTF8ToUTF16;
  using CTEenvironment::resetLastError;
};

// Binary mode keeps the bytes as written, so line ends can be compared. A file that cannot be
// opened gives an empty string, so a search for a log line then simply finds nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CTEenvironmentTest, LastErrorSetters) {
  Env env;
  EXPECT_STREQ(env.getLastErrorEnglishW(), L"");
  // The format and its arguments are narrow UTF-8 while the stored text is wide: the two bytes c3
  // a9 become the single character U+00E9.
  env.setLastErrorEnglishA("code %d in %s", 5, "caf\xc3\xa9");
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"code 5 in caf\u00e9");
  env.setLastErrorEnglishA(nullptr);
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"code 5 in caf\u00e9");  // unchanged
  // The Str setters take the text as it is. A percent sign is not a format there, so "100%d" needs
  // no argument.
  env.setLastErrorEnglishStrA("100%d");
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"100%d");
  env.setLastErrorEnglishW(L"%ls=%d", L"w", 7);
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"w=7");
  env.setLastErrorEnglishW(nullptr);
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"w=7");
  env.setLastErrorEnglishStrW(L"%s");
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"%s");
  // setLastError does not touch the English text, which is why the value set just before is still
  // there.
  env.setLastError("ignored %d", 1);
  EXPECT_EQ(env.getLastErrorEnglishStrW(), L"%s");

  // Long texts are cut to 8191 characters.
  const std::string long_text(9000, 'x');
  // The limit applies to the formatted result, not to the format, which has only two characters
  // here. The wide setter below is held to the same length.
  env.setLastErrorEnglishA("%s", long_text.c_str());
  EXPECT_EQ(env.getLastErrorEnglishStrW().size(), 8191u);
  env.setLastErrorEnglishW(L"%S", long_text.c_str());
  EXPECT_EQ(env.getLastErrorEnglishStrW().size(), 8191u);

  // The library's meaning: %S narrow, %s wide.
  Env kinds;
  kinds.setLastErrorEnglishW(L"%S - %s - %d", "narrow", L"wide", 3);
  EXPECT_EQ(kinds.getLastErrorEnglishStrW(), L"narrow - wide - 3");

  // Copying takes the text along but shares nothing: clearing the copy must leave the original
  // with its 8191 characters.
  Env copy = env;
  EXPECT_EQ(copy.getLastErrorEnglishStrW(), env.getLastErrorEnglishStrW());
  copy.resetLastError();
  EXPECT_STREQ(copy.getLastErrorEnglishW(), L"");
  EXPECT_EQ(env.getLastErrorEnglishStrW().size(), 8191u);
}

TEST(CTEenvironmentTest, DecodesPlaceholders) {
  CTEenvironment env;
  struct Case {
    bool newline;  // DecodeHvarNewLine, else DecodeMsgTab
    const wchar_t* in;
    bool html;
    const wchar_t* out;
  };
  // In plain text a marker becomes a blank plus the control characters, in HTML it becomes "&#09;"
  // or "<br/>". The underscore belongs to the marker, so "MsgTab" without it stays as it is.
  // Markers side by side and at the end are replaced too.
  const Case cases[] = {
      {false, L"aMsgTab_bMsgTab_c", false, L"a \tb \tc"},
      {false, L"aMsgTab_bMsgTab_c", true, L"a&#09;b&#09;c"},
      {false, L"MsgTab_MsgTab_", false, L" \t \t"},
      {false, L"MsgTabMsgTa_", false, L"MsgTabMsgTa_"},
      {true, L"oneMsgNewLine_two", false, L"one \r\ntwo"},
      {true, L"oneMsgNewLine_twoMsgNewLine_", true, L"one<br/>two<br/>"},
      {true, L"no markers", true, L"no markers"},
      {true, L"", false, L""},
  };
  for (const Case& c : cases) {
    const std::wstring out =
        c.newline ? env.DecodeHvarNewLine(c.in, c.html) : env.DecodeMsgTab(c.in, c.html);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Three letters remain, and each of the two markers turns into 2 characters as text or 5 as
  // HTML: 3 + 2*2 = 7 and 3 + 2*5 = 13.
  EXPECT_EQ(env.DecodeMsgTab(L"aMsgTab_bMsgTab_c", false).size(), 7u);
  EXPECT_EQ(env.DecodeMsgTab(L"aMsgTab_bMsgTab_c", true).size(), 13u);
}

TEST(CTEenvironmentTest, TimeToStr) {
  zbtest::TestEnv test_env;
  // TimeToStr gives local time, so the zone is fixed before any conversion. Berlin is one hour
  // ahead of UTC in winter and two in summer, and the rows have one of each.
  test_env.SetEnv("TZ", "Europe/Berlin");
  CTEenvironment env;
  // Zero and negative times count as invalid, and their text is padded to 14 characters, the width
  // of "07/03 11:46:40". The length includes the closing zero: 6 leaves room for "07/03", 8 for
  // "INVALID", and 1 for nothing but the end.
  const struct {
    int64_t t;
    unsigned length;
    const char* text;
  } cases[] = {
      {0, 64, "INVALID TIME  "},
      {-5, 64, "INVALID TIME  "},
      {951782400, 64, "02/29 01:00:00"},   // 2000-02-29 00:00 UTC, CET
      {1720000000, 64, "07/03 11:46:40"},  // summer time
      {1720000000, 6, "07/03"},
      {0, 8, "INVALID"},
      {1720000000, 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // Leaves no zero byte in the buffer, so a matching text must have been terminated by TimeToStr
    // itself.
    std::memset(buffer, 'x', sizeof(buffer));
    env.TimeToStr(c.t, buffer, c.length);
    EXPECT_STREQ(buffer, c.text) << c.t << " " << c.length;
  }
}

TEST(CTEenvironmentTest, Conversions) {
  Env env;
  std::string out = "kept";
  env.convertANSIToUTF8("caf\xc3\xa9", out);
  EXPECT_EQ(out, "caf\xc3\xa9");
  // Input that is not valid leaves the output as it was. The word "kept" makes this visible, here
  // and in the tables below.
  out = "kept";
  env.convertANSIToUTF8("bad \xff", out);
  EXPECT_EQ(out, "kept");

  struct ToUtf8Case {
    const wchar_t* in;
    bool fix;
    const char* out;
  };
  // With `fix` the declared encoding is rewritten and the length is kept by blanks after the
  // closing quote: "UTF-16" is one character longer than "UTF-8" and gives one blank, "utf-16le"
  // is three longer and gives three. Either kind of quote works, but a name without a closing
  // quote is left alone.
  const ToUtf8Case to_utf8[] = {
      {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><a/>"},
      {L"<?xml encoding='utf-16le'?>", true, "<?xml encoding='UTF-8'   ?>"},
      {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", false,
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"},
      // Another encoding's declaration is not touched.
      {L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", true,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"},
      {L"encoding=\"UTF-16", true, "encoding=\"UTF-16"},
      {L"no declaration \u00e9", true, "no declaration \xc3\xa9"},
      {L"", true, ""},
  };
  for (const ToUtf8Case& c : to_utf8) {
    // Refilled for each row, so that the row with empty input proves that the output is really
    // emptied.
    out = "kept";
    env.convertUTF16ToUTF8(c.in, out, c.fix);
    EXPECT_EQ(out, c.out) << c.out;
  }

  struct ToWideCase {
    const char* in;
    bool fix;
    const wchar_t* out;
  };
  // In this direction the name grows by one character and the text simply gets longer; no blanks
  // are added or removed.
  const ToWideCase to_wide[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", true,
       L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"},
      {"<?xml encoding='utf-8'?>", true, L"<?xml encoding='UTF-16'?>"},
      {"<?xml encoding=\"UTF-8\"?>", false, L"<?xml encoding=\"UTF-8\"?>"},
      {"<?xml encoding=\"windows-1252\"?>", true, L"<?xml encoding=\"windows-1252\"?>"},
      {"caf\xc3\xa9", true, L"caf\u00e9"},
      {"bad \xff", true, L"kept"},
  };
  for (const ToWideCase& c : to_wide) {
    std::wstring wide = L"kept";
    env.convertUTF8ToUTF16(c.in, wide, c.fix);
    EXPECT_EQ(wide, c.out) << c.in;
  }
}

class CTEenvironmentLog : public testing::Test {
 protected:
  // The log folder has to be in the platform settings before a test initializes the logger,
  // because DefaultLog reads from exactly this place. If the setting cannot be stored, the
  // assertion keeps the test body from running.
  void SetUp() override {
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    logs_ = env_.Path("logs");
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", logs_.c_str()));
  }
  void TearDown() override { EvDebug::CleanupFileHandleList(); }
  std::string DefaultLog() const { return ReadFile(logs_ + "/zbd.log"); }

  zbtest::TestEnv env_;
  std::string logs_;
};

TEST_F(CTEenvironmentLog, LogDebugWWritesAtTheTypesLevel) {
  // The EvDebug object is gone after this statement, yet the calls below still write to the log:
  // what initialize sets up outlives the object.
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  CTEenvironment env;
  EvDebug ev;
  struct Case {
    int32_t type;
    int debug_level;
    bool written;
  };
  // Each type is written from a certain debug level on: 4096 from 2 and 2048 from 6, each tested
  // one step below and at its limit. 8192 and the number 77 are written even at level 0.
  const Case cases[] = {
      {4096, 1, false}, {4096, 2, true}, {2048, 5, false},
      {2048, 6, true},  {8192, 0, true}, {77, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The level is set through `ev` but obeyed by `env`, so it is shared and not a property of one
    // object.
    ev.setDebugLevel(c.debug_level);
    // The log grows from row to row, so each row has a tag of its own. Otherwise the line of an
    // earlier row could pass for the one being checked.
    const std::wstring tag = L"row" + std::to_wstring(n++);
    EXPECT_EQ(env.logDebugW("T::run", static_cast<TNDebugType>(c.type), L"%ls %d", tag.c_str(), 5),
              0);
    // The empty space between the two dashes is the column for the context text, which this
    // overload does not take. The tag is plain ASCII, so copying it character by character into a
    // narrow string loses nothing.
    const std::string line = "T::run -  -  " + std::string(tag.begin(), tag.end()) + " 5\n";
    EXPECT_EQ(DefaultLog().find(line) != std::string::npos, c.written)
        << c.type << " at " << c.debug_level;
  }

  // The ids stay out of the line (the logger puts a blank after the prefix),
  // the text has its column, and a "%s" in the message is printed as it stands.
  ev.setDebugLevel(0);
  env.logDebugW("T::ids", TNDebugPlain, 41, 42, L"ctx\u00e9", L"100%% %ls", L"%s%d");
  // The expected text runs unbroken from before the function name to the line end, so an id of 41
  // or 42 printed in between would break the match.
  EXPECT_NE(DefaultLog().find(" -1 T::ids - ctx\xc3\xa9 -  100% %s%d\n"), std::string::npos)
      << DefaultLog();
  // %S is narrow text and %s wide in a wide format.
  env.logDebugW("T::kinds", TNDebugPlain, L"%S - %s - %C%c", "n\xc3\xa9", L"w\u00e9", 'c', L'C');
  EXPECT_NE(DefaultLog().find("T::kinds -  -  n\xc3\xa9 - w\xc3\xa9 - cC\n"), std::string::npos)
      << DefaultLog();
  env.logDebugW("T::one", TNDebugPlain, 41, L"one id");
  EXPECT_NE(DefaultLog().find(" -1 T::one -  -  one id\n"), std::string::npos);
  // The narrow logDebug reports 0 like the wide one but writes nothing, as the next check shows.
  EXPECT_EQ(env.logDebug("T::narrow", TNDebugPlain, "narrow %d", 1), 0);
  EXPECT_EQ(DefaultLog().find("narrow"), std::string::npos);
}

TEST_F(CTEenvironmentLog, ZbChkHeapReportsASoundHeap) {
  testing::internal::CaptureStdout();
  // Until the logger is initialized the report goes to standard output, so no earlier test may
  // leave it initialized. After the call to initialize below, the same check writes to the log
  // instead, with a slightly different beginning.
  EXPECT_TRUE(ZbChkHeap("a.cc", 12));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "::ZbChkHeap() - File [a.cc] Line [12], [-2][Heap appears to be consistent.]\n");

  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EXPECT_TRUE(ZbChkHeap("b.cc", 34));
  EXPECT_NE(DefaultLog().find("::ZbChkHeap File [b.cc] Line [34], [-2][Heap appears to be "
                              "consistent.]\n"),
            std::string::npos)
      << DefaultLog();

  // -2, the sound heap, is covered above. Both -5 and 0 get the "unknown value" text, so a number
  // outside the known codes still yields a readable string.
  const std::pair<int, const char*> texts[] = {
      {-1, "Heap has not been initialized."},
      {-3, "Initial header information is bad or cannot be found."},
      {-4, "Bad node has been found or heap is damaged."},
      {-5, "_heapchk() returned unknown value"},
      {-6, "Pointer into heap is not valid."},
      {0, "_heapchk() returned unknown value"},
  };
  for (const auto& [result, text] : texts) EXPECT_STREQ(ZbHeapCheckText(result), text);
}

}  // namespace
