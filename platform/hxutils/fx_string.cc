/*
 * Formats, converts, splits, trims and replaces narrow text, which counts as UTF-8 where it is cut
 * or converted. Case folding touches ASCII letters only, so the bytes of multi-byte characters
 * stay as they are. The Split and SplitArguments overloads are thin fronts for two templates that
 * append to whatever the container already holds. EqualsNoCase, ReplaceAll and FindString compare
 * through EqualAt and so agree on what matches.
 */
#include "platform/hxutils/fx_string.h"

#include <cstdio>

#include "platform/os/utf.h"
#include "platform/os/winerror.h"

namespace FXString {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `pos` must not be past the end of `text`, or the unsigned subtraction wraps and the loop reads
// out of bounds. Callers pass 0 or a position bounded by Find.
bool EqualAt(std::string_view text, size_t pos, std::string_view what, bool ignore_case) {
  if (text.size() - pos < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i) {
    const char a = text[pos + i];
    const char b = what[i];
    if (ignore_case ? AsciiLower(a) != AsciiLower(b) : a != b) return false;
  }
  return true;
}

// An empty `what` is not found, unlike with string_view::find. A `from` too near the end for a
// match gives npos, which is how ReplaceAll stops.
size_t Find(std::string_view text, std::string_view what, size_t from, bool ignore_case) {
  if (what.empty() || text.size() < what.size()) return std::string_view::npos;
  for (size_t pos = from; pos + what.size() <= text.size(); ++pos)
    if (EqualAt(text, pos, what, ignore_case)) return pos;
  return std::string_view::npos;
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t max) {
  if (text.size() <= max) return;
  // text[end] is the first byte to be dropped. Cutting the three bytes of "aé" at 2 would split
  // the "é", so `end` steps back to 1 and "a" remains.
  size_t end = max;
  // Step back over continuation bytes to the lead byte of the last sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// Empty pieces are kept: "a,,b," split at "," gives "a", "", "b" and "". Empty text gives no
// piece, and an empty delimiter gives the whole text as one.
template <typename Container>
void SplitInto(std::string_view text, std::string_view delimiter, Container& parts) {
  if (text.empty()) return;
  if (delimiter.empty()) {
    parts.emplace_back(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
}

// The Windows command-line rules with a delimiter of our choice. `blank`
// (the delimiter is empty) means blanks and tabs, whose runs count once.
// `program_name`: the first word is a program's name, which ends at the
// first blank outside quotes; its quotes group and its backslashes are
// literal (a path may end in one).
template <typename Container>
size_t SplitArgumentsInto(std::string_view text, std::string_view delimiter, bool keep_empty,
                          Container& parts, bool program_name = false) {
  const bool blank = delimiter.empty();
  // Gives the number of bytes to skip, with 0 for no delimiter at `i`.
  auto at_delimiter = [&](size_t i) -> size_t {
    if (blank) return (text[i] == ' ' || text[i] == '\t') ? 1 : 0;
    return text.compare(i, delimiter.size(), delimiter) == 0 ? delimiter.size() : 0;
  };
  size_t added = 0;
  std::string current;
  bool quoted_piece = false;  // the piece held a quote, so it counts even when empty
  bool in_quotes = false;
  // In blank mode the second blank of a run finds nothing collected and adds no piece, whatever
  // `keep_empty` says. A quoted empty argument still counts.
  auto finish = [&]() {
    if (!current.empty() || quoted_piece || (keep_empty && !blank)) {
      parts.emplace_back(std::move(current));
      ++added;
    }
    current.clear();
    quoted_piece = false;
  };
  size_t i = 0;
  // A separate loop is needed because `"C:\a b\" c` must give `C:\a b\` and `c`; the main loop
  // would read the `\"` as a literal quote.
  if (program_name) {
    while (i < text.size() && at_delimiter(i) != 0) ++i;
    for (; i < text.size() && (in_quotes || at_delimiter(i) == 0); ++i) {
      if (text[i] == '"') {
        quoted_piece = true;
        in_quotes = !in_quotes;
      } else {
        current += text[i];
      }
    }
    in_quotes = false;
    finish();
  }
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      // Backslashes are special only before a quote: each pair gives one, and an odd one left over
      // makes the quote literal. Three and a quote give `\"`, while `C:\dir` stays unchanged.
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }
        // An even count leaves the quote to act on the next round.
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted_piece = true;
      // A doubled quote inside quotes is one literal quote and the quoting goes on, so `"a""b"`
      // gives `a"b`. Outside quotes the pair merely opens and closes.
      if (in_quotes && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      in_quotes = !in_quotes;
      ++i;
      continue;
    }
    if (!in_quotes) {
      if (const size_t len = at_delimiter(i); len != 0) {
        finish();
        i += len;
        continue;
      }
    }
    current += c;
    ++i;
  }
  // The last piece has no delimiter after it. With `keep_empty`, "a," at "," therefore ends in an
  // empty piece, but empty text gives none.
  if (!text.empty()) finish();
  return added;
}

}  // namespace

// Failures are not reported: text that cannot be formatted comes back empty, as does a null
// format.
std::string Format(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  (void)FormatArgList(out, format, args);
  va_end(args);
  return out;
}

CHxError FormatArgList(std::string& out, const char* format, va_list args, size_t max_length) {
  out.clear();
  if (format == nullptr) return CHxError::Success();
  // vsnprintf uses up the list it is given and long text needs a second pass, so each pass gets
  // its own copy.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (needed < 0)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("FXString::FormatArgList"), ERROR_INVALID_DATA,
                                   "The arguments could not be formatted");
  // `needed` leaves out the terminating zero: 255 bytes still fit in `small`, 256 take the second
  // pass.
  if (static_cast<size_t>(needed) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(needed));
  } else {
    out.resize(static_cast<size_t>(needed));
    va_copy(copy, args);
    vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
  }
  // A limit of 0 means none. On this error `out` keeps the cut text, which may be shorter than the
  // limit to spare a whole character.
  if (max_length != 0 && out.size() > max_length) {
    CutUtf8(out, max_length);
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION("FXString::FormatArgList"), ERROR_INSUFFICIENT_BUFFER,
        "Formatted text of %d bytes cut at %zu bytes", needed, max_length);
  }
  return CHxError::Success();
}

std::wstring ToWstring(std::string_view utf8) { return zb::os::Utf8ToWide(utf8); }
std::string ToString(std::wstring_view wide) { return zb::os::WideToUtf8(wide); }

std::vector<std::string> Split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> parts;
  SplitInto(text, delimiter, parts);
  return parts;
}

void Split(std::string_view text, std::string_view delimiter, std::vector<std::string>& parts,
           uint32_t /*flags*/) {
  SplitInto(text, delimiter, parts);
}

void Split(std::string_view text, std::string_view delimiter, std::list<std::string>& parts,
           uint32_t /*flags*/) {
  SplitInto(text, delimiter, parts);
}

std::vector<std::string> SplitArguments(std::string_view command_line) {
  std::vector<std::string> parts;
  SplitArgumentsInto(command_line, std::string_view(), false, parts, true);
  return parts;
}

size_t SplitArguments(std::string_view text, std::string_view delimiter,
                      std::vector<std::string>& parts, uint32_t flags) {
  // A single space selects blank mode, so tabs separate too and kSplitKeepEmpty has no effect.
  return SplitArgumentsInto(text, delimiter == " " ? std::string_view() : delimiter,
                            (flags & kSplitKeepEmpty) != 0, parts);
}

size_t SplitArguments(std::string_view text, std::string_view delimiter,
                      std::list<std::string>& parts, uint32_t flags) {
  return SplitArgumentsInto(text, delimiter == " " ? std::string_view() : delimiter,
                            (flags & kSplitKeepEmpty) != 0, parts);
}

std::string Trim(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  // Past this point some character is kept, so the search from the right must succeed.
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(characters);
  return std::string(text.substr(first, last - first + 1));
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualAt(a, 0, b, true);
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string RemoveRight(std::string_view text, size_t count) {
  // The test keeps the unsigned subtraction from wrapping when `count` exceeds the length.
  return std::string(text.substr(0, count >= text.size() ? 0 : text.size() - count));
}

std::string RemoveRight(std::string_view text, std::string_view suffix) {
  // Takes off one copy at most: "a.txt.txt" less ".txt" is "a.txt".
  if (!suffix.empty() && text.size() >= suffix.size() &&
      text.substr(text.size() - suffix.size()) == suffix)
    text.remove_suffix(suffix.size());
  return std::string(text);
}

// Returns -1 for an empty `from`, 0 when nothing matched and 1 after one or more replacements; it
// is not a count.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to, uint32_t flags) {
  if (from.empty()) return -1;
  const bool ignore_case = (flags & kIgnoreCase) != 0;
  std::string out;
  size_t start = 0;
  bool replaced = false;
  for (;;) {
    // The search goes on in `text` behind the match, so inserted text is not searched again: "aaa"
    // with "aa" replaced by "a" becomes "aa".
    const size_t pos = Find(text, from, start, ignore_case);
    if (pos == std::string::npos) break;
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
    replaced = true;
  }
  if (!replaced) return 0;
  out.append(text, start, std::string::npos);
  text.swap(out);
  return 1;
}

bool ReplaceLeft(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || !EqualAt(text, 0, from, false)) return false;
  text.replace(0, from.size(), to);
  return true;
}

const char* FindString(const char* text, const char* search, bool ignore_case) {
  if (text == nullptr || search == nullptr) return nullptr;
  const std::string_view haystack(text);
  const size_t pos = Find(haystack, search, 0, ignore_case);
  // The result points into the caller's `text`. An empty `search` gives null, unlike strstr.
  return pos == std::string_view::npos ? nullptr : text + pos;
}

}  // namespace FXString
