#include "reading/gather.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bus/real_time_portal.hpp"
#include "reading/cpu_power.hpp"
#include "reading/device_interrupts.hpp"
#include "reading/gather_system.hpp"
#include "reading/group_cpu.hpp"
#include "reading/kernel_files.hpp"
#include "reading/rivals.hpp"
#include "reading/task_stat.hpp"
#include "reading/task_waits.hpp"
#include "reading/user_configuration.hpp"
#include "scheduling_attributes.hpp"

namespace kiv::diagnostics {

int read_affinity(pid_t tid, std::vector<unsigned long>& mask, CpuList& cpus) {
    // Room for a million CPUs, far beyond any kernel's, so that growing ends
    // even where the kernel refuses for another reason.
    constexpr std::size_t most_words = (std::size_t{1} << 20) / (8 * sizeof(unsigned long));
    for (;;) {
        // The raw call says how many bytes of the mask the kernel filled in.
        const long filled =
            syscall(SYS_sched_getaffinity, tid, mask.size() * sizeof(unsigned long), mask.data());
        if (filled >= 0) {
            cpus = cpus_in_affinity_mask(mask, static_cast<std::size_t>(filled));
            return 0;
        }
        // The kernel refuses a mask smaller than its own, which is as large
        // as the CPUs it could ever bring online.
        if (errno != EINVAL || mask.size() >= most_words) {
            return errno;
        }
        mask.resize(std::max<std::size_t>(1, 2 * mask.size()));
    }
}

CpuList cpus_in_affinity_mask(std::span<const unsigned long> words, std::size_t filled_bytes) {
    constexpr std::size_t word_bytes = sizeof(unsigned long);
    const std::size_t word_count =
        std::min(words.size(), (filled_bytes + word_bytes - 1) / word_bytes);
    CpuList cpus;
    for (std::size_t word = 0; word < word_count; ++word) {
        for (unsigned long bits = words[word]; bits != 0; bits &= bits - 1) {
            cpus.push_back(static_cast<unsigned>(word * 8 * word_bytes + std::countr_zero(bits)));
        }
    }
    return cpus;
}

namespace {

Fact<CpuList> affinity_fact(int error_number, CpuList cpus) {
    if (error_number != 0) {
        return failure_of("sched_getaffinity", error_number);
    }
    return cpus;
}

Fact<Scheduling> read_scheduling(pid_t tid) {
    SchedAttr attributes{};
    if (syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0) != 0) {
        return failure_of("sched_getattr", errno);
    }
    return Scheduling{.attributes = attributes};
}

// The process's name is its first thread's, whose row the thread table has
// read already where it lists it. Where /proc/self/stat cannot be read either,
// as when /proc is not mounted in a sandbox, prctl gives a name too; but it is
// the calling thread's, which is the process's only on the main thread or in a
// thread that was never renamed.
Fact<std::string> read_process_name(pid_t pid, const Fact<std::vector<ThreadRow>>& threads) {
    if (const auto* rows = known(threads)) {
        const auto leader =
            std::lower_bound(rows->begin(), rows->end(), pid,
                             [](const ThreadRow& row, pid_t tid) { return row.tid < tid; });
        if (leader != rows->end() && leader->tid == pid) {
            return leader->name;
        }
    }
    auto from_stat =
        read_parsed("/proc/self/stat", [](std::string_view line) -> std::optional<std::string> {
            const auto stat = parse_task_stat(line);
            if (!stat) {
                return std::nullopt;
            }
            return std::string(stat->name);
        });
    if (known(from_stat) != nullptr) {
        return from_stat;
    }
    // The kernel writes at most 16 bytes, the terminating zero among them.
    std::array<char, 17> name{};
    if (prctl(PR_GET_NAME, name.data(), 0, 0, 0) != 0) {
        return from_stat;
    }
    return std::string(name.data());
}

// Capabilities belong to each thread; this asks about the calling one.
int read_capability_sets(std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data.data()) == 0 ? 0 : errno;
}

bool holds(std::uint32_t set, unsigned capability) {
    return (set & (1U << (capability % 32))) != 0;
}

// The calling thread's capability sets as its status file shows them:
// "CapInh:", "CapPrm:", "CapEff:", "CapBnd:" and, from Linux 4.3 on, "CapAmb:",
// each a mask in hexadecimal.
struct StatusCapabilities {
    std::uint64_t inheritable = 0;
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
    std::uint64_t bounding = 0;
    std::uint64_t ambient = 0;
};

std::optional<StatusCapabilities> capabilities_in_status(const Fact<std::string>& status) {
    const auto* text = known(status);
    if (!text) {
        return std::nullopt;
    }
    const auto mask = [text](std::string_view key, std::uint64_t& value) {
        const auto field = status_value(*text, key);
        if (!field) {
            return false;
        }
        const char* end = field->data() + field->size();
        const auto [last, error] = std::from_chars(field->data(), end, value, 16);
        return error == std::errc{} && last == end && !field->empty();
    };
    StatusCapabilities sets;
    if (!mask("CapInh", sets.inheritable) || !mask("CapPrm", sets.permitted) ||
        !mask("CapEff", sets.effective) || !mask("CapBnd", sets.bounding)) {
        return std::nullopt;
    }
    // Kernels before 4.3 have no ambient set, and so nothing in it.
    if (status_value(*text, "CapAmb") && !mask("CapAmb", sets.ambient)) {
        return std::nullopt;
    }
    return sets;
}

bool in_mask(std::uint64_t mask, unsigned capability) {
    return capability < 64 && ((mask >> capability) & 1U) != 0;
}

Fact<CapabilitySets> read_cap_sys_nice(const std::optional<StatusCapabilities>& from_status) {
    if (from_status) {
        return CapabilitySets{.effective = in_mask(from_status->effective, CAP_SYS_NICE),
                              .permitted = in_mask(from_status->permitted, CAP_SYS_NICE),
                              .inheritable = in_mask(from_status->inheritable, CAP_SYS_NICE),
                              .bounding = in_mask(from_status->bounding, CAP_SYS_NICE),
                              .ambient = in_mask(from_status->ambient, CAP_SYS_NICE)};
    }
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (const int error = read_capability_sets(data)) {
        return failure_of("capget", error);
    }
    const auto& word = data[CAP_SYS_NICE / 32];
    CapabilitySets sets;
    sets.effective = holds(word.effective, CAP_SYS_NICE);
    sets.permitted = holds(word.permitted, CAP_SYS_NICE);
    sets.inheritable = holds(word.inheritable, CAP_SYS_NICE);
    const int bounding = prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0);
    if (bounding < 0) {
        return failure_of("prctl(PR_CAPBSET_READ)", errno);
    }
    sets.bounding = bounding == 1;
    // Kernels before 4.3 have no ambient set, and so nothing in it.
    const int ambient = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_NICE, 0, 0);
    sets.ambient = ambient == 1;
    return sets;
}

// With CAP_IPC_LOCK effective, RLIMIT_MEMLOCK does not bound mlock.
Fact<bool> read_cap_ipc_lock(const std::optional<StatusCapabilities>& from_status) {
    if (from_status) {
        return in_mask(from_status->effective, CAP_IPC_LOCK);
    }
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (const int error = read_capability_sets(data)) {
        return failure_of("capget", error);
    }
    return holds(data[CAP_IPC_LOCK / 32].effective, CAP_IPC_LOCK);
}

// The status file's "VmLck:\t<n> kB" line: the memory is the process's, so
// any of its threads' files shows it.
Fact<std::uint64_t> locked_bytes_in_status(const Fact<std::string>& status) {
    const auto* text = known(status);
    if (!text) {
        return std::get<Unavailable>(status);
    }
    const auto value = status_value(*text, "VmLck");
    std::uint64_t kib = 0;
    if (!value || !value->ends_with(" kB") ||
        !parse_number(value->substr(0, value->size() - 3), kib) || kib > unlimited / 1024) {
        return unexpected_contents(calling_thread_status_path);
    }
    return kib * 1024;
}

// The initial user namespace maps every id to itself: one line "0 0 4294967295".
Fact<bool> in_user_namespace(int read_error, std::string_view map) {
    constexpr const char* path = "/proc/self/uid_map";
    if (read_error != 0) {
        return failure_of(path, read_error);
    }
    const auto parsed = [](std::string_view map) -> std::optional<bool> {
        // The mapping's fields, each one number, however they are padded.
        std::vector<std::string_view> fields;
        for (std::size_t start = map.find_first_not_of(" \n"); start != std::string_view::npos;
             start = map.find_first_not_of(" \n", start)) {
            const auto end = std::min(map.find_first_of(" \n", start), map.size());
            fields.push_back(map.substr(start, end - start));
            start = end;
        }
        std::uint64_t number = 0;
        const auto is_number = [&number](std::string_view field) {
            return parse_number(field, number);
        };
        if (fields.empty() || fields.size() % 3 != 0 ||
            !std::all_of(fields.begin(), fields.end(), is_number)) {
            return std::nullopt;
        }
        const std::vector<std::string_view> identity{"0", "0", "4294967295"};
        return fields != identity;
    }(map);
    if (!parsed) {
        return unexpected_contents(path);
    }
    return *parsed;
}

Fact<bool> read_cap_sys_resource_bounding(const std::optional<StatusCapabilities>& from_status) {
    if (from_status) {
        return in_mask(from_status->bounding, CAP_SYS_RESOURCE);
    }
    const int bounding = prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0);
    if (bounding < 0) {
        return failure_of("prctl(PR_CAPBSET_READ)", errno);
    }
    return bounding == 1;
}

// The status file's "NoNewPrivs:" line, where the file was read; prctl where
// it was not.
Fact<bool> read_no_new_privs(const Fact<std::string>& status) {
    if (const auto* text = known(status)) {
        if (const auto value = status_value(*text, "NoNewPrivs"); value == "0" || value == "1") {
            return *value == "1";
        }
    }
    const int set = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (set < 0) {
        return failure_of("prctl(PR_GET_NO_NEW_PRIVS)", errno);
    }
    return set == 1;
}

// Each module that labels processes has a file of its own under attr; the
// shared attr/current shows one of them, or the only one, such as SELinux,
// whose label has no file of its own on older kernels.
Fact<std::vector<SecurityLabel>> read_security_labels() {
    struct Source {
        std::string_view module;
        const char* path;
    };
    constexpr std::array<Source, 3> sources{{
        {"apparmor", "/proc/self/attr/apparmor/current"},
        {"smack", "/proc/self/attr/smack/current"},
        {"", "/proc/self/attr/current"},
    }};
    std::array<std::string, sources.size()> contents;
    std::array<SecurityAttributeRead, sources.size()> reads;
    // The kernel answers the shared file from the first module that labels
    // processes, so where it has none, neither module's own file is asked.
    const std::size_t shared = sources.size() - 1;
    const int shared_error = read_file(AT_FDCWD, sources[shared].path, contents[shared]);
    const bool none_active = shared_error == EINVAL || shared_error == ENOENT;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const int error = index == shared ? shared_error
                          : none_active   ? ENOENT
                                        : read_file(AT_FDCWD, sources[index].path, contents[index]);
        reads[index] = {sources[index].module, sources[index].path, error, contents[index]};
    }
    return security_labels_from(reads);
}

// The 64-bit interface: where rlim_t is 32 bits wide, getrlimit shows any
// limit beyond them as unlimited.
Fact<ResourceLimit> read_limit(int resource) {
    rlimit64 limit{};
    if (getrlimit64(static_cast<__rlimit_resource>(resource), &limit) != 0) {
        return failure_of("getrlimit", errno);
    }
    auto value = [](rlim64_t raw) -> std::uint64_t {
        return raw == RLIM64_INFINITY ? unlimited : raw;
    };
    return ResourceLimit{value(limit.rlim_cur), value(limit.rlim_max)};
}

Fact<CpuList> read_online_cpus() {
    return read_parsed("/sys/devices/system/cpu/online", parse_cpu_list);
}

Fact<RealTimeThrottling> read_real_time_throttling() {
    auto runtime = read_number<std::int64_t>("/proc/sys/kernel/sched_rt_runtime_us");
    if (const auto* failure = std::get_if<Unavailable>(&runtime)) {
        return *failure;
    }
    auto period = read_number<std::int64_t>("/proc/sys/kernel/sched_rt_period_us");
    if (const auto* failure = std::get_if<Unavailable>(&period)) {
        return *failure;
    }
    return RealTimeThrottling{std::get<std::int64_t>(runtime), std::get<std::int64_t>(period)};
}

Fact<bool> read_autogroup_enabled() {
    return read_parsed("/proc/sys/kernel/sched_autogroup_enabled",
                       [](std::string_view contents) -> std::optional<bool> {
                           const std::string_view text = trimmed(contents);
                           if (text != "0" && text != "1") {
                               return std::nullopt;
                           }
                           return text == "1";
                       });
}

// /proc/self/autogroup reads like "/autogroup-42 nice 0".
Fact<int> read_autogroup_nice() {
    return read_parsed("/proc/self/autogroup", [](std::string_view contents) -> std::optional<int> {
        constexpr std::string_view marker = " nice ";
        const std::string_view text = trimmed(contents);
        const auto at = text.rfind(marker);
        int nice = 0;
        if (at == std::string_view::npos || !parse_number(text.substr(at + marker.size()), nice)) {
            return std::nullopt;
        }
        return nice;
    });
}

Fact<PriorityRange> read_priority_range(int policy) {
    const int min = sched_get_priority_min(policy);
    if (min < 0) {
        return failure_of("sched_get_priority_min", errno);
    }
    const int max = sched_get_priority_max(policy);
    if (max < 0) {
        return failure_of("sched_get_priority_max", errno);
    }
    return PriorityRange{min, max};
}

// sched_rr_get_interval answers only for a thread that already runs under
// SCHED_RR (others get 0), so the system-wide quantum comes from its sysctl.
Fact<std::chrono::nanoseconds> read_round_robin_time_slice() {
    const auto milliseconds = read_number<std::int64_t>("/proc/sys/kernel/sched_rr_timeslice_ms");
    if (const auto* failure = std::get_if<Unavailable>(&milliseconds)) {
        return *failure;
    }
    return std::chrono::milliseconds(std::get<std::int64_t>(milliseconds));
}

// A thread that has ended since the task folder was listed.
bool has_ended(int error_number) {
    return error_number == ENOENT || error_number == ESRCH;
}

// Lists the task folder straight into thread ids, from the descriptor that
// later opens each stat file. Returns 0, or the error number.
int list_tids(int tasks, std::vector<pid_t>& tids) {
    return for_each_directory_entry(tasks, [&tids](std::string_view name) {
        pid_t tid = 0;
        if (parse_number(name, tid)) {
            tids.push_back(tid);
        }
    });
}

// Nanoseconds since boot, as the start times in stat files count them.
std::uint64_t boot_time_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// What a thread waited, from its schedstat and status files under `tasks`;
// `path` is room for "<tid>/" and the file's name. `text` is a buffer kept
// between threads. The calling thread's status, read already, is `status`;
// null for another thread's.
Fact<ThreadWaits> read_waits(int tasks, pid_t tid, std::uint64_t start_time,
                             std::array<char, 32>& path, std::string& text,
                             const std::string* status) {
    const auto in_folder = [&path, tid](std::string_view file) {
        auto [end, error] = std::to_chars(path.data(), path.data() + 16, tid);
        *end++ = '/';
        std::memcpy(end, file.data(), file.size());
        end[file.size()] = '\0';
        return path.data();
    };
    ThreadWaits waits;
    if (const int error = read_file(tasks, in_folder("schedstat"), text)) {
        return failure_of("/proc/self/task/<tid>/schedstat", error);
    }
    const auto run_delay = run_delay_in_schedstat(text);
    if (!run_delay) {
        return unexpected_contents("/proc/self/task/<tid>/schedstat");
    }
    if (status == nullptr) {
        if (const int error = read_file(tasks, in_folder("status"), text)) {
            return failure_of("/proc/self/task/<tid>/status", error);
        }
        status = &text;
    }
    const auto switches = involuntary_switches_in_status(*status);
    if (!switches) {
        return unexpected_contents("/proc/self/task/<tid>/status");
    }
    waits.run_delay_ns = *run_delay;
    waits.involuntary_switches = *switches;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second > 0) {
        const auto ticks = static_cast<std::uint64_t>(ticks_per_second);
        const std::uint64_t started_ns =
            start_time / ticks * 1'000'000'000 + start_time % ticks * 1'000'000'000 / ticks;
        const std::uint64_t now_ns = boot_time_now_ns();
        waits.lifetime_ns = now_ns > started_ns ? now_ns - started_ns : 0;
    }
    return waits;
}

// `mask` is the affinity mask that the report keeps for every thread. The
// waits are read for the calling thread and the real-time and deadline ones.
Fact<std::vector<ThreadRow>> read_threads(const CallingThread& calling,
                                          const Fact<std::string>& calling_status,
                                          std::vector<unsigned long>& mask) {
    const pid_t calling_thread = calling.tid;
    constexpr const char* path = "/proc/self/task";
    const FileDescriptor tasks(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.get() < 0) {
        return failure_of(path, errno);
    }
    std::vector<pid_t> tids;
    if (const int error = list_tids(tasks.get(), tids)) {
        return failure_of(path, error);
    }
    std::sort(tids.begin(), tids.end());
    // A process in a pid namespace of its own that sees another namespace's
    // /proc finds other numbers there than its own threads', and a system call
    // given one of them would name another thread or none.
    if (!std::binary_search(tids.begin(), tids.end(), calling_thread)) {
        return Unavailable{path,
                           "the calling thread is not listed, so /proc is from another "
                           "pid namespace"};
    }

    std::vector<ThreadRow> rows;
    rows.reserve(tids.size());
    std::string line;
    std::array<char, 32> stat_path;
    for (const pid_t tid : tids) {
        const auto [end, error] = std::to_chars(stat_path.data(), stat_path.data() + 16, tid);
        std::memcpy(end, "/stat", sizeof "/stat");
        // A stat line is a few hundred bytes.
        const int read_error = read_file(tasks.get(), stat_path.data(), line, 1024);
        if (has_ended(read_error)) {
            continue;
        }
        ThreadRow row;
        row.tid = tid;
        if (read_error != 0) {
            return failure_of("/proc/self/task/<tid>/stat", read_error);
        }
        const auto stat = parse_task_stat(line);
        if (!stat) {
            // The kernel clears a stat file whose thread is being torn down.
            continue;
        }
        row.name = stat->name;
        row.policy = stat->policy;
        row.real_time_priority = stat->real_time_priority;
        row.nice = stat->nice;
        row.start_time = stat->start_time;
        row.minor_faults = stat->minor_faults;
        row.major_faults = stat->major_faults;
        if (tid == calling_thread) {
            row.affinity = calling.affinity;
            row.waits = read_waits(tasks.get(), tid, row.start_time, stat_path, line,
                                   known(calling_status));
        } else {
            CpuList cpus;
            const int affinity_error = read_affinity(tid, mask, cpus);
            if (has_ended(affinity_error)) {
                continue;
            }
            row.affinity = affinity_fact(affinity_error, std::move(cpus));
            if (is_real_time_or_deadline(row.policy)) {
                row.waits = read_waits(tasks.get(), tid, row.start_time, stat_path, line, nullptr);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The rivals of the process's real-time and deadline threads, and whether
// interrupts run as threads among them. Read only where the process has such a
// thread: the scan reads a file of every thread on the system. A thread whose
// affinity is unknown has no CPUs to compare, so its rivals stay unread.
void gather_rivals(Facts& facts, const Fact<std::string>& command_line) {
    auto* rows = std::get_if<std::vector<ThreadRow>>(&facts.threads);
    if (rows == nullptr || std::none_of(rows->begin(), rows->end(), [](const ThreadRow& row) {
            return is_real_time_or_deadline(row.policy);
        })) {
        return;
    }
    facts.system.interrupt_threads = interrupt_threads(facts.system.preemption, command_line);
    std::vector<Contender> contenders;
    std::vector<ThreadRow*> contending_rows;
    for (ThreadRow& row : *rows) {
        const auto* cpus = known(row.affinity);
        if (is_real_time_or_deadline(row.policy) && cpus != nullptr) {
            contenders.push_back({.tid = row.tid,
                                  .policy = row.policy,
                                  .real_time_priority = row.real_time_priority,
                                  .affinity = *cpus});
            contending_rows.push_back(&row);
        }
    }
    if (contenders.empty()) {
        return;
    }
    auto found = find_rivals(facts.pid, contenders);
    for (std::size_t index = 0; index < contending_rows.size(); ++index) {
        contending_rows[index]->rivals = std::move(found[index]);
    }
}

}  // namespace

Fact<std::vector<SecurityLabel>> security_labels_from(
    std::span<const SecurityAttributeRead> reads) {
    std::vector<SecurityLabel> labels;
    for (const SecurityAttributeRead& read : reads) {
        if (read.error_number == EINVAL || read.error_number == ENOENT) {
            continue;
        }
        if (read.error_number != 0) {
            return failure_of(read.path, read.error_number);
        }
        std::string_view label = read.contents;
        while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) {
            label.remove_suffix(1);
        }
        const bool listed =
            std::any_of(labels.begin(), labels.end(),
                        [label](const SecurityLabel& other) { return other.label == label; });
        if (!label.empty() && !listed) {
            labels.push_back({std::string(read.module), std::string(label)});
        }
    }
    return labels;
}

// strerror may share one buffer among threads; these texts are constant.
std::string system_error_text(int error_number) {
    if (const char* text = strerrordesc_np(error_number)) {
        return text;
    }
    return "error " + std::to_string(error_number);
}

namespace {

// The path of the running program, as a remedy that names it needs. Read
// into the heap: a caller may have given its thread no more than 16 KiB of stack.
Fact<std::string> read_program() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
        return failure_of("/proc/self/exe", errno);
    }
    if (static_cast<std::size_t>(length) == path.size()) {
        return Unavailable{"/proc/self/exe", "the path is too long"};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// The main program's headers as the kernel handed them to the loader: no file
// is opened, so what is read is what runs.
Fact<std::string> read_program_run_path() {
    const auto address = getauxval(AT_PHDR);
    const auto count = getauxval(AT_PHNUM);
    if (address == 0 || count == 0) {
        return Unavailable{"getauxval(AT_PHDR)", "the kernel passed no program headers"};
    }
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(address);
    return run_path_in_memory({{headers, static_cast<std::size_t>(count)}, address});
}

}  // namespace

Fact<std::string> run_path_in_memory(const LoadedProgramHeaders& loaded) {
    constexpr std::string_view what = "the program's dynamic section";
    std::optional<std::uintptr_t> bias;
    const ElfW(Phdr)* dynamic_header = nullptr;
    for (const auto& header : loaded.headers) {
        if (header.p_type == PT_PHDR) {
            bias = loaded.address - static_cast<std::uintptr_t>(header.p_vaddr);
        } else if (header.p_type == PT_DYNAMIC) {
            dynamic_header = &header;
        }
    }
    if (dynamic_header == nullptr) {
        return std::string();  // linked statically: no loader reads a run path
    }
    if (!bias) {
        return Unavailable{std::string(what), "the program headers do not say where they lie"};
    }
    // An address the loader mapped from a loaded segment, or nothing.
    const auto in_loaded_segment = [&](std::uintptr_t at, std::uintptr_t size) {
        return std::any_of(loaded.headers.begin(), loaded.headers.end(), [&](const auto& header) {
            const auto start = *bias + static_cast<std::uintptr_t>(header.p_vaddr);
            return header.p_type == PT_LOAD && at >= start && size <= header.p_memsz &&
                   at - start <= header.p_memsz - size;
        });
    };
    const auto dynamic_at = *bias + static_cast<std::uintptr_t>(dynamic_header->p_vaddr);
    if (!in_loaded_segment(dynamic_at, dynamic_header->p_memsz)) {
        return Unavailable{std::string(what), "it lies outside the loaded segments"};
    }
    const auto* entries = reinterpret_cast<const ElfW(Dyn)*>(dynamic_at);
    const std::size_t entry_count = dynamic_header->p_memsz / sizeof(ElfW(Dyn));
    std::optional<std::uintptr_t> strings;
    std::optional<std::uintptr_t> strings_size;
    std::optional<std::uintptr_t> run_path;
    std::optional<std::uintptr_t> old_run_path;
    for (std::size_t index = 0; index < entry_count && entries[index].d_tag != DT_NULL; ++index) {
        const auto& entry = entries[index];
        switch (entry.d_tag) {
            case DT_STRTAB:
                strings = static_cast<std::uintptr_t>(entry.d_un.d_ptr);
                break;
            case DT_STRSZ:
                strings_size = static_cast<std::uintptr_t>(entry.d_un.d_val);
                break;
            case DT_RUNPATH:
                run_path = static_cast<std::uintptr_t>(entry.d_un.d_val);
                break;
            case DT_RPATH:
                old_run_path = static_cast<std::uintptr_t>(entry.d_un.d_val);
                break;
            default:
                break;
        }
    }
    // The loader ignores DT_RPATH where DT_RUNPATH is there.
    const auto offset = run_path ? run_path : old_run_path;
    if (!offset) {
        return std::string();
    }
    if (!strings || !strings_size || *offset >= *strings_size) {
        return Unavailable{std::string(what), "its string table is missing"};
    }
    // Some loaders add the load bias to the table's address in place, others
    // leave it as linked; only one of the two lies in a loaded segment.
    std::uintptr_t table = 0;
    if (in_loaded_segment(*strings, *strings_size)) {
        table = *strings;
    } else if (in_loaded_segment(*strings + *bias, *strings_size)) {
        table = *strings + *bias;
    } else {
        return Unavailable{std::string(what), "its string table lies outside the loaded segments"};
    }
    const std::string_view text(reinterpret_cast<const char*>(table) + *offset,
                                *strings_size - *offset);
    const auto end = text.find('\0');
    if (end == std::string_view::npos) {
        return Unavailable{std::string(what), "the run path does not end in the string table"};
    }
    return std::string(text.substr(0, end));
}

// A filter belongs to a thread, which passes it on to the threads it starts,
// so the calling thread's own status is read: "Seccomp:\t<mode>", the mode as
// the kernel numbers it.
static_assert(static_cast<int>(SeccompMode::disabled) == SECCOMP_MODE_DISABLED &&
              static_cast<int>(SeccompMode::strict) == SECCOMP_MODE_STRICT &&
              static_cast<int>(SeccompMode::filter) == SECCOMP_MODE_FILTER);
std::unique_ptr<CallingThreadStatus> read_calling_thread_status() {
    auto read = std::make_unique<CallingThreadStatus>();
    CallingThreadStatus& status = *read;
    std::string text;
    if (const int error = read_file(AT_FDCWD, calling_thread_status_path, text)) {
        status.text = failure_of(calling_thread_status_path, error);
        status.seccomp = std::get<Unavailable>(status.text);
        return read;
    }
    const auto value = status_value(text, "Seccomp");
    int mode = 0;
    if (!value || !parse_number(*value, mode) || mode < 0 ||
        mode > static_cast<int>(SeccompMode::last)) {
        status.seccomp = unexpected_contents(calling_thread_status_path);
    } else {
        status.seccomp = static_cast<SeccompMode>(mode);
    }
    status.text = std::move(text);
    return read;
}

std::optional<StatusIds> ids_in_status(std::string_view status) {
    // The numbers of a line, separated by tabs or spaces.
    const auto numbers = [status](std::string_view key, std::size_t wanted,
                                  std::vector<unsigned>& values) {
        const auto line = status_value(status, key);
        if (!line) {
            return false;
        }
        values.clear();
        std::string_view rest = *line;
        while (!rest.empty()) {
            const auto end = std::min(rest.find_first_of(" \t"), rest.size());
            if (end > 0) {
                unsigned value = 0;
                if (!parse_number(rest.substr(0, end), value)) {
                    return false;
                }
                values.push_back(value);
            }
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return values.size() >= wanted;
    };
    StatusIds ids;
    std::vector<unsigned> values;
    // The ids in each pid namespace from that of /proc's mount down to the
    // thread's own, which is last: as getpid and gettid answer, also where
    // /proc was mounted in another namespace. Kernels before 4.1 write
    // neither line, and are asked.
    if (!numbers("NStgid", 1, values)) {
        return std::nullopt;
    }
    ids.pid = static_cast<pid_t>(values.back());
    if (!numbers("NSpid", 1, values)) {
        return std::nullopt;
    }
    ids.tid = static_cast<pid_t>(values.back());
    // Real, effective, saved and file system ids.
    if (!numbers("Uid", 4, values)) {
        return std::nullopt;
    }
    ids.uid = values[0];
    if (!numbers("Gid", 4, values)) {
        return std::nullopt;
    }
    const unsigned effective_gid = values[1];
    if (!numbers("Groups", 0, ids.held_gids)) {
        return std::nullopt;
    }
    ids.held_gids.push_back(effective_gid);
    if (ids.pid <= 0 || ids.tid <= 0) {
        return std::nullopt;
    }
    return ids;
}

Fact<SeccompMode> read_seccomp_mode() {
    return read_calling_thread_status()->seccomp;
}

namespace {

// The calling thread's row holds its waits, or the thread list says why there
// are none.
Fact<ThreadWaits> calling_thread_waits(const Fact<std::vector<ThreadRow>>& threads, pid_t tid) {
    const auto* rows = known(threads);
    if (!rows) {
        return std::get<Unavailable>(threads);
    }
    for (const ThreadRow& row : *rows) {
        if (row.tid == tid && row.waits) {
            return *row.waits;
        }
    }
    return Unavailable{"/proc/self/task", "the calling thread is not listed"};
}

}  // namespace

std::vector<RealTimeCpus> real_time_cpu_sets(const CallingThread& calling,
                                             const Fact<std::vector<ThreadRow>>& threads) {
    std::vector<RealTimeCpus> sets;
    if (const auto* rows = known(threads)) {
        for (const ThreadRow& row : *rows) {
            const auto* cpus = known(row.affinity);
            if (!is_real_time_or_deadline(row.policy) || cpus == nullptr || cpus->empty()) {
                continue;
            }
            const auto same = std::find_if(sets.begin(), sets.end(), [cpus](const auto& set) {
                return set.cpus == *cpus;
            });
            if (same == sets.end()) {
                sets.push_back({*cpus, {row.tid}});
            } else {
                same->threads.push_back(row.tid);
            }
        }
    }
    if (sets.empty()) {
        if (const auto* cpus = known(calling.affinity); cpus != nullptr && !cpus->empty()) {
            sets.push_back({*cpus, {}});
        }
    }
    return sets;
}

namespace {

// What else takes a real-time thread's time on the CPUs of each set, read
// once for all of their CPUs.
void gather_cpu_delays(Facts& facts, const Fact<std::string>& command_line) {
    auto& delays = facts.cpu_delays;
    delays.sets = real_time_cpu_sets(facts.calling_thread, facts.threads);
    for (const auto& set : delays.sets) {
        CpuList all;
        std::set_union(delays.cpus.begin(), delays.cpus.end(), set.cpus.begin(), set.cpus.end(),
                       std::back_inserter(all));
        delays.cpus = std::move(all);
    }
    if (delays.cpus.empty()) {
        return;
    }
    const auto* text = known(command_line);
    delays.power = std::move(*read_cpu_power(delays.cpus, text ? std::string_view(*text) : ""));
    // Each set's own counts where there are several.
    delays.interrupts = read_device_interrupts(
        delays.cpus, delays.sets.size() > 1 ? CountsPerCpu::kept : CountsPerCpu::summed);
}

}  // namespace

std::unique_ptr<Facts> gather_facts() {
    return gather_facts(*read_calling_thread_status());
}

std::unique_ptr<Facts> gather_facts(const CallingThreadStatus& status) {
    auto facts_on_heap = std::make_unique<Facts>();
    Facts& facts = *facts_on_heap;
    // The ids from the status file already read; the kernel's calls answer
    // them where /proc is not mounted.
    const auto* status_text = known(status.text);
    auto ids = status_text ? ids_in_status(*status_text) : std::nullopt;
    facts.pid = ids ? ids->pid : getpid();
    facts.program = read_program();
    facts.program_run_path = read_program_run_path();

    facts.calling_thread.tid = ids ? ids->tid : gettid();
    facts.calling_thread.scheduling = read_scheduling(facts.calling_thread.tid);
    // One mask for the calling thread and every row of the thread table.
    std::vector<unsigned long> mask(affinity_mask_first_words);
    CpuList cpus;
    const int affinity_error = read_affinity(facts.calling_thread.tid, mask, cpus);
    facts.calling_thread.affinity = affinity_fact(affinity_error, std::move(cpus));
    facts.calling_thread.kernel_has_utilization_clamps = kernel_keeps_utilization_clamps();

    const auto capabilities = capabilities_in_status(status.text);
    facts.permissions.cap_sys_nice = read_cap_sys_nice(capabilities);
    // Read once for the namespace and for the user outside it.
    std::string uid_map;
    const int uid_map_error = read_file(AT_FDCWD, "/proc/self/uid_map", uid_map, 4096, FileEnd::empty_read);
    facts.permissions.in_user_namespace = in_user_namespace(uid_map_error, uid_map);
    facts.permissions.nice_limit = read_limit(RLIMIT_NICE);
    facts.permissions.rtprio_limit = read_limit(RLIMIT_RTPRIO);
    facts.permissions.rttime_limit = read_limit(RLIMIT_RTTIME);
    facts.permissions.memlock_limit = read_limit(RLIMIT_MEMLOCK);
    facts.permissions.cap_ipc_lock = read_cap_ipc_lock(capabilities);
    facts.permissions.locked_bytes = locked_bytes_in_status(status.text);
    facts.permissions.no_new_privs = read_no_new_privs(status.text);
    facts.permissions.seccomp = status.seccomp;
    facts.permissions.security_labels = read_security_labels();
    facts.permissions.cap_sys_resource_bounding = read_cap_sys_resource_bounding(capabilities);
    facts.permissions.uid = ids ? ids->uid : getuid();
    facts.configuration = read_user_configuration(
        facts.permissions.uid,
        uid_map_error == 0 ? std::optional<std::string_view>(uid_map) : std::nullopt, {},
        ids ? std::optional<std::vector<unsigned>>(std::move(ids->held_gids)) : std::nullopt);

    facts.system.online_cpus = read_online_cpus();
    facts.system.real_time_throttling = read_real_time_throttling();
    facts.system.autogroup_enabled = read_autogroup_enabled();
    facts.system.autogroup_nice = read_autogroup_nice();
    // Read once for the preemption model, the interrupts' threads and the
    // CPUs kept apart.
    Fact<std::string> command_line = std::string();
    if (const int error = read_file(AT_FDCWD, "/proc/cmdline", std::get<std::string>(command_line))) {
        command_line = failure_of("/proc/cmdline", error);
    }
    gather_groups_and_preemption(facts.system, command_line);

    facts.priority_ranges.other = read_priority_range(SCHED_OTHER);
    facts.priority_ranges.batch = read_priority_range(SCHED_BATCH);
    facts.priority_ranges.idle = read_priority_range(SCHED_IDLE);
    facts.priority_ranges.fifo = read_priority_range(SCHED_FIFO);
    facts.priority_ranges.round_robin = read_priority_range(SCHED_RR);
    facts.priority_ranges.round_robin_time_slice = read_round_robin_time_slice();
    facts.priority_ranges.deadline = read_priority_range(SCHED_DEADLINE);

    facts.threads = read_threads(facts.calling_thread, status.text, mask);
    facts.process_name = read_process_name(facts.pid, facts.threads);
    facts.calling_thread.waits = calling_thread_waits(facts.threads, facts.calling_thread.tid);
    gather_rivals(facts, command_line);
    gather_cpu_delays(facts, command_line);
    facts.in_flatpak_sandbox = read_in_flatpak_sandbox();
    return facts_on_heap;
}

}  // namespace kiv::diagnostics
