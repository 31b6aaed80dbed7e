// The library's wide printf-style formatting, with the conversions read as
// the library's callers write them.
//
// In a wide format, %s and %c take wide text and %S and %C narrow (UTF-8)
// text, the other way round from glibc's wide functions, where %s is narrow
// and %S wide. Explicit sizes keep their meaning: %ls, %lc, %ws and %wc are
// wide, %hs and %hc narrow. Every other conversion, the flags, the width, the
// precision (also "*" and "n$" forms) and "%%" pass through unchanged.
//
//   std::wstring text;
//   FXString::FormatWide(text, L"%S - %s", args);  // narrow, then wide
//
// Every wide formatter of the library goes through these functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace FXString {

// `format` rewritten for glibc's wide functions: %s -> %ls, %S -> %s,
// %c -> %lc, %C -> %c, %ws -> %ls, %wc -> %lc, %hs -> %s, %hc -> %c.
[[nodiscard]] std::wstring WideFormatForGlibc(const wchar_t* format);

// vswprintf with the library's meaning of the conversions: same arguments,
// same result (characters written, or -1 when they do not fit in `count`
// including the terminating NUL, or cannot be formatted).
int VswprintfWide(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);

// Formats into `out`, of any length, cut to `max_length` characters (0: no
// limit). False, with `out` untouched, when the arguments cannot be formatted.
bool FormatWide(std::wstring& out, const wchar_t* format, va_list args, size_t max_length = 0);

}  // namespace FXString
