// Control characters in log lines, private to the logger.
//
// A log line is one line: no text handed to the logger may start a line of
// its own (a "\n4242 4242 01/01 ..." inside a message would forge an entry) or
// move the cursor of a terminal that shows the file (CR, backspace, escape
// sequences). So every C0 control character but tab is spelled out as a C
// escape: line feed as the two characters "\n", carriage return as "\r", the
// others as "\x" and two hex digits ("\x1b"). An operator reads a message
// that had line breaks as one line and still sees where they were. Bytes from
// 0x20 up pass as they are, so UTF-8 text is never touched; a backslash is
// not doubled (Windows paths stay readable), so the spelling is for reading,
// not for reversing.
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

inline bool IsSpelledOut(unsigned char c) { return c < 0x20 && c != '\t'; }

// The first control character to spell out in [p, end), or end. Looks at
// sixteen or eight bytes at a time: a log line rarely has one.
inline const char* FindControl(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is at most 0x1F when the unsigned minimum leaves it as it is.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v)) != 0) {
      for (int i = 0; i < 16; ++i) {
        if (IsSpelledOut(static_cast<unsigned char>(p[i]))) return p + i;
      }
    }
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    // Non-zero exactly when some byte is below 0x20.
    if (((word - kOnes * 0x20) & ~word & kHigh) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (IsSpelledOut(static_cast<unsigned char>(p[i]))) return p + i;
      }
    }
    p += 8;
  }
  while (p < end && !IsSpelledOut(static_cast<unsigned char>(*p))) ++p;
  return p;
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
    const unsigned char c = static_cast<unsigned char>(*stop);
    char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    size_t length = 4;
    if (c == '\n' || c == '\r') {
      escape[1] = c == '\n' ? 'n' : 'r';
      length = 2;
    }
    if (length > limit - out.size()) return;
    out.append(escape, length);
    p = stop + 1;
  }
}

}  // namespace hx_logger_internal
