// Ours and a peer measured in one loop: blocks of calls alternate between the
// two sides (the order flips every pair), so a burst of load from other work
// lands on both alike. Each pair of blocks gives one ratio of wall time and
// one of the thread's CPU time; the counters are the medians of those ratios
// and of each side's time per call.
//
//   ratio      ours / peer, wall time per call (median over pairs)
//   cpu_ratio  ours / peer, the thread's CPU time per call (user + system)
//   ours_ns, peer_ns, ours_cpu_ns, peer_cpu_ns  medians per call
//
// Pin the program to one CPU (taskset -c N) to keep both sides on the same
// core and cache; scripts/bench-compare.py --cpu does that.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace pairedrun {

inline int64_t Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Block {
  double wall_ns = 0;
  double cpu_ns = 0;
};

template <typename Call>
Block TimeBlock(Call& call, int calls) {
  const int64_t w0 = Now(CLOCK_MONOTONIC);
  const int64_t c0 = Now(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < calls; ++i) call();
  const int64_t c1 = Now(CLOCK_THREAD_CPUTIME_ID);
  const int64_t w1 = Now(CLOCK_MONOTONIC);
  return {static_cast<double>(w1 - w0) / calls, static_cast<double>(c1 - c0) / calls};
}

// The pairs of blocks measured so far: one ratio of wall time and one of CPU
// time per pair, and each side's times. Sides alternate which goes first.
struct Pairs {
  std::vector<double> ratio, cpu_ratio, o_wall, p_wall, o_cpu, p_cpu;
  bool ours_first = true;

  template <typename Ours, typename Peer>
  void Add(Ours& ours, Peer& peer, int calls) {
    Block o, p;
    if (ours_first) {
      o = TimeBlock(ours, calls);
      p = TimeBlock(peer, calls);
    } else {
      p = TimeBlock(peer, calls);
      o = TimeBlock(ours, calls);
    }
    ours_first = !ours_first;
    o_wall.push_back(o.wall_ns);
    p_wall.push_back(p.wall_ns);
    o_cpu.push_back(o.cpu_ns);
    p_cpu.push_back(p.cpu_ns);
    if (p.wall_ns > 0) ratio.push_back(o.wall_ns / p.wall_ns);
    if (p.cpu_ns > 0) cpu_ratio.push_back(o.cpu_ns / p.cpu_ns);
  }

  // The medians, in the order of the counters below.
  static constexpr int kFigures = 6;
  void Medians(double out[kFigures]) const {
    out[0] = Median(ratio);
    out[1] = Median(cpu_ratio);
    out[2] = Median(o_wall);
    out[3] = Median(p_wall);
    out[4] = Median(o_cpu);
    out[5] = Median(p_cpu);
  }
};

// Sets the counters of `state` from medians made by Pairs::Medians.
inline void SetCounters(benchmark::State& state, const double figures[Pairs::kFigures]) {
  static constexpr const char* kNames[Pairs::kFigures] = {"ratio",   "cpu_ratio",   "ours_ns",
                                                          "peer_ns", "ours_cpu_ns", "peer_cpu_ns"};
  for (int i = 0; i < Pairs::kFigures; ++i) state.counters[kNames[i]] = figures[i];
}

// One benchmark iteration is one pair of blocks of `calls` calls each.
template <typename Ours, typename Peer>
void Run(benchmark::State& state, Ours&& ours, Peer&& peer, int calls) {
  ours();  // both warm before the first timed block
  peer();
  Pairs pairs;
  for (auto _ : state) pairs.Add(ours, peer, calls);
  double figures[Pairs::kFigures];
  pairs.Medians(figures);
  SetCounters(state, figures);
  state.SetItemsProcessed(state.iterations() * 2 * calls);
}

}  // namespace pairedrun
