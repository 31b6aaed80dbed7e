/*
 * Answers questions about hosts, services and network interfaces through the C library's resolver,
 * a trial bind or sysfs. The functions share no state and need no order of calls. The record
 * look-ups have the C library write into the caller's record and return a pointer into it, so the
 * caller frees nothing. The getaddrinfo users release their list before returning and hand back
 * only a number or copied text.
 */
#include "platform/os/host_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  // A zero return code also covers "no such service"; `result` is then still null, so it is
  // returned as it stands.
  return result;
}

int HostNameIsLocal(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return -1;
  // Owns the list, so the early return inside the loop frees it too.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> found(list, &freeaddrinfo);
  for (const addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
    const ScopedFd fd(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    // Port 0 in the resolved address: the bind only checks the address.
    if (fd.valid() && bind(fd.get(), at->ai_addr, at->ai_addrlen) == 0) return 1;
  }
  return 0;
}

bool LocalHostName(std::string* name) {
  char buffer[256];
  if (gethostname(buffer, sizeof buffer) != 0) return false;
  // A name cut to fit may come back without its terminator.
  buffer[sizeof buffer - 1] = '\0';
  *name = buffer;
  return !name->empty();
}

bool ResolveAddressText(const char* name, AddressFamily family, std::string* text) {
  if (name == nullptr || *name == '\0') return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // The enum's numbers are not the platform's (kIPv6 is 23, AF_INET6 on Linux is 10), so they are
  // mapped, not cast.
  const int wanted = family == AddressFamily::kIPv4   ? AF_INET
                     : family == AddressFamily::kIPv6 ? AF_INET6
                                                      : AF_UNSPEC;
  // The fallback: asked for kIPv6 when only IPv4 addresses are found, the first of those is used.
  const addrinfo* pick = found;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (wanted == AF_UNSPEC || entry->ai_family == wanted) {
      pick = entry;
      break;
    }
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  const void* address = pick->ai_family == AF_INET6
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
  const bool ok = inet_ntop(pick->ai_family, address, buffer, sizeof buffer) != nullptr;
  // Only now, since `address` points into the list.
  freeaddrinfo(found);
  if (ok) *text = buffer;
  return ok && buffer[0] != '\0';
}

std::vector<std::string> MacAddressList() {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code error;
  // With `error` passed, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    const std::string interface = entry.path().filename().string();
    if (interface == "lo") continue;
    std::ifstream file(entry.path() / "address");
    std::string address;
    if (!std::getline(file, address) || address.empty() || address == "00:00:00:00:00:00") {
      continue;
    }
    found.emplace_back(interface, address);
  }
  // Directory order is unspecified; sorting the pairs orders by name as text, so "eth10" precedes
  // "eth2".
  std::sort(found.begin(), found.end());
  std::vector<std::string> list;
  for (auto& [interface, address] : found) list.push_back(std::move(address));
  return list;
}

}  // namespace zb::os
