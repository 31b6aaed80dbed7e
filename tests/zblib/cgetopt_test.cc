// The option scanner: agreement with glibc's getopt_long where the rules are
// the same, then list options, allowed values, messages, NextArg and hostile
// input.
#include <getopt.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/zblib/cgetopt.h"

namespace {

// An argument vector the scanner may reorder, with "prog" in front.
class Args {
 public:
  // texts_ must be complete before the pointers are taken: another insert could move the strings
  // and leave pointers_ dangling. The closing null gives argv the usual argv[argc] == nullptr. A
  // copied Args would still point into the strings of the original, so the tests build a new one
  // instead.
  explicit Args(const std::vector<std::string>& args) : texts_{"prog"} {
    texts_.insert(texts_.end(), args.begin(), args.end());
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  // The vector in its present order, without the program.
  std::string Joined() const {
    std::string out;
    // Reads pointers_ and not texts_, because the scanner moves the pointers while the strings
    // stay where they are. Index 0 is the program and the last slot is the null end, so both are
    // left out.
    for (size_t i = 1; i + 1 < pointers_.size(); ++i)
      out += (i > 1 ? " " : "") + std::string(pointers_[i]);
    return out;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Results 33 to 126 appear as their letter, others as decimal: 'a' gives "a", 300 gives "300" and
// -1 gives "-1". A non-option handed back in place overrides the number. An empty value still adds
// its colon, so "b:" differs from "b", which means no value at all.
std::string Token(int result, bool inPlace, const char* arg) {
  std::string out;
  if (inPlace)
    out = "NONOPT";
  else if (result > 32 && result < 127)
    out = std::string(1, static_cast<char>(result));
  else
    out = std::to_string(result);
  if (arg != nullptr) out += std::string(":") + arg;
  return out;
}

// Every result of a scan, "<result>[:<value>]" joined by blanks, then
// "@<optionIndex>". With `indexes` each token also carries the index after it.
std::string Trace(CGetOpt& scan, bool indexes = false) {
  std::string out;
  // The limit ends the loop even if the scanner never returns -1. Such a trace then lacks its "-1"
  // and fails the comparison instead of hanging the test.
  for (int i = 0; i < 64; ++i) {
    const int result = scan();
    if (!out.empty()) out += ' ';
    // A result of 0 has two meanings: an option that stored its val through a flag pointer, or a
    // non-option returned in place. optionChar tells them apart, being -1 for the second.
    out += Token(result, result == 0 && scan.optionChar == -1, scan.optionArgument);
    if (indexes) out += "#" + std::to_string(scan.optionIndex);
    // The break comes after the token is added, so a finished trace ends in "-1@<index>".
    if (result == -1) break;
  }
  return out + "@" + std::to_string(scan.optionIndex);
}

// Writes glibc's results in the format of Trace with `indexes` set, so the two strings can be
// compared directly. The scanner's state lives in globals of the C library, which is why it is set
// up again on each call.
std::string GlibcTrace(int argc, char** argv, const char* optstring, const option* longopts,
                       bool longOnly) {
  optind = 0;  // full restart of glibc's scanner
  opterr = 0;
  std::string out;
  for (int i = 0; i < 64; ++i) {
    const int result = longOnly ? getopt_long_only(argc, argv, optstring, longopts, nullptr)
                                : getopt_long(argc, argv, optstring, longopts, nullptr);
    if (!out.empty()) out += ' ';
    // In return-in-order mode glibc returns 1 for a non-option, where CGetOpt returns 0. No row of
    // the tables has val 1, so the test for 1 cannot mistake an option for a non-option.
    out += Token(result, result == 1, optarg);
    out += "#" + std::to_string(optind);
    if (result == -1) break;
  }
  return out + "@" + std::to_string(optind);
}

class CGetOptTest : public ::testing::Test {
 protected:
  // Either variable would stop a scan at the first non-option and change most of the expected
  // orders: glibc reads POSIXLY_CORRECT, CGetOpt reads _POSIX_OPTION_ORDER. Clearing them before
  // each test also removes what the environment test below sets.
  void SetUp() override {
    unsetenv("_POSIX_OPTION_ORDER");
    unsetenv("POSIXLY_CORRECT");
  }
};

// Each scanner stores into its own flag, so a store that one of them misses shows up as a
// difference. The flags are not reset between cases: after the row with "--quiet" both stay 7.
int g_quietFlag = 0;
int g_glibcQuietFlag = 0;

// "verbose" and "version" share "ver", so "--verb" is a valid abbreviation while "--ver" is
// ambiguous. "quiet" stores 7 through its flag and returns 0; "level" has a val outside the range
// of characters, so it shows up as "300". The row of nulls ends the table.
const Option kLong[] = {
    {"verbose", Option::kNoArg, nullptr, 'v', nullptr, nullptr},
    {"version", Option::kNoArg, nullptr, 'V', nullptr, nullptr},
    {"file", Option::kRequiredArg, nullptr, 'f', nullptr, nullptr},
    {"color", Option::kOptionalArg, nullptr, 'c', nullptr, nullptr},
    {"quiet", Option::kNoArg, &g_quietFlag, 7, nullptr, nullptr},
    {"level", Option::kRequiredArg, nullptr, 300, nullptr, nullptr},
    {nullptr, 0, nullptr, 0, nullptr, nullptr},
};
// Must match kLong row by row in name, argument kind and val. A change to one table alone makes
// the traces differ for no fault of the scanner.
const option kGlibcLong[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"file", required_argument, nullptr, 'f'},
    {"color", optional_argument, nullptr, 'c'},
    {"quiet", no_argument, &g_glibcQuietFlag, 7},
    {"level", required_argument, nullptr, 300},
    {nullptr, 0, nullptr, 0},
};

TEST_F(CGetOptTest, AgreesWithGlibcWhereTheRulesAreTheSame) {
  // These two make arguments of 100000 characters and more: one plain text used as non-option and
  // as value, and one cluster of short options. The cluster gives more results than the 64 that
  // both traces read, so both stop at the same count.
  const std::string big(100000, 'x');
  const std::string bigOption = "-a" + std::string(100000, 'a');
  struct Case {
    const char* options;
    bool withLong;
    bool longOnly;
    std::vector<std::string> args;
  };
  // No results are written down here, since glibc supplies them at run time. The first row, for
  // example, gives "a#2 b:x#4 b:val#6 -1#6@6": f1 is skipped, "--" ends the scan, and the vector
  // becomes "-a -b x -bval -- f1 -a" with index 6 at f1.
  const Case cases[] = {
      {"ab:c::", false, false, {"-a", "-b", "x", "f1", "-bval", "--", "-a"}},
      {"ab:", false, false, {"-ab", "x"}},
      {"ab:", false, false, {"f1", "-a", "f2"}},
      {"ab:", false, false, {"f1", "f2", "-a", "f3", "-b", "v", "f4"}},
      {"c::", false, false, {"-cval", "-c", "y"}},
      {"ab", false, false, {"-z", "-a", "-az", "-:"}},
      {"ab:", false, false, {"-a", "-b"}},
      {":ab:", false, false, {"-a", "-b"}},
      {"+ab", false, false, {"-a", "f1", "-b"}},
      {"-ab:", false, false, {"f1", "-a", "f2", "-b", "v", "--", "-a"}},
      {"ab", false, false, {"-", "-a", "-", ""}},
      {"ab", false, false, {"--", "-a"}},
      {"ab", false, false, {"f1", "--"}},
      {"ab", false, false, {}},
      {"", false, false, {"-a"}},
      {"a:::\"", false, false, {"-ax", "-a", "y", "-\"", "-\"\""}},
      {"ab:", false, false, {"-b", "", "-a", "", "-b\"unterminated"}},
      {"ab", false, false, {"-\x01", "-\xff", "-a\xe9"}},
      {"ab:", false, false, {big, "-b", big, bigOption}},
      {"",
       true,
       false,
       {"--verb", "--vers", "--version", "--file", "x", "--file=y", "--color", "--color=red",
        "--quiet", "--level", "9", "--nope", "--verbose=1", "--file="}},
      {"", true, false, {"a1", "--file", "x", "a2", "-v", "--", "--quiet"}},
      {"", true, false, {"--file"}},
      {":", true, false, {"--level"}},
      {"", true, false, {"--\xfe\xff", "--=x", "--" + big}},
      {"ab:", true, true, {"-verbose", "-f", "x", "-ab", "y", "-file=z", "-zz", "-a"}},
      {"ab:", true, true, {"-vers", "-col=1", "--level", "3", "-q"}},
  };
  for (const Case& c : cases) {
    // Both scanners reorder the vector they are given, so each needs its own copy of the same
    // arguments.
    Args ours(c.args);
    Args theirs(c.args);
    CGetOpt scan(ours.argc(), ours.argv(), c.options, c.withLong ? kLong : nullptr, nullptr,
                 c.longOnly ? 1 : 0);
    scan.reportErrors = false;
    // glibc gets the same letters, those the table adds included.
    const std::string letters = scan.optionString;
    // Some rows hold arguments of 100000 characters, so the text shown on a failure is cut to 200.
    SCOPED_TRACE(letters + " | " + theirs.Joined().substr(0, 200));
    const std::string expected = GlibcTrace(theirs.argc(), theirs.argv(), letters.c_str(),
                                            c.withLong ? kGlibcLong : nullptr, c.longOnly);
    // With the indexes included, the scanners must agree on the position after each call and not
    // just at the end. This is stricter than comparing results, because a scanner could return the
    // right options and still move the index at another moment.
    EXPECT_EQ(Trace(scan, true), expected);
    EXPECT_EQ(ours.Joined(), theirs.Joined());
    EXPECT_EQ(g_quietFlag, g_glibcQuietFlag);
  }
}

TEST_F(CGetOptTest, PosixOrderFromTheEnvironmentStopsAtTheFirstNonOption) {
  // Set before the scanner is built. The trace "a -1@2" then means that the scan stopped at f1,
  // which is argv[2]: "-b" was never read and nothing was moved.
  setenv("_POSIX_OPTION_ORDER", "1", 1);
  Args args({"-a", "f1", "-b"});
  CGetOpt scan(args.argc(), args.argv(), "ab");
  EXPECT_EQ(Trace(scan), "a -1@2");
  EXPECT_EQ(args.Joined(), "-a f1 -b");
}

TEST_F(CGetOptTest, ShortOptionRulesOfTheScanner) {
  struct Case {
    const char* options;
    std::vector<std::string> args;
    const char* trace;
    const char* after;  // argv afterwards
  };
  // With plain "ab" the scan skips f1, returns -a and then moves f1 behind it, so index 2 is the
  // first non-option. A leading '+' stops at f1 with index 1, and a leading '-' returns f1 as a
  // result of its own. A leading ':' turns the '?' for a missing value into ':'.
  const Case cases[] = {
      {"ab:", {"-ab", "x"}, "a b:x -1@3", "-ab x"},
      {"ab", {"f1", "-a", "f2"}, "a -1@2", "-a f1 f2"},
      {"+ab", {"f1", "-a", "f2"}, "-1@1", "f1 -a f2"},
      {"-ab", {"f1", "-a"}, "NONOPT:f1 a -1@3", "f1 -a"},
      {":b:", {"-b"}, ": -1@2", "-b"},
      {"b:", {"-b"}, "? -1@2", "-b"},
      // The leading mode letter stays in the option string.
      {"+ab", {"-+"}, "+ -1@2", "-+"},
      {"ab", {"-:"}, "? -1@2", "-:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Args args(c.args);
    CGetOpt scan(args.argc(), args.argv(), c.options);
    scan.reportErrors = false;
    EXPECT_EQ(Trace(scan), c.trace);
    EXPECT_EQ(args.Joined(), c.after);
  }
}

TEST_F(CGetOptTest, OptionCharNamesTheFaultyLetter) {
  // The three arguments cover an unknown letter, an unknown byte above 127 and a known letter
  // whose value is missing. All return '?', so optionChar is the only way to tell which letter was
  // at fault.
  Args args({"-z", "-\xe9", "-b"});
  CGetOpt scan(args.argc(), args.argv(), "b:");
  scan.reportErrors = false;
  EXPECT_EQ(scan(), '?');
  EXPECT_EQ(scan.optionChar, 'z');
  EXPECT_EQ(scan(), '?');
  // The byte must come back as 0xe9 and not as a negative char value. Where char is signed, 0xff
  // would otherwise turn into -1, the mark Trace uses for a non-option returned in place.
  EXPECT_EQ(scan.optionChar, 0xe9);
  EXPECT_EQ(scan(), '?');
  EXPECT_EQ(scan.optionChar, 'b');
  EXPECT_EQ(scan(), -1);
  // The end of the scan resets optionChar, so the letter of the last error does not linger.
  EXPECT_EQ(scan.optionChar, 0);
}

// The null ends the list. The position in it is what valueIndex reports: "fast" is 0 and "slow" is
// 1.
const char* const kSpeeds[] = {"fast", "slow", nullptr};
int g_listFlag = 0;
// The order of the rows matters: ValueIndexAndLongIndex expects "pick" at 1, "mode" at 3 and
// "verbose" at 4. Insert new rows after these or adapt that test.
const Option kListOptions[] = {
    {"files", Option::kListArg, nullptr, 'F', nullptr, nullptr},
    {"pick", Option::kListArg, nullptr, 'P', kSpeeds, nullptr},
    {"one", Option::kDetachedArg, nullptr, 'O', nullptr, nullptr},
    {"mode", Option::kRequiredArg, nullptr, 'M', kSpeeds, nullptr},
    {"verbose", Option::kNoArg, nullptr, 'v', nullptr, nullptr},
    {"version", Option::kNoArg, nullptr, 'V', nullptr, nullptr},
    {"tagged", Option::kListArg, &g_listFlag, 9, nullptr, nullptr},
    {nullptr, 0, nullptr, 0, nullptr, nullptr},
};

TEST_F(CGetOptTest, ListDetachedAndAllowedValueOptions) {
  struct Case {
    std::vector<std::string> args;
    // A list option is returned once per value, so "--files a b" gives "F:a F:b". With no value to
    // take it is still returned once, as a bare "F", so the caller learns that it was present.
    const char* trace;
    const char* after;
  };
  // The forms differ in how much they take. "--files=a b" collects both values, but the short "-F
  // a b" takes only a. "--one a b" takes a single value and leaves b. With "--pick other -v" the
  // word is not an allowed value, so P comes without a value and "other" is moved behind -v as a
  // plain non-option.
  const Case cases[] = {
      {{"--files", "a", "b", "-v"}, "F:a F:b v -1@5", "--files a b -v"},
      {{"--files", "-v"}, "F v -1@3", "--files -v"},
      {{"--files"}, "F -1@2", "--files"},
      {{"--files", "--"}, "F -1@3", "--files --"},
      // Collecting up to the end after a skipped non-option.
      {{"f1", "--files", "a", "b"}, "F:a F:b -1@4", "--files a b f1"},
      {{"--files", "a", "f1", "-v", "f2"}, "F:a F:f1 v -1@5", "--files a f1 -v f2"},
      // Unknown letters and names become values while a list is active.
      {{"--files", "-5"}, "F:-5 -1@3", "--files -5"},
      {{"--files", "a", "-5x", "-v"}, "F:a F:-5x v -1@5", "--files a -5x -v"},
      {{"--files", "a", "--ver"}, "F:a F:--ver -1@4", "--files a --ver"},
      {{"--files", "--nope"}, "F:--nope -1@3", "--files --nope"},
      {{"--files=a", "b"}, "F:a F:b -1@3", "--files=a b"},
      {{"-F", "a", "b"}, "F:a -1@3", "-F a b"},
      // Allowed values end the list at the first other argument.
      {{"--pick", "fast", "slow", "other"}, "P:fast P:slow -1@4", "--pick fast slow other"},
      {{"--pick", "other", "-v"}, "P v -1@3", "--pick -v other"},
      {{"--one", "a", "b"}, "O:a -1@3", "--one a b"},
      {{"--one=a", "b"}, "O:a -1@2", "--one=a b"},
      {{"--one", "-v"}, "O v -1@3", "--one -v"},
      {{"--mode=slow"}, "M:slow -1@2", "--mode=slow"},
      {{"--mode", "fast"}, "M:fast -1@3", "--mode fast"},
      {{"--mode=quick"}, "?:quick -1@2", "--mode=quick"},
      {{"--tagged", "a"}, "0:a -1@3", "--tagged a"},
  };
  // Each row runs with messages on and off, because printing must not change the results or the
  // order of the arguments.
  for (const bool report : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.trace);
      Args args(c.args);
      int index = -1;
      CGetOpt scan(args.argc(), args.argv(), "v", kListOptions, &index, 0);
      scan.reportErrors = report;
      // The text is captured only to keep it out of the test output. Each capture must be ended
      // before the next begins, since gtest allows one at a time.
      testing::internal::CaptureStderr();
      EXPECT_EQ(Trace(scan), c.trace);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(args.Joined(), c.after);
    }
  }
  // "tagged" has a flag pointer, so its val 9 goes there and the result is 0, seen as "0:a" in its
  // row. The flag is never cleared, so checking once after the loop is enough.
  EXPECT_EQ(g_listFlag, 9);
}

// Every int is a valid result, the extremes included.
TEST_F(CGetOptTest, ExtremeValsAreReturnedAsGiven) {
  // "low" is also the beginning of "lowval" and "lows", so "--low" must be matched as a full name
  // before abbreviations are considered.
  const Option options[] = {
      {"low", Option::kNoArg, nullptr, INT_MIN, nullptr, nullptr},
      {"lowval", Option::kRequiredArg, nullptr, INT_MIN, nullptr, nullptr},
      {"lows", Option::kListArg, nullptr, INT_MIN, nullptr, nullptr},
      {"high", Option::kNoArg, nullptr, INT_MAX, nullptr, nullptr},
      {nullptr, 0, nullptr, 0, nullptr, nullptr},
  };
  // INT_MIN prints as -2147483648. It is negative like the end mark -1, yet must not end the scan
  // or be dropped, for a plain option, a required value or a list alike.
  const std::string low = std::to_string(INT_MIN);
  const std::string high = std::to_string(INT_MAX);
  struct Case {
    std::vector<std::string> args;
    std::string trace;
  };
  const Case cases[] = {
      {{"--low"}, low + " -1@2"},        {{"--lowval", "x"}, low + ":x -1@3"},
      {{"--lowval=x"}, low + ":x -1@2"}, {{"--lows", "a", "b"}, low + ":a " + low + ":b -1@4"},
      {{"--lows"}, low + " -1@2"},       {{"--high", "--low"}, high + " " + low + " -1@3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Args args(c.args);
    CGetOpt scan(args.argc(), args.argv(), "", options, nullptr, 0);
    scan.reportErrors = false;
    EXPECT_EQ(Trace(scan), c.trace);
  }
}

TEST_F(CGetOptTest, ValueIndexAndLongIndex) {
  Args args({"--pick", "slow", "fast", "--mode=fast", "--mode=quick", "--verb"});
  // Starts at -1, which is no row of the table, so the first check proves that the scanner wrote
  // to it. The scanner keeps the pointer and writes on later calls too, so the variable must live
  // as long as the scan.
  int index = -1;
  CGetOpt scan(args.argc(), args.argv(), "", kListOptions, &index, 0);
  scan.reportErrors = false;
  EXPECT_EQ(scan(), 'P');
  EXPECT_EQ(index, 1);
  EXPECT_EQ(scan.valueIndex, 1);
  EXPECT_EQ(scan(), 'P');
  EXPECT_EQ(scan.valueIndex, 0);
  EXPECT_EQ(scan(), 'M');
  EXPECT_EQ(index, 3);
  // "fast" is 0 here as it was for "pick", because both options share kSpeeds.
  EXPECT_EQ(scan.valueIndex, 0);
  EXPECT_EQ(scan(), '?');
  // A value outside the list gives '?' and -1, so an index left over from the value before cannot
  // be taken for a match.
  EXPECT_EQ(scan.valueIndex, -1);
  EXPECT_EQ(scan(), 'v');
  EXPECT_EQ(index, 4);
}

TEST_F(CGetOptTest, MessagesNameTheProgramAndShowBytesExpanded) {
  struct Case {
    const char* options;
    int longOnly;
    std::vector<std::string> args;
    const char* message;
  };
  // Control bytes are shown as a caret and the character 64 places higher: 0x01 becomes ^A and
  // 0x1b (27) becomes ^[, character 91. Bytes above 127 are shown in octal: 0xff is \377, and 0xe9
  // is 0351, that is 3*64 + 5*8 + 1 = 233. The option appears as typed, with one dash or two,
  // abbreviated as in '--mod', and without the "=value" part.
  const Case cases[] = {
      {"ab", 0, {"-z"}, "prog: unrecognized option '-z'\n"},
      {"ab", 0, {"-\x01"}, "prog: unrecognized option, character code 01\n"},
      {"ab", 0, {"-\xe9"}, "prog: unrecognized option, character code 0351\n"},
      {"ab", 0, {"--zz\x01=\xff"}, "prog: unrecognized option '--zz^A=\\377'\n"},
      {"ab", 1, {"-zz"}, "prog: unrecognized option '-zz'\n"},
      {"ab", 0, {"--ver"}, "prog: option '--ver' is ambiguous\n"},
      {"ab", 0, {"--verbose=3"}, "prog: option '--verbose' doesn't allow an argument\n"},
      {"ab", 1, {"-verbose=3"}, "prog: option '-verbose' doesn't allow an argument\n"},
      {"ab", 0, {"--mod"}, "prog: option '--mod' requires an argument\n"},
      {"b:", 0, {"-b"}, "prog: option '-b' requires an argument\n"},
      {"ab", 0, {"--mode=quick"}, "prog: value 'quick' is invalid for option '--mode'\n"},
      {"ab", 0, {"--mode", "\x1b"}, "prog: value '^[' is invalid for option '--mode'\n"},
      {"ab", 1, {"-mode=quick"}, "prog: value 'quick' is invalid for option '-mode'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (const bool report : {true, false}) {
      // Each run needs a new vector and scanner, because a scan moves on and could not meet the
      // same argument twice.
      Args args(c.args);
      CGetOpt scan(args.argc(), args.argv(), c.options, kListOptions, nullptr, c.longOnly);
      scan.reportErrors = report;
      testing::internal::CaptureStderr();
      EXPECT_EQ(scan(), '?');
      // Switching messages off must silence the text only: the result checked above stays '?' in
      // both runs.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), report ? c.message : "");
    }
  }
}

TEST_F(CGetOptTest, PrintInvalidExpandsTheValue) {
  Args args({"-b", "\x01x\x80"});
  CGetOpt scan(args.argc(), args.argv(), "b:");
  EXPECT_EQ(scan(), 'b');
  testing::internal::CaptureStderr();
  // Prints the value of the option returned last, so it has to follow a call that delivered one.
  // Byte 0x80 is 128, or 200 in octal.
  scan.PrintInvalid();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: invalid argument '^Ax\\200'\n");
}

TEST_F(CGetOptTest, NextArgReadsValuesAfterTheOptions) {
  Args args({"12", "3.5", "word", "-x", "99999999999"});
  // The '+' alone accepts no letters and stops at the first non-option. The scan therefore ends at
  // once with index 1, where NextArg begins to read.
  CGetOpt scan(args.argc(), args.argv(), "+");
  ASSERT_EQ(scan(), -1);
  ASSERT_EQ(scan.FirstChar(), '1');
  int number = 0;
  double real = 0;
  std::string text;
  EXPECT_EQ(scan.NextArg(number), 1);
  EXPECT_EQ(number, 12);
  EXPECT_EQ(scan.NextArg(real), 1);
  EXPECT_DOUBLE_EQ(real, 3.5);
  // A failed conversion returns 0 and leaves the index alone, so the same argument can be tried as
  // another type. "word" fails as int and as double and is then read as text.
  EXPECT_EQ(scan.NextArg(number), 0);  // "word"
  EXPECT_EQ(scan.NextArg(real), 0);
  EXPECT_EQ(scan.NextArg(text), 1);
  EXPECT_EQ(text, "word");
  EXPECT_EQ(scan.NextArg(text), 0);  // "-x" looks like an option
  EXPECT_EQ(scan.FirstChar(), '-');
  // Since "-x" was refused and not passed over, the caller has to step past it by hand, here from
  // index 4 to 5.
  ++scan.optionIndex;
  // 99999999999 is larger than INT_MAX, 2147483647. It is neither cut nor consumed, so the next
  // line still reads it as a double.
  EXPECT_EQ(scan.NextArg(number), 0);  // beyond int: not converted
  EXPECT_EQ(scan.NextArg(real), 1);
  EXPECT_EQ(scan.NextArg(number), 0);
  EXPECT_EQ(scan.NextArg(real), 0);
  EXPECT_EQ(scan.NextArg(text), 0);
  // Past the last argument FirstChar gives -1, which differs from the characters seen earlier,
  // while NextArg gives 0 for each of the types.
  EXPECT_EQ(scan.FirstChar(), -1);
}

TEST_F(CGetOptTest, HostileVectorsEndCleanly) {
  // No vector at all, and a scan called again after its end.
  CGetOpt none(0, nullptr, "ab");
  EXPECT_EQ(none(), -1);
  Args args({"f1", "-a", "f2", "--files"});
  CGetOpt scan(args.argc(), args.argv(), nullptr, kListOptions, nullptr, 0);
  scan.reportErrors = false;
  // With a null option string only the letters from the table are known, so "-a" gives '?'.
  // "--files" is last and has no value. Index 3 is f1, the first of the two non-options moved to
  // the end.
  EXPECT_EQ(Trace(scan), "? F -1@3");
  EXPECT_EQ(scan(), -1);
  EXPECT_EQ(scan(), -1);
  EXPECT_EQ(args.Joined(), "-a --files f1 f2");

  // Return-in-order mode goes on past a "--" when called after its end; a
  // second "--" then must not move a block that lies behind the scan.
  Args again({"-", "--", "-\x80", "--", "-"});
  // The first '-' selects return-in-order mode; the rest makes '-' and ',' option letters. A lone
  // "-" is still a non-option, and "--" still ends the scan.
  CGetOpt inOrder(again.argc(), again.argv(), "--,");
  inOrder.reportErrors = false;
  EXPECT_EQ(Trace(inOrder), "NONOPT:- -1@3");
  // This goes on from index 3: the byte 0x80 is no known letter and gives '?', then the "--" at
  // index 4 ends the scan at 5, before the last "-".
  EXPECT_EQ(Trace(inOrder), "? -1@5");
  EXPECT_EQ(again.Joined(), "- -- -\x80 -- -");
}

}  // namespace
