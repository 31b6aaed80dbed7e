// A watch over a forked child that tells a wait inside the AddressSanitizer
// runtime apart from any other hang.
//
// GCC 12's AddressSanitizer runtime (libasan.so.8) takes none of its own
// locks around fork(): a child forked while another thread was inside the
// sanitizer's allocator (a size class's refill holds that class's lock, and
// with the quarantine a busy thread refills often) waits for ever on its
// first allocation of that class. No code of ours takes or could release that
// lock. A test that forks from a busy threaded process counts such a child
// apart instead of failing on it, and still fails on a hang anywhere else.
//
//   zbtest::NoteSanitizerRuntime();          // in the parent, before forking
//   int rc = zbtest::RunInChild([] {
//     zbtest::WatchChild(20);                // first thing in the child
//     return Work() ? 0 : 1;
//   });
//   // rc == zbtest::kChildInSanitizer: it waited inside the runtime
//   // rc == 128 + SIGALRM: it hung somewhere else
#pragma once

namespace zbtest {

// Exit status of a watched child found waiting inside the sanitizer runtime.
inline constexpr int kChildInSanitizer = 97;

// Notes where the AddressSanitizer runtime's code lies in this process, and
// says whether it could: false in a build without it, or where the runtime
// is linked into the program itself and cannot be told from it. Reads
// /proc/self/maps: call in the parent, before forking.
bool NoteSanitizerRuntime();

// Arms the watch in a forked child: the child is looked at once a second and
// ends with kChildInSanitizer once three looks in a row found it inside the
// sanitizer runtime; otherwise it ends after `seconds` as alarm(seconds)
// would end it (status 128 + SIGALRM). Uses SIGALRM and the real-time timer.
void WatchChild(int seconds);

}  // namespace zbtest
