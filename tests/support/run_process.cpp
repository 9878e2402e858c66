#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace test_support {

void Descriptor::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

[[noreturn]] void throw_errno(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

// For the posix_spawn calls, which return the error rather than set errno.
void check(int error_number, const std::string& what) {
    if (error_number != 0) {
        throw_errno(error_number, what);
    }
}

// The strings behind argv and envp, and the null-terminated pointers to them
// that posix_spawn wants.
class NullTerminatedList {
  public:
    void add(std::string text) { strings_.push_back(std::move(text)); }
    char** get() {
        pointers_.clear();
        for (auto& text : strings_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

// Close-on-exec on both ends, so no other child inherits them; the child that
// should have an end gets it moved onto 1 or 2, which clears the flag there.
Pipe make_pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

std::string without_zero_bytes(std::string text, std::string_view what) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " holds a zero byte");
    }
    return text;
}

NullTerminatedList command_line(const std::vector<std::string>& wrapper, std::string_view program,
                                const std::vector<std::string>& arguments) {
    NullTerminatedList list;
    for (const auto& word : wrapper) {
        list.add(without_zero_bytes(word, "a wrapper word"));
    }
    list.add(without_zero_bytes(std::string(program), "the program path"));
    for (const auto& argument : arguments) {
        list.add(without_zero_bytes(argument, "an argument"));
    }
    return list;
}

NullTerminatedList environment_of(const Environment& environment) {
    NullTerminatedList list;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!environment.contains(std::string(text.substr(0, text.find('='))))) {
            list.add(std::string(text));
        }
    }
    for (const auto& [name, value] : environment) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw std::invalid_argument("bad environment variable name: " + name);
        }
        if (value) {
            list.add(without_zero_bytes(name + "=" + *value, "an environment variable"));
        }
    }
    return list;
}

// What the child gets besides its command line and environment.
struct ChildSetup {
    int standard_output = -1;  // -1: descriptor 1 is closed
    int standard_error = -1;
    bool ignore_sigpipe = false;
    bool own_process_group = false;
};

// Descriptor 0 is /dev/null, 1 and 2 are what the runner chose. The runner's own
// descriptors are close-on-exec; closing from 3 on keeps out those that the test
// opened without the flag.
void set_descriptors(posix_spawn_file_actions_t& actions, const ChildSetup& child) {
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(child.standard_output < 0
              ? posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO)
              : posix_spawn_file_actions_adddup2(&actions, child.standard_output, STDOUT_FILENO),
          "posix_spawn_file_actions for standard output");
    check(posix_spawn_file_actions_adddup2(&actions, child.standard_error, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");
}

// A blocked mask and ignored signals survive exec, so the test's own must not
// reach the child: its mask is empty and every signal back at the default, except
// SIGPIPE when it should stay ignored. The child can only inherit that, so the
// test process ignores it too.
void set_signals(posix_spawnattr_t& attributes, const ChildSetup& child) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t to_default;
    sigfillset(&to_default);
    if (child.ignore_sigpipe) {
        sigdelset(&to_default, SIGPIPE);
        signal(SIGPIPE, SIG_IGN);
    }
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (child.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    check(posix_spawnattr_setflags(&attributes, flags), "posix_spawnattr_setflags");
}

// Owns the spawn attributes and file actions, which must be destroyed whatever happens.
struct SpawnSetup {
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
};

// Both runners start their children here. posix_spawnp reports a failed exec as
// its own error, so a program that cannot be run throws here and never looks like
// a child that exited with 127.
pid_t spawn(const std::vector<std::string>& wrapper, std::string_view program,
            const std::vector<std::string>& arguments, const Environment& environment,
            const ChildSetup& child) {
    NullTerminatedList argv = command_line(wrapper, program, arguments);
    NullTerminatedList envp = environment_of(environment);
    SpawnSetup setup;
    set_descriptors(setup.actions, child);
    set_signals(setup.attributes, child);
    pid_t pid = -1;
    char** const words = argv.get();
    check(posix_spawnp(&pid, words[0], &setup.actions, &setup.attributes, words, envp.get()),
          "cannot run " + std::string(words[0]));
    return pid;
}

// One read of `end`: what it gave, or nothing when nothing was there yet or the
// stream ended, and then `end` is closed.
std::string read_some(Descriptor& end) {
    std::string chunk(65536, '\0');
    const ssize_t count = read(end.get(), chunk.data(), chunk.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return {};
    }
    if (count <= 0) {
        end.close();
        return {};
    }
    chunk.resize(static_cast<std::size_t>(count));
    return chunk;
}

// Reads both pipes as the child writes, so that neither can fill up and stall it.
// Returns false when the deadline passed first.
bool collect(Descriptor& output, Descriptor& error, ProcessResult& result,
             std::chrono::steady_clock::time_point deadline) {
    const std::array<std::pair<Descriptor*, std::string*>, 2> streams{
        {{&output, &result.standard_output}, {&error, &result.standard_error}}};
    while (output.is_open() || error.is_open()) {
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
        if (ready < 0 && errno != EINTR) {
            throw_errno(errno, "poll");
        }
        for (std::size_t i = 0; ready > 0 && i < streams.size(); ++i) {
            if (watched[i].revents != 0) {
                *streams[i].second += read_some(*streams[i].first);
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
    Pipe error = make_pipe();
    Pipe output;
    ChildSetup child{.standard_error = error.write_end.get(),
                     .ignore_sigpipe = options.ignore_sigpipe};
    switch (options.standard_output) {
        case StandardOutput::pipe:
            output = make_pipe();
            child.standard_output = output.write_end.get();
            break;
        case StandardOutput::closed:
            break;
        case StandardOutput::full_device:
            output.write_end = Descriptor(open("/dev/full", O_WRONLY | O_CLOEXEC));
            if (!output.write_end.is_open()) {
                throw_errno(errno, "open /dev/full");
            }
            child.standard_output = output.write_end.get();
            break;
        case StandardOutput::broken_pipe:
            output = make_pipe();
            output.read_end.close();
            child.standard_output = output.write_end.get();
            break;
    }

    ProcessResult result;
    result.pid = spawn(options.wrapper, program, options.arguments, options.environment, child);
    // Only the child's copies may stay open, or the reads below never see the end.
    output.write_end.close();
    error.write_end.close();

    if (!collect(output.read_end, error.read_end, result, deadline)) {
        result.timed_out = true;
        kill(result.pid, SIGKILL);
    }
    const int status = wait_for(result.pid);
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

BackgroundProcess::BackgroundProcess(std::string_view program, const BackgroundOptions& options)
    : wake_drainer_(eventfd(0, EFD_CLOEXEC)) {
    if (!wake_drainer_.is_open()) {
        throw_errno(errno, "eventfd");
    }
    Pipe output = make_pipe();
    Pipe error = make_pipe();
    // A process group of its own, so that stopping it reaches whatever it started.
    pid_ = spawn({}, program, options.arguments, options.environment,
                 {.standard_output = output.write_end.get(),
                  .standard_error = error.write_end.get(),
                  .own_process_group = true});
    // Only the child's copies may stay open, or the drainer never sees the end.
    output.write_end.close();
    error.write_end.close();
    drainer_ = std::jthread(
        [this, output = std::move(output.read_end), error = std::move(error.read_end)]() mutable {
            drain(std::move(output), std::move(error));
        });
}

BackgroundProcess::~BackgroundProcess() {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    eventfd_write(wake_drainer_.get(), 1);
    drainer_.join();
}

// Reads once from `end` into `text`; returns whether that gave anything.
bool BackgroundProcess::keep(Descriptor& end, std::string& text) {
    if (!end.is_open()) {
        return false;
    }
    std::string chunk = read_some(end);
    std::lock_guard lock(mutex_);
    text += chunk;
    output_changed_.notify_all();
    return !chunk.empty();
}

void BackgroundProcess::drain(Descriptor output, Descriptor error) {
    while (output.is_open() || error.is_open()) {
        std::array<pollfd, 3> watched{{{output.get(), POLLIN, 0},
                                       {error.get(), POLLIN, 0},
                                       {wake_drainer_.get(), POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[2].revents != 0) {
            // What the child wrote before it was killed is still worth keeping,
            // but only what is there now.
            fcntl(output.get(), F_SETFL, O_NONBLOCK);
            fcntl(error.get(), F_SETFL, O_NONBLOCK);
            while (keep(output, standard_output_)) {
            }
            while (keep(error, standard_error_)) {
            }
            break;
        }
        if (watched[0].revents != 0) {
            keep(output, standard_output_);
        }
        if (watched[1].revents != 0) {
            keep(error, standard_error_);
        }
    }
    std::lock_guard lock(mutex_);
    drained_ = true;
    output_changed_.notify_all();
}

std::optional<std::string> BackgroundProcess::first_output_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    output_changed_.wait_for(lock, timeout, [this] {
        return drained_ || standard_output_.find('\n') != std::string::npos;
    });
    const auto end = standard_output_.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return standard_output_.substr(0, end);
}

std::string BackgroundProcess::standard_error() const {
    std::lock_guard lock(mutex_);
    return standard_error_;
}

bool can_run(std::string_view program) {
    if (program.find('/') != std::string_view::npos) {
        return access(std::string(program).c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = directories.find(':');
        const auto directory = directories.substr(0, colon);
        const std::string candidate =
            (directory.empty() ? std::string(".") : std::string(directory)) + "/" +
            std::string(program);
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        directories.remove_prefix(colon + 1);
    }
}

}  // namespace test_support
