#pragma once

// Gathering the facts that come from control groups and from the kernel's
// preemption model, and the parsers of the texts they are read from. The
// parsers are pure, so made-up texts can test them.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "facts.hpp"

namespace kiv::diagnostics {

// Fills the control group, its real-time budget, what cgroup v2's cpu
// controller does to it, the launch, both preemption models and the state of
// the extensible scheduler class. Reads /proc/self/cgroup and
// /proc/self/mountinfo once each, and the kernel's configuration only where
// nothing cheaper answers. `command_line` is the text of /proc/cmdline, as read.
void gather_groups_and_preemption(System& system, const Fact<std::string>& command_line);

// The group that decides the process's CPU time, from the text of
// /proc/self/cgroup: that of the v1 hierarchy holding the cpu controller, or
// else the cgroup v2 group. Its directory is left empty; nothing when there is
// neither. Malformed lines are passed over.
std::optional<ControlGroup> cpu_control_group(std::string_view proc_self_cgroup);

// Where the group's files are, from the text of /proc/self/mountinfo: the
// mount point of its hierarchy, followed by the group's path below the mount's
// root. Unavailable when the hierarchy is not mounted, or the group lies outside
// the part that is.
Fact<std::string> control_group_directory(const ControlGroup& group, std::string_view mountinfo);

// How the process was started, from the text of /proc/self/cgroup: the systemd
// unit from the name=systemd hierarchy or cgroup v2, and whether a group's path
// shows a container manager (files such as /.dockerenv are not looked at here).
Launch launch_from_control_groups(std::string_view proc_self_cgroup);

// The login session that systemd-logind put the process in, from the text of
// /proc/self/cgroup: the first part of the group's path after its slices,
// where that is "session-<id>.scope" with an id of letters and digits. The
// name=systemd hierarchy is read first, then cgroup v2: in a hybrid setup
// systemd keeps its groups in cgroup v2, and the name=systemd one may show
// only its root. Nothing when neither names a session, as for a service or a
// container's process.
std::optional<std::string> login_session_in_control_groups(std::string_view proc_self_cgroup);

// The user whose slice holds the process, from the same paths: the last of
// the slices a path starts with, where that is "user-<uid>.slice". A user's
// services and the applications a desktop starts lie there, under the user's
// service manager, outside any session; nothing for a system service.
std::optional<uid_t> user_slice_owner_in_control_groups(std::string_view proc_self_cgroup);

// What systemd-logind's records in `logind_directory` (/run/systemd) say of
// the process whose /proc/self/cgroup reads `proc_self_cgroup`: whether the
// login manager runs, the process's session and what its file says, or,
// outside any session, the user whose slice holds the process.
Fact<Logins> read_logins(std::string_view proc_self_cgroup, const std::string& logind_directory);

// Whether a text can be a login session's id: letters and digits only, since
// the id names a file to be read.
bool is_session_id(std::string_view id);

// The value of the last "<key>=" line of a login manager's session file, as a
// shell that read the file would have it, or nothing where there is none.
std::optional<std::string_view> session_file_value(std::string_view text, std::string_view key);

// Whether a login session is remote, from the text of the file that
// systemd-logind keeps for it, /run/systemd/sessions/<id>: its REMOTE= line,
// 1 or 0. Nothing when there is no such line, or it says something else.
std::optional<bool> remote_in_session_file(std::string_view text);

// The seat of that session, from its SEAT= line (the last one); empty when
// there is none.
std::string seat_in_session_file(std::string_view text);

// The value of "OPTION=value" in a kernel configuration, e.g. "y"; nothing
// when the option is not set.
std::optional<std::string_view> kernel_config_value(std::string_view configuration,
                                                    std::string_view option);

// A kernel configuration as read, or the error number that reading it met.
struct KernelConfiguration {
    std::string path{};  // /boot/config-<release>
    int error_number = 0;
    std::string text{};
};

// What a group that shows no cpu.rt_runtime_us at `runtime_path` has: on
// cgroup v1 no budget, since the kernel lacks real-time group scheduling; on
// cgroup v2, which never shows the budget, none where the kernel's
// configuration says the kernel lacks it, and an unknown budget otherwise.
Fact<GroupBudget> missing_group_budget(std::string_view runtime_path, bool unified,
                                       const KernelConfiguration& configuration);

// The preemption model a kernel was built for, from the words of its version
// string (uname -v), e.g. "#1 SMP PREEMPT_DYNAMIC Tue Mar 5 2024".
Preemption preemption_in_version(std::string_view version);

// The model chosen now, from /sys/kernel/debug/sched/preempt, which reads like
// "none voluntary (full) lazy" with the one in force in parentheses.
std::optional<Preemption> preemption_in_debugfs(std::string_view contents);

// The kernel's isspace, which also counts byte 0xa0 (a no-break space in
// Latin-1) as a space.
inline bool is_kernel_space(char character) {
    return character == ' ' || (character >= '\t' && character <= '\r') ||
           static_cast<unsigned char>(character) == 0xa0;
}

// Calls `each(name, value)` for each parameter of a kernel command line, split
// as the kernel splits it: at spaces outside double quotes, a value after the
// first '=' (empty where there is none, `has_value` false), with the quotes
// around a word or a value taken off. A bare "--" ends the kernel's part; what
// follows it is for the first program.
template <typename Each>
void for_each_kernel_parameter(std::string_view command_line, Each each) {
    while (true) {
        while (!command_line.empty() && is_kernel_space(command_line.front())) {
            command_line.remove_prefix(1);
        }
        if (command_line.empty()) {
            return;
        }
        const bool opens_quoted = command_line.front() == '"';
        if (opens_quoted) {
            command_line.remove_prefix(1);
        }
        bool in_quotes = opens_quoted;
        std::size_t equals = std::string_view::npos;
        std::size_t end = 0;
        for (; end < command_line.size(); ++end) {
            const char character = command_line[end];
            if (is_kernel_space(character) && !in_quotes) {
                break;
            }
            // As the kernel reads it, an '=' that begins the word separates nothing.
            if (character == '=' && equals == std::string_view::npos && end > 0) {
                equals = end;
            }
            if (character == '"') {
                in_quotes = !in_quotes;
            }
        }
        std::string_view word = command_line.substr(0, end);
        command_line.remove_prefix(end);
        // The kernel drops a closing quote at the end of the word when the
        // word or its value opened with one.
        const bool has_value = equals != std::string_view::npos;
        std::string_view name = word.substr(0, std::min(equals, word.size()));
        std::string_view value = has_value ? word.substr(equals + 1) : std::string_view();
        const bool value_quoted = has_value && value.starts_with('"');
        if (value_quoted) {
            value.remove_prefix(1);
        }
        if ((opens_quoted || value_quoted) && word.ends_with('"')) {
            if (has_value && !value.empty()) {
                value.remove_suffix(1);
            } else if (!has_value) {
                name.remove_suffix(1);
            }
        }
        if (!has_value && name == "--") {
            return;
        }
        each(name, value, has_value);
    }
}

// The model chosen by a preempt= word on the kernel's command line; the last
// one counts, as with the kernel.
std::optional<Preemption> preemption_on_command_line(std::string_view command_line);

// The model that a kernel built with PREEMPT_DYNAMIC starts in, from its
// configuration.
std::optional<Preemption> preemption_in_kernel_config(std::string_view configuration);

}  // namespace kiv::diagnostics
