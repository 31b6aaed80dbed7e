// CHxString: the utility library's string, a std::string with a few helpers.
//
// It converts to and from std::string freely, so c_str() and the standard
// operations work as usual. Built from an integer it holds the decimal text.
// Format fills positional placeholders "{1}", "{2}", ... with the texts of
// its arguments ("{{" is a literal "{"); a placeholder without a matching
// argument stays as written.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class CHxString : public std::string {
 public:
  using std::string::string;
  CHxString() = default;
  CHxString(const std::string& text) : std::string(text) {}        // NOLINT: implicit
  CHxString(std::string&& text) : std::string(std::move(text)) {}  // NOLINT: implicit
  CHxString(std::string_view text) : std::string(text) {}          // NOLINT: implicit
  template <std::integral T>
  requires(!std::is_same_v<T, char> && !std::is_same_v<T, bool>) explicit CHxString(T value)
      : std::string(std::to_string(value)) {}

  template <typename... Args>
  static CHxString Format(std::string_view pattern, const Args&... args) {
    const std::vector<std::string> texts{ToText(args)...};
    return FormatPositional(pattern, texts);
  }

  // Splits at `delimiter`. Text between `quote_open` and `quote_close` is
  // kept whole (the quotes are dropped); `escape` makes the next character
  // literal. Empty tokens are kept only when `keep_empty` is true.
  std::vector<CHxString> Tokenize(char quote_open, char quote_close, char escape, char delimiter,
                                  bool keep_empty) const;

  static CHxString FormatPositional(std::string_view pattern,
                                    const std::vector<std::string>& texts);

 private:
  static std::string ToText(const std::string& text) { return text; }
  static std::string ToText(std::string_view text) { return std::string(text); }
  static std::string ToText(const char* text) { return text != nullptr ? text : ""; }
  static std::string ToText(char c) { return std::string(1, c); }
  static std::string ToText(bool b) { return b ? "true" : "false"; }
  template <typename T>
  requires std::is_arithmetic_v<T>
  static std::string ToText(T value) { return std::to_string(value); }
};
