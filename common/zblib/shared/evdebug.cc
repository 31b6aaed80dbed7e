#include "shared/zblib/evdebug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longest line written, the line feed not counted.
constexpr size_t kMaxLine = 2047;

}  // namespace

EvDebug::EvDebug(EvDebugFileInstance* instance)
    : instance(instance), flags(instance == nullptr ? kUsesDefaultInstance : 0) {}

void EvDebug::Error(const char* function, const char* format, ...) {
  if (format == nullptr) return;
  char line[kMaxLine + 2];  // the text, its line feed and the terminator
  int used = 0;
  if (function != nullptr && *function != '\0') {
    used = std::snprintf(line, kMaxLine + 1, "%s: ", function);
    if (used < 0) used = 0;
    if (static_cast<size_t>(used) > kMaxLine) used = static_cast<int>(kMaxLine);
  }
  va_list args;
  va_start(args, format);
  const int text = std::vsnprintf(line + used, kMaxLine + 1 - used, format, args);
  va_end(args);
  size_t length = used;
  if (text > 0) length += std::min(static_cast<size_t>(text), kMaxLine - used);
  // System texts end in "\r\n"; the line ends with exactly one line feed, and
  // a line break inside a name or text must not start a line of its own.
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line[length++] = '\n';
  std::fwrite(line, 1, length, stderr);
}
