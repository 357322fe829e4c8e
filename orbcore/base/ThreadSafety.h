// Lock annotations for clang's -Wthread-safety: which lock guards a member,
// which functions take, give up or need a lock. Under other compilers they
// expand to nothing. The lock every object uses, CriticalSection, is
// recursive while the analysis is not: a function that legitimately enters
// a section it already holds, or hands a hold to another function, says so
// with NO_THREAD_SAFETY_ANALYSIS and a comment.
#pragma once

#if defined(__clang__)
#define CORBEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORBEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORBEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORBEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORBEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORBEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CORBEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORBEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CORBEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORBEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORBEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORBEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CORBEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORBEL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) CORBEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CORBEL_THREAD_ANNOTATION(no_thread_safety_analysis)
