/*
 * Asks the platform layer for the owner of the refused object, resolves that uid to an account
 * name, and writes both in one debug line.
 */
#include "common/zblib/shared/named_object_log.h"

#include <cstdint>
#include <string>

#include "platform/os/accounts.h"
#include "platform/os/kernel_object.h"
#include "shared/zblib/evdebug.h"

bool LogRefusedNamedObject(const char* function, const char* name) {
  uint32_t owner = 0;
  if (!zb::os::LastRefusedObjectOwner(&owner)) return false;
  std::string account;
  // A uid that resolves to no account is still logged.
  if (!zb::os::AccountNameOf(owner, &account)) account = "no account";
  EvDebug().DebugLvl(function, -1,
                     "Named object [%s] belongs to uid %u (%s), an account not trusted "
                     "with it: refused",
                     name != nullptr ? name : "", owner, account.c_str());
  return true;
}
