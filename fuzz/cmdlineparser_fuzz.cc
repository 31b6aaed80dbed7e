// The command-line parser over any argument vector: no crash, and every
// stored name can be found again both ways.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_args.h"
#include "shared/zblib/cmdlineparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArgs args(data, size);
  CCmdLineParser parser;
  const bool ok = parser.ParseCmdLine(args.argc(), args.argv());
  if (ok != parser.GetErrorString().empty()) abort();
  const int count = parser.getParamCount();
  if (count < 0 || count > args.argc()) abort();
  for (const std::string& name : parser.getParamList()) {
    std::string value;
    if (!parser.DoesParamExists(name) || !parser.getParamValue(name, value)) abort();
    if (!parser.DoesParamExistsIgnoreCase(name)) abort();
    if (!parser.getParamValueIgnoreCase(name, value)) abort();
  }
  CCmdLineParser again = parser;
  again.ParseCmdLine(args.argc(), args.argv());
  return 0;
}
