// The path matcher: no crash, no hang (many stars stay polynomial), on
// patterns without "**" the byte matcher agrees with fnmatch(3), and the
// shortcuts (greedy loop, remembered failures) leave what the full search
// leaves.
#include <fnmatch.h>

#include <cstdlib>
#include <string>

#include "shared/zblib/tpathmatch.h"

// The matcher's debug base, silent: the fuzz build leaves the file utilities out.
int ZBTDebuggable::usageCount = 0;
FILE* ZBTDebuggable::debugLog = nullptr;
uint32_t ZBTDebuggable::debugPid = 0;
uint32_t ZBTDebuggable::debugMask = 0;
int ZBTDebuggable::logEventsFlag = 1;
bool ZBTDebuggable::symlinkTableFlag = true;
ZBTDebuggable::ZBTDebuggable() = default;
ZBTDebuggable::~ZBTDebuggable() = default;
void ZBTDebuggable::debug(int, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0] & 15;  // 8: case-insensitive
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = input.find('\0');
  const std::string pattern = input.substr(0, split);
  const std::string text =
      split == std::string::npos ? std::string() : input.substr(split + 1).c_str();

  TPathMatch m;
  m.setDelimiter('/');
  const int ours = m.fnmatch(pattern.c_str(), text.c_str(), flags & 7, false);
  (void)m.fnmatch(pattern.c_str(), text.c_str(), flags & 7, true);
  char name[1026];
  (void)m.getNextBasename(name);

  // Both roads, bytes and code points, fnmatch and match: same answer, flags
  // and hint. Short inputs with few stars only: the plain full search takes
  // time exponential in the stars.
  size_t star_runs = 0;
  for (size_t i = 0; i < pattern.size(); ++i)
    star_runs += pattern[i] == '*' && (i == 0 || pattern[i - 1] != '*');
  if (pattern.size() + text.size() < 128 && star_runs <= 8) {
    for (int points = 0; points < 2; ++points) {
      for (int kind = 0; kind < 2; ++kind) {
        // 0 shortcuts, 1 full search, 2 shortcuts remembering every loop.
        std::string seen[3];
        for (int road = 0; road < 3; ++road) {
          tpathmatch::SetShortcutsForTesting(road != 1);
          tpathmatch::SetRememberAfterForTesting(road == 2 ? 0 : 1024);
          TPathMatch r;
          r.setDelimiter('/');
          if (flags & 8) r.caseInsensitive();
          int result;
          if (kind == 0) {
            result = r.fnmatch(pattern.c_str(), text.c_str(), flags & 7, points != 0);
          } else {
            if (r.initialize(pattern.c_str(), true, false) != 0) break;
            result = r.match(text.c_str());
          }
          char hint[1026] = "";
          const int type = r.getNextBasename(hint);
          seen[road] = std::to_string(result) + (r.isLiteralMatch() ? "L" : "-") +
                       (r.isRecursiveMatch() ? "R" : "-") + (r.isMatchEverything() ? "E" : "-") +
                       std::to_string(type) + hint;
        }
        tpathmatch::SetShortcutsForTesting(true);
        tpathmatch::SetRememberAfterForTesting(1024);
        if (seen[0] != seen[1] || seen[2] != seen[1]) abort();
      }
    }
  }

  // fnmatch(3) differs on "**", "[]", classes, sets facing a leading period,
  // an escaped delimiter and a trailing escape; compare only plain patterns
  // of a small alphabet.
  bool plain = pattern.size() < 64 && pattern.find("**") == std::string::npos &&
               pattern.find('[') == std::string::npos && pattern.find("\\/") == std::string::npos &&
               (pattern.empty() || pattern.back() != '\\');
  for (char c : pattern + text) plain = plain && c > 0;
  if (plain) {
    const int theirs = ((flags & TPM_NOESCAPE) ? FNM_NOESCAPE : 0) |
                       ((flags & TPM_PATHNAME) ? FNM_PATHNAME : 0) |
                       ((flags & TPM_PERIOD) ? FNM_PERIOD : 0);
    if ((::fnmatch(pattern.c_str(), text.c_str(), theirs) == 0 ? 0 : 1) != ours) abort();
  }

  TPathMatchUnc unc;
  if (unc.initialize(pattern.c_str(), true, false) == 0) {
    (void)unc.match(text.c_str());
    (void)unc.getNextBasename(name);
  }
  (void)unc.initialize(pattern.c_str(), true, true);
  (void)unc.initialize(pattern.c_str(), false, false);
  (void)unc.match(text.c_str());
  return 0;
}
