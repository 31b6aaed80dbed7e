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

}  // namespace zb::os
