// Impersonating a token and reverting, against the bare system calls that
// change the calling thread's ids (the same three calls each way, no
// bookkeeping). Needs root; the thread acts as uid/gid 5001 in the loop.
//
//   build with -DTARROWBY_BUILD_BENCH=ON, then as root: bench/impersonate_bench

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/credentials.h"
#include "shared/zblib/zbtoken.h"

namespace {

constexpr uint32_t kUser = 5001;

zb::os::AccessToken UserToken() {
  zb::os::AccessToken t;
  t.uid = kUser;
  t.gid = kUser;
  t.groups = {kUser};
  t.sid = zb::os::UserSid(kUser);
  return t;
}

void BM_ImpersonateRevert(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  ZbTokenHandle token = ZbNewTokenHandle(UserToken());
  for (auto _ : state) {
    ZbSetThreadToken(token);
    ZbRevertToSelf();
  }
  ZbCloseToken(token);
}
BENCHMARK(BM_ImpersonateRevert);

void BM_CImpersonator(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  ZbTokenHandle token = ZbNewTokenHandle(UserToken());
  for (auto _ : state) {
    CImpersonator as(token, false);
    benchmark::DoNotOptimize(as.isActive());
  }
  ZbCloseToken(token);
}
BENCHMARK(BM_CImpersonator);

void BM_BareSyscalls(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  const gid_t group = kUser;
  gid_t own[64];
  const int ownCount = getgroups(64, own);
  for (auto _ : state) {
    syscall(SYS_setgroups, 1, &group);
    syscall(SYS_setresgid, -1, kUser, -1);
    syscall(SYS_setresuid, -1, kUser, -1);
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
    syscall(SYS_setgroups, ownCount, own);
  }
}
BENCHMARK(BM_BareSyscalls);

}  // namespace

BENCHMARK_MAIN();
