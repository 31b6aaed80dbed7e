#include "platform/os/terminal.h"

#include <unistd.h>

namespace zb::os {

bool IsTerminal(StandardStream stream) { return isatty(static_cast<int>(stream)) == 1; }

}  // namespace zb::os
