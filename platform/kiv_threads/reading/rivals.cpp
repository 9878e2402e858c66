#include "reading/rivals.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "reading/gather.hpp"
#include "reading/gather_system.hpp"
#include "reading/kernel_files.hpp"
#include "reading/task_stat.hpp"

namespace kiv::diagnostics {

namespace {

constexpr const char* proc_path = "/proc";

bool is_real_time(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Whether `candidate` may run ahead of `contender` on a CPU they share. A
// deadline thread outranks every other policy; among real-time threads the
// scheduler keeps a thread waiting behind one of its own priority that got
// the CPU first, so an equal priority counts.
bool can_hold_off(const Rival& candidate, const Contender& contender) {
    if (candidate.policy == SCHED_DEADLINE) {
        return true;
    }
    if (contender.policy == SCHED_DEADLINE || !is_real_time(candidate.policy)) {
        return false;
    }
    return !is_real_time(contender.policy) ||
           candidate.real_time_priority >= contender.real_time_priority;
}

bool stronger(const Rival* one, const Rival* other) {
    const auto rank = [](const Rival& rival) {
        return std::tuple(rival.policy != SCHED_DEADLINE, -rival.real_time_priority, rival.pid,
                          rival.tid);
    };
    return rank(*one) < rank(*other);
}

// A thread that has ended since its folder was listed.
bool has_ended(int error_number) {
    return error_number == ENOENT || error_number == ESRCH;
}

// What the scan of /proc keeps from process to process, so that thousands of
// threads cost a few allocations, not several each.
struct Scan {
    std::vector<Rival> candidates;
    std::size_t processes_unreadable = 0;
    std::vector<pid_t> tids;
    std::string line;
    std::vector<unsigned long> mask = std::vector<unsigned long>(affinity_mask_first_words);
};

// "<number><suffix>" in `path`, such as "1234/stat", to open relative to the
// folder that lists the number; `suffix` is at most a dozen bytes.
const char* numbered_path(std::array<char, 32>& path, pid_t number, std::string_view suffix) {
    const auto [end, error] = std::to_chars(path.data(), path.data() + 16, number);
    std::memcpy(end, suffix.data(), suffix.size());
    end[suffix.size()] = '\0';
    return path.data();
}

// Adds the real-time and deadline threads of one process to the scan's
// candidates. False when some of it could not be read, for another reason
// than that it ended.
bool read_process(int proc, pid_t pid, Scan& scan) {
    std::array<char, 32> path;
    const FileDescriptor tasks(
        openat(proc, numbered_path(path, pid, "/task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.get() < 0) {
        return has_ended(errno);
    }
    scan.tids.clear();
    const int list_error = for_each_directory_entry(tasks.get(), [&scan](std::string_view name) {
        pid_t tid = 0;
        if (parse_number(name, tid)) {
            scan.tids.push_back(tid);
        }
    });
    if (list_error != 0) {
        return has_ended(list_error);
    }
    bool whole = true;
    for (const pid_t tid : scan.tids) {
        // A stat line is a few hundred bytes.
        const int read_error =
            read_file(tasks.get(), numbered_path(path, tid, "/stat"), scan.line, 1024);
        if (read_error != 0) {
            whole = whole && has_ended(read_error);
            continue;
        }
        // The kernel clears a stat file whose thread is being torn down.
        const auto stat = parse_task_stat(scan.line);
        if (!stat || !is_real_time_or_deadline(stat->policy)) {
            continue;
        }
        Rival rival{.pid = pid,
                    .tid = tid,
                    .name = std::string(stat->name),
                    .policy = stat->policy,
                    .real_time_priority = stat->real_time_priority};
        if (const int affinity_error = read_affinity(tid, scan.mask, rival.affinity)) {
            whole = whole && has_ended(affinity_error);
            continue;
        }
        scan.candidates.push_back(std::move(rival));
    }
    return whole;
}

}  // namespace

Rivals rivals_among(const Contender& contender, std::span<const Rival> candidates,
                    std::size_t most_named) {
    std::vector<const Rival*> found;
    for (const Rival& candidate : candidates) {
        if (can_hold_off(candidate, contender) &&
            share_a_cpu(candidate.affinity, contender.affinity)) {
            found.push_back(&candidate);
        }
    }
    const std::size_t named = std::min(most_named, found.size());
    const auto named_end = found.begin() + static_cast<std::ptrdiff_t>(named);
    std::partial_sort(found.begin(), named_end, found.end(), stronger);
    Rivals rivals;
    rivals.count = found.size();
    rivals.strongest.reserve(named);
    for (auto rival = found.begin(); rival != named_end; ++rival) {
        rivals.strongest.push_back(**rival);
    }
    return rivals;
}

std::vector<Fact<Rivals>> find_rivals(pid_t own_pid, std::span<const Contender> contenders,
                                      std::size_t most_named) {
    const auto unavailable = [&contenders](int error) {
        return std::vector<Fact<Rivals>>(contenders.size(), failure_of(proc_path, error));
    };
    const FileDescriptor proc(open(proc_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        return unavailable(errno);
    }
    Scan scan;
    // Each process is read as it is listed; /proc lists only processes, whose
    // threads are in their task folders.
    const int list_error = for_each_directory_entry(proc.get(), [&](std::string_view name) {
        pid_t pid = 0;
        if (parse_number(name, pid) && pid != own_pid && !read_process(proc.get(), pid, scan)) {
            ++scan.processes_unreadable;
        }
    });
    if (list_error != 0) {
        return unavailable(list_error);
    }
    std::vector<Fact<Rivals>> found;
    found.reserve(contenders.size());
    for (const Contender& contender : contenders) {
        Rivals rivals = rivals_among(contender, scan.candidates, most_named);
        rivals.processes_unreadable = scan.processes_unreadable;
        found.emplace_back(std::move(rivals));
    }
    return found;
}

// The kernel splits its command line as next_arg does: at spaces outside
// double quotes; a quote that opens a parameter is dropped, and so is the one
// that closes a parameter without a value. Its early parameters, threadirqs
// among them, are matched by name whatever the value, so "threadirqs=0"
// threads interrupts too.
bool threadirqs_on_command_line(std::string_view command_line) {
    // The kernel matches the name alone, so threadirqs=0 threads them too.
    bool found = false;
    for_each_kernel_parameter(command_line,
                              [&found](std::string_view name, std::string_view, bool) {
                                  found = found || name == "threadirqs";
                              });
    return found;
}

Fact<InterruptThreads> interrupt_threads(const Fact<Preemption>& built_for,
                                         const Fact<std::string>& command_line) {
    if (const auto* model = known(built_for); model != nullptr && *model == Preemption::real_time) {
        return InterruptThreads::real_time_kernel;
    }
    const auto* text = known(command_line);
    if (text == nullptr) {
        return std::get<Unavailable>(command_line);
    }
    return threadirqs_on_command_line(*text) ? InterruptThreads::threadirqs
                                             : InterruptThreads::not_threaded;
}

}  // namespace kiv::diagnostics
