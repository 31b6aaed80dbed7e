// The line sort against GNU sort (same memory budget, run as a child), and
// the line reader against getline(3). The tiny-line cases run both sorts as
// child processes, so each reports its own peak memory ("peak_MB").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "shared/zblib/batchsort.h"
#include "shared/zblib/kxfileutility.h"

namespace {

// The input is 12.5 times the memory budget, so a sort that keeps to the budget cannot hold it all
// at once.
constexpr size_t kInputBytes = 100u << 20;
constexpr int kBudget = 8 << 20;

// The folder is made on the first call and the same path is returned afterwards. mkdtemp writes
// the unique name into its argument, so the template is a writable array.
const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/batchsort_bench.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return std::string(dir != nullptr ? dir : ".");
  }();
  return folder;
}

const std::string& Input() {
  static const std::string path = [] {
    const std::string p = Folder() + "/input";
    FILE* f = std::fopen(p.c_str(), "wb");
    // The fixed seed gives the same input on every run, so results can be compared.
    std::mt19937_64 rng(1);
    std::string line;
    size_t written = 0;
    while (f != nullptr && written < kInputBytes) {
      line.clear();
      // Lines hold 0 to 79 printable ASCII characters plus the newline. The last line may pass
      // kInputBytes by up to 79 bytes, which the throughput figure ignores.
      const size_t len = rng() % 80;
      for (size_t k = 0; k < len; ++k) line.push_back(static_cast<char>(' ' + rng() % 95));
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), f);
      written += line.size();
    }
    if (f != nullptr) std::fclose(f);
    return p;
  }();
  return path;
}

void BM_BatchSort(benchmark::State& state) {
  // Fetched before the loop, so generating the file is not timed.
  const std::string& in = Input();
  for (auto _ : state) {
    // A new sorter for each iteration, so its set-up counts towards the time. sort() runs only
    // when init() returned 0.
    BatchSort sorter;
    if (sorter.init(in.c_str(), (Folder() + "/ours").c_str(), Folder().c_str(), 1, 1, 0, kBudget) !=
            0 ||
        sorter.sort() != 0) {
      state.SkipWithError(sorter.getLastError());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_BatchSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GnuSort(benchmark::State& state) {
  const std::string& in = Input();
  // The C locale makes sort compare plain bytes instead of using language collation rules. The "b"
  // suffix gives the budget in bytes.
  const std::string cmd = "LC_ALL=C sort --parallel=" + std::to_string(state.range(0)) + " -S " +
                          std::to_string(kBudget) + "b -T '" + Folder() + "' -o '" + Folder() +
                          "/gnu' '" + in + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
// The argument is the number of sort threads. Wall-clock time is needed because the work happens
// in a child process, whose CPU time the benchmark's own clock does not include.
BENCHMARK(BM_GnuSort)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Files whose lines are mostly per-line overhead, sorted with a 1 MB budget:
// 100 MB of one-letter lines, and 40 M empty lines.
constexpr int kSmallBudget = 1 << 20;
// The values index `paths` in ShapedInput, so their order must match the order of the two
// generators there.
enum Shape : int64_t { kOneLetterLines, kEmptyLines };

const std::string& ShapedInput(int64_t shape) {
  // The first call for either shape writes both files; later calls only look up the path.
  static const std::string paths[2] = {
      [] {
        const std::string p = Folder() + "/one_letter";
        FILE* f = std::fopen(p.c_str(), "wb");
        std::mt19937 rng(2);
        std::string chunk;
        // 100 blocks of 500,000 two-byte lines make 100,000,000 bytes, the figure ShapedBytes
        // returns. The empty-line file is 40 blocks of 1,000,000 newlines.
        for (int block = 0; f != nullptr && block < 100; ++block) {
          chunk.clear();
          for (int i = 0; i < 500000; ++i) {
            chunk.push_back(static_cast<char>('a' + rng() % 26));
            chunk.push_back('\n');
          }
          std::fwrite(chunk.data(), 1, chunk.size(), f);
        }
        if (f != nullptr) std::fclose(f);
        return p;
      }(),
      [] {
        const std::string p = Folder() + "/empty_lines";
        FILE* f = std::fopen(p.c_str(), "wb");
        const std::string chunk(1000000, '\n');
        for (int block = 0; f != nullptr && block < 40; ++block)
          std::fwrite(chunk.data(), 1, chunk.size(), f);
        if (f != nullptr) std::fclose(f);
        return p;
      }(),
  };
  return paths[shape];
}

// Must be kept in step with the block counts in ShapedInput, since the files are not measured.
uint64_t ShapedBytes(int64_t shape) { return shape == kOneLetterLines ? 100000000 : 40000000; }

// Runs `child` in a forked process; its peak resident memory in KB, or -1
// when it failed.
long PeakOfChild(const std::function<int()>& child) {
  // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of pending
  // output and might write it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit leaves out the exit handlers and static destructors inherited from the parent.
  if (pid == 0) _exit(child());
  int status = 0;
  struct rusage usage {};
  // Retries when a signal interrupts the wait. wait4 reports the usage of this one child, whereas
  // getrusage would give the largest over all children waited for so far.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// Times `child` (one sort of the shaped input into `out`) in a forked process
// per iteration and reports the child's peak memory.
void TimeTinySort(benchmark::State& state, const std::function<int(const std::string& in)>& child) {
  // Fetched in the parent, so the files are built once and outside both the timing and the child's
  // work.
  const std::string& in = ShapedInput(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    // Each iteration overwrites the value, so the counter shows the last child's peak; TinyShapes
    // asks for a single iteration.
    peak = PeakOfChild([&] { return child(in); });
    if (peak < 0) {
      state.SkipWithError("sort failed");
      break;
    }
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
  state.SetBytesProcessed(state.iterations() * ShapedBytes(state.range(0)));
}

// Both tiny-line sorts run once per shape, timed on the wall clock.
void TinyShapes(benchmark::internal::Benchmark* b) {
  // The shape appears in the benchmark's name as empty:0 for one-letter lines and empty:1 for
  // empty ones.
  b->ArgName("empty")
      ->Arg(kOneLetterLines)
      ->Arg(kEmptyLines)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
}

void BM_BatchSortTinyLines(benchmark::State& state) {
  const std::string out = Folder() + "/ours_tiny";
  TimeTinySort(state, [&](const std::string& in) {
    // Runs in the forked child; the returned 0 or 1 becomes its exit status, which PeakOfChild
    // checks.
    BatchSort sorter;
    return sorter.init(in.c_str(), out.c_str(), Folder().c_str(), 1, 1, 0, kSmallBudget) == 0 &&
                   sorter.sort() == 0
               ? 0
               : 1;
  });
}
BENCHMARK(BM_BatchSortTinyLines)->Apply(TinyShapes);

void BM_GnuSortTinyLines(benchmark::State& state) {
  const std::string out = Folder() + "/gnu_tiny";
  const std::string budget = std::to_string(kSmallBudget) + "b";
  TimeTinySort(state, [&](const std::string& in) {
    // Changes only the child's environment, as the fork has already happened.
    setenv("LC_ALL", "C", 1);
    // Replaces the child with sort directly, without a shell between, so the memory measured is
    // that of sort. It returns only on failure, and the 127 below then makes PeakOfChild report
    // -1.
    execlp("sort", "sort", "--parallel=1", "-S", budget.c_str(), "-T", Folder().c_str(), "-o",
           out.c_str(), in.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}
BENCHMARK(BM_GnuSortTinyLines)->Apply(TinyShapes);

void BM_LineReader(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    FILE* f = std::fopen(in.c_str(), "rb");
    LineReader reader(f);
    std::string_view line;
    size_t n = 0;
    while (reader.Next(&line)) n += line.size();
    // Makes the sum count as used, so the compiler cannot discard the work behind it.
    benchmark::DoNotOptimize(n);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond);

void BM_Getline(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    FILE* f = std::fopen(in.c_str(), "rb");
    // A null buffer with zero capacity lets getline allocate one, reuse it for later lines and
    // grow it as needed; it is freed once per pass.
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t n = 0;
    while ((len = getline(&buf, &cap, f)) >= 0) n += static_cast<size_t>(len);
    benchmark::DoNotOptimize(n);
    std::free(buf);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kInputBytes);
}
BENCHMARK(BM_Getline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // This first call to Folder creates the directory, before any benchmark is timed.
  ZBTDebuggable::setDebugFolder(Folder().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + Folder() + "'").c_str());
  return 0;
}
