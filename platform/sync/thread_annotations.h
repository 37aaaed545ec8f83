#pragma once
// Thread-safety annotations for Clang's static analysis (-Wthread-safety): lock types are
// capabilities, guards are scoped capabilities, members say which lock guards them and functions
// say which locks they need or must not be entered with. Other compilers see nothing.
//
//   class ORVIX_CAPABILITY("mutex") Lock { void lock() ORVIX_ACQUIRE(); void unlock() ORVIX_RELEASE(); };
//   Lock lock_;
//   int count_ ORVIX_GUARDED_BY(lock_);
//   void bump() ORVIX_REQUIRES(lock_);
//   void fetch() ORVIX_EXCLUDES(lock_);  // blocks on the network: never with lock_ held

#if defined(__clang__)
#define ORVIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVIX_THREAD_ANNOTATION(x)
#endif

// Types.
#define ORVIX_CAPABILITY(name) ORVIX_THREAD_ANNOTATION(capability(name))
#define ORVIX_SCOPED_CAPABILITY ORVIX_THREAD_ANNOTATION(scoped_lockable)

// Data.
#define ORVIX_GUARDED_BY(x) ORVIX_THREAD_ANNOTATION(guarded_by(x))
#define ORVIX_PT_GUARDED_BY(x) ORVIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ORVIX_ACQUIRED_BEFORE(...) ORVIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ORVIX_ACQUIRED_AFTER(...) ORVIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: what the caller must hold, or must not hold.
#define ORVIX_REQUIRES(...) ORVIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVIX_REQUIRES_SHARED(...) ORVIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ORVIX_EXCLUDES(...) ORVIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions: what they take or give back.
#define ORVIX_ACQUIRE(...) ORVIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVIX_ACQUIRE_SHARED(...) ORVIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORVIX_RELEASE(...) ORVIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVIX_RELEASE_SHARED(...) ORVIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORVIX_RELEASE_GENERIC(...) ORVIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means "taken".
#define ORVIX_TRY_ACQUIRE(...) ORVIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORVIX_TRY_ACQUIRE_SHARED(...) ORVIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ORVIX_ASSERT_CAPABILITY(x) ORVIX_THREAD_ANNOTATION(assert_capability(x))
#define ORVIX_ASSERT_SHARED_CAPABILITY(x) ORVIX_THREAD_ANNOTATION(assert_shared_capability(x))
#define ORVIX_RETURN_CAPABILITY(x) ORVIX_THREAD_ANNOTATION(lock_returned(x))

// For the few functions whose locking the analysis cannot follow; say why beside each use.
#define ORVIX_NO_THREAD_SAFETY_ANALYSIS ORVIX_THREAD_ANNOTATION(no_thread_safety_analysis)
