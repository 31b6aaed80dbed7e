#include "shared/zblib/tpathmatch.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int32_t kNoHint = -1;
constexpr int32_t kMarkerHint = -2;  // the empty marker: any name
constexpr int32_t kRootHint = -3;    // the stored pattern after its first unit

// Star groups nest one call deep each; a longer pattern given to fnmatch
// directly could exhaust the stack, so it is refused.
constexpr size_t kMaxFnmatchPattern = 4096;

// Below this many tries no failed star loop is remembered: ordinary patterns
// stay as fast as a plain backtracking matcher and allocate nothing.
constexpr uint64_t kRememberAfterTries = 1024;

// Off only in tests that check the shortcuts (greedy loop, remembered
// failures) against the plain full search.
bool g_shortcuts = true;
uint64_t g_remember_after = kRememberAfterTries;

// Range bounds compare as signed bytes in the byte matcher, as 32-bit values
// in the code-point matcher.
inline int64_t Ord(char u) { return static_cast<signed char>(u); }
inline int64_t Ord(char32_t u) { return static_cast<uint32_t>(u); }
inline unsigned Hex(char u) { return static_cast<unsigned char>(u); }
inline unsigned Hex(char32_t u) { return static_cast<uint32_t>(u); }

template <typename T>
size_t Length(const T* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}
inline size_t Length(const char* s) { return std::strlen(s); }

template <typename T>
const T* FindUnitOrEnd(const T* s, T u) {
  while (*s != 0 && *s != u) ++s;
  return s;
}
inline const char* FindUnitOrEnd(const char* s, char u) { return ::strchrnul(s, u); }

// The pattern's length, and the position after its last unit `u` (the
// pattern itself when it has none).
template <typename T>
const T* AfterLast(const T* s, T u, size_t* length) {
  const T* after = s;
  size_t n = 0;
  for (; s[n] != 0; ++n) {
    if (s[n] == u) after = s + n + 1;
  }
  *length = n;
  return after;
}
template <>
inline const char* AfterLast<char>(const char* s, char u, size_t* length) {
  *length = std::strlen(s);
  const void* last = ::memrchr(s, u, *length);
  return last != nullptr ? static_cast<const char*>(last) + 1 : s;
}

}  // namespace

// A star loop over `rest` that failed when started at `from`. A loop started
// anywhere in [from, wall] tries a tail of the same positions (for "**" only
// component starts are tries), so it fails too and leaves what this one left:
// the literal flag of the common last try, and the hint of the last try that
// recorded one when that try is still ahead. Each try is thus searched once,
// and the memory is one entry per pattern position, whatever the text.
template <typename T>
struct TPathMatchTemplate<T>::Failed {
  const T* from = nullptr;  // null: nothing known
  const T* wall = nullptr;  // where the loop stopped
  const T* hint_at = nullptr;
  int32_t hint = kNoHint;
  bool literal = false;
};

template <typename T>
struct TPathMatchTemplate<T>::Run {
  Run(const T* p, const T* t, size_t n) : pattern(p), text(t), pattern_length(n) {}
  const T* pattern;
  const T* text;
  size_t pattern_length;
  // From here on the pattern holds no delimiter unit, so a star loop over
  // the rest can neither record a hint nor meet a "**": the greedy loop may
  // answer it.
  const T* delimiter_free = nullptr;
  uint64_t tries = 0;
  // Last hint recorded anywhere in this run, and a count of records so a
  // caller can tell whether a sub-call recorded one.
  int32_t hint = kNoHint;
  uint64_t hint_seq = 0;
  std::vector<Failed> failed;  // two per pattern position: plain and "**" loops
  // The last delimiter search: many tries end their component at the same
  // delimiter, and each would otherwise scan the whole component again.
  const T* scan_from = nullptr;
  const T* scan_to = nullptr;

  // The first delimiter at or after `t`, or the text's end.
  const T* NextDelimiter(const T* t, T delimiter) {
    if (scan_from == nullptr || t < scan_from || t > scan_to) {
      scan_from = t;
      scan_to = FindUnitOrEnd(t, delimiter);
    }
    return scan_to;
  }

  // The failure record of the loop over `rest`, or null while none is kept.
  Failed* Known(const T* rest, bool recursive) {
    if (failed.empty()) {
      if (!g_shortcuts || tries < g_remember_after) return nullptr;
      failed.resize(2 * (pattern_length + 1));
    }
    return &failed[2 * static_cast<size_t>(rest - pattern) + (recursive ? 1 : 0)];
  }
};

template <typename T>
TPathMatchTemplate<T>::TPathMatchTemplate() : delimiter_(T('\\')), escape_(T('/')) {
  setDebugPrefix("PNMATCHTEMPL");
  pattern_[0] = 0;
}

template <typename T>
T TPathMatchTemplate<T>::Fold(T unit) const {
  if (case_insensitive_ && unit >= T('A') && unit <= T('Z')) return T(unit - T('A') + T('a'));
  return unit;
}

template <typename T>
void TPathMatchTemplate<T>::setDelimiter(T delimiter) {
  delimiter_ = delimiter;
  if (delimiter == T(',') || delimiter == T('.') || delimiter == T('/')) {
    escape_ = T('\\');
  } else if (delimiter == T('\\')) {
    escape_ = T('/');
  } else {
    debug(1, "illegal delimiter 0x%X, escape remains 0x%X\n", Hex(delimiter), Hex(escape_));
  }
}

template <typename T>
int TPathMatchTemplate<T>::initialize(const T* pattern, bool is_pattern, bool last_component_only) {
  literal_ = false;
  pattern_[0] = 0;
  if (pattern == nullptr) return -1;
  auto special = [this](T u) { return u == T('*') || u == T('?') || u == T('[') || u == escape_; };
  size_t n = 0;
  // Copies the pattern, escaping special characters before `escape_end`; the
  // overrun numbers tell an escaped character's overflow from a plain one's.
  auto copy = [&](const T* escape_end, int escaped_overrun, int plain_overrun) {
    for (const T* p = pattern; *p != 0; ++p) {
      if (p < escape_end && special(*p)) {
        if (n + 2 > kMaxPattern) {
          debug(1, "pattern too long (path buffer overrun %d)\n", escaped_overrun);
          return -1;
        }
        pattern_[n++] = escape_;
      } else if (n + 1 > kMaxPattern) {
        debug(1, "pattern too long (path buffer overrun %d)\n", plain_overrun);
        return -1;
      }
      pattern_[n++] = *p;
    }
    return 0;
  };
  int result = 0;
  if (!is_pattern) {
    result = copy(pattern + std::char_traits<T>::length(pattern), 4, 5);
  } else if (last_component_only) {
    const T* last = nullptr;
    for (const T* p = pattern; *p != 0; ++p) {
      if (*p == delimiter_) last = p;
    }
    if (last == nullptr) {
      debug(1, "pattern contains no delimiter 0x%X\n", Hex(delimiter_));
      return -1;
    }
    result = copy(last, 2, 3);
  } else {
    result = copy(pattern, 0, 1);  // nothing escaped
  }
  // A failed pattern is left empty rather than cut: it then matches nothing
  // but the empty text.
  if (result != 0) n = 0;
  pattern_[n] = 0;
  for (size_t i = 0; i < n; ++i) pattern_[i] = Fold(pattern_[i]);
  return result;
}

template <typename T>
int TPathMatchTemplate<T>::match(const T* text) {
  hint_ = nullptr;
  recursive_ = false;
  match_everything_ = false;
  if (text == nullptr) return 0;
  text_is_delimiter_ = text[0] == delimiter_ && text[1] == 0;
  in_match_ = true;
  size_t n = 0;
  const T* delimiter_free = AfterLast<T>(pattern_, delimiter_, &n);
  Run run(pattern_, text, n);
  run.delimiter_free = delimiter_free;
  // The root-folder hint may fire on any unit: keep the whole search then.
  if (text_is_delimiter_) run.delimiter_free = pattern_ + n + 1;
  int r = Fnmatch(run, pattern_, text, TPM_PATHNAME);
  in_match_ = false;
  return r == 0 ? 1 : 0;
}

template <typename T>
int TPathMatchTemplate<T>::fnmatch(const T* pattern, const T* text, int flags) {
  if (pattern == nullptr || text == nullptr) return 1;
  size_t n = 0;
  const T* delimiter_free = AfterLast<T>(pattern, delimiter_, &n);
  if (n > kMaxFnmatchPattern) {
    debug(1, "pattern too long for fnmatch\n");
    return 1;
  }
  Run run(pattern, text, n);
  run.delimiter_free = delimiter_free;
  const int result = Fnmatch(run, pattern, text, flags);
  // A hint into the caller's pattern is kept as a copy of its component
  // (all getNextBasename reads of it).
  const std::less_equal<const T*> at_or_before;
  if (hint_ != nullptr && at_or_before(pattern, hint_) && at_or_before(hint_, pattern + n)) {
    fn_hint_.assign(hint_, FindUnitOrEnd(hint_, delimiter_));
    hint_ = fn_hint_.c_str();
  }
  return result;
}

template <typename T>
void TPathMatchTemplate<T>::RecordHint(Run& run, const T* after) {
  if (recursive_) {
    hint_ = &empty_marker_;
    run.hint = kMarkerHint;
  } else {
    hint_ = after;
    run.hint = static_cast<int32_t>(after - run.pattern);
  }
  ++run.hint_seq;
}

// Records again a hint remembered from a failed loop.
template <typename T>
void TPathMatchTemplate<T>::ReplayHint(Run& run, int32_t hint) {
  if (hint == kNoHint) return;
  if (hint == kRootHint) {
    hint_ = pattern_ + 1;
    run.hint = kRootHint;
    ++run.hint_seq;
  } else if (hint == kMarkerHint) {
    hint_ = &empty_marker_;
    run.hint = kMarkerHint;
    ++run.hint_seq;
  } else {
    RecordHint(run, run.pattern + hint);
  }
}

template <typename T>
int TPathMatchTemplate<T>::Fnmatch(Run& run, const T* p, const T* t, int flags) {
  const bool path = (flags & TPM_PATHNAME) != 0;
  const bool noescape = (flags & TPM_NOESCAPE) != 0;
  const T* const text_start = t;
  auto leading_period = [&](const T* at) {
    return (flags & TPM_PERIOD) && *at == T('.') &&
           (at == text_start || (path && at[-1] == delimiter_));
  };

  literal_ = true;
  T prev = 0;
  int result;
  for (;;) {
    T c = *p++;
    if (c == 0) {
      result = *t == 0 ? 0 : 1;
      break;
    }
    if (c == T('?')) {
      literal_ = false;
      if (*t == 0 || (path && *t == delimiter_) || leading_period(t)) {
        result = 1;
        break;
      }
      ++t;
      prev = c;
      continue;
    }
    if (c == T('[')) {
      literal_ = false;
      if (*t == 0 || (path && *t == delimiter_)) {
        result = 1;
        break;
      }
      // Evaluate the set; an error leaves "[" an ordinary unit.
      const T* s = p;
      const int set = EvalSet(s, Fold(*t), flags);
      if (set == 0) {
        result = 1;
        break;
      }
      if (set == 1) {
        p = s;
        ++t;
        prev = T(']');
        continue;
      }
      // fall through: "[" as an ordinary unit
    } else if (c == T('*')) {
      literal_ = false;
      int stars = 1;
      while (*p == T('*')) {
        ++p;
        ++stars;
      }
      T n = *p;
      const bool n_delimiter = n == delimiter_;
      const bool recursive =
          stars >= 2 && (n == 0 || n == delimiter_) && path && prev == delimiter_ && prev != 0;
      const T* hint_after = n_delimiter ? p + 1 : nullptr;
      if (recursive) {
        recursive_ = true;
        if (n_delimiter) ++p;
        n = *p;
      }
      if ((flags & TPM_PERIOD) && !recursive && leading_period(t)) {
        result = 1;
        break;
      }
      if (n == 0) {
        if (recursive) {
          match_everything_ = true;
          result = 0;
        } else if (path) {
          result = *run.NextDelimiter(t, delimiter_) == 0 ? 0 : 1;
        } else {
          result = 0;
        }
        break;
      }
      if (n == delimiter_ && path && !recursive) {
        t = run.NextDelimiter(t, delimiter_);
        if (*t == 0) {
          RecordHint(run, p + 1);
          result = 1;
          break;
        }
        prev = T('*');
        continue;  // the delimiter itself is matched as an ordinary unit
      }
      if (!recursive && p >= run.delimiter_free && g_shortcuts) {
        result = GreedyLoop(p, t, flags & ~TPM_PERIOD);
      } else {
        result = StarLoop(run, p, t, flags & ~TPM_PERIOD, recursive, hint_after);
      }
      break;
    }
    // Any other unit.
    T u = c;
    if (u == escape_ && !noescape && *p != 0) u = *p++;
    if (*t == 0) {
      if (u == delimiter_) {
        RecordHint(run, p);
      } else if (in_match_ && text_is_delimiter_ && pattern_[0] == delimiter_) {
        hint_ = pattern_ + 1;
        run.hint = kRootHint;
        ++run.hint_seq;
      }
      result = 1;
      break;
    }
    if (Fold(*t) != u) {
      result = 1;
      break;
    }
    ++t;
    prev = u;
  }

  return result;
}

template <typename T>
int TPathMatchTemplate<T>::EvalSet(const T*& s, T test, int flags) const {
  const bool path = (flags & TPM_PATHNAME) != 0;
  const bool noescape = (flags & TPM_NOESCAPE) != 0;
  bool negate = false;
  if (*s == T('!') || *s == T('^')) {
    negate = true;
    ++s;
  }
  if (*s == T(']')) {
    ++s;
    return negate ? 1 : 0;
  }
  bool hit = false;
  for (;;) {
    T lo = *s;
    if (lo == T(']')) {
      ++s;
      return hit != negate ? 1 : 0;
    }
    ++s;
    if (lo == escape_ && !noescape) lo = *s++;
    if (lo == 0 || (path && lo == delimiter_)) return -1;
    if (s[0] == T('-') && s[1] != 0 && s[1] != T(']')) {
      ++s;
      T hi = *s++;
      if (hi == escape_ && !noescape) {
        hi = *s;
        if (hi == 0) return 0;
        ++s;
      }
      if (Ord(lo) <= Ord(test) && Ord(test) <= Ord(hi)) hit = true;
    } else if (lo == test) {
      hit = true;
    }
  }
}

// One pattern unit other than "*" and the end against the text unit at `t`
// (which may be the end), as Fnmatch takes it, for patterns that cannot
// record a hint and without the leading-period rule. Advances `p` past the
// unit; `wild` tells whether the unit clears the literal flag.
template <typename T>
bool TPathMatchTemplate<T>::Step(const T*& p, const T* t, int flags, bool& wild) const {
  const bool path = (flags & TPM_PATHNAME) != 0;
  const T c = *p++;
  wild = c == T('?') || c == T('[');
  if (wild) {
    if (*t == 0 || (path && *t == delimiter_)) return false;
    if (c == T('?')) return true;
    const T* s = p;
    const int set = EvalSet(s, Fold(*t), flags);
    if (set == 0) return false;
    if (set == 1) {
      p = s;
      return true;
    }
  }
  T u = c;
  if (u == escape_ && !(flags & TPM_NOESCAPE) && *p != 0) u = *p++;
  return *t != 0 && Fold(*t) == u;
}

// The unit a pattern position stands for when it is a plain one (not a
// wildcard, not an escape), else 0.
template <typename T>
T TPathMatchTemplate<T>::PlainUnit(const T* p, int flags) const {
  const T c = *p;
  if (c == T('?') || c == T('[') || c == T('*')) return 0;
  if (c == escape_ && !(flags & TPM_NOESCAPE)) return 0;
  return c;
}

// The first text position at or after `x` whose folded unit is `u`, or the
// text's end.
template <typename T>
const T* TPathMatchTemplate<T>::Seek(const T* x, T u) const {
  if (!case_insensitive_) return FindUnitOrEnd(x, u);
  while (*x != 0 && Fold(*x) != u) ++x;
  return x;
}

// The star loop for a rest without delimiter units: the classic greedy
// search (one backtrack point, the latest star), O(rest x text) at worst.
// Its answer is the full search's; so is the literal flag, which the full
// search leaves as its last try set it: on success the try of the segment
// after the last star, on failure the chain of last tries, replayed below.
template <typename T>
int TPathMatchTemplate<T>::GreedyLoop(const T* rest, const T* t, int flags) {
  const bool path = (flags & TPM_PATHNAME) != 0;
  // In path mode no unit of the rest matches a delimiter and no star passes
  // one: a delimiter ahead is a wall that fails every try.
  const T* end = path ? FindUnitOrEnd(t, delimiter_) : t + Length(t);
  if (*end == 0) {
    const T* q = rest;
    const T* x = t;
    const T* star_q = rest;
    const T* star_x = t;
    T first = PlainUnit(rest, flags);
    bool seg_wild = false;
    // A try whose first unit is plain fails at once on another unit: jump to
    // the next place that unit occurs.
    if (first != 0 && *(x = Seek(x, first)) == 0) goto failed;
    star_x = x;
    for (;;) {
      const T c = *q;
      if (c == T('*')) {
        while (*q == T('*')) ++q;
        if (*q == 0) {
          literal_ = false;
          return 0;
        }
        star_q = q;
        first = PlainUnit(q, flags);
        if (first != 0 && *(x = Seek(x, first)) == 0) break;
        star_x = x;
        seg_wild = false;
        continue;
      }
      if (c == 0) {
        if (*x == 0) {
          literal_ = !seg_wild;
          return 0;
        }
      } else {
        const T* next = q;
        bool wild;
        if (Step(next, x, flags, wild)) {
          seg_wild = seg_wild || wild;
          q = next;
          ++x;
          continue;
        }
      }
      // The latest star takes one more unit; none is tried at the text's end.
      if (*star_x == 0 || *++star_x == 0) break;
      if (first != 0 && *(star_x = Seek(star_x, first)) == 0) break;
      x = star_x;
      q = star_q;
      seg_wild = false;
    }
  }
failed:
  // Every try failed. Each star loop's last try is at the wall or at the
  // last unit; follow that chain for the literal flag.
  if (*t == 0) return 1;
  const T* x = *end != 0 ? end : end - 1;
  const T* q = rest;
  for (;;) {
    literal_ = true;
    for (;;) {
      const T c = *q;
      if (c == 0) return 1;
      if (c == T('*')) {
        literal_ = false;
        while (*q == T('*')) ++q;
        if (*q == 0 || *x == 0) return 1;
        const T* e = path ? FindUnitOrEnd(x, delimiter_) : x + Length(x);
        x = *e != 0 ? e : e - 1;
        break;
      }
      bool wild;
      const bool ok = Step(q, x, flags, wild);
      if (wild) literal_ = false;
      if (!ok) return 1;
      ++x;
    }
  }
}

template <typename T>
int TPathMatchTemplate<T>::StarLoop(Run& run, const T* rest, const T* t, int flags, bool recursive,
                                    const T* hint_after) {
  const bool path = (flags & TPM_PATHNAME) != 0;
  const T* const from = t;
  const T* hint_at = nullptr;  // the last try that recorded a hint
  int32_t hint = kNoHint;
  // A try whose first unit is a plain unit unequal to the text's fails at
  // once (leaving the literal flag set): skip it without the call.
  const T n = *rest;
  const bool plain = !recursive && n != T('?') && n != T('[') && n != T('*') &&
                     (n != escape_ || (flags & TPM_NOESCAPE));
  bool tried = false;
  while (*t != 0) {
    const Failed* known = run.Known(rest, recursive);
    if (known != nullptr && known->from != nullptr && known->from <= t && t <= known->wall &&
        (!recursive || t == known->from || t[-1] == delimiter_)) {
      literal_ = known->literal;
      if (known->hint_at != nullptr && t <= known->hint_at) {
        ReplayHint(run, known->hint);
        hint_at = known->hint_at;
        hint = known->hint;
      }
      t = known->wall;
      tried = true;
      break;
    }
    tried = true;
    if (plain && Fold(*t) != n) {
      literal_ = true;
      if (path && *t == delimiter_) break;
      ++t;
      continue;
    }
    ++run.tries;
    const uint64_t seq = run.hint_seq;
    if (Fnmatch(run, rest, t, flags) == 0) return 0;
    if (run.hint_seq != seq) {
      hint_at = t;
      hint = run.hint;
    }
    if (recursive) {
      t = run.NextDelimiter(t, delimiter_);
      if (*t == 0) break;
      ++t;
    } else {
      if (path && *t == delimiter_) break;
      ++t;
    }
  }
  if (tried) {
    if (Failed* record = run.Known(rest, recursive))
      *record = Failed{from, t, hint_at, hint, literal_};
  }
  if (hint_after != nullptr) RecordHint(run, hint_after);
  return 1;
}

template <typename T>
TBasenameType TPathMatchTemplate<T>::getNextBasename(T* buffer) const {
  if (hint_ == nullptr) return TBasenameNone;
  size_t n = 0;
  TBasenameType type = TBasenameExact;
  for (const T* h = hint_;;) {
    const T u = *h;
    if (u == 0 || u == delimiter_) break;
    if (u == T('*') || u == T('?') || u == T('[')) {
      type = TBasenamePrefix;
      break;
    }
    if (n >= static_cast<size_t>(kMaxPattern)) {  // a hint into a long fnmatch pattern
      type = TBasenamePrefix;
      break;
    }
    if (u == escape_) {
      const T v = h[1];
      if (v == 0 || v == delimiter_) {
        buffer[n++] = u;
        break;
      }
      buffer[n++] = v;
      h += 2;
      continue;
    }
    buffer[n++] = u;
    ++h;
  }
  buffer[n] = 0;
  return n == 0 ? TBasenameAny : type;
}

template class TPathMatchTemplate<char>;
template class TPathMatchTemplate<char32_t>;

namespace tpathmatch {

void SetShortcutsForTesting(bool on) { g_shortcuts = on; }
void SetRememberAfterForTesting(uint64_t tries) { g_remember_after = tries; }

ConversionResult Utf8ToPoints(const char* utf8, char32_t* out, size_t capacity) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  size_t n = 0;
  ConversionResult result = kConversionOk;
  while (*s != 0) {
    if (n >= capacity) {
      result = kTargetExhausted;
      break;
    }
    const unsigned char lead = *s;
    int extra;
    char32_t cp;
    if (lead < 0x80) {
      extra = 0;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      result = kSourceIllegal;
      break;
    }
    for (int i = 1; i <= extra && result == kConversionOk; ++i) {
      const unsigned char b = s[i];
      if (b == 0) {
        result = kSourceExhausted;
      } else if (b < 0x80 || b > 0xBF) {
        result = kSourceIllegal;
      } else if (i == 1 && ((lead == 0xE0 && b < 0xA0) || (lead == 0xF0 && b < 0x90) ||
                            (lead == 0xF4 && b >= 0x90))) {
        result = kSourceIllegal;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (result != kConversionOk) break;
    out[n++] = cp;
    s += extra + 1;
  }
  out[n] = 0;
  return result;
}

ConversionResult PointsToUtf8(const char32_t* points, char* out, size_t capacity) {
  size_t n = 0;
  ConversionResult result = kConversionOk;
  for (const char32_t* p = points; *p != 0; ++p) {
    const uint32_t cp = *p;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      result = kSourceIllegal;
      break;
    }
    const size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (n + len > capacity) {
      result = kTargetExhausted;
      break;
    }
    if (len == 1) {
      out[n++] = static_cast<char>(cp);
      continue;
    }
    static constexpr unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t i = len; i-- > 1;)
      out[n + i] = static_cast<char>(0x80 | ((cp >> (6 * (len - 1 - i))) & 0x3F));
    out[n] = static_cast<char>(kLead[len] | (cp >> (6 * (len - 1))));
    n += len;
  }
  out[n] = '\0';
  return result;
}

const char* ConversionResultText(int result) {
  switch (result) {
    case kConversionOk:
      return "conversion OK";
    case kSourceExhausted:
      return "source exhausted";
    case kTargetExhausted:
      return "target exhausted";
    case kSourceIllegal:
      return "source illegal";
    default:
      return "unknown error";
  }
}

}  // namespace tpathmatch

TPathMatch::TPathMatch() { setDebugPrefix("PNMATCH"); }

int TPathMatch::initialize(const char* pattern, bool is_pattern, bool last_component_only) {
  if (pattern == nullptr) return -1;
  if (!is_pattern || std::strpbrk(pattern, "[?") == nullptr) {
    point_pattern_ = false;
    return bytes_.initialize(pattern, is_pattern, last_component_only);
  }
  char32_t points[TPathMatch::kMaxPoints + 1];
  const auto r = tpathmatch::Utf8ToPoints(pattern, points, TPathMatch::kMaxPoints);
  if (r != tpathmatch::kConversionOk) {
    debug(1, "initialize: %s converting to Unicode\n", tpathmatch::ConversionResultText(r));
    return -1;
  }
  point_pattern_ = true;
  (void)bytes_.initialize(pattern, is_pattern, last_component_only);
  return points_.initialize(points, is_pattern, last_component_only);
}

int TPathMatch::match(const char* path) {
  point_match_ = false;
  if (path == nullptr) return 0;
  if (point_pattern_) {
    char32_t points[TPathMatch::kMaxPoints + 1];
    const auto r = tpathmatch::Utf8ToPoints(path, points, TPathMatch::kMaxPoints);
    if (r == tpathmatch::kConversionOk) {
      point_match_ = true;
      return points_.match(points);
    }
    debug(1, "match: %s converting to Unicode\n", tpathmatch::ConversionResultText(r));
  }
  return bytes_.match(path);
}

int TPathMatch::fnmatch(const char* pattern, const char* text, int flags, bool code_points) {
  point_match_ = false;
  if (pattern == nullptr || text == nullptr) return 1;
  if (code_points) {
    char32_t p[TPathMatch::kMaxPoints + 1];
    char32_t t[TPathMatch::kMaxPoints + 1];
    auto r = tpathmatch::Utf8ToPoints(pattern, p, TPathMatch::kMaxPoints);
    if (r != tpathmatch::kConversionOk) {
      debug(1, "fnmatch: overrun1 (%s) converting to Unicode\n",
            tpathmatch::ConversionResultText(r));
    } else if ((r = tpathmatch::Utf8ToPoints(text, t, TPathMatch::kMaxPoints)) !=
               tpathmatch::kConversionOk) {
      debug(1, "fnmatch: overrun2 (%s) converting to Unicode\n",
            tpathmatch::ConversionResultText(r));
    } else {
      point_match_ = true;
      return points_.fnmatch(p, t, flags);
    }
  }
  return bytes_.fnmatch(pattern, text, flags);
}

TBasenameType TPathMatch::getNextBasename(char* buffer) {
  if (!point_match_) return bytes_.getNextBasename(buffer);
  char32_t name[TPathMatchTemplate<char32_t>::kMaxPattern + 1];
  const TBasenameType type = points_.getNextBasename(name);
  if (type != TBasenamePrefix && type != TBasenameExact) return type;
  const auto r = tpathmatch::PointsToUtf8(name, buffer, 1024);
  if (r != tpathmatch::kConversionOk) {
    debug(1, "getNextBasename: %s converting to UTF-8\n", tpathmatch::ConversionResultText(r));
    return TBasenameNone;
  }
  return type;
}

bool TPathMatch::nextBasenameExists() const {
  return point_match_ ? points_.nextBasenameExists() : bytes_.nextBasenameExists();
}
bool TPathMatch::isLiteralMatch() const {
  return point_match_ ? points_.isLiteralMatch() : bytes_.isLiteralMatch();
}
bool TPathMatch::isMatchEverything() const {
  return point_match_ ? points_.isMatchEverything() : bytes_.isMatchEverything();
}
bool TPathMatch::isRecursiveMatch() const {
  return point_match_ ? points_.isRecursiveMatch() : bytes_.isRecursiveMatch();
}

void TPathMatch::caseInsensitive() {
  bytes_.caseInsensitive();
  points_.caseInsensitive();
}
void TPathMatch::caseSensitive() {
  bytes_.caseSensitive();
  points_.caseSensitive();
}
void TPathMatch::setDelimiter(char delimiter) {
  bytes_.setDelimiter(delimiter);
  points_.setDelimiter(static_cast<unsigned char>(delimiter));
}
void TPathMatch::setEscape(char escape) {
  bytes_.setEscape(escape);
  points_.setEscape(static_cast<unsigned char>(escape));
}

namespace {
// "\\server\share" reaches the matcher as "\UNC-NT_server\share".
std::string RewriteUnc(const char* text) {
  std::string out = "\\UNC-NT_";
  out += text + 2;
  return out;
}
bool IsUnc(const char* text) { return text != nullptr && text[0] == '\\' && text[1] == '\\'; }
}  // namespace

int TPathMatchUnc::initialize(const char* pattern, bool is_pattern, bool last_component_only) {
  if (!IsUnc(pattern)) return TPathMatch::initialize(pattern, is_pattern, last_component_only);
  return TPathMatch::initialize(RewriteUnc(pattern).c_str(), is_pattern, last_component_only);
}

int TPathMatchUnc::match(const char* path) {
  if (!IsUnc(path)) return TPathMatch::match(path);
  // The hint points into the stored pattern, never into the rewritten text.
  return TPathMatch::match(RewriteUnc(path).c_str());
}
