#pragma once

// A bare thread: started by the kernel on a small stack inside the caller's
// frame, it has no thread control block or thread-local storage of its own and
// shares the caller's. Its code must therefore not call into the C library
// (which would, for one, set errno in the caller's storage) and must touch
// nothing but what it is handed and its own stack: it makes its system calls
// directly. Starting one spares a new stack mapping, the set-up of thread-local
// storage and the C library's bookkeeping of its threads, which on a virtual
// machine, where each newly touched page and each change to a mapping is a
// trip to the hypervisor, are more than half of what a thread costs.
//
// Sanitizers are kept out of a bare thread's code for the same reason: their
// run-time keeps its state per thread. clang's no_sanitize("thread") would still
// leave calls that record function entry and exit in that state, so clang is
// told to leave out every sanitizer call.

#include <sys/syscall.h>

namespace kiv::diagnostics {

#if defined(__clang__)
#define KIV_BARE_THREAD_CODE __attribute__((disable_sanitizer_instrumentation))
#else
#define KIV_BARE_THREAD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

#if !defined(__x86_64__)
#error "bare threads are written for x86-64: the system call and the thread start are in assembly"
#endif

// A system call of up to three arguments, made directly: its answer, or minus
// an error number.
KIV_BARE_THREAD_CODE inline long direct_system_call(long number, long first = 0, long second = 0,
                                                    long third = 0) {
    long answer = 0;
    asm volatile("syscall"
                 : "=a"(answer)
                 : "a"(number), "D"(first), "S"(second), "d"(third)
                 : "rcx", "r11", "memory");
    return answer;
}

// The error number in a direct system call's answer, or 0.
KIV_BARE_THREAD_CODE inline int error_of(long answer) {
    return answer < 0 ? static_cast<int>(-answer) : 0;
}

// Runs body(orders) on a bare thread born with every signal blocked, so that it
// takes no signal meant for the caller's threads, and returns once the thread
// has ended: 0, or the error number that kept it from starting. The calling
// thread has every signal blocked until then, so that no handler can leave this
// frame while the thread still uses its stack. The body must be
// KIV_BARE_THREAD_CODE and follow the rules above.
int run_on_bare_thread(void (*body)(void* orders), void* orders);

}  // namespace kiv::diagnostics
