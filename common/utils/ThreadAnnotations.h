// Clang thread-safety attributes: which mutex guards a member, which locks a function needs, and in
// which order locks are taken. Other compilers see nothing; clang's -Wthread-safety checks them.
#pragma once

#if defined(__clang__)
#define TQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TQ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TQ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TQ_THREAD_ANNOTATION(no_thread_safety_analysis)
