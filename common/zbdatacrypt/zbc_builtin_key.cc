/*
 * Reads one machine key into a bucket sized from that key's own spec, and turns a failed read into
 * a ZbException that carries the reader's reason.
 */
#include "common/zbdatacrypt/zbc_builtin_key.h"

#include <string>

#include "shared/zblib/zbexception.h"

ZbcBucket ZbcBuiltinKey(zb::os::MachineKey key, const char* function, const char* sourceFile) {
  const zb::os::MachineKeySpec& spec = zb::os::MachineKeyInfo(key);
  ZbcBucket bytes(static_cast<int>(spec.size));
  std::string why;
  if (zb::os::ReadMachineKey(key, bytes.getData(), spec.size, &why) != 0) {
    throw ZbException(function,
                      std::string("Cannot read the built-in key ") + spec.name + ": " + why,
                      sourceFile, __LINE__, -1);
  }
  return bytes;
}
