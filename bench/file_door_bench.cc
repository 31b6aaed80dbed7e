// The cost of the file layer's walk of every level: root's unlink of a file
// eight levels deep through RtUnlink (each level opened below the one
// before) against the same unlink in its folder opened once by name, as the
// door did before it walked. Both make the file first, the same way. And
// root's read opens of a file 1, 3, 8 and 20 levels deep, walked (a link as
// the last name refused, or followed as judged; a path without links is
// one lookup that refuses links) against one open by name, and one through
// a link of root's own.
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

// A file below `depth` folders from "/" (/tmp and the temporary folder
// included; at depth 1 a file in /tmp itself), made once per depth.
std::string FileAtDepth(int depth) {
  if (depth <= 1) {
    char file[] = "/tmp/file_door_bench.XXXXXX";
    const int fd = mkstemp(file);
    if (fd >= 0) close(fd);
    return file;
  }
  char tmpl[] = "/tmp/file_door_bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  std::string path = dir != nullptr ? dir : "/tmp";
  for (int level = 2; level < depth; ++level) path += "/" + std::to_string(level);
  (void)zb::os::MakeFolders(path, {});
  path += "/file";
  Make(path);
  return path;
}

void OpenRead(benchmark::State& state, bool follow_link) {
  const std::string file = FileAtDepth(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int fd = -1;
    if (zb::os::OpenRegularFile(file.c_str(), follow_link, &fd) != 0) state.SkipWithError("open");
    close(fd);
  }
}

void BM_OpenReadWalked(benchmark::State& state) { OpenRead(state, false); }
BENCHMARK(BM_OpenReadWalked)->Arg(1)->Arg(3)->Arg(8)->Arg(20);

void BM_OpenReadFollowing(benchmark::State& state) { OpenRead(state, true); }
BENCHMARK(BM_OpenReadFollowing)->Arg(3)->Arg(8)->Arg(20);

void BM_OpenReadOneOpenat(benchmark::State& state) {
  const std::string file = FileAtDepth(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const int fd = openat(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open");
    close(fd);
  }
}
BENCHMARK(BM_OpenReadOneOpenat)->Arg(1)->Arg(3)->Arg(8)->Arg(20);

// A read open through root's own link (in a folder of root's, beside the
// file at `depth`), which the one lookup refuses and the walk then follows.
void BM_OpenReadThroughRootsLink(benchmark::State& state) {
  const std::string file = FileAtDepth(static_cast<int>(state.range(0)));
  const std::string link = file + ".link";
  (void)symlink(file.c_str(), link.c_str());
  for (auto _ : state) {
    int fd = -1;
    if (zb::os::OpenRegularFile(link.c_str(), true, &fd) != 0) state.SkipWithError("open");
    close(fd);
  }
}
BENCHMARK(BM_OpenReadThroughRootsLink)->Arg(3)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
