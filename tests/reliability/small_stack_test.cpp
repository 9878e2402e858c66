// The report asked for on the smallest stacks its callers can give it: a thread
// started with the least stack the C library allows, one of 16 KiB, and the
// utility's main thread under an RLIMIT_STACK of 16 KiB. A call that ran past
// the end of its stack would die of SIGSEGV, so each runs in a process of its
// own, and the test fails instead of the test program.
//
// Under AddressSanitizer every frame is several times larger, with red zones
// around its locals, so these cases skip there rather than run on a larger
// stack, which would test nothing that the plain builds do not.

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kiv/threads.hpp>

#include <cstddef>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>

#include "emulator.hpp"
#include "forked_child.hpp"
#include "report_run.hpp"
#include "report_text.hpp"

namespace {

constexpr std::size_t sixteen_kib = 16 * 1024;

[[maybe_unused]] constexpr const char* under_address_sanitizer =
    "AddressSanitizer's red zones make every frame several times larger, and its runtime "
    "takes stack of its own, so the call runs past a 16 KiB stack there; the plain builds "
    "run this";

// The C library's own minimum, which may depend on the machine's signal frame.
std::size_t least_thread_stack() {
#if defined(_SC_THREAD_STACK_MIN)
    if (const long least = sysconf(_SC_THREAD_STACK_MIN); least > 0) {
        return static_cast<std::size_t>(least);
    }
#endif
    return PTHREAD_STACK_MIN;
}

struct Call {
    std::string report;
    std::string failure;
};

void* make_report(void* argument) {
    auto& call = *static_cast<Call*>(argument);
    try {
        call.report = kiv::print_priority_diagnostics();
    } catch (const std::exception& error) {
        call.failure = std::string("the call threw: ") + error.what();
    }
    return nullptr;
}

// The report made on a new thread with a stack of `size` bytes, or what failed.
std::string report_on_a_thread_with_stack(std::size_t size) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const int error = pthread_attr_setstacksize(&attributes, size)) {
        pthread_attr_destroy(&attributes);
        return std::string("pthread_attr_setstacksize: ") + std::strerror(error);
    }
    Call call;
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, make_report, &call);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::string("pthread_create: ") + std::strerror(error);
    }
    pthread_join(thread, nullptr);
    return call.failure.empty() ? call.report : call.failure;
}

struct ThreadStack {
    const char* name;
    std::size_t (*size)();
};

void PrintTo(const ThreadStack& stack, std::ostream* out) {
    *out << stack.name << " (" << stack.size() << " bytes)";
}

class SmallThreadStack : public testing::TestWithParam<ThreadStack> {};

TEST_P(SmallThreadStack, TheReportIsMadeWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << under_address_sanitizer;
#endif
    const std::size_t size = GetParam().size();
    if (size < least_thread_stack()) {
        GTEST_SKIP() << "the C library starts no thread with a stack of " << size
                     << " bytes here; its least is " << least_thread_stack();
    }
    // Made in a child that has not made a report yet, so the call also binds
    // its symbol on the small stack, as a program's first call does.
    const std::string report =
        test_support::in_a_child_process([size] { return report_on_a_thread_with_stack(size); });
    EXPECT_TRUE(reliability::is_well_formed(report)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    , SmallThreadStack,
    testing::Values(ThreadStack{"TheLeastTheCLibraryAllows", least_thread_stack},
                    ThreadStack{"SixteenKiB", [] { return sixteen_kib; }}),
    [](const testing::TestParamInfo<ThreadStack>& info) { return std::string(info.param.name); });

TEST(SmallMainStack, TheUtilityRunsUnderAStackLimitOf16KiB) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << under_address_sanitizer;
#endif
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "under qemu-user the limit bounds the emulator's own stack too, on "
                        "which its translator runs: there even a program that needs 8 KiB of "
                        "stack dies under it";
    }
    test_support::RunOptions options;
    // The kernel starts no program whose arguments and environment take more
    // than a quarter of the stack limit, so the utility gets no environment.
    options.wrapper = {"env", "-i", "prlimit", "--stack=" + std::to_string(sixteen_kib)};
    // The kernel starts the stack a random distance below its top, on x86-64
    // up to 8 KiB of the 16, so one run may leave the call more room than the
    // next.
    constexpr int runs = 10;
    for (int run_number = 1; run_number <= runs; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number) + " of " + std::to_string(runs));
        const auto run = reliability::run_for_report(test_support::utility_path, options);
        ASSERT_TRUE(reliability::ended_cleanly(run, true));
    }
}

}  // namespace
