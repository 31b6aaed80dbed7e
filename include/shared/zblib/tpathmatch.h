// Path pattern matching in the manner of fnmatch(3), for host programs that
// select files by pattern.
//
// "*" matches any run of units within one path component, "?" one unit, a
// "[...]" set one unit of the set, a whole component "**" any number of whole
// components, and the escape unit makes the next pattern unit literal. The
// delimiter is "\" and the escape "/" by default. A failed match of a folder
// path leaves a hint of what the next component below it has to look like.
//
// TPathMatchTemplate matches units of one type: bytes (char) or 32-bit code
// points (char32_t). TPathMatch takes UTF-8 and uses the code-point matcher
// whenever the pattern holds "?" or "[", which match exactly one character.
// Matching takes time proportional to pattern length times text length at
// worst, however many stars the pattern holds, and memory proportional to the
// pattern length alone. Nothing here throws: failures
// return -1 and write a debug line. One object serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/zblib/kxfileutility.h"

// What a failed match says about the next component below the matched folder.
enum TBasenameType {
  TBasenameNone = 0,    // no hint
  TBasenamePrefix = 1,  // the next name begins with the text, then a wildcard
  TBasenameExact = 2,   // the next name is exactly the text
  TBasenameAny = 3,     // any name may follow
};

// fnmatch flags, with the values of fnmatch(3).
enum : int {
  TPM_NOESCAPE = 1,  // the escape unit is an ordinary unit
  TPM_PATHNAME = 2,  // only a delimiter in the pattern matches a delimiter
  TPM_PERIOD = 4,    // a leading "." is matched only by a "." in the pattern
};

template <typename T>
class TPathMatchTemplate : public ZBTDebuggable {
 public:
  static constexpr int kMaxPattern = 1025;  // units, without the terminating 0

  TPathMatchTemplate();
  ~TPathMatchTemplate() override = default;
  TPathMatchTemplate(const TPathMatchTemplate&) = delete;
  TPathMatchTemplate& operator=(const TPathMatchTemplate&) = delete;

  // Stores `pattern` (0-terminated). A plain path (is_pattern false) has every
  // wildcard escaped; with last_component_only, wildcards act only behind the
  // last delimiter. 0, or -1 when too long or (last component) no delimiter.
  int initialize(const T* pattern, bool is_pattern, bool last_component_only);
  // 1 when `text` matches the stored pattern in path mode, else 0.
  int match(const T* text);
  // 0 match, 1 no match; `flags` is a TPM_* bit set.
  int fnmatch(const T* pattern, const T* text, int flags);
  // Copies the hint of the last match into `buffer` (kMaxPattern + 1 units).
  TBasenameType getNextBasename(T* buffer) const;

  void setDelimiter(T delimiter);
  T getDelimiter() const { return delimiter_; }
  void setEscape(T escape) { escape_ = escape; }
  T getEscape() const { return escape_; }

  void caseInsensitive() { case_insensitive_ = true; }
  void caseSensitive() { case_insensitive_ = false; }
  bool getCaseSensitivity() const { return !case_insensitive_; }

  bool nextBasenameExists() const { return hint_ != nullptr; }
  bool isLiteralMatch() const { return literal_; }
  bool isMatchEverything() const { return match_everything_; }
  bool isRecursiveMatch() const { return recursive_; }

 private:
  struct Failed;
  struct Run;
  int Fnmatch(Run& run, const T* pattern, const T* text, int flags);
  void ReplayHint(Run& run, int32_t hint);
  int StarLoop(Run& run, const T* rest, const T* text, int flags, bool recursive,
               const T* hint_after);
  int GreedyLoop(const T* rest, const T* text, int flags);
  bool Step(const T*& p, const T* t, int flags, bool& wild) const;
  int EvalSet(const T*& s, T test, int flags) const;
  T PlainUnit(const T* p, int flags) const;
  const T* Seek(const T* x, T u) const;
  void RecordHint(Run& run, const T* after);
  T Fold(T unit) const;

  bool case_insensitive_ = false;
  T delimiter_;
  T escape_;
  const T* hint_ = nullptr;
  bool recursive_ = false;
  bool match_everything_ = false;
  bool literal_ = false;
  // Set by match when its text is exactly one delimiter (the hint rule for the
  // root folder); a copy of the fact, not of the caller's pointer.
  bool text_is_delimiter_ = false;
  bool in_match_ = false;
  T pattern_[kMaxPattern + 1];
  T empty_marker_ = 0;
  // The hinted component of the last fnmatch, copied from the caller's
  // pattern, which need not outlive the call.
  std::basic_string<T> fn_hint_;
};

extern template class TPathMatchTemplate<char>;
extern template class TPathMatchTemplate<char32_t>;

// UTF-8 matcher: bytes, or code points when the pattern needs them.
class TPathMatch : public ZBTDebuggable {
 public:
  static constexpr size_t kMaxPoints = 1029;  // code points a text may convert to

  TPathMatch();
  ~TPathMatch() override = default;

  virtual int initialize(const char* pattern, bool is_pattern, bool last_component_only);
  virtual int match(const char* path);
  int fnmatch(const char* pattern, const char* text, int flags, bool code_points);
  // `buffer` holds at least 1026 bytes.
  TBasenameType getNextBasename(char* buffer);

  bool nextBasenameExists() const;
  bool isLiteralMatch() const;
  bool isMatchEverything() const;
  bool isRecursiveMatch() const;

  void caseInsensitive();
  void caseSensitive();
  bool getCaseSensitivity() const { return bytes_.getCaseSensitivity(); }
  void setDelimiter(char delimiter);
  void setEscape(char escape);
  char getDelimiter() const { return bytes_.getDelimiter(); }
  char getEscape() const { return bytes_.getEscape(); }

 private:
  TPathMatchTemplate<char> bytes_;
  TPathMatchTemplate<char32_t> points_;
  bool point_pattern_ = false;
  bool point_match_ = false;
};

// A TPathMatch that first rewrites a leading "\\" (UNC) as "\UNC-NT_".
class TPathMatchUnc : public TPathMatch {
 public:
  int initialize(const char* pattern, bool is_pattern, bool last_component_only) override;
  int match(const char* path) override;
};

// The UTF-8 codec of the matcher. Results: 0 "conversion OK", 1 "source
// exhausted", 2 "target exhausted", 3 "source illegal".
namespace tpathmatch {
enum ConversionResult {
  kConversionOk = 0,
  kSourceExhausted = 1,
  kTargetExhausted = 2,
  kSourceIllegal = 3
};
// Decodes 0-terminated `utf8` into at most `capacity` code points plus a 0.
ConversionResult Utf8ToPoints(const char* utf8, char32_t* out, size_t capacity);
// Encodes 0-terminated `points` into at most `capacity` bytes plus a NUL.
ConversionResult PointsToUtf8(const char32_t* points, char* out, size_t capacity);
const char* ConversionResultText(int result);
// Off: every star loop takes the plain full search, with neither the greedy
// loop nor remembered failures (tests compare the two roads).
void SetShortcutsForTesting(bool on);
// Failed star loops are remembered once a match has made this many tries
// (1024 by default); 0 remembers from the first, so small cases show it.
void SetRememberAfterForTesting(uint64_t tries);
}  // namespace tpathmatch
