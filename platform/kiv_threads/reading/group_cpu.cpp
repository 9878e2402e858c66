#include "reading/group_cpu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "names.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

constexpr std::uint64_t lightest_weight = 1;
constexpr std::uint64_t heaviest_weight = 10000;
constexpr std::uint32_t whole_share = 10000;  // 100.00 percent, in hundredths

// Takes the first line off `text` and gives it, without its newline.
std::string_view next_line(std::string_view& text) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return line;
}

// Takes the text up to the next space off `text` and gives it.
std::string_view next_field(std::string_view& text) {
    const auto end = std::min(text.find(' '), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return field;
}

// "<whole>.<two digits>", a percentage as the kernel writes it, in hundredths:
// read as two whole numbers, so that no rounding of a binary fraction can move it.
std::optional<std::uint32_t> hundredths_in(std::string_view text) {
    const auto dot = text.find('.');
    std::uint32_t whole = 0;
    std::uint32_t fraction = 0;
    if (dot == std::string_view::npos || text.size() - dot != 3 ||
        !parse_number(text.substr(0, dot), whole) ||
        !parse_number(text.substr(dot + 1), fraction) || whole > whole_share / 100 ||
        whole * 100 + fraction > whole_share) {
        return std::nullopt;
    }
    return whole * 100 + fraction;
}

// "<kind> avg10=<share> avg60=<share> avg300=<share> total=<microseconds>".
std::optional<CpuPressure> pressure_line_in(std::string_view line, std::string_view kind) {
    if (next_field(line) != kind) {
        return std::nullopt;
    }
    CpuPressure pressure;
    for (const auto& [key, average] :
         {std::pair{std::string_view("avg10="), &CpuPressure::avg10},
          std::pair{std::string_view("avg60="), &CpuPressure::avg60},
          std::pair{std::string_view("avg300="), &CpuPressure::avg300}}) {
        const std::string_view field = next_field(line);
        if (!field.starts_with(key)) {
            return std::nullopt;
        }
        const auto share = hundredths_in(field.substr(key.size()));
        if (!share) {
            return std::nullopt;
        }
        pressure.*average = *share;
    }
    // The last field is all that remains, so a further field fails as a number.
    constexpr std::string_view total_key = "total=";
    if (!line.starts_with(total_key) ||
        !parse_number(line.substr(total_key.size()), pressure.total_us)) {
        return std::nullopt;
    }
    return pressure;
}

// Whether a list of words apart by spaces, such as cgroup.controllers'
// "cpuset cpu io memory pids\n", holds `word`.
bool words_hold(std::string_view words, std::string_view word) {
    words = trimmed(words);
    while (!words.empty()) {
        if (next_field(words) == word) {
            return true;
        }
    }
    return false;
}

// Whether any line of cpu.stat tells of throttling at all.
bool tells_of_throttling(std::string_view cpu_stat) {
    while (!cpu_stat.empty()) {
        std::string_view line = next_line(cpu_stat);
        const std::string_view key = next_field(line);
        if (key == "nr_periods" || key == "nr_throttled" || key == "throttled_usec") {
            return true;
        }
    }
    return false;
}

template <typename Value>
CpuFileFact<Value> parsed_or_unexpected(const std::string& path, std::optional<Value> value) {
    if (!value) {
        return unexpected_contents(path);
    }
    return std::move(*value);
}

// Why a group that is there shows no cpu.weight: the root group has none of
// the controller's files, nor has a group whose parent does not enable the
// controller for it. Where neither is the case, the file's absence is itself
// the failure.
CpuFileFact<std::uint64_t> why_no_weight(const std::string& directory,
                                         const std::string& weight_path) {
    // Every group, the root too, has cgroup.controllers; a folder that lacks it
    // is no group, or one removed since it was found.
    const std::string controllers_path = directory + "/cgroup.controllers";
    std::string controllers;
    if (const int error = read_file(AT_FDCWD, controllers_path.c_str(), controllers)) {
        return failure_of(controllers_path, error);
    }
    const std::string events_path = directory + "/cgroup.events";
    if (access(events_path.c_str(), F_OK) != 0) {
        if (errno == ENOENT) {
            return NoCpuFile::root_group;
        }
        return failure_of(events_path, errno);
    }
    if (!words_hold(controllers, "cpu")) {
        return NoCpuFile::controller_not_enabled;
    }
    return failure_of(weight_path, ENOENT);
}

CpuFileFact<std::uint64_t> read_weight(const std::string& directory) {
    const std::string path = directory + "/cpu.weight";
    std::string text;
    const int error = read_file(AT_FDCWD, path.c_str(), text);
    if (error == ENOENT) {
        return why_no_weight(directory, path);
    }
    if (error != 0) {
        return failure_of(path, error);
    }
    return parsed_or_unexpected(path, cpu_weight_in(text));
}

// `controller_shown`: whether the group showed the controller's cpu.weight, so
// that a missing cpu.max is the kernel's lack and not a group that is gone.
CpuFileFact<CpuMax> read_max(const std::string& directory, bool controller_shown) {
    const std::string path = directory + "/cpu.max";
    std::string text;
    const int error = read_file(AT_FDCWD, path.c_str(), text);
    if (error == ENOENT && controller_shown) {
        return NoCpuFile::no_bandwidth_control;
    }
    if (error != 0) {
        return failure_of(path, error);
    }
    return parsed_or_unexpected(path, cpu_max_in(text));
}

// cpu.stat is there in every group but the root; it tells of throttling only
// where the kernel keeps a cap per group, which some kernels do for a
// scheduler other than the fair one alone, showing cpu.max without it.
CpuFileFact<CpuThrottling> read_throttling(const std::string& directory,
                                           const CpuFileFact<CpuMax>& max) {
    if (const auto* none = std::get_if<NoCpuFile>(&max)) {
        return *none;
    }
    const std::string path = directory + "/cpu.stat";
    std::string text;
    if (const int error = read_file(AT_FDCWD, path.c_str(), text)) {
        return failure_of(path, error);
    }
    if (!tells_of_throttling(text)) {
        return NoCpuFile::no_bandwidth_control;
    }
    return parsed_or_unexpected(path, cpu_throttling_in(text));
}

// cpu.pressure is the group's own, whether the controller is enabled or not;
// the kernel hides it where it keeps no pressure information, and answers
// EOPNOTSUPP where that is turned off for the group. `weight` tells whether
// the group is there at all, and whether it is the root.
CpuFileFact<CpuPressure> read_pressure(const std::string& directory,
                                       const CpuFileFact<std::uint64_t>& weight) {
    const std::string path = directory + "/cpu.pressure";
    std::string text;
    const int error = read_file(AT_FDCWD, path.c_str(), text);
    if (error == ENOENT && !std::holds_alternative<Unavailable>(weight)) {
        const auto* none = std::get_if<NoCpuFile>(&weight);
        return none != nullptr && *none == NoCpuFile::root_group ? NoCpuFile::root_group
                                                                 : NoCpuFile::pressure_off;
    }
    if (error == EOPNOTSUPP) {
        return NoCpuFile::pressure_off;
    }
    if (error != 0) {
        return failure_of(path, error);
    }
    return parsed_or_unexpected(path, cpu_pressure_in(text));
}

}  // namespace

std::optional<std::uint64_t> cpu_weight_in(std::string_view cpu_weight) {
    std::uint64_t weight = 0;
    if (!parse_number(trimmed(cpu_weight), weight) || weight < lightest_weight ||
        weight > heaviest_weight) {
        return std::nullopt;
    }
    return weight;
}

std::optional<CpuMax> cpu_max_in(std::string_view cpu_max) {
    std::string_view text = trimmed(cpu_max);
    const std::string_view quota = next_field(text);
    CpuMax max;
    if (quota != "max") {
        std::uint64_t quota_us = 0;
        if (!parse_number(quota, quota_us)) {
            return std::nullopt;
        }
        max.quota_us = quota_us;
    }
    if (!parse_number(text, max.period_us) || max.period_us == 0) {
        return std::nullopt;
    }
    return max;
}

std::optional<CpuThrottling> cpu_throttling_in(std::string_view cpu_stat) {
    struct Count {
        std::string_view key;
        std::uint64_t CpuThrottling::*field;
    };
    constexpr std::array<Count, 3> counts{{
        {"nr_periods", &CpuThrottling::periods},
        {"nr_throttled", &CpuThrottling::throttled_periods},
        {"throttled_usec", &CpuThrottling::throttled_us},
    }};
    CpuThrottling throttling;
    std::array<bool, counts.size()> seen{};
    while (!cpu_stat.empty()) {
        std::string_view line = next_line(cpu_stat);
        const std::string_view key = next_field(line);
        const auto count = std::find_if(counts.begin(), counts.end(),
                                        [key](const Count& each) { return each.key == key; });
        if (count == counts.end()) {
            continue;
        }
        const auto index = static_cast<std::size_t>(count - counts.begin());
        if (seen[index] || !parse_number(line, throttling.*count->field)) {
            return std::nullopt;
        }
        seen[index] = true;
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool each) { return each; })) {
        return std::nullopt;
    }
    return throttling;
}

std::optional<CpuPressure> cpu_pressure_in(std::string_view cpu_pressure) {
    std::string_view text = trimmed(cpu_pressure);
    const auto some = pressure_line_in(next_line(text), "some");
    // Kernels before 5.13 have no "full" line for the CPU.
    if (!some || (!text.empty() && !pressure_line_in(text, "full"))) {
        return std::nullopt;
    }
    return some;
}

std::optional<SchedExtState> sched_ext_state_in(std::string_view state) {
    return names::sched_ext_states.find(trimmed(state));
}

GroupCpu read_group_cpu(const std::string& directory) {
    GroupCpu group;
    group.weight = read_weight(directory);
    if (const auto* none = std::get_if<NoCpuFile>(&group.weight)) {
        // The controller's files come and go together.
        group.max = *none;
        group.throttling = *none;
    } else {
        group.max = read_max(directory, known(group.weight) != nullptr);
        group.throttling = read_throttling(directory, group.max);
    }
    group.pressure = read_pressure(directory, group.weight);
    return group;
}

Fact<SchedExt> read_sched_ext(std::string_view folder) {
    SchedExt sched_ext;
    const std::string state_path = std::string(folder) + "/state";
    std::string text;
    if (const int error = read_file(AT_FDCWD, state_path.c_str(), text)) {
        if (error != ENOENT) {
            return failure_of(state_path, error);
        }
        // The folder is missing: a kernel built without the class, unless the
        // folder above it is missing too, as where a sandbox mounts no /sys.
        const std::string parent(folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1)));
        if (access(parent.c_str(), F_OK) != 0) {
            return failure_of(parent, errno);
        }
        return sched_ext;
    }
    const auto state = sched_ext_state_in(text);
    if (!state) {
        return unexpected_contents(state_path);
    }
    sched_ext.built_in = true;
    sched_ext.state = *state;
    if (*state != SchedExtState::enabled) {
        return sched_ext;
    }
    const std::string ops_path = std::string(folder) + "/root/ops";
    const int error = read_file(AT_FDCWD, ops_path.c_str(), text);
    // A scheduler that is being unloaded takes its folder with it, so that
    // one leaves no name; any other failure is one.
    if (error != 0 && error != ENOENT) {
        return failure_of(ops_path, error);
    }
    if (error == 0) {
        sched_ext.scheduler = trimmed(text);
    }
    return sched_ext;
}

void gather_group_cpu(System& system) {
    const ControlGroup* group = known(system.control_group);
    if (group != nullptr && group->unified && !group->directory.empty()) {
        system.group_cpu = read_group_cpu(group->directory);
    }
    system.sched_ext = read_sched_ext();
}

Fact<bool> kernel_keeps_utilization_clamps() {
    constexpr const char* path = "/proc/sys/kernel/sched_util_clamp_max";
    if (access(path, F_OK) == 0) {
        return true;
    }
    const int error = errno;
    // Where the folder is there, the file's absence says the kernel has none;
    // without /proc it says nothing.
    if (error == ENOENT && access("/proc/sys/kernel", F_OK) == 0) {
        return false;
    }
    return failure_of(path, error);
}

}  // namespace kiv::diagnostics
