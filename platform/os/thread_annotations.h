// Thread-safety annotations: which lock guards which data, and what a function
// expects to hold. Clang checks them with -Wthread-safety (the test command
// runs a compile-only clang build with -Werror); other compilers see nothing.
//
//   class Counter {
//     void Add() ZB_EXCLUDES(mu_) { ZbLockHold hold(&mu_); ++n_; }
//     ZbLock mu_;
//     int n_ ZB_GUARDED_BY(mu_) = 0;
//   };
//
// A lock type says so with ZB_CAPABILITY("mutex"); its holders with
// ZB_SCOPED_CAPABILITY and ZB_ACQUIRE/ZB_RELEASE on constructor and
// destructor.
#pragma once

#if defined(__clang__)
#define ZB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZB_THREAD_ANNOTATION(x)
#endif

#define ZB_CAPABILITY(x) ZB_THREAD_ANNOTATION(capability(x))
#define ZB_SCOPED_CAPABILITY ZB_THREAD_ANNOTATION(scoped_lockable)
#define ZB_GUARDED_BY(x) ZB_THREAD_ANNOTATION(guarded_by(x))
#define ZB_PT_GUARDED_BY(x) ZB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZB_ACQUIRED_BEFORE(...) ZB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZB_ACQUIRED_AFTER(...) ZB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZB_REQUIRES(...) ZB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZB_REQUIRES_SHARED(...) ZB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZB_ACQUIRE(...) ZB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZB_ACQUIRE_SHARED(...) ZB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZB_RELEASE(...) ZB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZB_RELEASE_SHARED(...) ZB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZB_RELEASE_GENERIC(...) ZB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZB_TRY_ACQUIRE(...) ZB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZB_EXCLUDES(...) ZB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZB_ASSERT_CAPABILITY(x) ZB_THREAD_ANNOTATION(assert_capability(x))
#define ZB_RETURN_CAPABILITY(x) ZB_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock
// taken in one call and released in another); say why at each use.
#define ZB_NO_THREAD_SAFETY_ANALYSIS ZB_THREAD_ANNOTATION(no_thread_safety_analysis)
