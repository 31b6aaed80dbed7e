// The option scanner over any argument vector and option string: no crash,
// no read outside the vector, the vector only reordered, and an end in a
// bounded number of calls.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_args.h"
#include "shared/zblib/cgetopt.h"

namespace {

const char* const kAllowed[] = {"fast", "slow", "", nullptr};
int g_flag = 0;
const Option kOptions[] = {
    {"verbose", Option::kNoArg, nullptr, 'v', nullptr, nullptr},
    {"version", Option::kNoArg, nullptr, 'V', nullptr, nullptr},
    {"file", Option::kRequiredArg, nullptr, 'f', nullptr, nullptr},
    {"color", Option::kOptionalArg, nullptr, 'c', kAllowed, nullptr},
    {"files", Option::kListArg, nullptr, 'F', nullptr, nullptr},
    {"pick", Option::kListArg, &g_flag, 'P', kAllowed, nullptr},
    {"one", Option::kDetachedArg, nullptr, 300, nullptr, nullptr},
    {"mode", Option::kRequiredArg, nullptr, 'm', kAllowed, nullptr},
    {"odd", 9, nullptr, 0, nullptr, nullptr},
    {nullptr, 0, nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  FuzzArgs args(data + 1, size - 1);
  // The first piece is the option string, the rest the arguments.
  const std::string options = args.texts()[1];
  std::vector<char*> argv(args.argv() + 1, args.argv() + args.argc() + 1);
  argv[0] = args.argv()[0];
  const int argc = args.argc() - 1;

  CGetOpt scan(argc, argv.data(), options.c_str(), (mode & 1) ? kOptions : nullptr, nullptr,
               (mode & 2) ? 1 : 0);
  scan.reportErrors = (mode & 4) != 0;
  // Every call consumes an argument or a letter or ends a list, so the scan
  // ends within that many calls.
  size_t limit = 4;
  for (int i = 0; i < argc; ++i) limit += 2 * (strlen(argv[i]) + 1);
  int result = 0;
  for (size_t calls = 0; (result = scan()) != -1; ++calls) {
    if (calls > limit) abort();
    if (scan.optionIndex < 0 || scan.optionIndex > argc) abort();
  }
  // Calls after the end (which a caller should not make; in return-in-order
  // mode they go on past a "--") must end as well.
  for (size_t calls = 0; scan() != -1; ++calls) {
    if (calls > limit) abort();
  }
  // Values read outside the option syntax.
  int number = 0;
  double real = 0;
  std::string text;
  while (scan.NextArg(number) || scan.NextArg(real) || scan.NextArg(text)) {
  }
  if (scan.FirstChar() != -1) scan.PrintInvalid();

  // The scan may only reorder the pointers.
  std::vector<char*> before(args.argv(), args.argv() + args.argc());
  before.erase(before.begin() + 1);
  std::vector<char*> after(argv.begin(), argv.begin() + argc);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after) abort();
  return 0;
}
