// Tests that mount drives run in a child with a mount namespace of its own,
// so every drive it (or its children) mounts vanishes with it and nothing
// reaches the machine's mount table.
//
//   TEST(Drives, Something) {
//     ZBTEST_RUN_WITH_MOUNTS("");   // or a folder put first on the library path
//     ... the test, in the child ...
//   }
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zbtest {

// The child's exit code when this machine gives no right to mount.
inline constexpr int kNoMountRights = 77;

// Makes the calling process's mounts private to it and its children: 0, or
// kNoMountRights.
int EnterPrivateMountNamespace();

// Reruns the current test in a private mount namespace with
// `library_folder` (when not empty) first on the library search path.
int RerunWithMounts(const std::string& library_folder);

// Reruns the current test as a machine of its own: the rerun is process 1 of
// a new process-id namespace, with a private mount namespace and its own
// /proc, so what it mounts is the machine's mount table (/proc/1/mountinfo)
// and children that enter mount namespaces of their own play services with
// private mounts. Process ids seen inside are that namespace's.
int RerunAsMachine(const std::string& library_folder);

}  // namespace zbtest

#define ZBTEST_RUN_WITH_MOUNTS(library_folder)                                            \
  if (!zbtest::IsRerun()) {                                                               \
    const int rerun_status = zbtest::RerunWithMounts(library_folder);                     \
    if (rerun_status == zbtest::kNoMountRights) GTEST_SKIP() << "no right to mount here"; \
    EXPECT_EQ(0, rerun_status) << "the child's checks failed (see its output above)";     \
    return;                                                                               \
  }

#define ZBTEST_RUN_AS_MACHINE(library_folder)                                             \
  if (!zbtest::IsRerun()) {                                                               \
    const int rerun_status = zbtest::RerunAsMachine(library_folder);                      \
    if (rerun_status == zbtest::kNoMountRights) GTEST_SKIP() << "no right to mount here"; \
    EXPECT_EQ(0, rerun_status) << "the child's checks failed (see its output above)";     \
    return;                                                                               \
  }
