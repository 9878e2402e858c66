// The readers of text that the machine's configuration holds, against any
// bytes: a limits file as pam_limits reads it, and /proc/self/cgroup with
// /proc/self/mountinfo (the input split at its first NUL). They run inside
// other people's programs, so no input may crash them, and what they find must
// hold together.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "reading/gather_system.hpp"
#include "reading/user_configuration.hpp"

namespace kiv::diagnostics {
namespace {

using fuzz_input::violated;

// The user is in audio by the database but does not hold it, so the two group lists differ and
// code that treats them differently has a group to differ on.
LimitsUser alice() {
    LimitsUser user;
    user.uid = 1000;
    user.name = "alice";
    user.primary_gid = 1000;
    user.database_groups = {{.name = "alice", .gid = 1000}, {.name = "audio", .gid = 29}};
    user.held_groups = {{.name = "alice", .gid = 1000}};
    return user;
}

void check_limits_file(std::string_view contents) {
    constexpr std::string_view file = "/etc/security/limits.d/fuzz.conf";
    UserConfiguration configuration;
    parse_limits_file(alice(), file, contents, configuration);
    // Text after the last newline counts as a line even when it is empty, so "a\n" gives 2 and
    // empty input gives 1. This is an upper bound for line numbers, which start at 1.
    const auto lines_in_input =
        static_cast<unsigned>(1 + std::count(contents.begin(), contents.end(), '\n'));
    for (const auto& line : configuration.lines) {
        if (line.file != file || line.line_number == 0 || line.line_number > lines_in_input) {
            violated("a listed line names its file and a line of it");
        }
        // The ends of the range come from 20 - 19 = 1 and 20 - (-20) = 40. Limits of other items
        // are not bounded here.
        if (line.item == LimitItem::nice && (line.limit < 1 || line.limit > 40)) {
            violated("a nice line's limit is 20 - nice, with nice within -20..19");
        }
    }
    for (const auto stale : {StaleGroups::counted, StaleGroups::left_out}) {
        const auto limits = limits_set_at_login(configuration, stale);
        for (const auto* limit : {&limits.rtprio, &limits.nice}) {
            for (const auto* side : {&limit->soft, &limit->hard}) {
                // An unset side passes. A set one holds an index into the listed lines, so with no
                // lines listed any set side is a violation.
                if (*side && (*side)->line >= configuration.lines.size()) {
                    violated("a decided limit names one of the listed lines");
                }
            }
        }
        // This index is into no_limits_lines, a different list from the one the soft and hard
        // sides point into.
        if (limits.no_limits_line &&
            *limits.no_limits_line >= configuration.no_limits_lines.size()) {
            violated("a no-limits decision names one of the no-limits lines");
        }
    }
}

void check_control_groups(std::string_view input) {
    const auto split = std::min(input.find('\0'), input.size());
    const std::string_view cgroup = input.substr(0, split);
    // Without a NUL the split is the input's size, and substr would throw for a start past the
    // end. The bound makes mountinfo empty instead: for "ab", min(3, 2) = 2.
    const std::string_view mountinfo = input.substr(std::min(split + 1, input.size()));
    // The result is dropped because only returning normally on any bytes is checked here.
    static_cast<void>(launch_from_control_groups(cgroup));
    const auto group = cpu_control_group(cgroup);
    if (!group) {
        return;
    }
    const auto directory = control_group_directory(*group, mountinfo);
    if (const auto* path = known(directory); path && !path->starts_with('/')) {
        violated("a control group's directory is an absolute path");
    }
}

}  // namespace
}  // namespace kiv::diagnostics

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    kiv::diagnostics::check_limits_file(input);
    kiv::diagnostics::check_control_groups(input);
    return 0;
}
