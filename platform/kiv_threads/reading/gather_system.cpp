#include "reading/gather_system.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "names.hpp"
#include "reading/group_cpu.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

// Whether a comma-separated list, such as "rw,cpu,cpuacct", holds `item`.
bool list_holds(std::string_view list, std::string_view item) {
    while (true) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == item) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

// A line of /proc/self/cgroup: "hierarchy-id:controllers:path".
struct GroupLine {
    unsigned hierarchy = 0;
    std::string_view controllers;  // comma-separated; empty on cgroup v2
    std::string_view path;
};

// The path may itself hold colons, so it is all that follows the second.
std::optional<GroupLine> parse_group_line(std::string_view line) {
    const auto first = line.find(':');
    const auto second = line.find(':', first == std::string_view::npos ? first : first + 1);
    GroupLine group;
    if (second == std::string_view::npos || !parse_number(line.substr(0, first), group.hierarchy)) {
        return std::nullopt;
    }
    group.controllers = line.substr(first + 1, second - first - 1);
    group.path = line.substr(second + 1);
    if (!group.path.starts_with('/')) {
        return std::nullopt;
    }
    return group;
}

template <typename Visit>
void for_each_group_line(std::string_view proc_self_cgroup, Visit visit) {
    for_each_line(proc_self_cgroup, [&visit](std::string_view line) {
        if (const auto group = parse_group_line(line)) {
            visit(*group);
        }
    });
}

bool is_unified(const GroupLine& group) {
    return group.hierarchy == 0 && group.controllers.empty();
}

// Undoes mountinfo's escapes: a space, tab, newline or backslash in a path is
// written as a backslash and three octal digits, e.g. "\040" for a space.
std::string unescape_mount_field(std::string_view field) {
    const auto is_octal = [](char digit) { return digit >= '0' && digit <= '7'; };
    std::string text;
    text.reserve(field.size());
    for (std::size_t index = 0; index < field.size(); ++index) {
        if (field[index] == '\\' && index + 3 < field.size() && is_octal(field[index + 1]) &&
            is_octal(field[index + 2]) && is_octal(field[index + 3])) {
            text.push_back(static_cast<char>((field[index + 1] - '0') * 64 +
                                             (field[index + 2] - '0') * 8 +
                                             (field[index + 3] - '0')));
            index += 3;
        } else {
            text.push_back(field[index]);
        }
    }
    return text;
}

// The fields of a mountinfo line that say where a hierarchy is mounted.
struct MountLine {
    std::string_view root;         // within the file system, escaped
    std::string_view mount_point;  // escaped
    std::string_view file_system_type;
    std::string_view super_options;
};

// "36 35 0:30 /root /mount rw,relatime shared:1 - cgroup cgroup rw,cpu": a
// variable number of optional fields, from the seventh on, ends at a lone "-".
std::optional<MountLine> parse_mount_line(std::string_view line) {
    MountLine mount;
    std::size_t index = 0;
    std::optional<std::size_t> separator;
    for (std::size_t start = line.find_first_not_of(' '); start != std::string_view::npos;
         start = line.find_first_not_of(' ', start), ++index) {
        const auto end = std::min(line.find(' ', start), line.size());
        const std::string_view field = line.substr(start, end - start);
        start = end;
        if (separator) {
            if (index == *separator + 1) {
                mount.file_system_type = field;
            } else if (index == *separator + 3) {
                mount.super_options = field;
            }
        } else if (index == 3) {
            mount.root = field;
        } else if (index == 4) {
            mount.mount_point = field;
        } else if (index >= 6 && field == "-") {
            separator = index;
        }
    }
    // The kernel writes both paths whole; one that is not would have files
    // looked for below the caller's working directory.
    if (!separator || index < *separator + 4 || !mount.root.starts_with('/') ||
        !mount.mount_point.starts_with('/')) {
        return std::nullopt;
    }
    return mount;
}

// The group's path below a mount's root, or nothing when it is not below it.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root) {
    if (root == "/") {
        return path;
    }
    if (path == root) {
        return std::string_view("/");
    }
    if (path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size());
    }
    return std::nullopt;
}

std::string joined_path(std::string_view mount_point, std::string_view below) {
    if (below == "/") {
        return std::string(mount_point);
    }
    if (mount_point == "/") {
        return std::string(below);
    }
    return std::string(mount_point) + std::string(below);
}

// The last component of a path that names a systemd unit, and the user's
// service manager above it, when there is one: "user@1000.service" in
// /user.slice/user-1000.slice/user@1000.service/app.slice/player.service.
struct SystemdUnits {
    std::string_view unit;
    std::string_view user_manager;
};

SystemdUnits systemd_units_in(std::string_view path) {
    SystemdUnits units;
    for (std::size_t start = 0; start < path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.ends_with(".service") || component.ends_with(".scope")) {
            if (!units.unit.empty() && units.unit.starts_with("user@") &&
                units.unit.ends_with(".service")) {
                units.user_manager = units.unit;
            }
            units.unit = component;
        }
        start = end + 1;
    }
    return units;
}

// Container managers name the groups they make: "docker-<id>.scope" under
// systemd, "/docker/<id>" or "/lxc/<name>" without it.
bool names_a_container(std::string_view path) {
    constexpr std::array<std::string_view, 2> whole_names{"docker", "lxc"};
    constexpr std::array<std::string_view, 5> prefixes{"docker-", "libpod-", "cri-containerd-",
                                                       "crio-", "lxc.payload."};
    for (std::size_t start = 0; start < path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (std::find(whole_names.begin(), whole_names.end(), component) != whole_names.end() ||
            std::any_of(prefixes.begin(), prefixes.end(), [component](std::string_view prefix) {
                return component.starts_with(prefix);
            })) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::optional<Preemption> boot_choice_named(std::string_view name) {
    for (const auto& [model, model_names] : names::preemption_models) {
        if (!model_names.at_boot.empty() && model_names.at_boot == name) {
            return model;
        }
    }
    return std::nullopt;
}

// The session whose scope a group path names: the first part of the path
// after its slices, where that is "session-<id>.scope".
std::optional<std::string> login_session_in_group_path(std::string_view path) {
    std::string_view unit;
    for (std::string_view rest = path; !rest.empty() && unit.empty();) {
        const auto end = std::min(rest.find('/'), rest.size());
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!component.empty() && !component.ends_with(".slice")) {
            unit = component;
        }
    }
    constexpr std::string_view prefix = "session-";
    constexpr std::string_view suffix = ".scope";
    if (!unit.starts_with(prefix) || !unit.ends_with(suffix) ||
        unit.size() <= prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    const std::string_view id =
        unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
    if (!is_session_id(id)) {
        return std::nullopt;
    }
    return std::string(id);
}

// The user whose slice holds a group path: the last of the slices the path
// starts with, where that is "user-<uid>.slice", as the login manager's
// library finds a process's owner.
std::optional<uid_t> user_slice_owner_in_group_path(std::string_view path) {
    std::string_view slice;
    for (std::string_view rest = path; !rest.empty();) {
        const auto end = std::min(rest.find('/'), rest.size());
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (component.empty()) {
            continue;
        }
        if (!component.ends_with(".slice")) {
            break;
        }
        slice = component;
    }
    constexpr std::string_view prefix = "user-";
    constexpr std::string_view suffix = ".slice";
    if (!slice.starts_with(prefix) || slice.size() <= prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    uid_t uid = 0;
    if (!parse_number(slice.substr(prefix.size(), slice.size() - prefix.size() - suffix.size()),
                      uid)) {
        return std::nullopt;
    }
    return uid;
}

// The first answer that `find` gives for the process's paths in the
// hierarchies where systemd keeps its groups: the name=systemd one first, then
// cgroup v2. In a hybrid setup systemd keeps its groups in cgroup v2, and the
// name=systemd one may show only its root.
template <typename Find>
auto in_systemd_group_paths(std::string_view proc_self_cgroup, Find find)
    -> decltype(find(std::string_view())) {
    std::optional<std::string_view> systemd_path;
    std::optional<std::string_view> unified_path;
    for_each_group_line(proc_self_cgroup, [&](const GroupLine& group) {
        if (is_unified(group)) {
            unified_path = group.path;
        } else if (list_holds(group.controllers, "name=systemd")) {
            systemd_path = group.path;
        }
    });
    auto found = systemd_path ? find(*systemd_path) : std::nullopt;
    if (!found && unified_path) {
        found = find(*unified_path);
    }
    return found;
}

}  // namespace

// A login session's id names a file to be read: nothing but letters and
// digits may pass.
bool is_session_id(std::string_view id) {
    const auto is_alphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    return !id.empty() && std::all_of(id.begin(), id.end(), is_alphanumeric);
}

std::optional<ControlGroup> cpu_control_group(std::string_view proc_self_cgroup) {
    std::optional<ControlGroup> unified;
    std::optional<ControlGroup> cpu;
    for_each_group_line(proc_self_cgroup, [&](const GroupLine& group) {
        if (is_unified(group)) {
            unified = ControlGroup{std::string(group.path), true, {}};
        } else if (group.hierarchy != 0 && list_holds(group.controllers, "cpu")) {
            cpu = ControlGroup{std::string(group.path), false, {}};
        }
    });
    // Where both are listed, the cpu controller is bound to cgroup v1.
    return cpu ? cpu : unified;
}

Fact<std::string> control_group_directory(const ControlGroup& group, std::string_view mountinfo) {
    constexpr std::string_view source = "/proc/self/mountinfo";
    std::optional<std::string> directory;
    std::optional<std::string> outside;  // a mount of the hierarchy that does not hold the group
    for_each_line(mountinfo, [&](std::string_view line) {
        if (directory) {
            return;
        }
        const auto mount = parse_mount_line(line);
        if (!mount) {
            return;
        }
        const bool of_the_hierarchy = group.unified ? mount->file_system_type == "cgroup2"
                                                    : mount->file_system_type == "cgroup" &&
                                                          list_holds(mount->super_options, "cpu");
        if (!of_the_hierarchy) {
            return;
        }
        const std::string root = unescape_mount_field(mount->root);
        const std::string mount_point = unescape_mount_field(mount->mount_point);
        if (const auto below = path_below(group.path, root)) {
            directory = joined_path(mount_point, *below);
        } else if (!outside) {
            outside = root + " at " + mount_point;
        }
    });
    if (directory) {
        return std::move(*directory);
    }
    if (outside) {
        return Unavailable{std::string(source), "the group " + group.path +
                                                    " lies outside the part of its hierarchy "
                                                    "that is mounted here (" +
                                                    *outside + ")"};
    }
    return Unavailable{std::string(source), group.unified
                                                ? "cgroup v2 is not mounted here"
                                                : "the hierarchy of the cpu controller is not "
                                                  "mounted here"};
}

Launch launch_from_control_groups(std::string_view proc_self_cgroup) {
    std::optional<std::string_view> systemd_path;
    std::optional<std::string_view> unified_path;
    Launch launch;
    for_each_group_line(proc_self_cgroup, [&](const GroupLine& group) {
        if (is_unified(group)) {
            unified_path = group.path;
        } else if (list_holds(group.controllers, "name=systemd")) {
            systemd_path = group.path;
        }
        launch.in_container = launch.in_container || names_a_container(group.path);
    });
    if (const auto path = systemd_path ? systemd_path : unified_path) {
        const SystemdUnits units = systemd_units_in(*path);
        launch.systemd_unit = std::string(units.unit);
        launch.user_manager = std::string(units.user_manager);
    }
    return launch;
}

std::optional<std::string> login_session_in_control_groups(std::string_view proc_self_cgroup) {
    return in_systemd_group_paths(proc_self_cgroup, login_session_in_group_path);
}

std::optional<uid_t> user_slice_owner_in_control_groups(std::string_view proc_self_cgroup) {
    return in_systemd_group_paths(proc_self_cgroup, user_slice_owner_in_group_path);
}

std::optional<std::string_view> session_file_value(std::string_view text, std::string_view key) {
    std::optional<std::string_view> value;
    for_each_line(text, [&](std::string_view line) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            value = line.substr(key.size() + 1);
        }
    });
    return value;
}

std::optional<bool> remote_in_session_file(std::string_view text) {
    const auto value = session_file_value(text, "REMOTE");
    if (!value || (*value != "1" && *value != "0")) {
        return std::nullopt;
    }
    return *value == "1";
}

std::string seat_in_session_file(std::string_view text) {
    return std::string(session_file_value(text, "SEAT").value_or(""));
}

std::optional<std::string_view> kernel_config_value(std::string_view configuration,
                                                    std::string_view option) {
    std::optional<std::string_view> value;
    for (std::size_t at = configuration.find(option); at != std::string_view::npos && !value;
         at = configuration.find(option, at + 1)) {
        const bool starts_line = at == 0 || configuration[at - 1] == '\n';
        const auto after = at + option.size();
        if (starts_line && after < configuration.size() && configuration[after] == '=') {
            const auto end = std::min(configuration.find('\n', after), configuration.size());
            value = configuration.substr(after + 1, end - after - 1);
        }
    }
    return value;
}

Fact<GroupBudget> missing_group_budget(std::string_view runtime_path, bool unified,
                                       const KernelConfiguration& configuration) {
    if (!unified) {
        return GroupBudget::none("the kernel has no real-time group scheduling");
    }
    if (configuration.error_number != 0) {
        return Unavailable{configuration.path,
                           regular_file_error_text(configuration.error_number) +
                               "; cgroup v2 shows no real-time budget, so whether the kernel "
                               "keeps one per group is unknown"};
    }
    if (kernel_config_value(configuration.text, "CONFIG_RT_GROUP_SCHED") == "y") {
        return Unavailable{std::string(runtime_path),
                           "cgroup v2 shows none, though CONFIG_RT_GROUP_SCHED=y in " +
                               configuration.path +
                               " has the kernel keep one per group, which may refuse real-time "
                               "threads in a group under the cpu controller"};
    }
    return GroupBudget::none("cgroup v2 keeps none, and CONFIG_RT_GROUP_SCHED is not set in " +
                             configuration.path);
}

Preemption preemption_in_version(std::string_view version) {
    const auto named = [](Preemption model) {
        return names::preemption_models[model].configuration;
    };
    Preemption model = Preemption::none;
    while (!version.empty()) {
        const auto end = std::min(version.find(' '), version.size());
        const std::string_view word = version.substr(0, end);
        version.remove_prefix(std::min(end + 1, version.size()));
        if (word.starts_with(named(Preemption::real_time))) {
            return Preemption::real_time;
        }
        if (word.starts_with(named(Preemption::dynamic))) {
            model = Preemption::dynamic;
        } else if (word.starts_with(named(Preemption::full)) && model == Preemption::none) {
            model = Preemption::full;
        }
    }
    return model;
}

std::optional<Preemption> preemption_in_debugfs(std::string_view contents) {
    const auto open = contents.find('(');
    const auto close = contents.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
    }
    return boot_choice_named(contents.substr(open + 1, close - open - 1));
}

std::optional<Preemption> preemption_on_command_line(std::string_view command_line) {
    std::optional<Preemption> model;
    for_each_kernel_parameter(command_line,
                              [&model](std::string_view name, std::string_view value, bool) {
                                  // The kernel passes over a value it does not know.
                                  if (name == "preempt") {
                                      if (const auto named = boot_choice_named(value)) {
                                          model = named;
                                      }
                                  }
                              });
    return model;
}

std::optional<Preemption> preemption_in_kernel_config(std::string_view configuration) {
    // Only a model that can be chosen at boot can be the one it starts in.
    for (const auto& [model, model_names] : names::preemption_models) {
        if (!model_names.at_boot.empty() &&
            kernel_config_value(configuration,
                                "CONFIG_" + std::string(model_names.configuration)) == "y") {
            return model;
        }
    }
    return std::nullopt;
}

namespace {

// The kernel's configuration, read on first need and at most once a report:
// it runs to a few hundred kilobytes.
class BootConfiguration {
  public:
    explicit BootConfiguration(std::string_view release) {
        configuration_.path = "/boot/config-" + std::string(release);
    }
    const KernelConfiguration& get() {
        if (!read_) {
            configuration_.error_number =
                read_regular_file(AT_FDCWD, configuration_.path.c_str(), configuration_.text);
            read_ = true;
        }
        return configuration_;
    }

  private:
    KernelConfiguration configuration_;
    bool read_ = false;
};

Fact<ControlGroup> read_control_group(int groups_error, std::string_view groups) {
    constexpr const char* groups_path = "/proc/self/cgroup";
    if (groups_error != 0) {
        return failure_of(groups_path, groups_error);
    }
    auto group = cpu_control_group(groups);
    if (!group) {
        return Unavailable{groups_path, "no group of the cpu controller, nor of cgroup v2"};
    }
    std::string mountinfo;
    constexpr const char* mountinfo_path = "/proc/self/mountinfo";
    if (const int error = read_file(AT_FDCWD, mountinfo_path, mountinfo, 4096, FileEnd::empty_read)) {
        return failure_of(mountinfo_path, error);
    }
    auto directory = control_group_directory(*group, mountinfo);
    if (const auto* failure = std::get_if<Unavailable>(&directory)) {
        return *failure;
    }
    group->directory = std::move(std::get<std::string>(directory));
    return std::move(*group);
}

Fact<GroupBudget> read_group_budget(const Fact<ControlGroup>& group_fact,
                                    BootConfiguration& boot_configuration) {
    const ControlGroup* group = known(group_fact);
    if (group == nullptr) {
        return std::get<Unavailable>(group_fact);
    }
    const std::string runtime_path = group->directory + "/cpu.rt_runtime_us";
    const std::string period_path = group->directory + "/cpu.rt_period_us";
    std::string runtime_text;
    if (const int error = read_file(AT_FDCWD, runtime_path.c_str(), runtime_text)) {
        if (error != ENOENT) {
            return failure_of(runtime_path, error);
        }
        // Only cgroup v2 leaves the question to the kernel's configuration.
        if (group->unified) {
            return missing_group_budget(runtime_path, true, boot_configuration.get());
        }
        return missing_group_budget(runtime_path, false, KernelConfiguration{});
    }
    std::int64_t runtime = 0;
    if (!parse_number(trimmed(runtime_text), runtime)) {
        return unexpected_contents(runtime_path);
    }
    auto period = read_number<std::int64_t>(period_path.c_str());
    if (const auto* failure = std::get_if<Unavailable>(&period)) {
        return *failure;
    }
    return GroupBudget(RealTimeThrottling{runtime, std::get<std::int64_t>(period)});
}

Fact<Launch> read_launch(int groups_error, std::string_view groups) {
    if (groups_error != 0) {
        return failure_of("/proc/self/cgroup", groups_error);
    }
    Launch launch = launch_from_control_groups(groups);
    // Files the container managers leave for the programs inside; a group path
    // tells nothing in a container with a control group namespace of its own.
    launch.in_container = launch.in_container || access("/.dockerenv", F_OK) == 0 ||
                          access("/run/.containerenv", F_OK) == 0;
    return launch;
}

// The budget of a group folder, as its own files have it.
Fact<RealTimeThrottling> read_budget_files(const std::string& directory) {
    const std::string runtime_path = directory + "/cpu.rt_runtime_us";
    const std::string period_path = directory + "/cpu.rt_period_us";
    auto runtime = read_number<std::int64_t>(runtime_path.c_str());
    if (const auto* failure = std::get_if<Unavailable>(&runtime)) {
        return *failure;
    }
    auto period = read_number<std::int64_t>(period_path.c_str());
    if (const auto* failure = std::get_if<Unavailable>(&period)) {
        return *failure;
    }
    return RealTimeThrottling{std::get<std::int64_t>(runtime), std::get<std::int64_t>(period)};
}

// Each group from the top of the hierarchy that is mounted here down to the
// process's, with the budgets its siblings hold. The process's own group's
// budget is read already.
Fact<std::vector<BudgetLevel>> read_budget_levels(const Fact<ControlGroup>& group_fact,
                                                  const Fact<GroupBudget>& own_budget) {
    const ControlGroup* group = known(group_fact);
    if (group == nullptr) {
        return std::get<Unavailable>(group_fact);
    }
    if (group->unified) {
        return Unavailable{group->directory, "cgroup v2 keeps no real-time budget per group"};
    }
    // The path's parts below the mount, from the end of the directory.
    std::vector<std::string> directories{group->directory};
    std::string_view path = group->path;
    std::string_view directory = group->directory;
    while (path.size() > 1 && directory.ends_with(path.substr(path.rfind('/')))) {
        const auto last = path.rfind('/');
        directory.remove_suffix(path.size() - last);
        path = path.substr(0, last == 0 ? 1 : last);
        directories.emplace_back(directory);
        if (last == 0) {
            break;
        }
    }
    std::reverse(directories.begin(), directories.end());
    std::vector<BudgetLevel> levels;
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const auto* own = known(own_budget);
        auto budget = index + 1 == directories.size() && own != nullptr && own->budget
                          ? Fact<RealTimeThrottling>(*own->budget)
                          : read_budget_files(directories[index]);
        if (const auto* failure = std::get_if<Unavailable>(&budget)) {
            return *failure;
        }
        BudgetLevel level{directories[index], std::get<RealTimeThrottling>(budget).runtime_us,
                          std::get<RealTimeThrottling>(budget).period_us, 0};
        if (index != 0) {
            const std::string& parent = directories[index - 1];
            const std::string_view own =
                std::string_view(level.directory).substr(parent.size() + 1);
            const FileDescriptor folder(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0) {
                return failure_of(parent, errno);
            }
            std::vector<std::string> siblings;
            for_each_directory_entry(folder.get(), [&](std::string_view name) {
                if (name != "." && name != ".." && name != own) {
                    siblings.emplace_back(name);
                }
            });
            for (const std::string& sibling : siblings) {
                // Files of the parent are no groups: only a folder has a budget file.
                const auto other = read_budget_files(parent + "/" + sibling);
                if (const auto* budget_of_sibling = known(other)) {
                    level.siblings_runtime_us += budget_of_sibling->runtime_us;
                }
            }
        }
        levels.push_back(std::move(level));
    }
    return levels;
}

// A real-time kernel also says so in /sys/kernel/realtime.
Fact<Preemption> read_preemption(int uname_error, const utsname& names) {
    std::string realtime;
    if (read_file(AT_FDCWD, "/sys/kernel/realtime", realtime) == 0 && trimmed(realtime) == "1") {
        return Preemption::real_time;
    }
    if (uname_error != 0) {
        return failure_of("uname", uname_error);
    }
    return preemption_in_version(names.version);
}

// A kernel built with PREEMPT_DYNAMIC shows its model in debugfs, which is
// seldom mounted, or was told it at boot, or else starts in its built default.
Fact<Preemption> read_preemption_now(const Fact<Preemption>& built,
                                     const Fact<std::string>& command_line,
                                     BootConfiguration& boot_configuration) {
    if (known(built) == nullptr || *known(built) != Preemption::dynamic) {
        return built;
    }
    constexpr const char* debugfs_path = "/sys/kernel/debug/sched/preempt";
    auto from_debugfs = read_parsed(debugfs_path, preemption_in_debugfs);
    if (known(from_debugfs) != nullptr) {
        return from_debugfs;
    }
    if (const auto* text = known(command_line)) {
        if (const auto named = preemption_on_command_line(*text)) {
            return *named;
        }
    }
    const KernelConfiguration& configuration = boot_configuration.get();
    if (configuration.error_number == 0) {
        if (const auto built_default = preemption_in_kernel_config(configuration.text)) {
            return *built_default;
        }
    }
    // debugfs is where the model can always be read, so its failure is the
    // one to name; the other two places are only said to be silent.
    auto& missing = std::get<Unavailable>(from_debugfs);
    missing.reason += ", and neither /proc/cmdline nor " + configuration.path + " names a model";
    return missing;
}

}  // namespace

Fact<Logins> read_logins(std::string_view proc_self_cgroup, const std::string& logind_directory) {
    const std::string sessions = logind_directory + "/sessions";
    Logins logins;
    logins.manager_runs = access(sessions.c_str(), F_OK) == 0;
    auto session = login_session_in_control_groups(proc_self_cgroup);
    if (!session) {
        logins.slice_owner = user_slice_owner_in_control_groups(proc_self_cgroup);
        return logins;
    }
    logins.session = std::move(*session);
    const std::string path = sessions + "/" + logins.session;
    std::string text;
    if (const int error = read_regular_file(AT_FDCWD, path.c_str(), text)) {
        return Unavailable{path, regular_file_error_text(error)};
    }
    logins.pam_service = session_file_value(text, "SERVICE").value_or("");
    logins.session_remote = remote_in_session_file(text);
    logins.session_seat = seat_in_session_file(text);
    logins.session_active = session_file_value(text, "ACTIVE") == "1";
    return logins;
}

void gather_groups_and_preemption(System& system, const Fact<std::string>& command_line) {
    std::string groups;
    const int groups_error = read_file(AT_FDCWD, "/proc/self/cgroup", groups);
    // On the heap: its 390 bytes would stay in this frame, under which the
    // control group's files are read, on a caller's stack that may be 16 KiB.
    const auto names = std::make_unique<utsname>();
    const int uname_error = uname(names.get()) == 0 ? 0 : errno;
    // Without a release, no file is named "/boot/config-", and reading it says so.
    BootConfiguration boot_configuration(names->release);

    system.control_group = read_control_group(groups_error, groups);
    system.group_real_time_budget = read_group_budget(system.control_group, boot_configuration);
    system.budget_levels = read_budget_levels(system.control_group, system.group_real_time_budget);
    system.launch = read_launch(groups_error, groups);
    system.logins = groups_error != 0 ? Fact<Logins>(failure_of("/proc/self/cgroup", groups_error))
                                      : read_logins(groups, "/run/systemd");
    system.preemption = read_preemption(uname_error, *names);
    system.preemption_now =
        read_preemption_now(system.preemption, command_line, boot_configuration);
    gather_group_cpu(system);
}

}  // namespace kiv::diagnostics
