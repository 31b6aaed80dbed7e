#include "platform/os/utf.h"

#include <locale.h>
#include <wctype.h>

namespace zb::os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one UTF-8 sequence at s[i]. On success returns true with the code
// point and its length; otherwise returns false and `len` is the maximal
// invalid subpart (at least 1), so that lenient decoding emits one U+FFFD per
// broken sequence as the Unicode standard recommends.
bool DecodeUtf8(std::string_view s, size_t i, char32_t* cp, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    *len = 1;
    return true;
  }
  size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *len = 1;
    return false;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    c = (c << 6) | (b & 0x3F);
  }
  if (k <= need) {
    *len = k;
    return false;
  }
  *cp = c;
  *len = need + 1;
  return true;
}

// Decodes one UTF-16 code point at s[i]; false for a lone surrogate (len 1).
bool DecodeUtf16(std::u16string_view s, size_t i, char32_t* cp, size_t* len) {
  const char16_t u = s[i];
  *len = 1;
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    return true;
  }
  if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    *cp = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (s[i + 1] - 0xDC00));
    *len = 2;
    return true;
  }
  return false;
}

// Each code point of a text, one overload per form; broken sequences come
// out as U+FFFD.
template <typename Sink>
void ForEachCodePoint(std::string_view s, Sink sink) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len;
    if (!DecodeUtf8(s, i, &c, &len)) c = kReplacement;
    sink(c);
    i += len;
  }
}

template <typename Sink>
void ForEachCodePoint(std::u16string_view s, Sink sink) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len;
    if (!DecodeUtf16(s, i, &c, &len)) c = kReplacement;
    sink(c);
    i += len;
  }
}

// Wide text is UTF-32 already; values that are no code point are left for
// the encoder to replace.
template <typename Sink>
void ForEachCodePoint(std::wstring_view s, Sink sink) {
  for (wchar_t c : s) sink(static_cast<char32_t>(c));
}

// The locale for case mapping, made once: the process's own locale may be "C",
// which maps ASCII only.
locale_t FoldLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Counts the units it is given and, with a buffer, stores them: one pass
// measures, a second converts into exactly that room.
template <typename Unit>
struct UnitWriter {
  Unit* out;
  size_t count = 0;
  void Put(Unit u) {
    if (out != nullptr) out[count] = u;
    ++count;
  }
};

// Encodes one code point, one overload per form.
void PutCodePoint(UnitWriter<char>* w, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    w->Put(static_cast<char>(c));
  } else if (c < 0x800) {
    w->Put(static_cast<char>(0xC0 | (c >> 6)));
    w->Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    w->Put(static_cast<char>(0xE0 | (c >> 12)));
    w->Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    w->Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    w->Put(static_cast<char>(0xF0 | (c >> 18)));
    w->Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    w->Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    w->Put(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void PutCodePoint(UnitWriter<char16_t>* w, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x10000) {
    w->Put(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    w->Put(static_cast<char16_t>(0xD800 + (c >> 10)));
    w->Put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void PutCodePoint(UnitWriter<wchar_t>* w, char32_t c) { w->Put(static_cast<wchar_t>(c)); }

// The one loop of every conversion: decodes `in`, encodes into `out`.
template <typename In, typename Unit>
size_t Convert(In in, Unit* out) {
  UnitWriter<Unit> w{out};
  ForEachCodePoint(in, [&](char32_t c) { PutCodePoint(&w, c); });
  return w.count;
}

void AppendUtf8(std::string* out, char32_t c) {
  char bytes[4];
  UnitWriter<char> w{bytes};
  PutCodePoint(&w, c);
  out->append(bytes, w.count);
}

// Measures, then converts into a string of exactly that size.
template <typename String, typename In>
String Exactly(In in, size_t (*convert)(In, typename String::value_type*)) {
  String out(convert(in, nullptr), typename String::value_type{});
  convert(in, out.data());
  return out;
}

}  // namespace

size_t Utf8ToWide(std::string_view utf8, wchar_t* out) { return Convert(utf8, out); }

size_t WideToUtf8(std::wstring_view wide, char* out) { return Convert(wide, out); }

size_t Utf8ToUtf16(std::string_view utf8, char16_t* out) { return Convert(utf8, out); }

size_t Utf16ToUtf8(std::u16string_view utf16, char* out) { return Convert(utf16, out); }

size_t WideToUtf16(std::wstring_view wide, char16_t* out) { return Convert(wide, out); }

size_t Utf16ToWide(std::u16string_view utf16, wchar_t* out) { return Convert(utf16, out); }

std::wstring Utf8ToWide(std::string_view utf8) {
  return Exactly<std::wstring, std::string_view>(utf8, &Utf8ToWide);
}

std::string WideToUtf8(std::wstring_view wide) {
  return Exactly<std::string, std::wstring_view>(wide, &WideToUtf8);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  return Exactly<std::u16string, std::string_view>(utf8, &Utf8ToUtf16);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  return Exactly<std::string, std::u16string_view>(utf16, &Utf16ToUtf8);
}

std::u16string WideToUtf16(std::wstring_view wide) {
  return Exactly<std::u16string, std::wstring_view>(wide, &WideToUtf16);
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
  return Exactly<std::wstring, std::u16string_view>(utf16, &Utf16ToWide);
}

bool Utf8ToWideStrict(std::string_view utf8, std::wstring* out) {
  std::wstring result;
  result.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    size_t len;
    if (!DecodeUtf8(utf8, i, &c, &len)) return false;
    result.push_back(static_cast<wchar_t>(c));
    i += len;
  }
  *out = std::move(result);
  return true;
}

bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string* out) {
  std::string result;
  result.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    char32_t c;
    size_t len;
    if (!DecodeUtf16(utf16, i, &c, &len)) return false;
    AppendUtf8(&result, c);
    i += len;
  }
  *out = std::move(result);
  return true;
}

bool IsValidUtf8(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t len;
    if (!DecodeUtf8(utf8, i, &c, &len)) return false;
    i += len;
  }
  return true;
}

std::string Utf8ToUtf16LeBytes(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string Utf16LeBytesToUtf8(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string out = Utf16ToUtf8(units);
  if (bytes.size() % 2 != 0) AppendUtf8(&out, kReplacement);  // a dangling half unit
  return out;
}

void AppendFoldCase(std::string_view utf8, std::string* out) {
  const size_t base = out->size();
  out->resize(base + utf8.size());
  char* dst = out->data() + base;
  size_t i = 0;
  // ASCII fast path: most names are plain ASCII.
  for (; i < utf8.size(); ++i) {
    const char ch = utf8[i];
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    dst[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - ('a' - 'A')) : ch;
  }
  if (i == utf8.size()) return;
  out->resize(base + i);
  const locale_t loc = FoldLocale();
  while (i < utf8.size()) {
    char32_t c;
    size_t len;
    if (!DecodeUtf8(utf8, i, &c, &len)) {
      // Broken bytes stay as they are, so distinct broken names stay distinct.
      out->append(utf8.substr(i, len));
    } else if (c < 0x80) {
      out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                          : static_cast<char>(c));
    } else {
      AppendUtf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)));
    }
    i += len;
  }
}

std::string FoldCase(std::string_view utf8) {
  std::string out;
  AppendFoldCase(utf8, &out);
  return out;
}

}  // namespace zb::os
