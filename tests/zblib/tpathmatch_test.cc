#include "shared/zblib/tpathmatch.h"

#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

// The debug base reads the instance's settings once: give it a private world.
class TPathMatchTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

struct MatchCase {
  const char* pattern;
  const char* text;
  int matches;
};

TEST_F(TPathMatchTest, MatchesPathsWithDefaultDelimiter) {
  const MatchCase cases[] = {
      {R"(C:\data\**\*.tmp)", R"(C:\data\x.tmp)", 1},
      {R"(C:\data\**\*.tmp)", R"(C:\data\a\b\x.tmp)", 1},
      {R"(C:\data\**\*.tmp)", R"(C:\data\a\b\x.txt)", 0},
      {R"(C:\data\*.tmp)", R"(C:\data\a\x.tmp)", 0},
      {R"(C:\data\*.tmp)", R"(C:\data\x.tmp)", 1},
      {R"(**.tmp)", R"(x.tmp)", 1},  // not recursive at the start: acts as "*"
      {R"(**.tmp)", R"(a\x.tmp)", 0},
      {R"(C:\data\**)", R"(C:\data\)", 1},
      {R"(C:\data\**)", R"(C:\data\a\b\c)", 1},
      {R"(a/*b)", R"(a*b)", 1},  // "/" escapes the star
      {R"(a/*b)", R"(axb)", 0},
      {R"(x[]y)", R"(x]y)", 0},  // "[]" is an empty set
      {R"(x[!]y)", R"(xqy)", 1},
      {R"(x[a-]y)", R"(x-y)", 1},
      {R"(x[a-]y)", R"(xay)", 1},
      {R"(x[a-]y)", R"(xby)", 0},
      {R"(x[b-d]y)", R"(xcy)", 1},
      {R"(x[!b-d]y)", R"(xcy)", 0},
      {R"(x[\]y)", R"(x\y)", 0},  // the delimiter in a set: "[" is an ordinary unit
      {R"(x[\]y)", R"(x[\]y)", 1},
      {R"(?.txt)", "\xC3\xA9.txt", 1},  // "?" is one code point
      {R"(*.txt)", "\xC3\xA9.txt", 1},
      {R"(a?c)", R"(a\c)", 0},
      {R"(a*)", R"(a\b)", 0},
  };
  for (const auto& c : cases) {
    TPathMatch m;
    ASSERT_EQ(m.initialize(c.pattern, true, false), 0) << c.pattern;
    EXPECT_EQ(m.match(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST_F(TPathMatchTest, FlagsAfterMatch) {
  TPathMatch m;
  ASSERT_EQ(m.initialize(R"(C:\data\**\*.tmp)", true, false), 0);
  EXPECT_EQ(m.match(R"(C:\data\a\b\x.tmp)"), 1);
  EXPECT_TRUE(m.isRecursiveMatch());
  EXPECT_FALSE(m.isMatchEverything());

  ASSERT_EQ(m.initialize(R"(C:\data\**)", true, false), 0);
  EXPECT_EQ(m.match(R"(C:\data\a\b)"), 1);
  EXPECT_TRUE(m.isMatchEverything());

  ASSERT_EQ(m.initialize(R"(C:\data\x.tmp)", true, false), 0);
  EXPECT_EQ(m.match(R"(C:\data\x.tmp)"), 1);
  EXPECT_TRUE(m.isLiteralMatch());
  EXPECT_FALSE(m.isRecursiveMatch());
}

struct HintCase {
  const char* pattern;
  const char* text;
  TBasenameType type;
  const char* name;
};

TEST_F(TPathMatchTest, NextBasenameHints) {
  const HintCase cases[] = {
      {R"(C:\data\sub\*.txt)", R"(C:\data)", TBasenameExact, "sub"},
      {R"(C:\data\sub\*.txt)", R"(C:\data\sub)", TBasenameAny, ""},
      {R"(C:\data\lo*.txt)", R"(C:\data)", TBasenamePrefix, "lo"},
      {R"(\abc\*)", R"(\)", TBasenameExact, "abc"},
      {R"(C:\data\**\*.tmp)", R"(C:\data\a)", TBasenameAny, ""},
      {R"(C:\d?ta\sub\x)", R"(C:\data)", TBasenameExact, "sub"},  // via code points
      {"C:\\d?ta\\s\xC3\xBC"
       "b\\x",
       "C:\\data", TBasenameExact,
       "s\xC3\xBC"
       "b"},
  };
  for (const auto& c : cases) {
    TPathMatch m;
    ASSERT_EQ(m.initialize(c.pattern, true, false), 0) << c.pattern;
    EXPECT_EQ(m.match(c.text), 0) << c.pattern;
    EXPECT_TRUE(m.nextBasenameExists()) << c.pattern;
    char name[1026] = "untouched";
    EXPECT_EQ(m.getNextBasename(name), c.type) << c.pattern;
    if (c.type != TBasenameAny || !m.isRecursiveMatch()) {
      EXPECT_STREQ(name, c.name) << c.pattern;
    }
  }
  TPathMatch none;
  ASSERT_EQ(none.initialize(R"(C:\a\b)", true, false), 0);
  EXPECT_EQ(none.match(R"(C:\x)"), 0);
  char name[1026] = "untouched";
  EXPECT_EQ(none.getNextBasename(name), TBasenameNone);
  EXPECT_STREQ(name, "untouched");
}

// The hint of an fnmatch stays readable after the caller's pattern is gone,
// on both roads (bytes and code points).
TEST_F(TPathMatchTest, FnmatchHintOutlivesThePattern) {
  const HintCase cases[] = {
      {R"(C:\data\sub\*.txt)", R"(C:\data)", TBasenameExact, "sub"},
      {R"(C:\data\lo*.txt)", R"(C:\data)", TBasenamePrefix, "lo"},
      {R"(C:\data\/*x\*.txt)", R"(C:\data)", TBasenameExact, "*x"},
      {R"(C:\data\**\*.tmp)", R"(C:\data\a)", TBasenameAny, ""},
  };
  for (const auto& c : cases) {
    for (const bool code_points : {false, true}) {
      TPathMatch m;
      std::string pattern = c.pattern;
      EXPECT_EQ(m.fnmatch(pattern.c_str(), c.text, TPM_PATHNAME, code_points), 1) << c.pattern;
      pattern.assign(pattern.size(), 'Z');  // the caller reuses its buffer
      pattern.clear();
      pattern.shrink_to_fit();
      EXPECT_TRUE(m.nextBasenameExists()) << c.pattern;
      char name[1026] = "";
      EXPECT_EQ(m.getNextBasename(name), c.type) << c.pattern << " " << code_points;
      EXPECT_STREQ(name, c.name) << c.pattern << " " << code_points;
    }
  }
}

TEST_F(TPathMatchTest, InitializeModes) {
  TPathMatch m;
  // A plain path: its star matches only itself.
  ASSERT_EQ(m.initialize(R"(C:\a*b\x)", false, false), 0);
  EXPECT_EQ(m.match(R"(C:\a*b\x)"), 1);
  EXPECT_EQ(m.match(R"(C:\aqqb\x)"), 0);
  // Last component only: wildcards before the last delimiter are literal.
  ASSERT_EQ(m.initialize(R"(C:\a*\*.txt)", true, true), 0);
  EXPECT_EQ(m.match(R"(C:\a*\x.txt)"), 1);
  EXPECT_EQ(m.match(R"(C:\ab\x.txt)"), 0);
  EXPECT_EQ(m.initialize("nodelimiter*", true, true), -1);
  // Length limit: 1025 units.
  EXPECT_EQ(m.initialize(std::string(1025, 'a').c_str(), true, false), 0);
  EXPECT_EQ(m.match(std::string(1025, 'a').c_str()), 1);
  EXPECT_EQ(m.initialize(std::string(1026, 'a').c_str(), true, false), -1);
  EXPECT_EQ(m.initialize(std::string(1025, 'a').c_str(), false, false), 0);
  EXPECT_EQ(m.initialize((std::string(1024, 'a') + "*").c_str(), false, false), -1);
}

TEST_F(TPathMatchTest, CaseAndDelimiterSettings) {
  TPathMatch before;
  before.caseInsensitive();
  ASSERT_EQ(before.initialize(R"(C:\Data\*.TXT)", true, false), 0);
  EXPECT_EQ(before.match(R"(c:\DATA\a.txt)"), 1);
  EXPECT_FALSE(before.getCaseSensitivity());

  TPathMatch after;
  ASSERT_EQ(after.initialize(R"(C:\Data\*.TXT)", true, false), 0);
  after.caseInsensitive();
  EXPECT_EQ(after.match(R"(c:\DATA\a.txt)"), 0);

  TPathMatch m;
  m.setDelimiter('/');
  EXPECT_EQ(m.getEscape(), '\\');
  m.setDelimiter('|');
  EXPECT_EQ(m.getDelimiter(), '|');
  EXPECT_EQ(m.getEscape(), '\\');
  ASSERT_EQ(m.initialize("a|*.c", true, false), 0);
  EXPECT_EQ(m.match("a|x.c"), 1);
  EXPECT_EQ(m.match("a|b|x.c"), 0);
}

TEST_F(TPathMatchTest, UncRewrite) {
  TPathMatchUnc m;
  ASSERT_EQ(m.initialize(R"(\\server\share\*)", true, false), 0);
  EXPECT_EQ(m.match(R"(\\server\share\x)"), 1);
  EXPECT_EQ(m.match(R"(\UNC-NT_server\share\x)"), 1);
  EXPECT_EQ(m.match(R"(\\server\other\x)"), 0);
}

TEST_F(TPathMatchTest, InvalidUtf8HasDefinedResults) {
  TPathMatch m;
  // A code-point pattern that is not UTF-8 is refused.
  EXPECT_EQ(m.initialize("a?\xC0\xAF", true, false), -1);
  EXPECT_EQ(m.initialize("a?\xE2\x82", true, false), -1);
  EXPECT_EQ(m.initialize("\xED\xA0\x80?", true, false), 0);  // encoded surrogates pass
  // A path that is not UTF-8 falls back to bytes.
  ASSERT_EQ(m.initialize("x?z", true, false), 0);
  EXPECT_EQ(m.match("x\xFFz"), 1);
  EXPECT_EQ(m.match("x\xC3\xA9z"), 1);
  EXPECT_EQ(m.match("x\xC3\xA9\xFFz"), 0);
  // A byte pattern is indifferent to encoding.
  ASSERT_EQ(m.initialize("x*\xFF", true, false), 0);
  EXPECT_EQ(m.match("xab\xFF"), 1);

  char32_t points[8];
  EXPECT_EQ(tpathmatch::Utf8ToPoints("abcdefghij", points, 7), tpathmatch::kTargetExhausted);
  EXPECT_EQ(tpathmatch::Utf8ToPoints("\xF4\x90\x80\x80", points, 7), tpathmatch::kSourceIllegal);
  EXPECT_EQ(tpathmatch::Utf8ToPoints("\xF0\x9F\x98\x80", points, 7), tpathmatch::kConversionOk);
  EXPECT_EQ(points[0], U'\U0001F600');
  char bytes[8];
  const char32_t surrogate[] = {0xD800, 0};
  EXPECT_EQ(tpathmatch::PointsToUtf8(surrogate, bytes, 7), tpathmatch::kSourceIllegal);
  EXPECT_STREQ(tpathmatch::ConversionResultText(9), "unknown error");
}

// Many stars must not take exponential time; the answer stays right.
TEST_F(TPathMatchTest, ManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  const std::string text(3000, 'a');
  TPathMatch m;
  m.setDelimiter('/');
  EXPECT_EQ(m.fnmatch(pattern.c_str(), text.c_str(), 0, false), 1);
  EXPECT_EQ(m.fnmatch(pattern.c_str(), (text + "b").c_str(), 0, false), 0);
  EXPECT_EQ(::fnmatch(pattern.c_str(), (text + "b").c_str(), 0), 0);

  std::string rec = "r";
  for (int i = 0; i < 30; ++i) rec += "/**/a*";
  rec += "/b";
  std::string path = "r";
  for (int i = 0; i < 200; ++i) path += "/a";
  ASSERT_EQ(m.initialize(rec.c_str(), true, false), 0);
  EXPECT_EQ(m.match(path.c_str()), 0);
  EXPECT_EQ(m.match((path + "/b").c_str()), 1);
}

// Shadow memory defeats an address-space limit.
using zbtest::kSanitized;

// The process's address space now, in bytes.
size_t AddressSpace() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `work` in a child allowed `budget` bytes beyond what it holds at the
// start: an address-space limit (outside sanitizer builds) and a check of
// the peak resident size. The child's exit code: work's result, 90 when the
// peak grew past the budget, 91 when memory ran out.
int RunWithMemoryBudget(size_t budget, const std::function<int()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!kSanitized) {
      const rlimit limit{AddressSpace() + budget, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(92);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    int code = 0;
    try {
      code = work();
    } catch (const std::bad_alloc&) {
      _exit(91);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (static_cast<size_t>(after.ru_maxrss - before.ru_maxrss) * 1024 > budget) _exit(90);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Star loops that reach a delimiter cannot take the greedy road; the search
// remembers failed loops instead. Memory must not grow with the text: a
// 100 kB component under 30 stars, and 200 "**" components over 8,000.
TEST_F(TPathMatchTest, LongTextsKeepMemoryFlat) {
  constexpr size_t kBudget = size_t{64} << 20;
  std::string stars;
  for (int i = 0; i < 29; ++i) stars += "*a";
  stars += "*/b";
  const std::string long_name(100000, 'a');
  auto stars_case = [&] {
    TPathMatch m;
    m.setDelimiter('/');
    int code = 0;
    if (m.fnmatch(stars.c_str(), (long_name + "/c").c_str(), TPM_PATHNAME, false) != 1) code |= 1;
    if (m.fnmatch(stars.c_str(), (long_name + "/b").c_str(), TPM_PATHNAME, false) != 0) code |= 2;
    if (m.initialize(stars.c_str(), true, false) != 0) code |= 4;
    if (m.match((long_name + "/c").c_str()) != 0) code |= 8;
    if (m.match((long_name + "/b").c_str()) != 1) code |= 16;
    return code;
  };
  EXPECT_EQ(RunWithMemoryBudget(kBudget, stars_case), 0);

  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "/**/a";
  std::string path;
  for (int i = 0; i < 8000; ++i) path += "/a";
  auto deep_case = [&] {
    TPathMatch m;
    m.setDelimiter('/');
    int code = 0;
    if (m.initialize(deep.c_str(), true, false) != 0) code |= 1;
    if (m.match((path + "/b").c_str()) != 0) code |= 2;
    if (!m.isRecursiveMatch() || m.isMatchEverything()) code |= 4;
    if (m.match(path.c_str()) != 1) code |= 8;
    // A folder: the hint says any name may follow.
    if (m.match((path + "/b/").c_str()) != 0) code |= 16;
    char name[1026] = "untouched";
    if (m.getNextBasename(name) != TBasenameAny) code |= 32;
    return code;
  };
  EXPECT_EQ(RunWithMemoryBudget(kBudget, deep_case), 0);
}

// Patterns without a double star agree with fnmatch(3) ("/" delimiter, "\"
// escape), over every flag combination.
TEST_F(TPathMatchTest, AgreesWithFnmatchOnGeneratedCases) {
  std::mt19937 rng(12345);
  const std::string pattern_units[] = {"a",    "b",     ".",   "/",   "*",    "?",   "[ab]",
                                       "[!a]", "[a-c]", "\\*", "\\a", "[-b]", "[b-]"};
  const char text_units[] = {'a', 'b', 'c', '.', '/', '*', '-'};
  TPathMatch m;
  m.setDelimiter('/');
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern;
    const int plen = static_cast<int>(rng() % 7);
    for (int k = 0; k < plen; ++k) pattern += pattern_units[rng() % std::size(pattern_units)];
    if (pattern.find("**") != std::string::npos) continue;
    std::string text;
    const int tlen = static_cast<int>(rng() % 7);
    for (int k = 0; k < tlen; ++k) text += text_units[rng() % std::size(text_units)];
    for (int flags = 0; flags < 8; ++flags) {
      // A set here does not refuse a leading period (fnmatch(3)'s sets do).
      if ((flags & TPM_PERIOD) && pattern.find("[!") != std::string::npos) continue;
      // A set may not hold the delimiter in path mode (fnmatch(3) then lets no set match).
      // Our bits: 1 no escape, 2 path mode, 4 period; fnmatch(3) swaps the first two.
      const int theirs = ((flags & TPM_NOESCAPE) ? FNM_NOESCAPE : 0) |
                         ((flags & TPM_PATHNAME) ? FNM_PATHNAME : 0) |
                         ((flags & TPM_PERIOD) ? FNM_PERIOD : 0);
      const int expect = ::fnmatch(pattern.c_str(), text.c_str(), theirs) == 0 ? 0 : 1;
      EXPECT_EQ(m.fnmatch(pattern.c_str(), text.c_str(), flags, false), expect)
          << "pattern '" << pattern << "' text '" << text << "' flags " << flags;
      EXPECT_EQ(m.fnmatch(pattern.c_str(), text.c_str(), flags, true), expect)
          << "code points: pattern '" << pattern << "' text '" << text << "' flags " << flags;
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);
}

// What a match leaves behind: answer, flags and hint.
struct Outcome {
  int result;
  bool literal, recursive, everything;
  TBasenameType type;
  std::string name;
  bool operator==(const Outcome&) const = default;
};
Outcome Observe(TPathMatchTemplate<char>& m, int result) {
  char name[TPathMatchTemplate<char>::kMaxPattern + 1] = "";
  const TBasenameType type = m.getNextBasename(name);
  return Outcome{result, m.isLiteralMatch(), m.isRecursiveMatch(), m.isMatchEverything(), type,
                 name};
}

// The roads a search may take; the plain full search is the reference.
enum Road { kShortcuts, kFullSearch, kRememberAll, kRoads };

// fnmatch and match of one case on every road ("/" delimiter, "\" escape).
// got[road][0] is fnmatch, got[road][1] match (when the pattern fits).
void RunRoads(const std::string& pattern, const std::string& text, int flags, bool fold,
              Outcome got[kRoads][2]) {
  for (int road = 0; road < kRoads; ++road) {
    tpathmatch::SetShortcutsForTesting(road != kFullSearch);
    tpathmatch::SetRememberAfterForTesting(road == kRememberAll ? 0 : 1024);
    TPathMatchTemplate<char> m;
    m.setDelimiter('/');
    if (fold) m.caseInsensitive();
    got[road][0] = Observe(m, m.fnmatch(pattern.c_str(), text.c_str(), flags));
    if (pattern.size() <= 1025) {
      ASSERT_EQ(m.initialize(pattern.c_str(), true, false), 0);
      got[road][1] = Observe(m, m.match(text.c_str()));
    }
  }
  tpathmatch::SetShortcutsForTesting(true);
  tpathmatch::SetRememberAfterForTesting(1024);
}

void ExpectSameOnEveryRoad(const std::string& pattern, const std::string& text, int flags,
                           bool fold) {
  Outcome got[kRoads][2] = {};
  RunRoads(pattern, text, flags, fold, got);
  for (int road : {kShortcuts, kRememberAll}) {
    for (int kind = 0; kind < 2; ++kind) {
      const Outcome& a = got[road][kind];
      const Outcome& b = got[kFullSearch][kind];
      EXPECT_TRUE(a == b) << (kind ? "match" : "fnmatch") << " road " << road << " pattern '"
                          << pattern << "' text '" << text << "' flags " << flags << " fold "
                          << fold << ": got " << a.result << a.literal << a.recursive
                          << a.everything << a.type << a.name << ", full " << b.result << b.literal
                          << b.recursive << b.everything << b.type << b.name;
    }
  }
}

// Star loops over a rest without delimiters take a greedy road, and failed
// star loops are remembered so that no try is searched twice; both must leave
// the same answer, literal flag and hint as the full search, in every mode.
TEST_F(TPathMatchTest, ShortcutsAgreeWithFullSearch) {
  std::mt19937 rng(777);
  const std::string pattern_units[] = {"a",   "A",  "b",    ".",    "/",     "*",
                                       "**",  "?",  "[ab]", "[!a]", "[a-c]", "\\*",
                                       "\\a", "[a", "[/]",  "\\",   "*a*"};
  const char text_units[] = {'a', 'b', 'A', '.', '/', '*', '-'};
  int star_cases = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string pattern;
    const int plen = static_cast<int>(rng() % 8);
    for (int k = 0; k < plen; ++k) pattern += pattern_units[rng() % std::size(pattern_units)];
    std::string text;
    const int tlen = static_cast<int>(rng() % 9);
    for (int k = 0; k < tlen; ++k) text += text_units[rng() % std::size(text_units)];
    const bool fold = rng() % 4 == 0;
    const int flags = static_cast<int>(rng() % 8);
    if (pattern.find('*') != std::string::npos) ++star_cases;
    ExpectSameOnEveryRoad(pattern, text, flags, fold);
  }
  EXPECT_GT(star_cases, 10000);
}

// Longer star-heavy cases, where remembered loops are met again: through
// "**" components, escaped delimiters and stars before a delimiter.
TEST_F(TPathMatchTest, RememberedLoopsAgreeWithFullSearch) {
  std::mt19937 rng(4242);
  const std::string pattern_units[] = {"*a",   "*a",   "*",   "a", "/",  "?", "*/",
                                       "/**/", "[ab]", "\\/", "b", "*b", "a/"};
  const char text_units[] = {'a', 'a', 'a', 'a', 'a', 'a', '/', 'b'};
  for (int i = 0; i < 3000; ++i) {
    std::string pattern;
    const int plen = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < plen; ++k) pattern += pattern_units[rng() % std::size(pattern_units)];
    std::string text;
    const int tlen = 4 + static_cast<int>(rng() % 20);
    for (int k = 0; k < tlen; ++k) text += text_units[rng() % std::size(text_units)];
    const int flags = static_cast<int>(rng() % 4) == 0 ? 0 : TPM_PATHNAME;
    ExpectSameOnEveryRoad(pattern, text, flags, false);
  }
}

}  // namespace
