// The cost of the file layer's walk of every level: root's unlink of a file
// eight levels deep through RtUnlink (each level opened below the one
// before) against the same unlink in its folder opened once by name, as the
// door did before it walked. Both make the file first, the same way.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/os/file.h"

namespace {

const std::string& Deep() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/file_door_bench.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    std::string path = dir != nullptr ? dir : "/tmp";
    path += "/a/b/c/d/e/f";
    (void)zb::os::MakeFolders(path, {});
    return path;
  }();
  return folder;
}

void Make(const std::string& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

void BM_RtUnlinkDeep(benchmark::State& state) {
  const std::string file = Deep() + "/victim";
  for (auto _ : state) {
    Make(file);
    if (zb::os::RtUnlink(file.c_str()) != 0) state.SkipWithError("unlink failed");
  }
}
BENCHMARK(BM_RtUnlinkDeep);

void BM_UnlinkInFolderOpenedByName(benchmark::State& state) {
  const std::string folder = Deep();
  const std::string file = folder + "/victim";
  for (auto _ : state) {
    Make(file);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || unlinkat(dir, "victim", 0) != 0) state.SkipWithError("unlink failed");
    if (dir >= 0) close(dir);
  }
}
BENCHMARK(BM_UnlinkInFolderOpenedByName);

}  // namespace

BENCHMARK_MAIN();
