#include "bare_thread.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace kiv::diagnostics {

namespace {

// The kernel's clone, called directly: the C library's wrapper may be replaced
// by a sanitizer's, which sets up a thread of its own kind. The new thread
// starts on stack_top, runs body(orders) and ends itself alone. The kernel
// writes its id to thread_id, and when it ends, clears that and wakes whoever
// waits on it there.
KIV_BARE_THREAD_CODE long start_bare_thread(void (*body)(void*), void* orders, std::byte* stack_top,
                                            pid_t* thread_id) {
    constexpr long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                           CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    register pid_t* child_thread_id asm("r10") = thread_id;
    register long thread_storage asm("r8") = 0;
    long answer = 0;
    // Both threads leave the system call here, the new one with the answer 0
    // and on its own stack, where it may use only registers that the kernel
    // kept: body and orders are in two of them.
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "movq %[orders], %%rdi\n\t"
        "callq *%[body]\n\t"
        "movl %[exit], %%eax\n\t"
        "xorl %%edi, %%edi\n\t"
        "syscall\n\t"
        "1:"
        : "=a"(answer)
        : "a"(SYS_clone), "D"(flags), "S"(stack_top), "d"(thread_id), "r"(child_thread_id),
          "r"(thread_storage), [body] "r"(body), [orders] "r"(orders), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return answer;
}

}  // namespace

int run_on_bare_thread(void (*body)(void* orders), void* orders) {
    // Only the body's frames go on this stack: with every signal blocked, no
    // signal frame lands on it.
    alignas(16) std::array<std::byte, 4096> stack;
    std::atomic<pid_t> running{0};
    static_assert(sizeof running == sizeof(pid_t) && std::atomic<pid_t>::is_always_lock_free);
    auto* const running_id = reinterpret_cast<pid_t*>(&running);

    // The thread inherits the caller's mask. Blocking every signal in the caller
    // until the thread has ended also keeps a handler from leaving this frame,
    // by a jump or an exception, while the thread runs on it. The kernel's own
    // call is used because the C library's leaves two of its signals open.
    const std::uint64_t all_signals = ~std::uint64_t{0};
    std::uint64_t callers_mask = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, &callers_mask, sizeof all_signals) !=
        0) {
        return errno;
    }
    const long started = start_bare_thread(body, orders, stack.data() + stack.size(), running_id);
    if (started >= 0) {
        for (pid_t id = running.load(); id != 0; id = running.load()) {
            syscall(SYS_futex, running_id, FUTEX_WAIT, id, nullptr, nullptr, 0);
        }
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &callers_mask, nullptr, sizeof callers_mask);
    return error_of(started);
}

}  // namespace kiv::diagnostics
