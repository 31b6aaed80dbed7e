// libzbos_icu, the module that holds every use of ICU, loaded from zbos's
// own folder at the first request and kept for the life of the process.
#pragma once

namespace zb::os {

// The module's handle for FindSymbol; null when it or ICU cannot be loaded.
void* IcuModule();

}  // namespace zb::os
