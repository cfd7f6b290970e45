#pragma once
// Attributes for clang's thread-safety analysis (-Wthread-safety, errors in the clang build). Other compilers
// see nothing. Every member that a lock guards says so with GUARDED_BY; functions that expect a lock held say
// REQUIRES; the lock types in base/mutex.h carry the capability attributes.
#if defined(__clang__)
#define KL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KL_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KL_THREAD_ANNOTATION(lock_returned(x))
// For the few functions the analysis cannot follow (a lock taken through a pointer it cannot name); say why
// next to each use.
#define NO_THREAD_SAFETY_ANALYSIS KL_THREAD_ANNOTATION(no_thread_safety_analysis)
