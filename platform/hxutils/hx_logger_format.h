// A quick printf for the plain conversions log lines mostly use; private to
// the logger.
//
// vsnprintf sets up a string stream and walks the format several times; for
// "%d of [%s]" that costs more than the rest of the line. FormatPlain handles
// %d %i %u %x %X %c %s %% with the length modifiers l, ll, z and j, and no
// flags, width or precision, giving exactly vsnprintf's text. Anything else,
// or text that does not fit, returns false so the caller formats with
// vsnprintf from its own copy of the arguments.
#pragma once

#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hx_logger_internal {

// Copies a short run of bytes. GCC turns a memcpy whose size it can bound
// into "rep movs", which takes longer to start than the library's memcpy
// takes for a few dozen bytes; hiding the bound keeps the library call.
inline void CopyShort(char* dst, const char* src, size_t n) {
  asm("" : "+r"(n));
  memcpy(dst, src, n);
}

// Writes into [out, out + cap); on success `length` is the text's length (no
// NUL is written). `args` is consumed either way.
inline bool FormatPlain(char* out, size_t cap, const char* format, va_list args, size_t& length) {
  char* p = out;
  char* const end = out + cap;
  const char* f = format;
  for (;;) {
    // Copy the literal run up to the next '%' or the end (the library's
    // search looks at many bytes at a time).
    const char* pct = strchrnul(f, '%');
    const size_t run = static_cast<size_t>(pct - f);
    if (run > static_cast<size_t>(end - p)) return false;
    CopyShort(p, f, run);
    p += run;
    if (*pct == '\0') break;
    f = pct + 1;
    int size = 0;  // 0 int, 1 long, 2 long long, 3 size_t, 4 intmax_t
    if (*f == 'l') {
      ++f;
      size = 1;
      if (*f == 'l') {
        ++f;
        size = 2;
      }
    } else if (*f == 'z') {
      ++f;
      size = 3;
    } else if (*f == 'j') {
      ++f;
      size = 4;
    }
    const char conv = *f++;
    // The longest number is 20 digits and a sign.
    if (end - p < 24) return false;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (size) {
          case 0:
            v = va_arg(args, int);
            break;
          case 1:
            v = va_arg(args, long);
            break;
          case 2:
            v = va_arg(args, long long);
            break;
          case 3:
            v = static_cast<int64_t>(va_arg(args, size_t));
            break;
          default:
            v = va_arg(args, intmax_t);
            break;
        }
        p = std::to_chars(p, end, v).ptr;
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t u;
        switch (size) {
          case 0:
            u = va_arg(args, unsigned int);
            break;
          case 1:
            u = va_arg(args, unsigned long);
            break;
          case 2:
            u = va_arg(args, unsigned long long);
            break;
          case 3:
            u = va_arg(args, size_t);
            break;
          default:
            u = static_cast<uint64_t>(va_arg(args, uintmax_t));
            break;
        }
        if (conv == 'u') {
          p = std::to_chars(p, end, u).ptr;
          break;
        }
        const char* xdigits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[16];
        int n = 0;
        do {
          digits[n++] = xdigits[u % 16];
          u /= 16;
        } while (u != 0);
        while (n > 0) *p++ = digits[--n];
        break;
      }
      case 'c':
        if (size != 0) return false;
        *p++ = static_cast<char>(va_arg(args, int));
        break;
      case 's': {
        if (size != 0) return false;
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        const size_t n = strlen(s);
        if (n > static_cast<size_t>(end - p)) return false;
        CopyShort(p, s, n);
        p += n;
        break;
      }
      case '%':
        if (size != 0) return false;
        *p++ = '%';
        break;
      default:
        return false;
    }
  }
  length = static_cast<size_t>(p - out);
  return true;
}

}  // namespace hx_logger_internal
