#pragma once

// Runs a program as a child process and collects what it wrote and how it ended,
// for tests that see a program only from the outside.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The utility as this build produced it.
inline constexpr std::string_view utility_path = TEST_SUPPORT_UTILITY_PATH;

// What the child finds on descriptor 1.
enum class StandardOutput {
    pipe,         // read by the runner into ProcessResult::standard_output
    closed,       // nothing: descriptor 1 is closed
    full_device,  // /dev/full, where every write fails with ENOSPC
    broken_pipe,  // a pipe whose read end is closed before the child starts
};

struct RunOptions {
    // Runs the program through another, e.g. {"nice", "-n", "5"}; the first word is
    // looked up in PATH, and the program and its arguments follow the last word.
    std::vector<std::string> wrapper;
    // Any bytes except zero, which exec cannot carry.
    std::vector<std::string> arguments;
    // Set in the child on top of the runner's own environment, or of nothing at all;
    // a variable without a value is removed.
    std::map<std::string, std::optional<std::string>> environment;
    bool clear_environment = false;
    StandardOutput standard_output = StandardOutput::pipe;
    // An ignored SIGPIPE stays ignored across exec; otherwise the child starts with
    // the default, whatever the runner's own disposition is.
    bool ignore_sigpipe = false;
    // After this the child is killed, so a hung program fails its test instead of
    // stalling the suite.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ProcessResult {
    pid_t pid = 0;
    std::string standard_output;  // stays empty unless standard output is a pipe
    std::string standard_error;
    std::optional<int> exit_status;  // set when the child exited
    std::optional<int> signal;       // set when a signal ended it
    bool timed_out = false;
};

// Standard input is /dev/null and standard error a pipe; all other descriptors of
// the runner stay closed in the child. Throws std::system_error when the child
// cannot be started or the program cannot be executed, std::invalid_argument for
// an argument or variable holding a zero byte.
ProcessResult run_process(std::string_view program, const RunOptions& options = {});

// Preloads a stand-in library into the child. In a sanitized build the stand-in
// then comes before the sanitizer's runtime, which the sanitizer refuses unless
// told this order is intended; other builds ignore that setting.
void preload(RunOptions& options, std::string_view library);

// How the child ended, e.g. "exited with status 1" or "killed by signal 13
// (Broken pipe)", for failure messages.
std::string describe_ending(const ProcessResult& result);

}  // namespace test_support
