// The one UTF codec of the project.
//
// Narrow text is UTF-8, wide text is wchar_t (UTF-32 on Linux); stored, hashed
// or sent wide text crosses as UTF-16LE. Invalid input (bad UTF-8, lone
// surrogates, values above U+10FFFF) becomes U+FFFD in the lenient forms and
// makes the strict forms return false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::os {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);

// The same conversions into a caller's buffer, for secrets that must never
// sit in a buffer that grows (and frees an unwiped copy): each returns the
// number of units the whole input makes (no terminator), and writes them to
// `out` when it is not null. Ask with null first, then convert into exactly
// that room.
size_t Utf8ToWide(std::string_view utf8, wchar_t* out);
size_t WideToUtf8(std::wstring_view wide, char* out);
size_t Utf8ToUtf16(std::string_view utf8, char16_t* out);
size_t Utf16ToUtf8(std::u16string_view utf16, char* out);
size_t WideToUtf16(std::wstring_view wide, char16_t* out);
size_t Utf16ToWide(std::u16string_view utf16, wchar_t* out);

// Strict forms: false (output unspecified) on any invalid sequence.
bool Utf8ToWideStrict(std::string_view utf8, std::wstring* out);
bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string* out);
bool IsValidUtf8(std::string_view utf8);

// UTF-16LE bytes of a text and back (the byte form a Windows peer writes).
std::string Utf8ToUtf16LeBytes(std::string_view utf8);
std::string Utf16LeBytesToUtf8(std::string_view bytes);

// Upper-cases every code point (simple case mapping): the key under which
// registry names compare without regard to case.
std::string FoldCase(std::string_view utf8);
// FoldCase appended to `out` (no allocation when `out` has room).
void AppendFoldCase(std::string_view utf8, std::string* out);

}  // namespace zb::os
