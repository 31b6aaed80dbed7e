// The path matcher against fnmatch(3) on patterns both accept, one case per
// benchmark argument so each pattern's figures stand side by side.
#include <fnmatch.h>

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

}  // namespace

int main(int argc, char** argv) {
  // The debug base then needs no instance settings.
  ZBTDebuggable::setDebugFolder("/tmp");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
