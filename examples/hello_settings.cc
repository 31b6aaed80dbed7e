// A small host program: it serves one instance, writes a few settings of the
// instance through ZBPlatformInfo, reads them back, and writes its debug log.
//
//   SOLMIRA_REGISTRY=./registry.db SOLMIRA_FOCUS=Instance001 ./hello_settings ./log
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/secure_memory.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zbdatacrypt/zbpassword.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"

int main(int argc, char** argv) {
  const char* log_dir = argc > 1 ? argv[1] : "./log";
  if (ZBPI_Focus::getFocus()[0] == '\0') ZBPI_Focus::setFocus("Instance001");
  std::printf("instance: %s\n", ZBPI_Focus::getFocus());

  ZBPlatformInfo store(/*printErrors=*/1, /*logErrors=*/0);
  std::printf("EventManager key: %s\n", store.expandKeyName("~EventManager").c_str());

  if (!store.setString("EventManager", "dEVLOGDIR", log_dir) ||
      !store.setNumber("EventManager", "EvMgrS_DEBUGLEVEL", 5) ||
      !store.setBoolean("Base", "bLaptopMode", false)) {
    std::printf("writing settings failed: %s\n", store.getLastErrorMsg().c_str());
    return 1;
  }
  std::printf(
      "wrote EventManager\\dEVLOGDIR, EventManager\\EvMgrS_DEBUGLEVEL, Base\\bLaptopMode\n");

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

  // A password is kept only as its stored (encrypted) text; the plain text
  // exists in this program's buffer for the moment it is needed.
  if (!store.setPasswordAsV8("Session", "pExample", "example secret")) {
    std::printf("storing a password refused: %s\n", store.getLastErrorMsg().c_str());
  } else {
    std::string stored;
    store.getString("Session", "pExample", &stored);
    ZBPassword password;
    char plain[ZBPassword::kMaxPlain + 1];
    unsigned length = sizeof(plain);
    if (store.getValue(std::string("Session"), std::string("pExample"), password) &&
        password.decrypt(plain, &length)) {
      // A program never prints a password; it says whether it came back.
      const bool same = std::strcmp(plain, "example secret") == 0;
      std::printf("stored Session\\pExample in form %c; read back %s\n", stored[0],
                  same ? "the same text" : "another text");
      zb::os::SecureZero(plain, sizeof(plain));
    } else {
      std::printf("reading the password back failed: %s (error 0x%lx)\n",
                  store.getLastErrorMsg().c_str(), password.getLastError());
    }
  }

  // The process's default log: its folder is the "dEVLOGDIR" just written,
  // its level the "EvMgrS_DEBUGLEVEL" value.
  EvDebug log;
  if (!log.initialize(EvDebug::getLogId("EvMgrS"), 0, false, "")) {
    std::printf("log initialisation failed\n");
    return 1;
  }
  log.Debug("main", "settings of %s read: level %u, log folder %s", ZBPI_Focus::getFocus(), level,
            dir.c_str());
  log.DebugLvl("main", 3, "a level-3 line passes at debug level %u", level);
  log.DebugLvl("main", 9, "a level-9 line is dropped at debug level %u", level);
  log.Error("main", "an error line always passes");
  std::printf("log lines written to %s/EvMgrS.log\n", dir.c_str());
  return 0;
}
