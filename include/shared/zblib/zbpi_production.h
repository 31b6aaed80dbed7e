// ZBPI_Production: the register of production-data mounts of the instance.
//
// A mount is a sub-folder of the production-data folder that some other
// component fills. Whoever makes one registers, in section "ProductionData",
// the library that cleans it up (value "<mount>_DLL") and the name of that
// library's clean-up function ("<mount>_API": no arguments, returns bool,
// true when the mount is clean). CleanupProductionMounts walks the register,
// lets each library clean up, removes the mount folder and its values, and
// finally the production-data folder when every mount went.
//
// A mount name becomes a folder under the production-data folder: it must be
// one safe path component (ZbRoleReader::IsSafeName). Any other is refused
// before a folder is made, read or removed; at clean-up a registered value
// with such a name is reported and left alone. Failures are written as error
// lines to the object's log; nothing throws. Not serialised across
// processes: a clean-up and a registration of one mount must not overlap.
#pragma once

#include <string>

#include "platform/hxutils/hx_error.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_base.h"

class ZBPI_Production : public ZBPI_PlatformBase {
 public:
  ZBPI_Production() = default;

  // "VeloAgent"/"sPRODUCTIONDATADIR" when set, else the product folder joined
  // with "ProductionData"; empty when neither is known.
  std::string GetProductionDataFolder();
  // The mount's folder when both its values are there and not empty; else
  // empty (also for a refused name).
  std::string IsProductionMountRegistered(const std::string& mountName);
  // Makes the mount's folder (and missing parents) and writes its two values:
  // the folder, or empty on failure. A failed write deletes both values and
  // removes the folder only when this call made it; a folder that was there
  // before keeps what it holds.
  std::string RegisterProductionDataMount(const std::string& mountName,
                                          const std::string& cleanupLibrary,
                                          const std::string& cleanupFunction);
  // Cleans every registered mount in name order, going on after a failure;
  // success, or the last failure met. A failed mount keeps its values and
  // folder, and then the production-data folder stays too.
  CHxError CleanupProductionMounts();

 private:
  bool RefusedName(const char* function, const std::string& mountName);

  EvDebug log_;
};
