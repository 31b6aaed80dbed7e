// A small host program: it serves one instance, writes a few settings of the
// instance through ZBPlatformInfo and reads them back.
//
//   SOLMIRA_REGISTRY=./registry.db SOLMIRA_FOCUS=Instance001 ./hello_settings
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/zbplatforminfo.h"

int main() {
  if (ZBPI_Focus::getFocus()[0] == '\0') ZBPI_Focus::setFocus("Instance001");
  std::printf("instance: %s\n", ZBPI_Focus::getFocus());

  ZBPlatformInfo store(/*printErrors=*/1, /*logErrors=*/0);
  std::printf("EventManager key: %s\n", store.expandKeyName("~EventManager").c_str());

  const char* log_dir = "/var/log/solmira/Instance001";
  if (!store.setString("EventManager", "dEVLOGDIR", log_dir) ||
      !store.setNumber("EventManager", "EvMgrS_DEBUGLEVEL", 5) ||
      !store.setBoolean("Base", "bLaptopMode", false)) {
    std::printf("writing settings failed: %s\n", store.getLastErrorMsg().c_str());
    return 1;
  }
  std::printf("wrote EventManager\\dEVLOGDIR, EventManager\\EvMgrS_DEBUGLEVEL, Base\\bLaptopMode\n");

  std::string dir;
  uint32_t level = 0;
  bool laptop = true;
  if (!store.getString("EventManager", "dEVLOGDIR", &dir) ||
      !store.getNumber("EventManager", "EvMgrS_DEBUGLEVEL", &level) ||
      !store.getBoolean("Base", "bLaptopMode", &laptop)) {
    std::printf("reading settings failed: %s\n", store.getLastErrorMsg().c_str());
    return 1;
  }
  std::printf("read  dEVLOGDIR = %s\n", dir.c_str());
  std::printf("read  EvMgrS_DEBUGLEVEL = %u\n", level);
  std::printf("read  bLaptopMode = %s\n", laptop ? "true" : "false");

  // A missing value is a quiet failure with register error -3; a default
  // given to getValue is then written back.
  std::string home;
  store.getValue(std::string("Base"), std::string("dSOLMIRAHOME"), home, "/opt/solmira");
  std::printf("read  dSOLMIRAHOME = %s (default written back)\n", home.c_str());
  return 0;
}
