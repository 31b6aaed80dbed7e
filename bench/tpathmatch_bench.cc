// The path matcher against fnmatch(3) on patterns both accept, one case per
// benchmark argument so each pattern's figures stand side by side.
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shared/zblib/tpathmatch.h"

namespace {

struct Case {
  const char* label;
  const char* pattern;
  const char* text;
};
const std::vector<Case> kCases = {
    {"two-stars-hit", "/data/*/logs/*.log", "/data/server01/logs/backup-2024-01-01.log"},
    {"two-stars-miss", "/data/*/logs/*.log", "/data/server01/cache/backup-2024-01-01.tmp"},
    {"suffix-miss", "*.tmp", "a-rather-long-file-name-without-that-suffix.dat"},
    {"questions", "/home/user/docs/report-????.pdf", "/home/user/docs/report-2024.pdf"},
    {"sets", "/srv/[a-m]*/x[0-9].bin", "/srv/gamma/x7.bin"},
    {"many-stars", "*a*b*c*d*e",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"literal", "/usr/share/doc/tarrowby/changelog.gz", "/usr/share/doc/tarrowby/changelog.gz"},
};

void Label(benchmark::State& state) { state.SetLabel(kCases[state.range(0)].label); }

// fnmatch with a new pattern on every call, as fnmatch(3) is used.
void BM_TPathMatch(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  TPathMatch m;
  m.setDelimiter('/');
  for (auto _ : state) benchmark::DoNotOptimize(m.fnmatch(c.pattern, c.text, TPM_PATHNAME, false));
  Label(state);
}
BENCHMARK(BM_TPathMatch)->DenseRange(0, static_cast<int>(kCases.size()) - 1);

void BM_Fnmatch(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(::fnmatch(c.pattern, c.text, FNM_PATHNAME));
  Label(state);
}
BENCHMARK(BM_Fnmatch)->DenseRange(0, static_cast<int>(kCases.size()) - 1);

// An initialised pattern matched against many paths, the host's usual way.
void BM_TPathMatchInitialised(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  TPathMatch m;
  m.setDelimiter('/');
  (void)m.initialize(c.pattern, true, false);
  for (auto _ : state) benchmark::DoNotOptimize(m.match(c.text));
  Label(state);
}
BENCHMARK(BM_TPathMatchInitialised)->DenseRange(0, static_cast<int>(kCases.size()) - 1);

// All cases in one loop, the figure of the earlier single benchmark.
void BM_TPathMatchAll(benchmark::State& state) {
  TPathMatch m;
  m.setDelimiter('/');
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < kCases.size(); ++i)
      benchmark::DoNotOptimize(m.fnmatch(kCases[i].pattern, kCases[i].text, TPM_PATHNAME, false));
  }
}
BENCHMARK(BM_TPathMatchAll);

void BM_FnmatchAll(benchmark::State& state) {
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < kCases.size(); ++i)
      benchmark::DoNotOptimize(::fnmatch(kCases[i].pattern, kCases[i].text, FNM_PATHNAME));
  }
}
BENCHMARK(BM_FnmatchAll);

// Long texts: 30 stars before a delimiter against one long name, and 200
// "**" components against a deep path; each at 10 kB and 100 kB of text,
// failing (the whole search runs). fnmatch(3) takes "**" as "*", so on the
// second input it answers a different question, cheaply.
std::string StarsPattern() {
  std::string p;
  for (int i = 0; i < 29; ++i) p += "*a";
  return p + "*/b";
}
std::string StarsText(int64_t n) { return std::string(static_cast<size_t>(n), 'a') + "/c"; }
std::string DeepPattern() {
  std::string p;
  for (int i = 0; i < 200; ++i) p += "/**/a";
  return p;
}
std::string DeepText(int64_t n) {
  std::string t;
  while (static_cast<int64_t>(t.size()) + 2 <= n) t += "/a";
  return t + "/b";
}

// Peak resident memory one call adds, in kB: a child making the call
// against a child doing nothing, both forked from here.
double PeakKb(const std::function<void()>& call) {
  auto child_peak = [](const std::function<void()>& work) -> long {
    const pid_t pid = fork();
    if (pid == 0) {
      work();
      _exit(0);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 0;
    return ru.ru_maxrss;
  };
  const long idle = child_peak([] {});
  return static_cast<double>(child_peak(call) - idle);
}

void BM_TPathMatchLongStars(benchmark::State& state) {
  const std::string p = StarsPattern();
  const std::string t = StarsText(state.range(0));
  TPathMatch m;
  m.setDelimiter('/');
  for (auto _ : state)
    benchmark::DoNotOptimize(m.fnmatch(p.c_str(), t.c_str(), TPM_PATHNAME, false));
  state.counters["peak_kB"] =
      PeakKb([&] { (void)m.fnmatch(p.c_str(), t.c_str(), TPM_PATHNAME, false); });
}
BENCHMARK(BM_TPathMatchLongStars)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FnmatchLongStars(benchmark::State& state) {
  const std::string p = StarsPattern();
  const std::string t = StarsText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(::fnmatch(p.c_str(), t.c_str(), FNM_PATHNAME));
  state.counters["peak_kB"] = PeakKb([&] { (void)::fnmatch(p.c_str(), t.c_str(), FNM_PATHNAME); });
}
BENCHMARK(BM_FnmatchLongStars)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TPathMatchDeep(benchmark::State& state) {
  const std::string t = DeepText(state.range(0));
  TPathMatch m;
  m.setDelimiter('/');
  (void)m.initialize(DeepPattern().c_str(), true, false);
  for (auto _ : state) benchmark::DoNotOptimize(m.match(t.c_str()));
  state.counters["peak_kB"] = PeakKb([&] { (void)m.match(t.c_str()); });
}
BENCHMARK(BM_TPathMatchDeep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FnmatchDeep(benchmark::State& state) {
  const std::string p = DeepPattern();
  const std::string t = DeepText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(::fnmatch(p.c_str(), t.c_str(), FNM_PATHNAME));
  state.counters["peak_kB"] = PeakKb([&] { (void)::fnmatch(p.c_str(), t.c_str(), FNM_PATHNAME); });
}
BENCHMARK(BM_FnmatchDeep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The debug base then needs no instance settings.
  ZBTDebuggable::setDebugFolder("/tmp");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
