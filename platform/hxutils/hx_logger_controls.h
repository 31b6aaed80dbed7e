// Control characters in log lines, private to the logger.
//
// A log line is one line: no text handed to the logger may start a line of
// its own (a "\n4242 4242 01/01 ..." inside a message would forge an entry) or
// move the cursor of a terminal that shows the file (CR, backspace, escape
// sequences). So every C0 control character but tab, and DEL, is spelled out
// as a C escape: line feed as the two characters "\n", carriage return as
// "\r", the others as "\x" and two hex digits ("\x1b"). The C1 controls are
// spelled out too: as characters (U+0080 to U+009F in UTF-8, which a UTF-8
// terminal may obey) as "\u" and four hex digits ("\u009b"), and as lone
// bytes 0x80 to 0x9F outside any UTF-8 character (an 8-bit terminal takes
// 0x9b for a control sequence) as "\x9b". An operator reads a message that
// had line breaks as one line and still sees where they were. Every other
// byte passes as it is, so UTF-8 text is never touched; a backslash is not
// doubled (Windows paths stay readable), so the spelling is for reading, not
// for reversing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hx_logger_internal {

// A byte that may need spelling out: below 0x20, or 0x7F and up.
inline bool IsCandidate(unsigned char c) { return c < 0x20 || c >= 0x7F; }

// The first candidate in [p, end), or end. Looks at sixteen or eight bytes at
// a time: a log line rarely has one.
inline const char* FindCandidate(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i top = _mm_set1_epi8(0x7F - 0x20 - 1);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // v - 0x20 wraps below 0x20: a candidate is above 0x5E after the shift.
    const __m128i shifted = _mm_sub_epi8(v, space);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted)) != 0xFFFF) break;
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    // Non-zero when some byte is below 0x20, is 0x7F or has its high bit
    // (and now and then without one: the bytes are then looked at one by one).
    if ((((word - kOnes * 0x20) & ~word) | word | (word + kOnes)) & kHigh) break;
    p += 8;
  }
  while (p < end && !IsCandidate(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// At a candidate: how many bytes pass as they are (a tab, a whole UTF-8
// character from U+00A0 up, a lone byte from 0xA0 up), or 0 when the byte or
// character at `p` is spelled out.
inline size_t PassingLength(const char* p, const char* end) {
  const auto at = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return c == '\t' ? 1 : 0;
  const size_t lone = c >= 0xA0 ? 1 : 0;
  const size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return lone;
  for (size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return lone;
  }
  // Overlong forms are no characters (a terminal might still read one).
  if ((c == 0xE0 && at(1) < 0xA0) || (c == 0xF0 && at(1) < 0x90)) return lone;
  return c == 0xC2 && at(1) < 0xA0 ? 0 : n;
}

// The first byte or character to spell out in [p, end), or end.
inline const char* FindControl(const char* p, const char* end) {
  for (;;) {
    p = FindCandidate(p, end);
    if (p == end) return end;
    const size_t pass = PassingLength(p, end);
    if (pass == 0) return p;
    p += pass;
  }
}

// Appends `text` to `out` with its control characters spelled out, at most
// `cap` bytes of it; a cut falls neither inside an escape nor inside a UTF-8
// sequence.
inline void SpellOutControls(std::string_view text, size_t cap, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t limit = out.size() + cap;
  out.reserve(out.size() + std::min(cap, text.size() + 16));
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* stop = FindControl(p, end);
    size_t run = static_cast<size_t>(stop - p);
    if (run > limit - out.size()) {
      run = limit - out.size();
      while (run > 0 && (static_cast<unsigned char>(p[run]) & 0xC0) == 0x80) --run;
      out.append(p, run);
      return;
    }
    out.append(p, run);
    if (stop == end) return;
    unsigned char c = static_cast<unsigned char>(*stop);
    char escape[6] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    size_t length = 4;
    size_t taken = 1;
    if (c == '\n' || c == '\r') {
      escape[1] = c == '\n' ? 'n' : 'r';
      length = 2;
    } else if (c == 0xC2) {
      // A C1 control as a character (FindControl stops on no other 0xC2).
      c = static_cast<unsigned char>(stop[1]);
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      memcpy(escape, code, sizeof code);
      length = 6;
      taken = 2;
    }
    if (length > limit - out.size()) return;
    out.append(escape, length);
    p = stop + taken;
  }
}

}  // namespace hx_logger_internal
