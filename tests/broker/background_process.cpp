/*
 * Launches a child program with its output on two pipes and collects that output in memory while a
 * test goes on. The constructor spawns the child and then starts a thread in drain(), which polls
 * both pipes and lets append() add to the two strings under the mutex. Each change is announced on
 * the condition variable, which first_output_line() waits on. stop() works in a fixed order: kill,
 * reap, wake the thread, join it, and only then close the wake pipe that it polls.
 */
#include "background_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "null_terminated_list.hpp"

extern char** environ;

namespace broker_fixtures {

namespace {

// Takes the error number as an argument because posix_spawnp returns its error, while pipe2 leaves
// it in errno.
[[noreturn]] void throw_errno(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

// Close-on-exec on both ends: only the ends that the spawn moves onto 1 and 2
// reach the child.
std::array<int, 2> make_pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw_errno(errno, "pipe2");
    }
    return ends;
}

using test_support::NullTerminatedList;

// Leaves out inherited entries whose name the options mention, then adds those that have a value.
// With A=0, B=2 and C=3 inherited, and options A="1" and B without a value, the child gets C=3 and
// A=1.
NullTerminatedList environment_of(const BackgroundOptions& options) {
    NullTerminatedList list;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!options.environment.contains(std::string(text.substr(0, text.find('='))))) {
            list.add(std::string(text));
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            list.add(name + "=" + *value);
        }
    }
    return list;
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

// The -1 marks an end as closed, so a second call can't close a descriptor number that has been
// reused since.
void close_both(std::array<int, 2>& ends) {
    for (int& end : ends) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

}  // namespace

bool can_run(std::string_view program) {
    if (program.find('/') != std::string_view::npos) {
        return access(std::string(program).c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH only; one that is set but empty counts as a single empty
    // entry, the current directory.
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // "/a::/b" yields "/a", then an empty entry tried as ".", then "/b". Without a further
        // colon substr takes the whole rest, and the loop ends after that candidate.
        const auto colon = directories.find(':');
        const auto directory = directories.substr(0, colon);
        const std::string candidate =
            (directory.empty() ? std::string(".") : std::string(directory)) + "/" +
            std::string(program);
        struct stat status {};
        // Directories can carry execute permission too, hence the check for a regular file.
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

BackgroundProcess::BackgroundProcess(std::string_view program, const BackgroundOptions& options) {
    NullTerminatedList argv;
    argv.add(std::string(program));
    for (const auto& argument : options.arguments) {
        argv.add(argument);
    }
    NullTerminatedList envp = environment_of(options);

    wake_drainer_ = make_pipe();
    auto output = make_pipe();
    auto error = make_pipe();
    SpawnSetup setup;
    // A process group of its own, so that stopping it reaches whatever it started.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&setup.attributes, flags);
    // Zero makes the child's own pid the group number, which is what lets stop() signal the group
    // as -pid_.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals are inherited across exec; the empty mask and the default
    // actions keep the test's own settings from the child.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added, so the pipe ends must be duplicated before
    // everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&setup.actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, error[1], STDERR_FILENO);
    // Descriptors that the test process opened without close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    const int spawned = posix_spawnp(&pid_, argv.get()[0], &setup.actions, &setup.attributes,
                                     argv.get(), envp.get());
    // While this process held a write end, the drainer would never see the end of that stream.
    close(output[1]);
    output[1] = -1;
    close(error[1]);
    error[1] = -1;
    // A throwing constructor gets no destructor call, so the remaining pipe ends are closed here.
    if (spawned != 0) {
        pid_ = -1;
        close_both(output);
        close_both(error);
        close_both(wake_drainer_);
        throw_errno(spawned, "cannot run " + std::string(program));
    }
    // Started last, since the thread uses the wake pipe at once. From here on drain() owns both
    // read ends and closes them.
    drainer_ = std::jthread(
        [this, output_end = output[0], error_end = error[0]] { drain(output_end, error_end); });
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

// Reads what is there on `end` into `text`; clears `open` at the end of the
// stream. Returns whether it read anything.
bool BackgroundProcess::append(int end, std::string& text, bool& open) {
    std::array<char, 4096> buffer{};
    // Read before taking the lock, so that a read that blocks can't hold up the callers waiting
    // for the mutex.
    const ssize_t count = read(end, buffer.data(), buffer.size());
    // An interrupted read counts as progress, which makes the emptying loops in drain() try again.
    if (count < 0 && errno == EINTR) {
        return true;
    }
    // Happens once drain() has made the pipe non-blocking: it is empty for now, but some process
    // still holds its write end.
    if (count < 0 && errno == EAGAIN) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (count > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(count));
    } else {
        // Reached at the end of the stream (count 0) and on other read errors, so a failing
        // descriptor isn't polled again and again.
        open = false;
    }
    output_changed_.notify_all();
    return count > 0;
}

void BackgroundProcess::drain(int output, int error) {
    bool output_open = true;
    bool error_open = true;
    bool stopping = false;
    while ((output_open || error_open) && !stopping) {
        // poll ignores a negative descriptor. A finished pipe left in the set would report its
        // hang-up at once on each round and keep the loop spinning.
        std::array<pollfd, 3> watched{{{output_open ? output : -1, POLLIN, 0},
                                       {error_open ? error : -1, POLLIN, 0},
                                       {wake_drainer_[0], POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Non-blocking mode lets the loops below end at an empty pipe; a blocking read could wait
        // on a surviving descendant and hold up the join in stop().
        if (watched[2].revents != 0) {
            // What the child wrote before it was killed is still worth keeping.
            fcntl(output, F_SETFL, O_NONBLOCK);
            fcntl(error, F_SETFL, O_NONBLOCK);
            while (output_open && append(output, standard_output_, output_open)) {
            }
            while (error_open && append(error, standard_error_, error_open)) {
            }
            stopping = true;
            continue;
        }
        // Tests for any event, not just POLLIN, because a hang-up can come alone, and the read
        // that follows is what clears the open flag.
        if (watched[0].revents != 0) {
            append(output, standard_output_, output_open);
        }
        if (watched[1].revents != 0) {
            append(error, standard_error_, error_open);
        }
    }
    close(output);
    close(error);
    std::lock_guard lock(mutex_);
    // Set however the loop ended, so that a caller of first_output_line() doesn't sit out its
    // timeout once nothing more can arrive.
    output_closed_ = true;
    output_changed_.notify_all();
}

std::optional<std::string> BackgroundProcess::first_output_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    output_changed_.wait_for(lock, timeout, [this] {
        return output_closed_ || standard_output_.find('\n') != std::string::npos;
    });
    // Searched again because the wait also ends on timeout or closure. "ready\nmore" gives
    // "ready", an unfinished "rea" gives nothing, and a lone newline gives an empty string. The
    // text stays in place, so later calls return the same line.
    const auto end = standard_output_.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return standard_output_.substr(0, end);
}

std::string BackgroundProcess::standard_error() const {
    // The drainer may be appending at this moment, so the copy is made under the lock.
    std::lock_guard lock(mutex_);
    return standard_error_;
}

void BackgroundProcess::stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        // Reaches the child itself even if it has moved to another process group.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so it must not be signalled again.
        pid_ = -1;
    }
    if (drainer_.joinable()) {
        const char wake = 1;
        // The thread may be blocked in poll with no time limit; this byte ends that wait even if a
        // descendant keeps the output pipes open.
        [[maybe_unused]] const auto written = write(wake_drainer_[1], &wake, 1);
        drainer_.join();
    }
    close_both(wake_drainer_);
}

}  // namespace broker_fixtures
