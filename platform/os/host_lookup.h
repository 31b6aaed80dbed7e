// Host and service look-ups in the system's network database (hosts,
// services; DNS through the resolver's configuration), re-entrant.
//
// The callers' records hold the entry first and then the storage its names
// and lists point into, so a filled entry stays valid as long as its record.
// A look-up fills the record and returns its entry, or returns null when the
// name or address is unknown or the storage is too small. Safe on any thread
// as long as each thread passes its own record.
//
// The records need the complete hostent and servent, so this header carries
// <netdb.h>; no other header of the library does.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

struct HostEntData {
  hostent entry;
  char storage[8192];
};
struct ServEntData {
  servent entry;
  char storage[1024];
};

namespace zb::os {

// The host of `address` (`length` bytes of address family `type`).
hostent* LookUpHostByAddress(const char* address, int length, int type, HostEntData* record);
// The service `name` over `protocol` (null: any protocol).
servent* LookUpService(const char* name, const char* protocol, ServEntData* record);

// Whether `name` resolves to an address of this machine: an address is ours
// when a socket can be bound to it (nothing is sent). -1 when the name does
// not resolve, else 1 or 0.
int HostNameIsLocal(const char* name);

// Address families of the look-ups below, as the product numbers them.
enum class AddressFamily : int32_t { kAny = 0, kIPv4 = 2, kIPv6 = 23 };

// This machine's host name (gethostname); false when it cannot be had.
bool LocalHostName(std::string* name);
// The first address `name` resolves to, as text ("192.0.2.7", "2001:db8::1"),
// preferring `family` (any address when the family has none). False when the
// name does not resolve.
bool ResolveAddressText(const char* name, AddressFamily family, std::string* text);
// The hardware addresses of the machine's network interfaces other than
// loop-back, as "00:1a:2b:3c:4d:5e", in order of interface name; empty when
// none can be read.
std::vector<std::string> MacAddressList();

}  // namespace zb::os
