#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

#include "null_terminated_list.hpp"

namespace test_support {

namespace {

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
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

[[noreturn]] void throw_errno(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

// Close-on-exec on both ends, so no other child inherits them; the child that
// should have an end moves it onto 0, 1 or 2, which clears the flag.
Pipe make_pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Descriptor open_device(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno, std::string("open ") + path);
    }
    return Descriptor(fd);
}

std::string without_zero_bytes(std::string text, std::string_view what) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " holds a zero byte");
    }
    return text;
}

NullTerminatedList command_line(std::string_view program, const RunOptions& options) {
    NullTerminatedList list;
    for (const auto& word : options.wrapper) {
        list.add(without_zero_bytes(word, "a wrapper word"));
    }
    list.add(without_zero_bytes(std::string(program), "the program path"));
    for (const auto& argument : options.arguments) {
        list.add(without_zero_bytes(argument, "an argument"));
    }
    return list;
}

NullTerminatedList environment_of(const RunOptions& options) {
    NullTerminatedList list;
    if (!options.clear_environment) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (!options.environment.contains(std::string(text.substr(0, text.find('='))))) {
                list.add(std::string(text));
            }
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw std::invalid_argument("bad environment variable name: " + name);
        }
        if (value) {
            list.add(without_zero_bytes(name + "=" + *value, "an environment variable"));
        }
    }
    return list;
}

// In the child: puts `fd` on `target`, leaving it open across exec.
bool move_to(int fd, int target) {
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

struct ChildSetup {
    int standard_input = -1;
    int standard_output = -1;  // -1: leave descriptor 1 closed
    int standard_error = -1;
    int exec_failure = -1;  // receives errno if the exec fails
    bool ignore_sigpipe = false;
};

// In the child: hands errno to the runner, which throws it.
[[noreturn]] void fail_in_child(int exec_failure) {
    const int error_number = errno;
    [[maybe_unused]] const auto written = write(exec_failure, &error_number, sizeof error_number);
    _exit(127);
}

[[noreturn]] void become_child(const ChildSetup& setup, char** argv, char** envp) {
    if (!move_to(setup.standard_input, STDIN_FILENO) ||
        !move_to(setup.standard_error, STDERR_FILENO)) {
        fail_in_child(setup.exec_failure);
    }
    if (setup.standard_output < 0) {
        close(STDOUT_FILENO);
    } else if (!move_to(setup.standard_output, STDOUT_FILENO)) {
        fail_in_child(setup.exec_failure);
    }
    // Whatever the runner inherited stays out of the child.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    // An ignored signal and a blocked mask survive exec, so the runner's own must
    // not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);

    execvpe(argv[0], argv, envp);
    fail_in_child(setup.exec_failure);
}

// Reads both pipes as the child writes, so that neither can fill up and stall it.
// Returns false when the deadline passed first.
bool collect(Descriptor& out, Descriptor& err, std::string& out_text, std::string& err_text,
             std::chrono::steady_clock::time_point deadline) {
    std::array<char, 65536> buffer{};
    std::array<std::pair<Descriptor*, std::string*>, 2> streams{
        {{&out, &out_text}, {&err, &err_text}}};
    while (out.is_open() || err.is_open()) {
        std::array<pollfd, 2> watched{};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // poll skips negative descriptors.
            watched[i] = {streams[i].first->get(), POLLIN, 0};
        }
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            return false;
        }
        const int ready = poll(watched.data(), watched.size(), static_cast<int>(remaining.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "poll");
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            const ssize_t count = read(watched[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                streams[i].second->append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                streams[i].first->close();
            }
        }
    }
    return true;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno(errno, "waitpid");
        }
    }
    return status;
}

}  // namespace

ProcessResult run_process(std::string_view program, const RunOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    NullTerminatedList argv = command_line(program, options);
    NullTerminatedList envp = environment_of(options);

    Descriptor standard_input = open_device("/dev/null", O_RDONLY);
    Pipe error_pipe = make_pipe();
    Pipe exec_failure_pipe = make_pipe();
    Pipe output_pipe;
    Descriptor full_device;
    ChildSetup setup;
    setup.standard_input = standard_input.get();
    setup.standard_error = error_pipe.write_end.get();
    setup.exec_failure = exec_failure_pipe.write_end.get();
    setup.ignore_sigpipe = options.ignore_sigpipe;
    switch (options.standard_output) {
        case StandardOutput::pipe:
            output_pipe = make_pipe();
            setup.standard_output = output_pipe.write_end.get();
            break;
        case StandardOutput::closed:
            break;
        case StandardOutput::full_device:
            full_device = open_device("/dev/full", O_WRONLY);
            setup.standard_output = full_device.get();
            break;
        case StandardOutput::broken_pipe:
            output_pipe = make_pipe();
            output_pipe.read_end.close();
            setup.standard_output = output_pipe.write_end.get();
            break;
    }

    char** const argv_pointers = argv.get();
    char** const envp_pointers = envp.get();
    const pid_t pid = fork();
    if (pid < 0) {
        throw_errno(errno, "fork");
    }
    if (pid == 0) {
        become_child(setup, argv_pointers, envp_pointers);
    }

    // Only the child's copies may stay open, or the reads below never see the end.
    output_pipe.write_end.close();
    error_pipe.write_end.close();
    exec_failure_pipe.write_end.close();

    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = read(exec_failure_pipe.read_end.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        wait_for(pid);
        throw_errno(exec_error, "cannot run " + std::string(argv_pointers[0]));
    }

    ProcessResult result;
    result.pid = pid;
    if (!collect(output_pipe.read_end, error_pipe.read_end, result.standard_output,
                 result.standard_error, deadline)) {
        result.timed_out = true;
        kill(pid, SIGKILL);
    }
    const int status = wait_for(pid);
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string describe_ending(const ProcessResult& result) {
    std::string text;
    if (result.exit_status) {
        text = "exited with status " + std::to_string(*result.exit_status);
    } else if (result.signal) {
        text = "killed by signal " + std::to_string(*result.signal) + " (" +
               strsignal(*result.signal) + ")";
    } else {
        text = "ended in an unknown way";
    }
    if (result.timed_out) {
        text += " after timing out";
    }
    return text;
}

void preload(RunOptions& options, std::string_view library) {
    options.environment["LD_PRELOAD"] = std::string(library);
    std::string sanitizer_options = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited) {
        sanitizer_options = std::string(inherited) + ":" + sanitizer_options;
    }
    options.environment["ASAN_OPTIONS"] = sanitizer_options;
}

}  // namespace test_support
