// Who may make a named kernel object and whose objects a caller may use; not
// for callers (kernel_object.h states the rule).
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/kernel_object.h"

namespace zb::os::kobj {

// True for root and the service account ($SOLMIRA_SERVICE_ACCOUNT).
bool IsRootOrService(uint32_t user);

// True for a name with the "Global\" prefix (any case).
bool IsGlobalName(const char* name);

// Clears this thread's refused owner and file; every create and open starts
// with it.
void ClearRefusedOwner();

// Keeps the path of a file refused as an object for LastRefusedObjectFile.
void RefuseFile(const std::string& path);

// ERROR_SUCCESS when the calling thread's effective user may make a new
// object under this name, else ERROR_ACCESS_DENIED.
uint32_t MayCreate(bool global);

// ERROR_SUCCESS when the calling thread may use an existing object whose
// file `owner` made (only its own effective user's when `own_only`);
// else ERROR_ACCESS_DENIED, and the owner is kept for LastRefusedObjectOwner.
uint32_t MayUse(bool global, uint32_t owner, bool own_only);

}  // namespace zb::os::kobj
