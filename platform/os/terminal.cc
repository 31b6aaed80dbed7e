/*
 * Maps the stream to its fixed descriptor number and asks isatty, whose errors also read as false.
 */
#include "platform/os/terminal.h"

#include <unistd.h>

namespace zb::os {

bool IsTerminal(StdStream stream) {
  const int fd = stream == StdStream::kIn    ? STDIN_FILENO
                 : stream == StdStream::kOut ? STDOUT_FILENO
                                             : STDERR_FILENO;
  return isatty(fd) == 1;
}

}  // namespace zb::os
