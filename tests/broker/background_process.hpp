#pragma once

// A program that runs beside a test, such as a bus daemon or a broker, for as
// long as the object lives. The run_process runner waits for its child to end;
// these children serve until the test is done with them.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace broker_fixtures {

struct BackgroundOptions {
    std::vector<std::string> arguments;
    // Set on top of the test's own environment; a variable without a value is removed.
    std::map<std::string, std::optional<std::string>> environment;
};

// Starts the program in a process group of its own, standard input /dev/null and
// standard output and error pipes that a thread of this object drains, so a chatty
// child never blocks on a full pipe. On destruction the whole group is killed and
// the child reaped. Throws std::system_error when the program cannot be started.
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

    // Kills the process group and reaps the child; later calls do nothing.
    void stop();

  private:
    void drain(int output, int error);
    bool append(int end, std::string& text, bool& open);

    pid_t pid_ = -1;
    // Written by stop(): a descendant that left the group could hold the pipes
    // open for ever, so the drainer stops on this rather than on their end.
    std::array<int, 2> wake_drainer_{-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable output_changed_;
    std::string standard_output_;
    std::string standard_error_;
    bool output_closed_ = false;
    std::jthread drainer_;
};

// Whether `program` is an executable file in PATH (or at that path, when it has a slash).
bool can_run(std::string_view program);

}  // namespace broker_fixtures
