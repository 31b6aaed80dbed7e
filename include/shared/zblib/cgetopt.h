// CGetOpt: the command-line option scanner of the product's programs.
//
// Scans argc/argv in the manner of GNU getopt_long: short letters grouped
// behind one dash, long names behind two dashes (a unique prefix is enough),
// values attached, after "=" or detached, non-options permuted to the end
// (option string "+..." or _POSIX_OPTION_ORDER: stop at the first one; "-...":
// return each in place as 0). Two additions: list options (kListArg) collect
// the following arguments as a series of values, and an option may name the
// values it allows. Errors come back as '?' (':' for a missing value when the
// option string begins with ":") with GNU's messages on stderr when
// reportErrors is set; the scanner never stops the program.
//
//   CGetOpt scan(argc, argv, "ab:", kOptions, nullptr, 0);
//   for (int c; (c = scan()) != -1;) { ... scan.optionArgument ... }
//
// One scanner serves one pass over one vector, on one thread. argv, the
// option table and its value arrays belong to the caller and must outlive it;
// the scanner reorders argv's pointers when it permutes.
#pragma once

#include <string>

// One long option; a table ends with an entry whose name is null.
struct Option {
  enum : int {
    kNoArg = 0,
    kRequiredArg = 1,
    kOptionalArg = 2,  // only in the "=" form; any unknown kind acts as this
    kListArg = 3,      // the following arguments up to the next option
    kDetachedArg = 4,  // one value, detached or after "="
  };
  const char* name;
  int hasArg;
  // When not null the scanner stores val here and returns 0.
  int* flag;
  // The result; a non-zero low byte is also the option's short letter.
  int val;
  // Null-terminated list of the values allowed, or null for any value.
  const char* const* allowedValues;
  void* reserved;  // not read
};

class CGetOpt {
 public:
  CGetOpt(int argc, char** argv, const char* optionString);
  // Also gives each entry with a non-zero letter a short form taking one
  // required value (an optional one for kOptionalArg).
  CGetOpt(int argc, char** argv, const char* optionString, const Option* longOptions,
          int* longIndex, int longOnly);

  // The next option: its letter or val (0 when stored through flag), '?' or
  // ':' on an error, 0 with optionChar -1 for a non-option returned in
  // place, -1 when the options are done (optionIndex then points at the first
  // non-option).
  int operator()();

  // Read the argument at optionIndex as a value ("%d", "%lf", or a text not
  // beginning with "-"); 1 and advance when it converts, else 0.
  int NextArg(int& value);
  int NextArg(double& value);
  int NextArg(std::string& value);
  // The first character of the argument at optionIndex; -1 when none is left.
  int FirstChar();
  // "<program>: invalid argument '<optionArgument>'" on stderr.
  void PrintInvalid();

  // Scanner state; callers read optionArgument, optionIndex, optionChar and
  // valueIndex and may set reportErrors.
  char* nextChar;
  int ordering;  // 0 stop at a non-option, 1 permute, 2 return in place
  int firstNonOption;
  int lastNonOption;
  const Option* listOption;
  int listPending;
  int optionChar;
  char* optionArgument;
  int optionIndex;
  int valueIndex;
  bool reportErrors;
  int argCount;
  char** argValues;
  std::string optionString;
  const Option* longOptions;
  int* longIndex;
  int longOnly;

 private:
  void Initialize(const char* optionString);
  void Exchange(char** argv);
  int ListValue(int index);
  int ListNoValue();
  void PrintExpanding(const char* text);

  // Helpers of operator().
  const char* FindLetter(char letter) const;
  const char* ProgramName() const;
  void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // What operator() does after ScanLong: return its result, scan the
  // argument as short letters instead, or go on collecting a list.
  enum class LongStep { kReturn, kShort, kList };
  int ScanLong(LongStep* step);
  int ScanShort();
  static int Result(const Option* option);
};
