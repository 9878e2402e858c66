// How much of its caller's stack the library call takes: the call is made on a
// thread whose stack was filled with a pattern beforehand, and the lowest byte
// that no longer holds the pattern marks the deepest the call reached. Prints
// the figures for the first call in the process, which also binds the
// caller's symbol for it and sets up what the library keeps for the process,
// and for a later call.
//
// A byte that a frame wrote with the pattern's own value reads as untouched, so
// a figure may fall short by the unused bottom of the deepest frame. A later
// call is measured with two patterns and the deeper one counts; the first call
// can be made only once.

#include <pthread.h>
#include <sys/mman.h>

#include <kiv/threads.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>

namespace {

// Ample: the call must never reach the end of it while it is measured.
constexpr std::size_t stack_size = 1024 * 1024;

struct Probe {
    const std::byte* entry = nullptr;  // the thread function's frame
    std::size_t report_bytes = 0;
    std::string failure;
};

void* make_report(void* argument) {
    auto& probe = *static_cast<Probe*>(argument);
    probe.entry = static_cast<const std::byte*>(__builtin_frame_address(0));
    try {
        probe.report_bytes = kiv::print_priority_diagnostics().size();
    } catch (const std::exception& error) {
        probe.failure = error.what();
    }
    return nullptr;
}

struct Depth {
    std::size_t below_entry = 0;  // the call, and the thread function's own frame
    std::size_t of_stack = 0;     // and what the C library keeps at the top of the stack
};

// The depth of one call on a fresh thread whose stack is filled with `pattern`.
bool measure(unsigned char pattern, Depth& depth, Probe& probe) {
    void* mapped = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("stack_depth: mmap");
        return false;
    }
    auto* const base = static_cast<std::byte*>(mapped);
    std::memset(base, pattern, stack_size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, base, stack_size);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, make_report, &probe);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "stack_depth: pthread_create: %s\n", std::strerror(error));
        munmap(mapped, stack_size);
        return false;
    }
    pthread_join(thread, nullptr);
    const auto* const lowest = std::find_if(
        base, base + stack_size, [pattern](std::byte byte) { return byte != std::byte{pattern}; });
    depth.below_entry = static_cast<std::size_t>(probe.entry - lowest);
    depth.of_stack = static_cast<std::size_t>(base + stack_size - lowest);
    munmap(mapped, stack_size);
    return probe.failure.empty();
}

bool print_depth(const char* which, std::initializer_list<unsigned char> patterns) {
    Depth deepest;
    Probe probe;
    for (const unsigned char pattern : patterns) {
        Depth depth;
        probe = {};
        if (!measure(pattern, depth, probe)) {
            if (!probe.failure.empty()) {
                std::fprintf(stderr, "stack_depth: the call failed: %s\n", probe.failure.c_str());
            }
            return false;
        }
        deepest.below_entry = std::max(deepest.below_entry, depth.below_entry);
        deepest.of_stack = std::max(deepest.of_stack, depth.of_stack);
    }
    std::printf("%-28s %8zu %16zu %14zu\n", which, deepest.below_entry, deepest.of_stack,
                probe.report_bytes);
    return true;
}

}  // namespace

int main() {
    std::printf("%-28s %8s %16s %14s\n", "", "call", "thread's stack", "report bytes");
    const bool measured =
        print_depth("first call in the process", {0xa5}) && print_depth("later call", {0xa5, 0x5a});
    std::printf(
        "\ncall: bytes of stack below the thread function's frame, which the call used;\n"
        "thread's stack: bytes from the top of the thread's stack, with the C library's\n"
        "thread record and thread-local storage that it keeps there.\n");
    return measured ? 0 : 1;
}
