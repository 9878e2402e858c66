#pragma once

// Runs programs as child processes for tests that see them only from the outside:
// to their end, collecting what they wrote and how they ended (run_process), or
// beside a test for as long as it needs them, such as a bus daemon or a broker
// (BackgroundProcess). Both start the child the same way: standard input is
// /dev/null, no other descriptor of the test process reaches it, and its signal
// mask is empty and its signals at their defaults.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// The utility as this build produced it, and the library it loads, by the
// name the loader looks for.
inline constexpr std::string_view utility_path = TEST_SUPPORT_UTILITY_PATH;
inline constexpr std::string_view library_path = TEST_SUPPORT_LIBRARY_PATH;

// Set in the child on top of the test's own environment; a variable without a
// value is removed.
using Environment = std::map<std::string, std::optional<std::string>>;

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
    Environment environment;
    StandardOutput standard_output = StandardOutput::pipe;
    // Leaves SIGPIPE ignored in the child. A spawned child can only inherit an
    // ignored signal, so this also ignores it in the test process, which loses
    // nothing by that: it only reads from its children's pipes.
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

// Standard error is a pipe. Throws std::system_error when the program cannot be
// started, std::invalid_argument for an argument or variable holding a zero byte.
// Under qemu-user, which runs the vfork of posix_spawn as a fork, a program that
// cannot be executed shows instead as a child that exited with status 127.
ProcessResult run_process(std::string_view program, const RunOptions& options = {});

// Preloads a stand-in library into the child. In a sanitized build the stand-in
// then comes before the sanitizer's runtime, which the sanitizer refuses unless
// told this order is intended; other builds ignore that setting.
void preload(RunOptions& options, std::string_view library);

// How the child ended, e.g. "exited with status 1" or "killed by signal 13
// (Broken pipe)", for failure messages.
std::string describe_ending(const ProcessResult& result);

// Owns one file descriptor.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
};

struct BackgroundOptions {
    std::vector<std::string> arguments;
    Environment environment;
};

// Starts the program in a process group of its own, with standard output and
// error pipes that a thread of this object drains, so a chatty child never blocks
// on a full pipe. On destruction the whole group is killed and the child reaped.
// Throws as run_process does.
class BackgroundProcess {
  public:
    // `program` without a slash is looked up in PATH.
    BackgroundProcess(std::string_view program, const BackgroundOptions& options);
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }

    // The first whole line on standard output, once the child has written one.
    // Empty when the deadline passed or the child closed its output first.
    std::optional<std::string> first_output_line(std::chrono::milliseconds timeout);

    // Whatever the child wrote to standard error so far, for failure messages.
    std::string standard_error() const;

  private:
    void drain(Descriptor output, Descriptor error);
    bool keep(Descriptor& end, std::string& text);

    pid_t pid_ = -1;
    // Signalled on destruction: a descendant that left the group could hold the
    // pipes open for ever, so the drainer stops on this rather than on their end.
    Descriptor wake_drainer_;
    mutable std::mutex mutex_;
    std::condition_variable output_changed_;
    std::string standard_output_;
    std::string standard_error_;
    bool drained_ = false;  // both pipes ended, or the object is going
    std::jthread drainer_;
};

// Whether `program` is an executable file in PATH (or at that path, when it has a slash).
bool can_run(std::string_view program);

}  // namespace test_support
