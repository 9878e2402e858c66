// The process runner, checked with the shell as the child so that each test sees
// what the child itself saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>

#include "run_process.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::describe_ending;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::RunOptions;
using test_support::StandardOutput;

ProcessResult run_shell(std::string script, RunOptions options = {}) {
    options.arguments.insert(options.arguments.begin(), {"-c", std::move(script), "sh"});
    return run_process("/bin/sh", options);
}

TEST(RunProcess, CollectsBothStreamsAndTheExitStatus) {
    const ProcessResult result = run_shell("printf 'out\\0put'; printf 'err' >&2; exit 3");

    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.signal, std::nullopt);
    EXPECT_EQ(result.standard_output, std::string("out\0put", 7));
    EXPECT_EQ(result.standard_error, "err");
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
    const ProcessResult result = run_shell("kill -TERM $$");

    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_EQ(describe_ending(result), "killed by signal 15 (Terminated)");
}

TEST(RunProcess, GivesThePidOfTheChild) {
    const ProcessResult result = run_shell("printf %s $$");

    EXPECT_EQ(result.standard_output, std::to_string(result.pid));
}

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

TEST(RunProcess, PassesArgumentsByteForByte) {
    RunOptions options;
    options.arguments = {"", "two words", "\xff\xfe", "--", std::string(100000, 'x'), ""};
    const ProcessResult result = run_shell("for word; do printf '%s|' \"$word\"; done", options);

    std::string expected;
    for (const auto& argument : options.arguments) {
        expected += argument + "|";
    }
    EXPECT_EQ(result.standard_output, expected);
}

TEST(RunProcess, RefusesZeroBytesThatExecCannotCarry) {
    RunOptions with_argument;
    with_argument.arguments = {std::string("a\0b", 3)};
    RunOptions with_variable;
    with_variable.environment["NAME"] = std::string("a\0b", 3);

    EXPECT_THROW(run_shell("true", with_argument), std::invalid_argument);
    EXPECT_THROW(run_shell("true", with_variable), std::invalid_argument);
}

TEST(RunProcess, SetsReplacesAndRemovesVariables) {
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_REPLACED", "old", 1), 0);
    ASSERT_EQ(setenv("RUN_PROCESS_TEST_REMOVED", "there", 1), 0);
    RunOptions options;
    options.environment["RUN_PROCESS_TEST_ADDED"] = "new=value";
    options.environment["RUN_PROCESS_TEST_REPLACED"] = "";
    options.environment["RUN_PROCESS_TEST_REMOVED"] = std::nullopt;
    const std::string script =
        "printf '%s|%s|%s|%s' \"$RUN_PROCESS_TEST_KEPT\" \"$RUN_PROCESS_TEST_ADDED\" "
        "\"${RUN_PROCESS_TEST_REPLACED-unset}\" \"${RUN_PROCESS_TEST_REMOVED-unset}\"";

    EXPECT_EQ(run_shell(script, options).standard_output, "kept|new=value||unset");
}

TEST(RunProcess, RunsTheProgramThroughTheWrapper) {
    RunOptions options;
    options.wrapper = {"env", "RUN_PROCESS_TEST_WRAPPED=yes"};
    const ProcessResult result = run_shell("printf %s \"$RUN_PROCESS_TEST_WRAPPED\"", options);

    EXPECT_EQ(result.exit_status, 0) << describe_ending(result);
    EXPECT_EQ(result.standard_output, "yes");
}

TEST(RunProcess, ThrowsWhenTheProgramCannotBeRun) {
    try {
        run_process("/nonexistent/program");
        FAIL() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeout) {
    RunOptions options;
    options.timeout = 200ms;
    const ProcessResult result = run_shell("exec sleep 30", options);

    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
}

// What descriptors 0 and 1 are, and whether SIGPIPE is ignored (bit 13 of the
// ignored-signal mask), as the child sees them. Only test builtins look at the
// descriptors: the shell itself moves descriptor 1 for a redirection or a
// command substitution.
constexpr const char* describe_descriptors = R"(
in=other; [ /proc/$$/fd/0 -ef /dev/null ] && in=/dev/null
out=none; [ -e /proc/$$/fd/1 ] && out=other
[ -p /proc/$$/fd/1 ] && out=pipe
[ /proc/$$/fd/1 -ef /dev/full ] && out=/dev/full
while read -r key value; do [ "$key" = SigIgn: ] && ignored=$value; done </proc/$$/status
sigpipe=default; [ $((0x$ignored & 0x1000)) -ne 0 ] && sigpipe=ignored
echo "$in $out $sigpipe" >&2
)";

struct DescriptorCase {
    const char* name;
    StandardOutput standard_output;
    bool ignore_sigpipe;
    const char* seen;
};

void PrintTo(const DescriptorCase& descriptors, std::ostream* out) {
    *out << descriptors.name;
}

const DescriptorCase descriptor_cases[] = {
    {"pipe", StandardOutput::pipe, false, "/dev/null pipe default\n"},
    {"closed", StandardOutput::closed, false, "/dev/null none default\n"},
    {"pipe_sigpipe_ignored", StandardOutput::pipe, true, "/dev/null pipe ignored\n"},
    {"full_device", StandardOutput::full_device, false, "/dev/null /dev/full default\n"},
    {"broken_pipe_sigpipe_ignored", StandardOutput::broken_pipe, true, "/dev/null pipe ignored\n"},
};

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, AreWhatTheOptionsAskFor) {
    RunOptions options;
    options.standard_output = GetParam().standard_output;
    options.ignore_sigpipe = GetParam().ignore_sigpipe;
    const ProcessResult result = run_shell(describe_descriptors, options);

    EXPECT_EQ(result.standard_error, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(RunProcess, Descriptors, testing::ValuesIn(descriptor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, LeavesTheRunnersDescriptorsOutOfTheChild) {
    const int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(inherited, 3);
    const ProcessResult result =
        run_shell("[ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && echo leaked");
    close(inherited);

    EXPECT_EQ(result.standard_output, "");
}

}  // namespace
