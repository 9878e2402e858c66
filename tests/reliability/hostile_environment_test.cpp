// The utility where the machine withholds what it needs: no /proc, an unreadable
// thread list, the /proc of another pid namespace, a thousand threads, and
// every limit at the floor. Each run must still end in status 0 with the whole
// report, what could not be read named as unavailable.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <kiv/threads_version.hpp>

#include "emulator.hpp"
#include "report_run.hpp"

namespace {

using reliability::can_make_mount_namespaces;
using reliability::ended_cleanly;
using reliability::entry;
using reliability::run_for_report;
using reliability::thread_rows;
using reliability::without_leak_checks_under_address_sanitizer;
using test_support::RunOptions;
using test_support::under_user_mode_emulator;
using test_support::utility_path;

// Runs the utility in a private mount namespace after the shell script has
// changed the mounts; the script ends by running "$@", the utility.
reliability::ReportRun run_with_mounts_changed(const std::string& script) {
    RunOptions options;
    options.wrapper = reliability::with_mounts_changed(script);
    without_leak_checks_under_address_sanitizer(options);
    return run_for_report(utility_path, options);
}

// /proc/self/mountinfo comes a page a read, however much room the read
// offers, so a machine with many mounts has its cpu controller's hierarchy
// past the first read: the report must find it there as it does on the first
// page. The hierarchy is mounted again after the others, at the end.
TEST(HostileEnvironment, AControlGroupMountedPastAPageOfMountsIsFound) {
    if (!can_make_mount_namespaces()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private mount namespace";
    }
    const auto plain = run_with_mounts_changed("exec \"$@\"");
    ASSERT_TRUE(ended_cleanly(plain, true));
    const auto group = entry(plain.report, "System", "control group");
    ASSERT_TRUE(group.has_value()) << plain.report;
    if (group->find("(cgroup v1 cpu)") == std::string::npos) {
        GTEST_SKIP() << "the cpu controller is not on a cgroup v1 hierarchy here: " << *group;
    }
    const auto run = run_with_mounts_changed(
        "folder=$(mktemp -d) && "
        "for i in $(seq 80); do mkdir \"$folder/$i\" && mount -t tmpfs none \"$folder/$i\"; "
        "done && "
        "point=$(awk '$9 == \"cgroup\" && $NF ~ /(^|[,])cpu([,]|$)/ { print $5; exit }' "
        "/proc/self/mountinfo) && "
        "options=$(awk '$9 == \"cgroup\" && $NF ~ /(^|[,])cpu([,]|$)/ { print $NF; exit }' "
        "/proc/self/mountinfo) && "
        "umount \"$point\" && mount -t cgroup -o \"${options#rw,}\" cgroup \"$point\" && "
        "test $(wc -c < /proc/self/mountinfo) -gt 4096 && exec \"$@\"");
    ASSERT_TRUE(ended_cleanly(run, true)) << run.report;
    EXPECT_EQ(entry(run.report, "System", "control group"), group);
    EXPECT_EQ(entry(run.report, "System", "group real-time budget"),
              entry(plain.report, "System", "group real-time budget"));
}

TEST(HostileEnvironment, WithoutProcEveryOtherFactIsStillShown) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's runtime reads its options and stops threads "
                    "through /proc, so it cannot run there; the plain build runs this";
#endif
    if (!can_make_mount_namespaces()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private mount namespace";
    }
    // A lazy unmount takes the submounts a container puts on /proc with it.
    const auto run = run_with_mounts_changed("umount -l /proc && exec \"$@\"");

    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_NE(run.report.find("\n\nThreads\n  unavailable (/proc/self/task: No such file or "
                              "directory)\n\nReal-time threads\n  unavailable (/proc/self/task: "
                              "No such file or directory)\n\nCPUs of the calling thread\n"),
              std::string::npos)
        << run.report;
    EXPECT_EQ(entry(run.report, "System", "real-time throttling"),
              "unavailable (/proc/sys/kernel/sched_rt_runtime_us: No such file or directory)");
    // What the kernel gives by system calls does not need /proc.
    for (const auto* label : {"policy", "nice", "CPU affinity"}) {
        const auto value = entry(run.report, "Calling thread", label);
        ASSERT_TRUE(value) << label;
        EXPECT_FALSE(value->starts_with("unavailable")) << label << ": " << *value;
    }
    // The name comes from prctl then, the calling thread's: the utility calls
    // from its main thread. (qemu-user makes up /proc/self/stat itself, with the
    // same name.)
    EXPECT_TRUE(run.report.starts_with(
        "Priority diagnostics for process " + std::to_string(run.process.pid) +
        " (process_statist), libkiv_threads " KIV_THREADS_VERSION "\n"))
        << run.report;
}

TEST(HostileEnvironment, AnUnreadableThreadListIsNamedAndTheRestGoesOn) {
    if (!can_make_mount_namespaces()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private mount namespace";
    }
    // The shell's pid is the utility's once it execs, so this hides the
    // utility's own task folder; without capabilities even root cannot open it.
    const auto run = run_with_mounts_changed(
        "mount -t tmpfs -o mode=000 none /proc/$$/task && "
        "exec setpriv --inh-caps=-all --ambient-caps=-all --bounding-set=-all \"$@\"");

    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_NE(run.report.find("\n\nThreads\n  unavailable (/proc/self/task: Permission "
                              "denied)\n\nReal-time threads\n  unavailable (/proc/self/task: "
                              "Permission denied)\n\nCPUs of the calling thread\n"),
              std::string::npos)
        << run.report;
    EXPECT_TRUE(run.report.starts_with("Priority diagnostics for process " +
                                       std::to_string(run.process.pid) + " (process_statist)"))
        << run.report;
    EXPECT_EQ(entry(run.report, "Permissions", "CAP_SYS_NICE"),
              "not held, nor in the bounding set, so no program this process starts can get it");
}

bool can_make_pid_namespaces() {
    RunOptions options;
    options.wrapper = {"unshare", "--pid", "--fork"};
    return test_support::run_process("true", options).exit_status == 0;
}

// In a pid namespace of its own the utility is process 1, but the /proc it sees
// is the outer namespace's unless one is mounted for it: its thread ids there
// are not its own, and the table must say so rather than list nothing or
// another process's threads.
TEST(HostileEnvironment, AProcFromAnotherPidNamespaceIsNotTakenForOwn) {
    if (!can_make_pid_namespaces()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN for a pid namespace";
    }
    struct Case {
        std::vector<std::string> wrapper;
        bool proc_is_own;
    };
    for (const auto& [wrapper, proc_is_own] : {
             Case{{"unshare", "--pid", "--fork"}, false},
             Case{{"unshare", "--pid", "--fork", "--mount-proc"}, true},
         }) {
        SCOPED_TRACE(testing::PrintToString(wrapper));
        RunOptions options;
        options.wrapper = wrapper;
        // The leak checker finds the threads to stop through /proc.
        without_leak_checks_under_address_sanitizer(options);
        const auto run = run_for_report(utility_path, options);

        ASSERT_TRUE(ended_cleanly(run, true));
        EXPECT_TRUE(
            run.report.starts_with("Priority diagnostics for process 1 (process_statist), "
                                   "libkiv_threads " KIV_THREADS_VERSION "\n\nCalling thread 1\n"))
            << run.report;
        if (proc_is_own) {
            const auto rows = thread_rows(run.report);
            ASSERT_TRUE(rows) << run.report;
            if (under_user_mode_emulator()) {
                GTEST_SKIP() << "the rest holds, but qemu-user lists a helper thread of its own "
                                "in /proc/self/task, so the utility cannot be seen alone there";
            }
            ASSERT_EQ(rows->size(), 1U) << run.report;
            EXPECT_EQ(rows->front().tid, 1);
        } else {
            EXPECT_NE(run.report.find("\n\nThreads\n  unavailable (/proc/self/task: the calling "
                                      "thread is not listed, so /proc is from another pid "
                                      "namespace)\n\nReal-time threads\n  unavailable "
                                      "(/proc/self/task: the calling thread is not listed, so "
                                      "/proc is from another pid\n      namespace)\n\nCPUs of the calling thread\n"),
                      std::string::npos)
                << run.report;
        }
    }
}

TEST(HostileEnvironment, AThousandThreadsAreAllListed) {
    constexpr int workers = 1000;
    RunOptions options;
    options.arguments = {std::to_string(workers), "-"};
    const auto run = run_for_report(BUSY_PROCESS_PATH, options);

    ASSERT_TRUE(ended_cleanly(run, false));
    const auto rows = thread_rows(run.report);
    ASSERT_TRUE(rows);
    std::multiset<std::string> names;
    for (const auto& row : *rows) {
        names.insert(row.name);
    }
    for (int index = 0; index < workers; ++index) {
        const std::string name = "worker-" + std::to_string(index);
        EXPECT_EQ(names.count(name), 1U) << name;
    }
    EXPECT_GE(rows->size(), static_cast<std::size_t>(workers + 1));  // and the main thread
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(),
                            [&run](const auto& row) { return row.tid == run.process.pid; }));
}

// The lowest a process can start with: every limit at 0 except those the start
// itself needs (address space, data, stack, open files) and CPU time, whose
// hard limit of 0 kills at once. No capabilities, nice 19, SCHED_IDLE.
TEST(HostileEnvironment, AtTheFloorOfEveryLimitTheFactsAndVerdictsAreRight) {
    RunOptions options;
    options.wrapper = {"prlimit",
                       "--core=0",
                       "--fsize=0",
                       "--locks=0",
                       "--memlock=0",
                       "--msgqueue=0",
                       "--nice=0",
                       "--nproc=0",
                       "--rss=0",
                       "--rtprio=0",
                       "--rttime=0",
                       "--sigpending=0",
                       "chrt",
                       "--idle",
                       "0",
                       "nice",
                       "-n",
                       "19",
                       "setpriv",
                       "--inh-caps=-all",
                       "--ambient-caps=-all",
                       "--bounding-set=-all"};
    if (under_user_mode_emulator()) {
        // qemu-user writes the /proc files it makes up, such as /proc/self/stat,
        // to a memory file before the program reads them, and under RLIMIT_FSIZE
        // 0 that write ends it with SIGXFSZ. Every other limit stays at the floor.
        std::erase(options.wrapper, "--fsize=0");
    }
    const auto run = run_for_report(utility_path, options);

    ASSERT_TRUE(ended_cleanly(run, true));
    struct Expected {
        const char* section;
        const char* label;
        const char* value;
    };
    for (const auto& expected : {
             Expected{"Calling thread", "policy", "SCHED_IDLE"},
             Expected{"Calling thread", "real-time priority", "0"},
             Expected{"Calling thread", "nice", "19"},
             Expected{"Permissions", "CAP_SYS_NICE",
                      "not held, nor in the bounding set, so no program this process starts can "
                      "get it"},
             Expected{"Permissions", "RLIMIT_NICE",
                      "0 (hard 0); ulimit -e; limits.conf item nice, whose nice N makes 20 - N"},
             Expected{"Permissions", "RLIMIT_RTPRIO",
                      "0 (hard 0); ulimit -r; limits.conf item rtprio"},
             Expected{"Permissions", "RLIMIT_RTTIME",
                      "0 us (hard 0 us); ulimit -R; no limits.conf item"},
             Expected{"Verdict", "real-time scheduling",
                      "not available (RLIMIT_RTPRIO is 0 and CAP_SYS_NICE is not held)"},
             Expected{"Verdict", "lower nice value",
                      "not available (already at nice 19, the lowest RLIMIT_NICE 0 allows, and "
                      "CAP_SYS_NICE is not held)"},
         }) {
        EXPECT_EQ(entry(run.report, expected.section, expected.label), expected.value)
            << expected.section << " / " << expected.label;
    }
    const auto rows = thread_rows(run.report);
    ASSERT_TRUE(rows);
    const auto main_thread = std::find_if(
        rows->begin(), rows->end(), [&run](const auto& row) { return row.tid == run.process.pid; });
    ASSERT_NE(main_thread, rows->end()) << run.report;
    EXPECT_EQ(main_thread->policy, "SCHED_IDLE");
    EXPECT_EQ(main_thread->nice, "19");
}

}  // namespace
