// Operating-system and processor texts from the Linux system.

#include "platform/os/system_info.h"
#include "platform/os/winerror.h"
#include "shared/zblib/zbosinfo.h"

// Returns 0, or the system's error code with an empty description. The distribution name is
// optional: without it the text starts with the kernel name.
int32_t ZB_GetOSInstalled(std::string& description) {
  description.clear();
  zb::os::KernelInfo kernel;
  const uint32_t error = zb::os::GetKernelInfo(&kernel);
  if (error != ERROR_SUCCESS) return static_cast<int32_t>(error);
  std::string distribution;
  if (ZB_GetOSInfoUsingRegistry(distribution) == 1) description = distribution + " ";
  description += kernel.name + " " + kernel.release + " " + kernel.machine;
  return 0;
}

// Returns 1 when a name was found, else 0 and an empty text. PRETTY_NAME is preferred to NAME.
int ZB_GetOSInfoUsingRegistry(std::string& productName) {
  productName.clear();
  if (zb::os::GetOsReleaseField("PRETTY_NAME", &productName) ||
      zb::os::GetOsReleaseField("NAME", &productName)) {
    return 1;
  }
  productName.clear();
  return 0;
}

// Here 0 is success and 1 means the address width is unknown, which leaves addressWidth at 0. A
// missing VARIANT only leaves the edition empty, and the first text is empty in every case.
int ZB_GetProductTypeAndProcessorType(std::string& first, std::string& edition,
                                      uint32_t& addressWidth) {
  first.clear();
  edition.clear();
  addressWidth = 0;
  if (!zb::os::GetOsReleaseField("VARIANT", &edition)) edition.clear();
  uint32_t bits = 0;
  if (!zb::os::GetProcessorAddressWidth(&bits)) return 1;
  addressWidth = bits;
  return 0;
}

int ZB_GetHotFixUsingWmi(std::string& hotFixes) {
  hotFixes.clear();
  return 0;
}

int32_t ZB_GetOSHotFixInstalled(std::string& hotFixes) {
  hotFixes.clear();
  return 0;
}

int32_t ZB_GetOSHotFixAndSeparateKBInstalled(std::string& hotFixes, std::string& kbUpdates) {
  hotFixes.clear();
  kbUpdates.clear();
  return 0;
}
