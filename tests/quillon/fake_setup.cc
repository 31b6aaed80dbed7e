// A stand-in for the set-up program the launcher starts. It appends one
// record to $QUILLON_FAKE_RECORD: its pid, its current folder and its
// arguments, each ended by a NUL, and the record ended by a newline. Then,
// by $QUILLON_FAKE_MODE:
//   exit     ends at once (the default)
//   wait     waits until the file $QUILLON_FAKE_RELEASE exists (at most 2 min)
//   close    sets the launcher's close event, then waits as "wait" does
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/kernel_object.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void WaitForRelease() {
  const std::string release = Env("QUILLON_FAKE_RELEASE");
  // The test's folder goes when the test ends: a release written just before
  // that may never be seen, so a folder gone counts as released too.
  const std::string folder = release.substr(0, release.find_last_of('/') + 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (access(release.c_str(), F_OK) != 0 && access(folder.c_str(), F_OK) == 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = std::to_string(getpid()) + '\0';
  char folder[4096] = {};
  if (getcwd(folder, sizeof folder) == nullptr) return 3;
  record += folder;
  record += '\0';
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  record += '\n';
  const int fd = open(Env("QUILLON_FAKE_RECORD").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0 || write(fd, record.data(), record.size()) != ssize_t(record.size())) return 4;
  close(fd);

  const std::string mode = Env("QUILLON_FAKE_MODE");
  if (mode == "close") {
    zb::os::Handle event;
    if (zb::os::OpenEventObject("CloseInstallerSplashScreenEvent", &event) != 0) return 5;
    if (zb::os::SetEventObject(event) != 0) return 6;
    WaitForRelease();
  } else if (mode == "wait") {
    WaitForRelease();
  }
  return 0;
}
