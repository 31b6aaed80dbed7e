// quillon: the installer launcher.
#include <string>
#include <vector>

#include "NewInstaller/launcher.h"

int main(int argc, char** argv) {
  // Starting at argv + 1 leaves out the program name, as RunLauncher expects.
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quillon::RunLauncher(args);
}
