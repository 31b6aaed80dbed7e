// Fresh process to first settings value, as a program of the product does it:
// linked to libtarrowby, it opens the store and reads one value through
// ZBPlatformInfo. The store is SOLMIRA_REGISTRY; `first_value --fill` writes
// the values that bare_sqlite and this program read.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbplatforminfo.h"

int main(int argc, char** argv) {
  if (ZBPI_Focus::getFocus()[0] == '\0') ZBPI_Focus::setFocus("Instance001");
  ZBPlatformInfo store(/*printErrors=*/0, /*logErrors=*/0);
  if (argc > 1 && std::strcmp(argv[1], "--fill") == 0) {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "dVALUE" + std::to_string(i);
      if (!store.setString("EventManager", name.c_str(), "/var/log/solmira/Instance001/logs")) {
        std::fprintf(stderr, "write failed: %s\n", store.getLastErrorMsg().c_str());
        return 1;
      }
    }
    return 0;
  }
  std::string value;
  if (!store.getString("EventManager", "dVALUE17", &value)) {
    std::fprintf(stderr, "read failed: %s\n", store.getLastErrorMsg().c_str());
    return 1;
  }
  return value.empty() ? 1 : 0;
}
