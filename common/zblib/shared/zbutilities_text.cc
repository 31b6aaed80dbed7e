// Switches, tokenising, comparison and trimming of C strings.
#include <cstring>

#include "shared/zblib/zbutilities.h"

namespace {

// Plain char is unsigned on some platforms. Going through signed char makes bytes from 0x80 up
// negative everywhere, and the comparisons below depend on that.
signed char Signed(char c) { return static_cast<signed char>(c); }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsFieldSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// The search starts at argv[0], ignores case and passes over null entries.
int FindSwitch(int argc, const char** argv, const char* wanted) {
  if (argv == nullptr) return 0;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && Strcasecmp(argv[i], wanted) == 0) return 1;
  }
  return 0;
}

bool MatchesNoCase(const char* at, const char* separator, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // The end of the text fails the match before the next byte is read, so a separator longer than
    // the rest of the buffer is harmless.
    if (at[i] == '\0' || UpperAscii(at[i]) != UpperAscii(separator[i])) return false;
  }
  return true;
}

}  // namespace

int CheckFork(int argc, const char** argv) { return FindSwitch(argc, argv, "-fork"); }

int CheckNoFork(int argc, const char** argv) { return FindSwitch(argc, argv, "-nofork"); }

int Clone(const char*) { return -1; }

// The result is a byte offset from 0, or -1 when nothing matches; an empty needle is found at 0.
int Instr(const char* needle, const char* text) {
  if (needle == nullptr || text == nullptr) return -1;
  const char* at = std::strstr(text, needle);
  return at == nullptr ? -1 : static_cast<int>(at - text);
}

// Splits in place: the fields point into the buffer, which must outlive them. Runs of separators
// make no empty fields, and quotes keep separators inside a field. With four slots, the text a, "b
// c" d gives a, b c, d and a null.
int Parse(char* buffer, char** fields, int count) {
  if (buffer == nullptr || fields == nullptr || count <= 0) return 0;
  int found = 0;
  bool inField = false;
  bool quoted = false;
  for (char* p = buffer; *p != '\0'; ++p) {
    // Control characters and bytes from 0x80 up both test below a blank here, so outside quotes
    // they separate fields.
    if (Signed(*p) < ' ') *p = ' ';
    if (inField) {
      if (quoted ? *p == '"' : IsFieldSeparator(*p)) {
        *p = '\0';
        inField = false;
      }
      continue;
    }
    if (IsFieldSeparator(*p)) {
      *p = '\0';
      continue;
    }
    quoted = *p == '"';
    if (quoted) *p = '\0';
    fields[found++] = quoted ? p + 1 : p;
    inField = true;
    // The last field runs to the end of the buffer, separators and all.
    if (found == count) break;
  }
  for (int i = found; i < count; ++i) fields[i] = nullptr;
  return found;
}

// Unlike Parse, this keeps empty fields between separators and leaves unused slots unset. With ";"
// the text "a;;b" gives three fields, the second empty, while "a;" returns 1.
int QuickParse(char* buffer, const char* separator, char** fields, int count) {
  if (buffer == nullptr || fields == nullptr || count <= 0) return 0;
  fields[0] = buffer;
  // One slot: the buffer is the field, even an empty one.
  if (count == 1) return 1;
  int filled = 1;
  const size_t length = separator != nullptr ? std::strlen(separator) : 0;
  if (length != 0) {
    for (char* p = buffer; filled < count && *p != '\0'; ++p) {
      if (!MatchesNoCase(p, separator, length)) continue;
      fields[filled++] = p + length;
      *p = '\0';
    }
  }
  // A separator at the very end opens no field.
  return *fields[filled - 1] == '\0' ? filled - 1 : filled;
}

int Strcasecmp(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) return -1;
  // An empty string sorts after a non-empty one, although below a shorter string sorts before a
  // longer one that it begins: "" against "a" is 1, "a" against "ab" is -1.
  if (*first == '\0' || *second == '\0') {
    if (*first == '\0' && *second == '\0') return 0;
    return *first == '\0' ? 1 : -1;
  }
  for (;; ++first, ++second) {
    if (*first == '\0' || *second == '\0') {
      if (*first == *second) return 0;
      return *first == '\0' ? -1 : 1;
    }
    const signed char a = Signed(UpperAscii(*first));
    const signed char b = Signed(UpperAscii(*second));
    if (a != b) return a < b ? -1 : 1;
  }
}

char* Upper(char* buffer) {
  if (buffer == nullptr) return nullptr;
  for (char* p = buffer; *p != '\0'; ++p) *p = UpperAscii(*p);
  return buffer;
}

char* ltrim(char* buffer) {
  if (buffer == nullptr) return nullptr;
  size_t skip = 0;
  while (buffer[skip] == ' ' || buffer[skip] == '\t' || buffer[skip] == '\r') ++skip;
  // The ranges overlap, hence memmove; the extra byte moves the terminator too.
  if (skip != 0) std::memmove(buffer, buffer + skip, std::strlen(buffer + skip) + 1);
  return buffer;
}

// Cuts only the end; ltrim does the start. The signed test also removes bytes from 0x80 up.
char* trim(char* buffer) {
  if (buffer == nullptr) return nullptr;
  for (size_t length = std::strlen(buffer); length > 0 && Signed(buffer[length - 1]) <= ' ';) {
    buffer[--length] = '\0';
  }
  return buffer;
}
