/*
 * Scans an argument vector one option per call, in the getopt manner, with long names, lists of
 * values and checked values on top. operator() picks the next argument and hands it to ScanLong or
 * ScanShort, which return the option's result, '?' or ':' for errors. optionIndex marks the next
 * argument and nextChar the rest of a letter group, so state carries over from call to call.
 * listOption and listPending keep a value-collecting option open across arguments. In the
 * permuting mode Exchange reorders the caller's argv, leaving operands behind the options; the
 * NextArg overloads then read arguments from optionIndex on.
 */
#include "shared/zblib/cgetopt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/os/settings.h"

namespace {

// A lone "-" and an empty string both count as operands, not options.
bool IsNonOption(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

char* EndOf(char* text) { return text + strlen(text); }

// Position of `value` in a null-terminated list, -1 when absent.
int FindValue(const char* const* values, const char* value) {
  for (int i = 0; values[i] != nullptr; ++i) {
    if (strcmp(values[i], value) == 0) return i;
  }
  return -1;
}

}  // namespace

CGetOpt::CGetOpt(int argc, char** argv, const char* optionString)
    : CGetOpt(argc, argv, optionString, nullptr, nullptr, 0) {}

CGetOpt::CGetOpt(int argc, char** argv, const char* optionString, const Option* longOptions,
                 int* longIndex, int longOnly)
    : nextChar(nullptr),
      ordering(1),
      firstNonOption(1),
      lastNonOption(1),
      listOption(nullptr),
      listPending(0),
      optionChar(0),
      optionArgument(nullptr),
      optionIndex(1),
      valueIndex(-1),
      reportErrors(true),
      argCount(argv != nullptr && argc > 0 ? argc : 0),
      argValues(argv),
      longOptions(longOptions),
      longIndex(longIndex),
      longOnly(longOnly) {
  std::string letters = optionString != nullptr ? optionString : "";
  // Gives each long option a short form from the low byte of val: 'o' with a required argument
  // adds "o:", with an optional one "o::". These letters go after the caller's own, and FindLetter
  // takes the first match, so the caller's entry wins for a shared letter.
  for (const Option* p = longOptions; p != nullptr && p->name != nullptr; ++p) {
    const char letter = static_cast<char>(p->val & 0xFF);
    // A val whose low byte is 0 has no short form: a NUL letter would end
    // the option string for every reader of it.
    if (letter == '\0') continue;
    letters += letter;
    if (p->hasArg != Option::kNoArg) letters += ':';
    if (p->hasArg == Option::kOptionalArg) letters += ':';
  }
  Initialize(letters.c_str());
}

void CGetOpt::Initialize(const char* options) {
  optionIndex = firstNonOption = lastNonOption = 1;
  nextChar = nullptr;
  optionArgument = nullptr;
  optionString = options;
  // A leading '-' is tested first and so outranks the platform setting. Ordering 2 returns
  // operands in place, 0 stops at the first operand, 1 moves operands behind the options.
  if (optionString[0] == '-')
    ordering = 2;
  else if (optionString[0] == '+' || zb::os::PosixOptionOrderAsked())
    ordering = 0;
  else
    ordering = 1;
}

// The result points into optionString, so ScanShort can read the colons after the letter. ':' is
// refused because it is syntax there, not an option.
const char* CGetOpt::FindLetter(char letter) const {
  if (letter == '\0' || letter == ':') return nullptr;
  const size_t at = optionString.find(letter);
  return at == std::string::npos ? nullptr : optionString.c_str() + at;
}

const char* CGetOpt::ProgramName() const {
  return argCount > 0 && argValues[0] != nullptr ? argValues[0] : "";
}

void CGetOpt::Report(const char* format, ...) {
  if (!reportErrors) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void CGetOpt::PrintExpanding(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    // Plain char may be signed, so the range tests need the unsigned value. Byte 7 prints as ^G (7
    // + 64 = 71) and byte 200 as \310.
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 32) {
      out += '^';
      out += static_cast<char>(byte + 64);
    } else if (byte > 127) {
      char octal[8];
      snprintf(octal, sizeof(octal), "\\%o", byte);
      out += octal;
    } else {
      out += static_cast<char>(byte);
    }
  }
  fputs(out.c_str(), stderr);
}

// Prints the current optionArgument whatever reportErrors says, since it doesn't go through
// Report.
void CGetOpt::PrintInvalid() {
  fprintf(stderr, "%s: invalid argument '", ProgramName());
  PrintExpanding(optionArgument);
  fputs("'\n", stderr);
}

// Swaps two neighbouring blocks: the skipped operands [firstNonOption, lastNonOption) and the
// options scanned since, up to optionIndex. With bounds 1, 3 and 5, "a b -x -y" becomes "-x -y a
// b" and the operand block is then 3 to 5. Order within each block is kept.
void CGetOpt::Exchange(char** argv) {
  const int bottom = firstNonOption;
  const int middle = lastNonOption;
  const int top = optionIndex;
  if (bottom < 0 || bottom > middle || middle > top) return;
  std::vector<char*> skipped;
  try {
    // The operands must be copied out before the move below, which overwrites their slots.
    skipped.assign(argv + bottom, argv + middle);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Out of memory.");
  }
  memmove(argv + bottom, argv + middle, sizeof(char*) * static_cast<size_t>(top - middle));
  std::copy(skipped.begin(), skipped.end(), argv + bottom + (top - middle));
  firstNonOption += top - middle;
  lastNonOption = top;
}

// With a flag pointer the val is stored there and the caller gets 0; otherwise the val itself is
// returned.
int CGetOpt::Result(const Option* option) {
  if (option->flag != nullptr) {
    *option->flag = option->val;
    return 0;
  }
  return option->val;
}

// Returns the open list option with one argument as its value. Callers advance optionIndex
// themselves, and clearing nextChar makes the next call start on a new argument.
int CGetOpt::ListValue(int index) {
  const Option* option = listOption;
  listPending = 0;
  optionArgument = argValues[index];
  nextChar = nullptr;
  // A detached-value option takes one value; a list keeps collecting.
  if (option->hasArg != Option::kListArg) listOption = nullptr;
  return Result(option);
}

// Returns a list option that was named but got no value. optionIndex stays put, so the argument
// that ended the list is scanned again by the next call.
int CGetOpt::ListNoValue() {
  const Option* option = listOption;
  listPending = 0;
  listOption = nullptr;
  valueIndex = -1;
  optionArgument = nullptr;
  nextChar = nullptr;
  return Result(option);
}

int CGetOpt::operator()() {
  optionChar = 0;
  // The value belongs to the option just returned; a plain letter has none.
  optionArgument = nullptr;
  for (;;) {
    // A list option collects the arguments that follow it.
    if (listOption != nullptr) {
      if (optionIndex >= argCount) {
        if (listPending) return ListNoValue();
        listOption = nullptr;
      } else if (listOption->allowedValues != nullptr) {
        // With a fixed set of values, membership alone decides, so even a value starting with '-'
        // is collected if it is listed. Anything else closes the list and is scanned normally.
        const int at = FindValue(listOption->allowedValues, argValues[optionIndex]);
        if (at >= 0) {
          valueIndex = at;
          return ListValue(optionIndex++);
        }
        valueIndex = -1;
        if (listPending) return ListNoValue();
        listOption = nullptr;
      } else if (argValues[optionIndex][0] != '-') {
        return ListValue(optionIndex++);
      }
    }

    bool fresh = false;
    if (nextChar == nullptr || *nextChar == '\0') {
      // Only a call after the end, or a caller who moved optionIndex back,
      // can leave the skipped block past the scan.
      if (firstNonOption > optionIndex) firstNonOption = optionIndex;
      if (lastNonOption > optionIndex) lastNonOption = optionIndex;
      if (ordering == 1) {
        // Options lying between the operand block and the scan are moved ahead of that block. If
        // the block is empty, it just restarts at the scan position. The loop below then extends
        // it over the operands found here.
        if (firstNonOption != lastNonOption && lastNonOption != optionIndex)
          Exchange(argValues);
        else if (lastNonOption != optionIndex)
          firstNonOption = optionIndex;
        while (optionIndex < argCount && IsNonOption(argValues[optionIndex])) ++optionIndex;
        lastNonOption = optionIndex;
      }
      if (optionIndex < argCount && strcmp(argValues[optionIndex], "--") == 0) {
        // Everything after "--" is an operand. For "a -- b" the exchange gives "-- a b", the block
        // grows to the end, and optionIndex finally rests on "a".
        ++optionIndex;
        if (firstNonOption != lastNonOption && lastNonOption != optionIndex)
          Exchange(argValues);
        else if (firstNonOption == lastNonOption)
          firstNonOption = optionIndex;
        lastNonOption = optionIndex = argCount;
      }
      if (optionIndex >= argCount) {
        // A list option still waiting must be reported before the end is; the following call then
        // returns -1.
        if (listPending) return ListNoValue();
        listOption = nullptr;
        // Steps back to the first skipped operand, so the caller finds the leftovers from
        // optionIndex on.
        if (firstNonOption != lastNonOption) optionIndex = firstNonOption;
        return -1;
      }
      if (IsNonOption(argValues[optionIndex])) {
        if (listPending) return ListNoValue();
        listOption = nullptr;
        if (ordering != 2) return -1;
        optionArgument = argValues[optionIndex++];
        // The result 0 is also used for options with a flag; optionChar of -1 marks this one as an
        // operand.
        optionChar = -1;
        return 0;
      }
      nextChar = argValues[optionIndex] + 1;
      fresh = true;
    }

    // Only a freshly started argument can be a long option: the letters
    // after the first of a group are always short ones.
    const char* arg = argValues[optionIndex];
    // With longOnly, a single dash may start a long name too, but "-v" stays short when v is a
    // known letter.
    if (fresh && longOptions != nullptr &&
        (arg[1] == '-' || (longOnly && (arg[2] != '\0' || FindLetter(arg[1]) == nullptr)))) {
      // The step is told apart from the result, so every int is a valid val.
      LongStep step = LongStep::kReturn;
      const int result = ScanLong(&step);
      if (step == LongStep::kList) continue;
      if (step == LongStep::kReturn) return result;
    }
    return ScanShort();
  }
}

// Matches the name up to '=' against the table, accepting an abbreviation if it fits one entry.
// With "color" and "columns", "--colo" finds the first and "--col" is ambiguous. An exact name
// ends the search and overrides earlier partial matches.
int CGetOpt::ScanLong(LongStep* step) {
  char* const arg = argValues[optionIndex];
  const bool doubleDash = arg[1] == '-';
  if (doubleDash) ++nextChar;

  char* nameEnd = nextChar;
  while (*nameEnd != '\0' && *nameEnd != '=') ++nameEnd;
  const size_t nameLength = static_cast<size_t>(nameEnd - nextChar);

  const Option* found = nullptr;
  int foundIndex = -1;
  bool exact = false;
  bool ambiguous = false;
  int index = 0;
  for (const Option* p = longOptions; p->name != nullptr; ++p, ++index) {
    if (strncmp(p->name, nextChar, nameLength) != 0) continue;
    if (strlen(p->name) == nameLength) {
      found = p;
      foundIndex = index;
      exact = true;
      break;
    }
    if (found == nullptr) {
      found = p;
      foundIndex = index;
    } else {
      ambiguous = true;
    }
  }

  if (ambiguous && !exact) {
    // While a list is open, a name that can't be resolved is taken as a value instead of an error.
    if (listOption != nullptr) return ListValue(optionIndex++);
    Report("%s: option '%s' is ambiguous\n", ProgramName(), arg);
    nextChar = EndOf(nextChar);
    ++optionIndex;
    return '?';
  }

  if (found == nullptr) {
    // nextChar still points at the first letter here, so ScanShort can read the same argument as a
    // letter group.
    if (longOnly && !doubleDash && FindLetter(*nextChar) != nullptr) {
      *step = LongStep::kShort;
      return 0;
    }
    if (listOption != nullptr) return ListValue(optionIndex++);
    if (doubleDash)
      Report("%s: unrecognized option '--", ProgramName());
    else
      Report("%s: unrecognized option '%c", ProgramName(), arg[0]);
    // PrintExpanding writes regardless of reportErrors, hence the separate test.
    if (reportErrors) PrintExpanding(nextChar);
    Report("'\n");
    nextChar = EndOf(nextChar);
    ++optionIndex;
    return '?';
  }

  // The waiting list option goes out first. Nothing has been consumed yet, so this argument is
  // matched again on the next call.
  if (listPending) return ListNoValue();
  listOption = nullptr;
  ++optionIndex;

  // The argument that named the option decides the form of a message.
  const char* holder = arg;
  if (*nameEnd == '=') {
    if (found->hasArg == Option::kNoArg) {
      if (doubleDash)
        Report("%s: option '--%s' doesn't allow an argument\n", ProgramName(), found->name);
      else
        Report("%s: option '%c%s' doesn't allow an argument\n", ProgramName(), arg[0], found->name);
      nextChar = EndOf(nextChar);
      return '?';
    }
    optionArgument = nameEnd + 1;
    // "--list=a" returns "a" at once and leaves the list open for the arguments after it.
    if (found->hasArg == Option::kListArg) listOption = found;
  } else if (found->hasArg == Option::kRequiredArg) {
    if (optionIndex < argCount) {
      // A required argument is taken as it stands, even if it starts with '-'.
      optionArgument = argValues[optionIndex++];
    } else {
      Report("%s: option '%s' requires an argument\n", ProgramName(), argValues[optionIndex - 1]);
      nextChar = EndOf(nextChar);
      return optionString[0] == ':' ? ':' : '?';
    }
  } else if (found->hasArg == Option::kListArg || found->hasArg == Option::kDetachedArg) {
    nextChar = EndOf(nextChar);
    // Set here because ListValue and ListNoValue, which deliver the result, don't touch longIndex.
    if (longIndex != nullptr) *longIndex = foundIndex;
    listPending = 1;
    listOption = found;
    // A list option named without "=" collects its values in this same call.
    *step = LongStep::kList;
    return 0;
  } else {
    // An optional argument counts only when attached with '='.
    optionArgument = nullptr;
  }

  nextChar = EndOf(nextChar);
  if (longIndex != nullptr) *longIndex = foundIndex;
  const int result = Result(found);
  if (found->allowedValues == nullptr || optionArgument == nullptr) return result;
  const int at = FindValue(found->allowedValues, optionArgument);
  if (at >= 0) {
    valueIndex = at;
    return result;
  }
  valueIndex = -1;
  Report("%s: value '", ProgramName());
  if (reportErrors) PrintExpanding(optionArgument);
  if (holder[1] == '-')
    Report("' is invalid for option '--%s'\n", found->name);
  else
    Report("' is invalid for option '%c%s'\n", holder[0], found->name);
  return '?';
}

int CGetOpt::ScanShort() {
  const int argIndex = optionIndex;
  const char letter = *nextChar;
  const unsigned char code = static_cast<unsigned char>(letter);
  const char* entry = FindLetter(letter);
  const bool control = entry == nullptr && (code < 32 || code >= 127);

  // Must run before nextChar moves, so that the letter is still there for the next call. An
  // unknown printable letter doesn't end the list; it becomes a value below.
  if (listPending && (entry != nullptr || control)) return ListNoValue();

  ++nextChar;
  if (*nextChar == '\0') ++optionIndex;

  if (control) {
    listOption = nullptr;
    Report("%s: unrecognized option, character code 0%o\n", ProgramName(), code);
    optionChar = code;
    return '?';
  }
  if (entry == nullptr) {
    if (listOption != nullptr) {
      // optionIndex has already advanced for "-5" but not for "-12"; setting it from argIndex
      // consumes the whole argument once in both cases.
      optionIndex = argIndex + 1;
      return ListValue(argIndex);
    }
    Report("%s: unrecognized option '-%c'\n", ProgramName(), letter);
    optionChar = code;
    return '?';
  }

  listOption = nullptr;
  if (entry[1] == ':') {
    if (entry[2] == ':') {
      // For an optional argument only attached text counts: "-ofile" gives "file", while "-o file"
      // gives null and leaves "file" in place.
      if (*nextChar != '\0') {
        optionArgument = nextChar;
        ++optionIndex;
      } else {
        optionArgument = nullptr;
      }
    } else if (*nextChar != '\0') {
      optionArgument = nextChar;
      ++optionIndex;
    } else if (optionIndex >= argCount) {
      Report("%s: option '-%c' requires an argument\n", ProgramName(), letter);
      optionChar = code;
      nextChar = nullptr;
      return optionString[0] == ':' ? ':' : '?';
    } else {
      optionArgument = argValues[optionIndex++];
    }
    // The rest of the argument was the value, so it must not be read as more letters.
    nextChar = nullptr;
  }
  // The unsigned code keeps a byte such as 0xFF at 255, apart from the -1 that means the end.
  return code;
}

// Converts the leading digits, so "12abc" gives 12. On failure value and optionIndex stay
// unchanged, and the same argument can be tried as another type.
int CGetOpt::NextArg(int& value) {
  listOption = nullptr;
  if (optionIndex >= argCount) return 0;
  const char* text = argValues[optionIndex];
  char* end = nullptr;
  errno = 0;
  const long long read = strtoll(text, &end, 10);
  // "%d" of a number outside int is undefined; such a text does not convert.
  if (end == text || errno == ERANGE || read < INT_MIN || read > INT_MAX) return 0;
  value = static_cast<int>(read);
  ++optionIndex;
  return 1;
}

int CGetOpt::NextArg(double& value) {
  listOption = nullptr;
  if (optionIndex >= argCount) return 0;
  double read = 0;
  if (sscanf(argValues[optionIndex], "%lf", &read) != 1) return 0;
  value = read;
  ++optionIndex;
  return 1;
}

// Refuses text starting with '-', unlike the numeric overloads, which accept "-5".
int CGetOpt::NextArg(std::string& value) {
  listOption = nullptr;
  if (optionIndex >= argCount || argValues[optionIndex][0] == '-') return 0;
  value = argValues[optionIndex++];
  return 1;
}

// Peeks without advancing: -1 at the end, 0 for an empty argument.
int CGetOpt::FirstChar() {
  if (optionIndex >= argCount) return -1;
  return static_cast<unsigned char>(argValues[optionIndex][0]);
}
