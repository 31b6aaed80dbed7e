#include "platform/os/host_lookup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/os/scoped_handle.h"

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

int HostNameIsLocal(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return -1;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> found(list, &freeaddrinfo);
  for (const addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
    const ScopedFd fd(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    // Port 0 in the resolved address: the bind only checks the address.
    if (fd.valid() && bind(fd.get(), at->ai_addr, at->ai_addrlen) == 0) return 1;
  }
  return 0;
}

}  // namespace zb::os
