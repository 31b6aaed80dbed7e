#!/usr/bin/env python3
"""Runs the benchmarks side by side with their peers and prints ratios.

Each program runs --runs times; within a run every benchmark is repeated
--reps times in random interleaving, and the run's figure for a benchmark is
the median of its repetitions. A row's ratio is ours / peer per run (time per
operation: below 1 means ours is faster); the table gives the median ratio
and its range over the runs, and calls a side faster only when every run
agrees.

  scripts/bench-compare.py [--build build-test] [--runs 5] [--reps 5] [--only NAME]
                           [--against OTHER_BUILD] [--cpu N]

PAIRED rows are single benchmarks that alternate ours and the peer in blocks
inside one loop (bench/paired_run.h); their ratios (wall time and the
thread's CPU time) come from the program's counters. --cpu N pins every
program to CPU N (taskset), so both sides share one core in the same run
(rows of several threads then share that CPU too).

With --against, each of our benchmarks is also run from OTHER_BUILD (an
older tree built the same way), the two programs alternating within every
run, and a second table gives this build / the other per run (for PAIRED
rows: our side of the pair).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

# (program, ours, peer, label). Names are Google Benchmark run names.
ROWS = [
    ("store_bench", "BM_GetString", "BM_DirectPointQuery", "store read: getString vs prepared point query"),
    ("store_bench", "BM_GetString", "BM_BareCachedLookup", "cached getString vs a bare hash look-up checked by one counter load"),
    ("store_bench", "BM_SetString/real_time", "BM_DirectSingleRowWrite/real_time", "store write: setString vs single-row UPDATE"),
    ("registry_bench", "BM_ReadPathStore", "BM_ReadPathDirectSqlite", "RegQueryPathValue vs the same query"),
    ("registry_bench", "BM_WritePathStore/real_time", "BM_WriteWalNormal/real_time", "one-value write vs WAL+NORMAL UPDATE"),
    ("evdebug_bench", "BM_EvDebug/real_time/threads:1", "BM_SpdlogFlushEveryLine/real_time/threads:1", "EvDebug line vs spdlog flushing, 1 thread"),
    ("evdebug_bench", "BM_EvDebug/real_time/threads:8", "BM_SpdlogFlushEveryLine/real_time/threads:8", "EvDebug line vs spdlog flushing, 8 threads"),
    ("evdebug_bench", "BM_EvDebug/real_time/threads:8", "BM_SpdlogBuffered/real_time/threads:8", "EvDebug line vs spdlog buffered, 8 threads"),
    ("evdebug_bench", "BM_EvDebugDropped/real_time/threads:1", "BM_SpdlogDropped/real_time/threads:1", "line dropped by level vs spdlog filtered"),
    ("logger_bench", "BM_CHxLogger/real_time/threads:1", "BM_SpdlogBasicMt/flush_every_line:1/real_time/threads:1", "CHxLogger vs spdlog flushing, 1 thread"),
    ("logger_bench", "BM_CHxLogger/real_time/threads:8", "BM_SpdlogBasicMt/flush_every_line:1/real_time/threads:8", "CHxLogger vs spdlog flushing, 8 threads"),
    ("batchsort_bench", "BM_BatchSort/iterations:3/real_time", "BM_GnuSort/1/iterations:3/real_time", "100 MB line sort, 8 MB budget: BatchSort vs GNU sort --parallel=1"),
    ("batchsort_bench", "BM_LineReader", "BM_Getline", "reading 100 MB of lines: LineReader vs getline"),
    ("log_maintenance_bench", "BM_Compress100MB_C7zip/iterations:1/real_time", "BM_Compress100MB_ZipCommand/iterations:1/real_time", "100 MB of rotated logs: C7zip vs zip -6"),
    ("log_maintenance_bench", "BM_PruneLogFiles_10000Files/real_time", "BM_ListAndLstat_10000Files/real_time", "pruning pass, 10,000 files vs listing with lstat"),
    ("log_maintenance_bench", "BM_CleanFolders_10000Files/real_time", "BM_ListAndLstat_10000Files/real_time", "folder clean-up pass, 10,000 files vs listing with lstat"),
    ("zbsync_bench", "BM_CriticalSection", "BM_StdMutex", "ZbCriticalSection vs std::mutex, 1 thread"),
    ("zbpi_role_bench", "BM_UncachedSwitch", "BM_DirectRead", "uncached role getter vs getNumber of the same value"),
    ("zbpi_role_bench", "BM_CachedPort", "BM_DirectRead", "cached role getter vs getNumber of the same value"),
    ("zbpi_role_bench", "BM_ConstructSession", "BM_ConstructStore", "building a ZBPI_Session vs its store handle"),
    ("zbpi_role_bench", "BM_ConstructClient", "BM_ConstructStore", "building a ZBPI_ToviClient vs a store handle"),
    ("zbpi_mountpath_bench", "BM_ListMountPathsLocked/real_time", "BM_ListMountPathsDirect/real_time", "1,000 mount paths listed under their lock vs the same reads unlocked"),
    ("zbpi_mountpath_bench", "BM_ListMountPathsLockedAfterWrite/real_time", "BM_ListMountPathsDirectAfterWrite/real_time", "same, each listing right after a store write (cache cold)"),
    ("zbpi_pruning_bench", "BM_PruningDecision", "BM_DirectDecision", "pruning decision vs the same store reads without the lock"),
    ("jobinfo_bench", "BM_ProgressUpdate/real_time", "BM_ProgressRawWrites/real_time", "job progress update vs the store writes it makes"),
    ("jobinfo_bench", "BM_StatusList", "BM_StatusListRawReads", "status list of 100 applications vs the same point queries"),
    ("jobinfo_bench", "BM_StatusListAfterWrite/real_time", "BM_StatusListRawReadsAfterWrite/real_time", "same, each list right after a store write (cache cold)"),
    ("zbsync_bench", "BM_CriticalSection/real_time/threads:8", "BM_StdMutex/real_time/threads:8", "ZbCriticalSection vs std::mutex, 8 threads"),
    ("kernel_object_bench", "BM_NamedEventPingPong/real_time", "BM_RawFutexPingPong/real_time", "named event vs raw futex, two-process ping-pong"),
    ("kernel_object_bench", "BM_NamedMutexUncontended", "BM_RobustPthreadMutexUncontended", "named mutex vs robust pthread mutex, uncontended"),
    ("zbcrc_bench", "Crc32_Zb/4096", "Crc32_Zlib/4096", "zb_crc32 vs zlib crc32, 4 KiB"),
    ("zbcrc_bench", "Crc32_Zb/1048576", "Crc32_Zlib/1048576", "zb_crc32 vs zlib crc32, 1 MiB"),
    ("zbcrc_bench", "Crc32c_Zb/1048576", "Crc32c_InstructionLoop/1048576", "zb_crc32c vs _mm_crc32_u64 loop, 1 MiB"),
    ("tpathmatch_bench", "BM_TPathMatchAll", "BM_FnmatchAll", "path matcher vs fnmatch, seven patterns"),
    ("wellknownfolder_prune_bench", "BM_PrunePaths/50000", "BM_SortAndScan/50000", "pruning 50,000 folder paths vs sort with / first and a scan"),
    ("wellknownfolder_prune_bench", "BM_PrunePaths/5000", "BM_PairwiseWalk/5000", "pruning 5,000 folder paths vs the walk over every kept path"),
    ("zbc_hash_bench", "Sha256_Zbc", "Sha256_OpenSsl", "ZbcSHA256 vs EVP SHA-256, 16 KiB"),
    ("zbc_hash_bench", "Sha512_Zbc", "Sha512_OpenSsl", "ZbcSHA512 vs EVP SHA-512, 16 KiB"),
    ("zbc_hash_bench", "GetRand_Zbc/real_time/threads:1", "RandBytes_OpenSsl/real_time/threads:1", "Zbc::getRand vs RAND_bytes, 32 bytes, 1 thread"),
    ("zbc_hash_bench", "GetRand_Zbc/real_time/threads:8", "RandBytes_OpenSsl/real_time/threads:8", "Zbc::getRand vs RAND_bytes, 32 bytes, 8 threads"),
    ("zbc_cipher_bench", "Aes256Cbc_Zbc", "Aes256Cbc_OpenSsl", "ZbcAES::encCBC vs OpenSSL EVP, AES-256-CBC, 16 KB"),
    ("zbc_cipher_bench", "BlowfishCbc_Zbc", "BlowfishCbc_Cryptopp", "ZbcBlowfish::encCBC vs Crypto++ CBC, 16 KB"),
    ("zbc_cipher_bench", "BlowfishCbc61_Zbc", "BlowfishCbc_Cryptopp", "ZbcBlowfish::encCBC61 vs Crypto++ CBC, 16 KB"),
    ("zbc_cipher_bench", "AesBlock_Zbc", "AesBlock_OpenSsl", "ZbcAES::encBlock vs one EVP block, AES-256"),
    ("zbc_cipher_bench", "BlowfishBlock_Zbc", "BlowfishBlock_Cryptopp", "ZbcBlowfish::encBlock vs Crypto++ ProcessBlock"),
    ("registry_cache_bench", "BM_CachedRead", "BM_RawPointQuery", "cached store read vs prepared point query"),
    ("registry_cache_bench", "BM_ReadAfterOtherWrite/manual_time", "BM_RawReadAfterOtherWrite/manual_time", "read right after another process's write vs the same query"),
    ("registry_cache_bench", "BM_EightReaders/real_time", "BM_EightRawReaders/real_time", "8 processes reading at once (time per round)"),
    ("registry_cache_bench", "BM_EightWriters/real_time", "BM_EightRawWriters/real_time", "8 processes writing their own values"),
    ("registry_cache_bench", "BM_CopyTree/real_time", "BM_InsertSelect/real_time", "copyRegKey of a 10,000-value tree vs INSERT ... SELECT"),
    ("zbpassword_bench", "BM_DecryptV8_KeyCached", "BM_Aes256Block_OpenSsl", "form-8 password decrypt, key cached, vs one EVP AES-256 block"),
    ("zbmetrics_bench", "BM_MetricsIncrement", "BM_AtomicAdd", "metrics observation vs std::atomic add, 1 thread"),
    ("batchsort_bench", "BM_BatchSort/iterations:3/real_time", "BM_GnuSort/1/iterations:3/real_time", "100 MB line sort vs GNU sort, 1 thread"),
    ("file_door_bench", "BM_RtUnlinkDeep", "BM_UnlinkInFolderOpenedByName", "root's unlink 8 levels deep: every level walked vs its folder opened by name"),
    ("file_door_bench", "BM_OpenReadWalked/1", "BM_OpenReadOneOpenat/1", "root's read open 1 level deep: walked vs one openat"),
    ("file_door_bench", "BM_OpenReadWalked/3", "BM_OpenReadOneOpenat/3", "root's read open 3 levels deep: walked vs one openat"),
    ("file_door_bench", "BM_OpenReadWalked/8", "BM_OpenReadOneOpenat/8", "root's read open 8 levels deep: walked vs one openat"),
    ("file_door_bench", "BM_OpenReadWalked/20", "BM_OpenReadOneOpenat/20", "root's read open 20 levels deep: walked vs one openat"),
    ("file_door_bench", "BM_OpenReadFollowing/3", "BM_OpenReadOneOpenat/3", "root's read open following a last link, 3 levels deep, vs one openat"),
    ("file_door_bench", "BM_OpenReadFollowing/8", "BM_OpenReadOneOpenat/8", "root's read open following a last link, 8 levels deep, vs one openat"),
    ("file_door_bench", "BM_OpenReadFollowing/20", "BM_OpenReadOneOpenat/20", "root's read open following a last link, 20 levels deep, vs one openat"),
    ("file_door_bench", "BM_OpenReadThroughRootsLink/3", "BM_OpenReadOneOpenat/3", "root's read open through a link of root's own, 3 levels deep, vs one openat"),
    ("file_door_bench", "BM_OpenReadThroughRootsLink/8", "BM_OpenReadOneOpenat/8", "root's read open through a link of root's own, 8 levels deep, vs one openat"),
    ("zbmetrics_bench", "BM_MetricsIncrement/real_time/threads:8", "BM_AtomicAdd/real_time/threads:8", "metrics observation vs std::atomic add, 8 threads"),
]
PAIRED = [
    ("zbthreadpool_bench", "BM_TinyTasksPaired<TbbPool>/iterations:20/real_time", "100,000 tiny tasks, 8 workers: ZbThreadPool vs TBB task_group, alternating batches"),
    ("zbthreadpool_bench", "BM_TinyTasksPaired<PocoPool>/iterations:20/real_time", "same vs Poco thread pool + notification queue"),
    ("zbthreadpool_bench", "BM_TinyTasksPaired<AsioPool>/iterations:20/real_time", "same vs boost::asio::thread_pool"),
    ("zbthreadpool_bench", "BM_TinyTasksPaired<PlainPool>/iterations:20/real_time", "same vs a mutex + condition-variable pool"),
    ("zbthreadpool_bench", "BM_InOrderPaired/iterations:20/real_time", "the batch over 1,000 serial ids vs the same unordered"),
    ("zbprocess_bench", "BM_StartVsPosixSpawnPaired/0/min_time:6.000/real_time", "child start to exit of /bin/true vs posix_spawn, small parent"),
    ("zbprocess_bench", "BM_StartVsPosixSpawnPaired/1024/min_time:6.000/real_time", "same, parent with 1 GiB resident"),
    ("jobinfo_bench", "BM_ProgressUpdatePaired/min_time:2.000/real_time", "job progress update vs the three store writes it makes, alternating blocks"),
    ("store_bench", "BM_GetStringPaired/min_time:2.000", "cached getString vs a bare hash look-up checked by one counter load, alternating blocks"),
    ("store_bench", "BM_SetStringPaired/min_time:2.000/real_time", "store write: setString vs single-row UPDATE, alternating blocks"),
    ("store_bench", "BM_QuietGetStringPaired/min_time:2.000", "getString on a store nobody has open vs the prepared point query on a snapshot"),
    ("store_bench", "BM_QuietVsInUseGetStringPaired/min_time:2.000", "getString on a store nobody has open vs getString on a store in WAL use"),
    ("store_bench", "BM_QuietGetStringNoWritePaired/iterations:1", "the quiet getString by an account that may not write the store vs the snapshot point query"),
    ("zbthreadpool_bench", "BM_InOrderVsKeyedPaired/iterations:10/real_time", "1,000 ids x 200 jobs in order: ZbThreadPool vs a plain keyed pool"),
    ("evdebug_bench", "BM_EvDebugVsSpdlogPaired/min_time:2.000/real_time", "EvDebug line vs spdlog flushing, 1 thread, alternating blocks"),
    ("logger_bench", "BM_CHxLoggerVsSpdlogPaired/min_time:2.000/real_time", "CHxLogger vs spdlog flushing, 1 thread, alternating blocks"),
]
SINGLES = [("kernel_object_bench", "BM_TrivialSystemCall", "trivial system call (getppid)")] + [
    ("zbpassword_bench", f"BM_{op}/form{f}", f"ZBPassword {what}, form {f}")
    for op, what in (("Encrypt", "encrypt"), ("Decrypt", "decrypt"), ("PutAndDecrypt", "putEncPwd + decrypt"))
    for f in "12358" if not (op == "PutAndDecrypt" and f == "5")]


def run(program, path, reps, names, cpu=None, paired=None):
    pattern = "^(" + "|".join(n.split("/")[0] for n in names) + ")(/|$)"
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    out = subprocess.run(
        pin + [path, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
         "--benchmark_enable_random_interleaving=true", f"--benchmark_filter={pattern}"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration" and paired is not None and "ratio" in b:
            for k in ("ratio", "cpu_ratio", "ours_ns", "peer_ns", "ours_cpu_ns", "peer_cpu_ns"):
                paired.setdefault(b["run_name"], {}).setdefault(k, []).append(b[k])
        if b.get("run_type") == "iteration":
            times.setdefault(b["run_name"], []).append(b["real_time"] if "real_time" in b["run_name"] or "manual_time" in b["run_name"] else b["cpu_time"])
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-test")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only")
    ap.add_argument("--against")
    ap.add_argument("--cpu", type=int)
    a = ap.parse_args()
    programs = sorted({r[0] for r in ROWS + SINGLES + PAIRED if not a.only or r[0] == a.only})
    results = {p: [] for p in programs}
    before = {p: [] for p in programs}
    paired = {p: [] for p in programs}
    paired_before = {p: [] for p in programs}
    for i in range(a.runs):
        for p in programs:
            names = ([n for r in ROWS if r[0] == p for n in r[1:3]] + [r[1] for r in SINGLES if r[0] == p]
                     + [r[1] for r in PAIRED if r[0] == p])
            older = os.path.join(a.against, "bench", p) if a.against else None
            old_got = {}
            if older and i % 2 == 1:
                before[p].append(run(p, older, a.reps, names, a.cpu, old_got))
            got = {}
            results[p].append(run(p, os.path.join(a.build, "bench", p), a.reps, names, a.cpu, got))
            paired[p].append({k: {m: statistics.median(v) for m, v in d.items()} for k, d in got.items()})
            if older and i % 2 == 0:
                before[p].append(run(p, older, a.reps, names, a.cpu, old_got))
            if older:
                paired_before[p].append(
                    {k: {m: statistics.median(v) for m, v in d.items()} for k, d in old_got.items()})
            print(f"run {i + 1}/{a.runs}: {p}", file=sys.stderr)
    pinned = f"; pinned to CPU {a.cpu}" if a.cpu is not None else ""
    print(f"machine: {os.cpu_count()} CPUs; {a.runs} runs x {a.reps} interleaved repetitions{pinned}; "
          f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())} at the end")
    for p, name, label in SINGLES:
        if p in results:
            v = [r[name] for r in results[p] if name in r]
            print(f"{label}: {statistics.median(v):.0f} ns (runs {min(v):.0f}-{max(v):.0f})")
    print("| comparison | ours (median) | peer (median) | ratio median (range over runs) | verdict |")
    print("|---|---|---|---|---|")
    for p, ours, peer, label in ROWS:
        if p not in results:
            continue
        pairs = [(r[ours], r[peer]) for r in results[p] if ours in r and peer in r]
        if not pairs:
            print(f"| {label} | missing | | | |")
            continue
        ratios = [o / q for o, q in pairs]
        verdict = "faster" if max(ratios) < 1 else "slower" if min(ratios) > 1 else "no consistent difference"
        print(f"| {label} | {statistics.median(o for o, _ in pairs):.1f} ns | "
              f"{statistics.median(q for _, q in pairs):.1f} ns | {statistics.median(ratios):.2f}x "
              f"({min(ratios):.2f}-{max(ratios):.2f}) | {verdict} |")

    rows = [(p, n, label) for p, n, label in PAIRED if p in paired and any(n in r for r in paired[p])]
    if rows:
        print()
        print("| alternating blocks | ours (median) | peer (median) | wall ratio median (per run) | "
              "CPU-time ratio median (per run) | verdict (wall and CPU) |")
        print("|---|---|---|---|---|---|")
    for p, n, label in rows:
        got = [r[n] for r in paired[p] if n in r]
        w = [g["ratio"] for g in got]
        c = [g["cpu_ratio"] for g in got]
        both = w + c
        verdict = "faster" if max(both) < 1 else "slower" if min(both) > 1 else "no consistent difference"
        print(f"| {label} | {statistics.median(g['ours_ns'] for g in got):.1f} ns | "
              f"{statistics.median(g['peer_ns'] for g in got):.1f} ns | {statistics.median(w):.2f}x "
              f"({' '.join(f'{x:.2f}' for x in w)}) | {statistics.median(c):.2f}x "
              f"({' '.join(f'{x:.2f}' for x in c)}) | {verdict} |")

    if not a.against:
        return
    print()
    print("| ours | this build (median) | other build (median) | ratio median (range over runs) | verdict |")
    print("|---|---|---|---|---|")
    seen = set()
    for p, ours, _, label in ROWS:
        if p not in results or (p, ours) in seen:
            continue
        seen.add((p, ours))
        pairs = [(n[ours], o[ours]) for n, o in zip(results[p], before[p]) if ours in n and ours in o]
        if not pairs:
            continue
        ratios = [x / y for x, y in pairs]
        verdict = "faster" if max(ratios) < 1 else "slower" if min(ratios) > 1 else "no consistent difference"
        print(f"| {p} {ours} | {statistics.median(x for x, _ in pairs):.1f} ns | "
              f"{statistics.median(y for _, y in pairs):.1f} ns | {statistics.median(ratios):.2f}x "
              f"({min(ratios):.2f}-{max(ratios):.2f}) | {verdict} |")
    # Paired rows: our side of the pair in this build against the other's,
    # and each build's ratio to the peer it alternated with.
    for p, n, label in rows:
        pairs = [(x[n], y[n]) for x, y in zip(paired[p], paired_before[p]) if n in x and n in y]
        if not pairs:
            continue
        ratios = [x["ours_ns"] / y["ours_ns"] for x, y in pairs]
        verdict = "faster" if max(ratios) < 1 else "slower" if min(ratios) > 1 else "no consistent difference"
        print(f"| {p} {n} (ours side; vs peer {statistics.median(x['ratio'] for x, _ in pairs):.2f}x "
              f"here, {statistics.median(y['ratio'] for _, y in pairs):.2f}x there) | "
              f"{statistics.median(x['ours_ns'] for x, _ in pairs):.1f} ns | "
              f"{statistics.median(y['ours_ns'] for _, y in pairs):.1f} ns | {statistics.median(ratios):.2f}x "
              f"({min(ratios):.2f}-{max(ratios):.2f}) | {verdict} |")


if __name__ == "__main__":
    main()
