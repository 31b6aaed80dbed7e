/*
 * Fills numbered placeholders and splits text into tokens, each in one left-to-right pass that
 * builds new strings and reports no error for malformed input.
 */
#include "platform/hxutils/hx_string.h"

CHxString CHxString::FormatPositional(std::string_view pattern,
                                      const std::vector<std::string>& texts) {
  CHxString out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      size_t index = 0;
      // The cap stops the digits before index can overflow; a longer number then meets a digit
      // where '}' is required and stays literal.
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && index < 100000) {
        index = index * 10 + static_cast<size_t>(pattern[j] - '0');
        ++j;
      }
      if (j > i + 1 && j < pattern.size() && pattern[j] == '}' && index >= 1 &&
          index <= texts.size()) {
        // Placeholders count from 1: "{2}" takes texts[1], and inserted text is not scanned again.
        out += texts[index - 1];
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::vector<CHxString> CHxString::Tokenize(char quote_open, char quote_close, char escape,
                                           char delimiter, bool keep_empty) const {
  std::vector<CHxString> tokens;
  CHxString current;
  bool in_quotes = false;
  auto finish = [&]() {
    if (keep_empty || !current.empty()) tokens.push_back(current);
    current.clear();
  };
  for (size_t i = 0; i < size(); ++i) {
    const char c = (*this)[i];
    // Comes before the quote tests, so an escape works inside quotes too.
    if (c == escape && i + 1 < size()) {
      current += (*this)[++i];
    } else if (in_quotes) {
      if (c == quote_close)
        in_quotes = false;
      else
        current += c;
    } else if (c == quote_open) {
      in_quotes = true;
    } else if (c == delimiter) {
      finish();
    } else {
      current += c;
    }
  }
  // With keep_empty, "a," split at ',' gives "a" and ""; an empty string gives no tokens.
  if (!empty()) finish();
  return tokens;
}
