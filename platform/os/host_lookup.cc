#include "platform/os/host_lookup.h"

namespace zb::os {

hostent* LookUpHostByAddress(const char* address, int length, int type, HostEntData* record) {
  if (address == nullptr || length < 0 || record == nullptr) return nullptr;
  hostent* result = nullptr;
  int error = 0;
  if (gethostbyaddr_r(address, static_cast<socklen_t>(length), type, &record->entry,
                      record->storage, sizeof(record->storage), &result, &error) != 0) {
    return nullptr;
  }
  return result;
}

servent* LookUpService(const char* name, const char* protocol, ServEntData* record) {
  if (name == nullptr || record == nullptr) return nullptr;
  servent* result = nullptr;
  if (getservbyname_r(name, protocol, &record->entry, record->storage, sizeof(record->storage),
                      &result) != 0) {
    return nullptr;
  }
  return result;
}

}  // namespace zb::os
