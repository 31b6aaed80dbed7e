// Version texts and mangled host names: no crash; a formatted version reads
// back to the same fields; a mangled name without "*" in its texts splits
// back into them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_args.h"
#include "shared/zblib/zbversion.h"

// Feeds one fuzz input to the version parser and the host-name mangler and aborts when a round
// trip loses a field. The input is cut into texts; the second, or the first if it is alone, serves
// as both version text and host name. The remaining calls drop their results, so they can fail
// only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzArgs args(data, size);
  const auto& texts = args.texts();
  const std::string& text = texts.size() > 1 ? texts[1] : texts[0];

  ZbStdVersion version;
  GetAllInfoFromVersionStr(text, version);
  const std::string formatted = FormatZbStdVersionString(version);
  // The first parse's result is ignored: whatever fields it left are formatted, and only a
  // non-empty text must parse back.
  if (!formatted.empty()) {
    ZbStdVersion again;
    if (!GetAllInfoFromVersionStr(formatted, again)) abort();
    if (again.release != version.release || again.servicePack != version.servicePack ||
        again.update != version.update)
      abort();
  }
  for (const int field : {0, 1, 2, 3, 8}) GetInfoFromVersionStr(text, VersionFields(field));
  CompareSPVersion(text.c_str(), texts.back().c_str());
  CompareSPVersion(text.c_str(), static_cast<int>(size) * 37);

  const char* host = texts[texts.size() > 1 ? 1 : 0].c_str();
  const char* client = texts.size() > 2 ? texts[2].c_str() : nullptr;
  const char* extra = texts.size() > 3 ? texts[3].c_str() : nullptr;
  // Reading data[0] and data[1] needs the size check. This port runs from -100 to 155, so negative
  // values are covered.
  const int port1 = size > 4 ? static_cast<int>(data[0]) - 100 : 0;
  // Steps of 1000 up to 255000: a byte of 66 gives 66000, already past the 16-bit port range.
  const int port2 = size > 4 ? static_cast<int>(data[1]) * 1000 : 0;
  const std::string mangled = MangleHostName(host, client, port1, port2, extra);
  std::string h, c, e;
  int p1 = 0, p2 = 0;
  DemangleHostName(mangled.c_str(), h, c, p1, p2, e);
  // A null client or extra must come back as an empty string.
  const auto same = [](const std::string& got, const char* given) {
    return got == (given != nullptr ? given : "");
  };
  // A "*" in any of the three texts waives the comparison, but demangling has still run.
  const bool starFree = (client == nullptr || !strchr(client, '*')) &&
                        (extra == nullptr || !strchr(extra, '*')) && !strchr(host, '*');
  if (starFree &&
      (!same(h, host) || !same(c, client) || p1 != port1 || p2 != port2 || !same(e, extra)))
    abort();
  // Demangles raw text that MangleHostName did not build, with every output null.
  DemangleHostName(text.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  GetHostNameFromMangledHostName(text.c_str());
  GetClientNameFromMangledHostName(text.c_str());
  return 0;
}
