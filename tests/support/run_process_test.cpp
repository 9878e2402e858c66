// The process runners, checked with the shell as the child so that each test sees
// what the child itself saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "emulator.hpp"
#include "run_process.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::describe_ending;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::RunOptions;
using test_support::StandardOutput;

ProcessResult run_shell(std::string script, RunOptions options = {}) {
    options.arguments.insert(options.arguments.begin(), {"-c", std::move(script), "sh"});
    return run_process("/bin/sh", options);
}

// What the runner makes of the three ways a child can end.
struct EndingCase {
    const char* name;
    const char* script;
    std::chrono::milliseconds timeout;
    std::string standard_output;
    std::optional<int> exit_status;
    std::optional<int> signal;
    bool timed_out;
    const char* description;
};

void PrintTo(const EndingCase& ending, std::ostream* out) {
    *out << ending.name;
}

const EndingCase ending_cases[] = {
    {"exited", "printf 'out\\0put'; printf err >&2; exit 3", 60s, std::string("out\0put", 7), 3,
     std::nullopt, false, "exited with status 3"},
    {"killed", "printf out; printf err >&2; kill -TERM $$", 60s, "out", std::nullopt, SIGTERM,
     false, "killed by signal 15 (Terminated)"},
    // What it wrote before the deadline is kept.
    {"timed_out", "printf out; printf err >&2; exec sleep 30", 1s, "out", std::nullopt, SIGKILL,
     true, "killed by signal 9 (Killed) after timing out"},
};

class Endings : public testing::TestWithParam<EndingCase> {};

TEST_P(Endings, AreReportedWithWhatTheChildWrote) {
    RunOptions options;
    options.timeout = GetParam().timeout;
    const ProcessResult result = run_shell(GetParam().script, options);

    EXPECT_EQ(result.standard_output, GetParam().standard_output);
    EXPECT_EQ(result.standard_error, "err");
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_EQ(result.signal, GetParam().signal);
    EXPECT_EQ(result.timed_out, GetParam().timed_out);
    EXPECT_EQ(describe_ending(result), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(RunProcess, Endings, testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A runner that drained one stream before the other would stall here: the child
// fills the error pipe long before it writes anything else.
TEST(RunProcess, ReadsBothStreamsAtOnce) {
    RunOptions options;
    options.timeout = 60s;
    const ProcessResult result = run_shell(
        "head -c 17000000 /dev/zero | tr '\\0' e >&2; head -c 17000001 /dev/zero | tr '\\0' o",
        options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    // Sizes and stray bytes rather than whole strings, to keep a failure readable.
    EXPECT_EQ(result.standard_error.size(), 17000000u);
    EXPECT_EQ(result.standard_error.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(result.standard_output.size(), 17000001u);
    EXPECT_EQ(result.standard_output.find_first_not_of('o'), std::string::npos);
}

// The arguments byte for byte, through the wrapper, and the environment with
// variables set, replaced and removed.
TEST(RunProcess, GivesTheChildItsCommandLineAndEnvironment) {
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_REPLACED", "old", 1), 0);
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_REMOVED", "there", 1), 0);
    RunOptions options;
    options.wrapper = {"env", "RUN_PROCESS_TEST_WRAPPED=yes"};
    options.arguments = {"", "two words", "\xff\xfe", "--", std::string(100000, 'x'), ""};
    options.environment["RUN_PROCESS_TEST_ADDED"] = "new=value";
    options.environment["RUN_PROCESS_TEST_REPLACED"] = "";
    options.environment["RUN_PROCESS_TEST_REMOVED"] = std::nullopt;
    const ProcessResult result = run_shell(
        "for word; do printf '%s|' \"$word\"; done; "
        "printf '%s|%s|%s|%s|%s' \"$RUN_PROCESS_TEST_WRAPPED\" \"$RUN_PROCESS_TEST_KEPT\" "
        "\"$RUN_PROCESS_TEST_ADDED\" \"${RUN_PROCESS_TEST_REPLACED-unset}\" "
        "\"${RUN_PROCESS_TEST_REMOVED-unset}\"",
        options);

    std::string expected;
    for (const auto& argument : options.arguments) {
        expected += argument + "|";
    }
    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    EXPECT_EQ(result.standard_output, expected + "yes|kept|new=value||unset");
}

TEST(RunProcess, RefusesZeroBytesThatExecCannotCarry) {
    RunOptions with_argument;
    with_argument.arguments = {std::string("a\0b", 3)};
    RunOptions with_variable;
    with_variable.environment["NAME"] = std::string("a\0b", 3);

    EXPECT_THROW(run_shell("true", with_argument), std::invalid_argument);
    EXPECT_THROW(run_shell("true", with_variable), std::invalid_argument);
}

std::optional<std::error_code> start_error(const std::function<void()>& start) {
    try {
        start();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return std::nullopt;
}

// The exec's own error, not a child that exits with some status of its own, and
// no child left behind unreaped.
TEST(RunProcess, ThrowsWhenTheProgramCannotBeRun) {
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "qemu-user runs a vfork as a fork, so posix_spawn cannot hand back the "
                        "exec's error: the child exits with status 127 instead";
    }
    EXPECT_EQ(start_error([] { run_process("/nonexistent/program"); }),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(start_error([] { run_process("/dev/null"); }), std::errc::permission_denied);
    EXPECT_EQ(start_error([] {
                  RunOptions options;
                  options.wrapper = {"nonexistent-wrapper-program"};
                  run_process("/bin/true", options);
              }),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(start_error([] { BackgroundProcess("/nonexistent/program", {}); }),
              std::errc::no_such_file_or_directory);
    const pid_t left = waitpid(-1, nullptr, WNOHANG);
    const int error_number = errno;
    EXPECT_EQ(left, -1);
    EXPECT_EQ(error_number, ECHILD);
}

// What descriptors 0 and 1 are, which signals are ignored (SIGPIPE is bit 13 of
// the mask) and whether any is blocked, as the child sees them. Only signals 1
// to 31 count: the next two are the C library's own, which its posix_spawn leaves
// ignored for the new program's C library to take over. Only test builtins look
// at the descriptors: the shell itself moves descriptor 1 for a redirection or a
// command substitution.
constexpr const char* describe_child = R"(
in=other; [ /proc/$$/fd/0 -ef /dev/null ] && in=/dev/null
out=none; [ -e /proc/$$/fd/1 ] && out=other
[ -p /proc/$$/fd/1 ] && out=pipe
[ /proc/$$/fd/1 -ef /dev/full ] && out=/dev/full
while read -r key value; do
    [ "$key" = SigIgn: ] && ignored=$((0x$value & 0x7fffffff))
    [ "$key" = SigBlk: ] && blocked=$((0x$value & 0x7fffffff))
done </proc/$$/status
case $ignored in 0) ignored=none ;; 4096) ignored=SIGPIPE ;; esac
echo "$in $out ignored:$ignored blocked:$blocked" >&2
)";

struct ChildCase {
    const char* name;
    StandardOutput standard_output;
    bool ignore_sigpipe;
    const char* seen;
};

void PrintTo(const ChildCase& child, std::ostream* out) {
    *out << child.name;
}

const ChildCase child_cases[] = {
    {"pipe", StandardOutput::pipe, false, "/dev/null pipe ignored:none blocked:0\n"},
    {"closed", StandardOutput::closed, false, "/dev/null none ignored:none blocked:0\n"},
    {"full_device", StandardOutput::full_device, false,
     "/dev/null /dev/full ignored:none blocked:0\n"},
    {"broken_pipe", StandardOutput::broken_pipe, false, "/dev/null pipe ignored:none blocked:0\n"},
    {"pipe_sigpipe_ignored", StandardOutput::pipe, true,
     "/dev/null pipe ignored:SIGPIPE blocked:0\n"},
    {"broken_pipe_sigpipe_ignored", StandardOutput::broken_pipe, true,
     "/dev/null pipe ignored:SIGPIPE blocked:0\n"},
};

// The test process ignores SIGPIPE and another signal, as it does once any child
// asked for SIGPIPE ignored, and blocks one: none of that may reach the child
// unless asked for.
class ChildStart : public testing::TestWithParam<ChildCase> {
  protected:
    void SetUp() override {
        ignored_pipe_ = signal(SIGPIPE, SIG_IGN);
        ignored_other_ = signal(SIGUSR2, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask_), 0);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        signal(SIGUSR2, ignored_other_);
        signal(SIGPIPE, ignored_pipe_);
    }

  private:
    sighandler_t ignored_pipe_ = SIG_DFL;
    sighandler_t ignored_other_ = SIG_DFL;
    sigset_t mask_{};
};

TEST_P(ChildStart, GivesTheChildWhatTheOptionsAskFor) {
    RunOptions options;
    options.standard_output = GetParam().standard_output;
    options.ignore_sigpipe = GetParam().ignore_sigpipe;
    const ProcessResult result = run_shell(describe_child, options);

    EXPECT_EQ(result.standard_error, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(RunProcess, ChildStart, testing::ValuesIn(child_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, LeavesTheRunnersDescriptorsOutOfTheChild) {
    const int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(inherited, 3);
    const ProcessResult result =
        run_shell("[ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && echo leaked");
    close(inherited);

    EXPECT_EQ(result.standard_output, "");
}

// Gone, or a zombie that no parent has reaped yet: a process killed with the
// group is reaped by whoever inherits it, at its own pace.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto state = line.rfind(") ");
    return state != std::string::npos && line.substr(state + 2, 1) == "Z";
}

bool within_seconds(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(BackgroundProcess, HandsOnWhatItWritesAndTakesItsGroupAlongWhenItGoes) {
    pid_t child = -1;
    pid_t grandchild = -1;
    {
        BackgroundProcess process(
            "sh",
            {.arguments = {"-c",
                           "printf said >&2; sleep 30 & printf '%s ' \"$RUN_PROCESS_TEST_NAME\";"
                           "echo $!; exec sleep 30"},
             .environment = {{"RUN_PROCESS_TEST_NAME", "started"}}});
        child = process.pid();
        const auto line = process.first_output_line(10s);
        ASSERT_TRUE(line) << "no line; it said: " << process.standard_error();
        ASSERT_EQ(line->rfind("started ", 0), 0u) << *line;
        grandchild = std::stoi(line->substr(8));
        EXPECT_TRUE(within_seconds([&process] { return process.standard_error() == "said"; }))
            << process.standard_error();
        EXPECT_FALSE(has_ended(grandchild));
    }
    EXPECT_TRUE(has_ended(child));
    EXPECT_TRUE(within_seconds([grandchild] { return has_ended(grandchild); }))
        << "the grandchild " << grandchild << " outlived the object";
}

}  // namespace
