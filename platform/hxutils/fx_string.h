// FXString: text helpers of the utility library.
//
// Narrow text is UTF-8; wide text is std::wstring (UTF-32 on Linux). All
// formatting is bounded and never overflows; conversions replace invalid
// sequences with U+FFFD instead of failing. Case mapping is ASCII-only and
// independent of the process's locale: other bytes pass unchanged, so a UTF-8
// text stays valid. Functions returning a new text are [[nodiscard]] so that a
// call written as if it changed its argument in place is caught.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hxutils/hx_error.h"

namespace FXString {

// Flags of Split and SplitArguments.
inline constexpr uint32_t kSplitDefault = 0;
// SplitArguments: keep empty pieces between two delimiters (they are dropped
// by default; a quoted "" piece is always kept).
inline constexpr uint32_t kSplitKeepEmpty = 1;
// Flag of ReplaceAll: compare ASCII letters without regard to case.
inline constexpr uint32_t kIgnoreCase = 1;

// printf into a string of any length.
[[nodiscard]] std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vprintf into `out`; an error when `max_length` (0: no limit) cut the text,
// `out` then holds what fitted: at most `max_length` bytes, never half of a
// UTF-8 sequence. The error is ERROR_INSUFFICIENT_BUFFER for a cut text and
// ERROR_INVALID_DATA when the arguments could not be formatted at all.
CHxError FormatArgList(std::string& out, const char* format, va_list args, size_t max_length = 0)
    __attribute__((format(printf, 2, 0)));

[[nodiscard]] std::wstring ToWstring(std::string_view utf8);
[[nodiscard]] std::string ToString(std::wstring_view wide);

// Splits at every occurrence of the whole `delimiter` text and keeps empty
// parts: "7..1." at "." gives "7", "", "1", "". An empty text gives no part;
// an empty delimiter gives the text as its one part.
[[nodiscard]] std::vector<std::string> Split(std::string_view text, std::string_view delimiter);
void Split(std::string_view text, std::string_view delimiter, std::vector<std::string>& parts,
           uint32_t flags);
void Split(std::string_view text, std::string_view delimiter, std::list<std::string>& parts,
           uint32_t flags);

// Splits a command line by the Windows rules: blanks and tabs separate
// arguments (runs count once); double quotes group and are removed; inside
// quotes "" is one literal quote; 2n backslashes before a quote give n
// backslashes and the quote acts, 2n+1 give n and a literal quote; other
// backslashes are literal. The first word, the program's name, differs: it
// ends at the first blank outside quotes, its quotes only group and its
// backslashes are all literal, so "C:\dir\" a gives C:\dir\ and a.
[[nodiscard]] std::vector<std::string> SplitArguments(std::string_view command_line);
// The argument rules (no program name) with `delimiter` (a whole text) in
// place of the blanks; parts are appended. Empty pieces are dropped unless
// kSplitKeepEmpty is set. Returns the number of parts appended.
size_t SplitArguments(std::string_view text, std::string_view delimiter,
                      std::vector<std::string>& parts, uint32_t flags);
size_t SplitArguments(std::string_view text, std::string_view delimiter,
                      std::list<std::string>& parts, uint32_t flags);

// Removes any of `characters` from both ends.
[[nodiscard]] std::string Trim(std::string_view text, std::string_view characters = " \t\r\n");
[[nodiscard]] std::string ToLower(std::string_view text);
[[nodiscard]] std::string ToUpper(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
// Removes `count` characters from the right end (all when fewer).
[[nodiscard]] std::string RemoveRight(std::string_view text, size_t count);
// Removes one `suffix` from the right end when the text ends with it:
// RemoveRight("A\\B\\", "\\") is "A\\B".
[[nodiscard]] std::string RemoveRight(std::string_view text, std::string_view suffix);

// Replaces every occurrence of `from` in `text` by `to`, left to right, in
// place. Returns 1 when something was replaced, 0 when nothing was, -1 when
// `from` is empty (nothing changes).
int ReplaceAll(std::string& text, std::string_view from, std::string_view to, uint32_t flags);
// Replaces `from` by `to` when `text` begins with it; true when it did.
bool ReplaceLeft(std::string& text, std::string_view from, std::string_view to);
// The first place of `search` in `text` (null when not there, or when either
// is null); `ignore_case` compares ASCII letters without regard to case.
const char* FindString(const char* text, const char* search, bool ignore_case);

}  // namespace FXString
