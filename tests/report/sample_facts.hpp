#pragma once

// The facts of a player run by an ordinary user in a desktop session: the
// report the tests render from them is the sample that the README and the
// manual page show.

#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "facts.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {

inline Facts sample_facts() {
    Facts facts;
    facts.pid = 4242;
    facts.process_name = std::string("player");
    facts.program = std::string("/usr/bin/player");
    facts.calling_thread = {4242, Scheduling{}, CpuList{0, 1, 2, 3}};
    facts.permissions = {CapabilitySets{false, false, false, true, false},
                         false,
                         ResourceLimit{0, 0},
                         ResourceLimit{0, 0},
                         ResourceLimit{200000, unlimited},
                         false,
                         SeccompMode::disabled,
                         std::vector<SecurityLabel>{{"apparmor", "unconfined"}}};
    facts.permissions.uid = 1000;
    UserConfiguration configuration;
    configuration.uid = 1000;
    configuration.user_name = "alice";
    facts.configuration = configuration;
    facts.system.online_cpus = CpuList{0, 1, 2, 3};
    facts.system.real_time_throttling = RealTimeThrottling{950000, 1000000};
    facts.system.control_group =
        ControlGroup{"/user.slice/user-1000.slice/session-2.scope", true,
                     "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope"};
    facts.system.group_real_time_budget =
        Unavailable{"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/cpu.rt_runtime_us",
                    "No such file or directory"};
    facts.system.launch = Launch{.systemd_unit = "session-2.scope"};
    facts.system.autogroup_enabled = true;
    facts.system.autogroup_nice = 0;
    facts.system.preemption = Preemption::dynamic;
    facts.system.preemption_now = Preemption::voluntary;
    facts.priority_ranges = {PriorityRange{0, 0},  PriorityRange{0, 0},
                             PriorityRange{0, 0},  PriorityRange{1, 99},
                             PriorityRange{1, 99}, std::chrono::milliseconds(100)};
    facts.broker =
        RealTimeBroker{BrokerLimits{20, -15, 200000},
                       LoginSession{.in_session = true, .id = "2", .seat = "seat0"}, false};
    facts.threads = std::vector<ThreadRow>{
        {4242, "player", SCHED_OTHER, 0, 0, CpuList{0, 1, 2, 3}},
        {4243, "audio", SCHED_FIFO, 10, 0, CpuList{2}},
        {4250, "decoder 2", SCHED_BATCH, 0, 5, CpuList{0, 1, 2, 3}},
    };
    return facts;
}

// A file of the source tree, whole.
inline std::string read_source_file(const std::string& path) {
    return test_support::read_file(std::string(KIV_SOURCE_DIR) + "/" + path);
}

// The report rendered from the sample facts, as the expected-output file holds
// it: with the newline the utility adds.
inline std::string read_sample_report() {
    std::string report = read_source_file("tests/report/sample_report.txt");
    if (report.ends_with('\n')) {
        report.pop_back();
    }
    return report;
}

}  // namespace kiv::diagnostics
