// Gathering against the real kernel: threads set up here with known names,
// nice values, policies and affinities must show up as they are.

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kiv/threads.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capabilities.hpp"
#include "emulator.hpp"
#include "forked_child.hpp"
#include "judging/trials.hpp"
#include "parked_threads.hpp"
#include "reading/gather.hpp"
#include "scheduling_attributes.hpp"
#include "scratch_control_group.hpp"
#include "system_call_filter.hpp"

namespace kiv::diagnostics {
namespace {

using test_support::holds_cap_sys_nice;
using test_support::in_a_child_process;
using test_support::ParkedThreads;
using test_support::ScratchControlGroup;

// Drops CAP_SYS_NICE from the calling thread's effective set; capabilities
// belong to each thread, so the rest of the test process keeps it.
void drop_cap_sys_nice_in_this_thread() {
    // A pid of 0 in the header means the calling thread. Version 3 of the interface splits the 64
    // capability bits over two 32-bit structures, so the array has two elements and the kernel
    // fills both.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    ASSERT_EQ(syscall(SYS_capget, &header, data.data()), 0);
    // The word is the capability number divided by 32 and the bit is the remainder: CAP_SYS_NICE
    // is 23, so bit 23 of word 0 is cleared. The sets were read first and are written back whole,
    // which leaves the other capabilities, and the permitted set, as they were.
    data[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, data.data()), 0);
}

// Runs a function on a new thread and waits for it: for changes that must not
// outlive the test, such as a nice value or a dropped capability.
template <typename Function>
void on_a_new_thread(Function function) {
    // The join comes before the return, so a lambda passed here may capture locals of the test by
    // reference. A fatal assertion or a skip inside the lambda returns from the lambda only; the
    // caller goes on after the join.
    std::thread(function).join();
}

// The CPUs the calling thread may run on, in ascending order because the loop counts upwards. The
// tests rely on that order when they compare lists directly and when they take the last element as
// the highest CPU.
CpuList allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A fatal assertion needs a function that returns void, so a failure is only recorded here and
    // the list comes back empty from the cleared set.
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    CpuList cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Narrows the calling thread's mask to one CPU, which must be one it is allowed to use and below
// CPU_SETSIZE. A pid of 0 means this thread alone, so the other threads keep their masks.
void pin_this_thread_to(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// The result points into the vector that was passed, so that vector must outlive it and stay
// unchanged meanwhile. A tid without a row gives a null pointer, which the tests check before they
// read through it.
const ThreadRow* find_row(const std::vector<ThreadRow>& rows, pid_t tid) {
    const auto row = std::find_if(rows.begin(), rows.end(), [tid](const ThreadRow& candidate) {
        return candidate.tid == tid;
    });
    return row == rows.end() ? nullptr : &*row;
}

// Each parked thread sets up its own name, nice value and affinity, because these belong to a
// thread. The expected values for the plain one hold when the tests themselves run at nice 0 under
// SCHED_OTHER, since a new thread inherits both.
TEST(GatherThreads, ShowsEveryThreadWithItsNameNiceAndAffinity) {
    const CpuList cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    // The highest allowed CPU. Where several are allowed, a mask of this one alone differs from
    // the inherited mask, so the pinned row shows that affinity is read for each thread.
    const unsigned last_cpu = cpus.back();

    const ParkedThreads plain(1, [](std::size_t) { pthread_setname_np(pthread_self(), "plain"); });
    const ParkedThreads spaced(1, [](std::size_t) {
        // The kernel prints the name between parentheses in a thread's stat file, so a name
        // holding parentheses, spaces and a newline upsets a parser that stops at the first
        // closing one. Its 7 bytes fit the kernel's limit of 15.
        pthread_setname_np(pthread_self(), ") (a b\n");
        // On Linux a nice value belongs to a thread, and PRIO_PROCESS with 0 means the calling
        // one. Raising the number needs no privilege, so this works for an ordinary user.
        setpriority(PRIO_PROCESS, 0, 7);
    });
    const ParkedThreads pinned(1, [last_cpu](std::size_t) {
        pthread_setname_np(pthread_self(), "pinned");
        setpriority(PRIO_PROCESS, 0, 12);
        pin_this_thread_to(last_cpu);
    });

    const Facts facts = *gather_facts();
    // A fact holds either its value or the reason it could not be had; known gives a pointer to
    // the value, or null in the second case.
    const auto* rows = known(facts.threads);
    ASSERT_NE(rows, nullptr);
    EXPECT_TRUE(
        std::is_sorted(rows->begin(), rows->end(),
                       [](const ThreadRow& a, const ThreadRow& b) { return a.tid < b.tid; }));

    struct Expected {
        pid_t tid;
        std::string name;
        int nice;
        CpuList affinity;
    };
    for (const Expected& expected : {
             Expected{plain.tid(0), "plain", 0, cpus},
             Expected{spaced.tid(0), ") (a b\n", 7, cpus},
             Expected{pinned.tid(0), "pinned", 12, {last_cpu}},
         }) {
        const ThreadRow* row = find_row(*rows, expected.tid);
        ASSERT_NE(row, nullptr) << "thread " << expected.tid << " missing";
        EXPECT_EQ(row->name, expected.name);
        EXPECT_EQ(row->nice, expected.nice);
        EXPECT_EQ(row->policy, SCHED_OTHER);
        EXPECT_EQ(row->real_time_priority, 0);
        ASSERT_NE(known(row->affinity), nullptr);
        EXPECT_EQ(*known(row->affinity), expected.affinity);
    }
    // The main thread's tid equals the process's pid, which is why getpid can be looked up among
    // tids.
    EXPECT_NE(find_row(*rows, getpid()), nullptr) << "the main thread is missing";
    EXPECT_NE(find_row(*rows, gettid()), nullptr) << "the calling thread is missing";
}

// The words of a report line, split at runs of spaces.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // For "12  NAME" the first word runs from 0 to 2, the next search skips to 4, and the word
    // there ends at 8, the size of the line. The search from 8 finds nothing and ends the loop, so
    // trailing spaces add no empty word.
    while ((start = line.find_first_not_of(' ', start)) != std::string_view::npos) {
        // The last word has no space after it, so the search gives npos and the minimum turns that
        // into the end of the line.
        const auto end = std::min(line.find(' ', start), line.size());
        words.emplace_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

// This goes through the public printing function, so it checks the text as well as the gathering.
// The thread's name has no space in it, because a space would split the NAME column into several
// words.
TEST(GatherThreads, TheReportHasARowForEachThreadAsItIs) {
    const unsigned last_cpu = allowed_cpus().back();
    const ParkedThreads named(1, [last_cpu](std::size_t) {
        // A backslash and an escape character, neither of which the table may print raw: the row
        // is expected to show the backslash doubled and the escape as the four characters \x1b.
        pthread_setname_np(pthread_self(), "row\\check\x1b");
        setpriority(PRIO_PROCESS, 0, 9);
        pin_this_thread_to(last_cpu);
    });

    const std::string report = kiv::print_priority_diagnostics();

    // The blank line before the heading is part of the search, so the same words inside a line of
    // text are not taken for the table.
    const auto table = report.find("\n\nThreads (");
    ASSERT_NE(table, std::string::npos) << report;
    // The search starts after the two newlines just found; from the position of the first it would
    // find the same pair again and the table would come out empty.
    const auto table_end = report.find("\n\n", table + 2);
    std::vector<std::string> lines;
    for (std::size_t start = table + 2; start < table_end;) {
        const auto end = std::min(report.find('\n', start), table_end);
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    // Title and column headings have to be there before lines[1] is read and before the searches
    // below start at the third line.
    ASSERT_GE(lines.size(), 2U);
    // The number in the title must be the number of rows: with 7 lines, two are title and
    // headings, so "Threads (5)" is expected.
    EXPECT_EQ(lines[0], "Threads (" + std::to_string(lines.size() - 2) + ")");
    EXPECT_EQ(words_of(lines[1]),
              (std::vector<std::string>{"TID", "POLICY", "RTPRIO", "NICE", "CPUS", "NAME"}));

    // The tid is compared with the whole first word, so 41 does not match a row for 410, nor a 41
    // that stands in some other column.
    const auto row = std::find_if(lines.begin() + 2, lines.end(), [&](const std::string& line) {
        return words_of(line).front() == std::to_string(named.tid(0));
    });
    ASSERT_NE(row, lines.end()) << report;
    // RTPRIO shows a dash because SCHED_OTHER has no real-time priority, and a mask of one CPU is
    // written as that number alone.
    EXPECT_EQ(words_of(*row),
              (std::vector<std::string>{std::to_string(named.tid(0)), "SCHED_OTHER", "-", "9",
                                        std::to_string(last_cpu), "row\\\\check\\x1b"}));
    const auto caller = std::find_if(lines.begin() + 2, lines.end(), [](const std::string& line) {
        return words_of(line).front() == std::to_string(gettid());
    });
    EXPECT_NE(caller, lines.end()) << "the calling thread has no row";
}

// Changing from SCHED_OTHER to either of these policies needs no privilege, so this test has no
// skip, unlike the one for real-time policies.
TEST(GatherThreads, ReportsThePoliciesThreadsRunUnder) {
    const ParkedThreads batch(1, [](std::size_t) {
        // Non-real-time policies accept a priority of 0 and no other, which is what the empty
        // braces give.
        const sched_param parameters{};
        sched_setscheduler(0, SCHED_BATCH, &parameters);
    });
    const ParkedThreads idle(1, [](std::size_t) {
        const sched_param parameters{};
        sched_setscheduler(0, SCHED_IDLE, &parameters);
    });
    // The variable holds the list itself, so the pointers find_row gives below stay good until the
    // end of the test.
    const auto rows = gather_facts()->threads;
    ASSERT_NE(known(rows), nullptr);
    ASSERT_NE(find_row(*known(rows), batch.tid(0)), nullptr);
    ASSERT_NE(find_row(*known(rows), idle.tid(0)), nullptr);
    EXPECT_EQ(find_row(*known(rows), batch.tid(0))->policy, SCHED_BATCH);
    EXPECT_EQ(find_row(*known(rows), idle.tid(0))->policy, SCHED_IDLE);
}

// Two policies with two different priorities, so that mixing up the rows, or reading a fixed
// value, shows up.
TEST(GatherThreads, ReportsRealTimePriorities) {
    if (!holds_cap_sys_nice()) {
        GTEST_SKIP() << "real-time policies need CAP_SYS_NICE";
    }
    const ParkedThreads fifo(1, [](std::size_t) {
        sched_param parameters{};
        parameters.sched_priority = 10;
        // Each thread changes itself, as a pid of 0 means the caller. A failed assertion here ends
        // only this setup function, and the policy checks below then fail as well.
        ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &parameters), 0);
    });
    const ParkedThreads round_robin(1, [](std::size_t) {
        sched_param parameters{};
        parameters.sched_priority = 42;
        ASSERT_EQ(sched_setscheduler(0, SCHED_RR, &parameters), 0);
    });
    const auto rows = gather_facts()->threads;
    ASSERT_NE(known(rows), nullptr);
    const ThreadRow* fifo_row = find_row(*known(rows), fifo.tid(0));
    const ThreadRow* round_robin_row = find_row(*known(rows), round_robin.tid(0));
    ASSERT_NE(fifo_row, nullptr);
    ASSERT_NE(round_robin_row, nullptr);
    EXPECT_EQ(fifo_row->policy, SCHED_FIFO);
    EXPECT_EQ(fifo_row->real_time_priority, 10);
    EXPECT_EQ(round_robin_row->policy, SCHED_RR);
    EXPECT_EQ(round_robin_row->real_time_priority, 42);
    // Their waits are read, as the calling thread's are, and no other's.
    for (const ThreadRow& row : *known(rows)) {
        SCOPED_TRACE(row.tid);
        // Besides the two real-time threads, the calling thread is looked at whatever its policy,
        // so exactly three rows are expected to carry waits.
        const bool read =
            row.tid == gettid() || row.tid == fifo.tid(0) || row.tid == round_robin.tid(0);
        // The two layers say different things: an empty optional means the waits were not looked
        // for, while a fact without a value means that reading them failed. This line checks the
        // first, the one below it the second.
        ASSERT_EQ(row.waits.has_value(), read);
        if (read) {
            EXPECT_NE(known(*row.waits), nullptr);
        }
    }
}

// The waits come from the thread's own accounts: never more than the kernel
// shows a moment later, and the life they are weighed against is no longer
// than the process's.
TEST(GatherCallingThread, ReadsHowLongItWaited) {
    // A fresh thread has a short life that the test can bound with its own clock readings. The
    // test process may have run for much longer, so a lifetime taken from the process would break
    // the last bound.
    on_a_new_thread([] {
        timespec started{};
        // Start times in /proc count from boot and include time spent suspended, as CLOCK_BOOTTIME
        // does; the monotonic clock leaves suspension out and could not be compared with them.
        ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &started), 0);
        const Facts facts = *gather_facts();
        const ThreadWaits* waits = known(facts.calling_thread.waits);
        ASSERT_NE(waits, nullptr);
        // Opened after the facts were gathered. The counters only grow, so what was gathered can
        // equal these values but not exceed them; the other order would turn the comparison round.
        std::ifstream schedstat("/proc/thread-self/schedstat");
        std::uint64_t on_cpu = 0;
        std::uint64_t run_delay = 0;
        // The first number is the time spent on a CPU, read only to get to the second, the time
        // spent waiting to run, in nanoseconds.
        ASSERT_TRUE(schedstat >> on_cpu >> run_delay);
        EXPECT_LE(waits->run_delay_ns, run_delay);
        std::ifstream status("/proc/thread-self/status");
        std::string line;
        std::uint64_t switches = 0;
        while (std::getline(status, line)) {
            // The match has to be at the start of the line, for the name of the counter of
            // voluntary switches is contained in this one.
            if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                // What follows the colon is a tab and the number, as in "\t12"; stoull skips the
                // tab and gives 12.
                switches = std::stoull(line.substr(line.find(':') + 1));
            }
        }
        EXPECT_LE(waits->involuntary_switches, switches);
        // The thread started before the clock was read, within the clock's
        // ticks; the process, a while before that.
        timespec now{};
        ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &now), 0);
        const auto ns = [](const timespec& time) {
            return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000 +
                   static_cast<std::uint64_t>(time.tv_nsec);
        };
        // The length of one clock tick in nanoseconds: with 100 ticks a second it is 10'000'000.
        const std::uint64_t tick = 1'000'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
        // The two ticks of slack allow for a start time rounded to ticks and for the moment
        // between the thread's start and the first clock reading. At 100 ticks a second, a
        // measured 3 ms allows a lifetime of up to 23 ms.
        EXPECT_LE(waits->lifetime_ns, ns(now) - ns(started) + 2 * tick);
    });
}

// Memory is locked first, so that the amount found has a known lower bound, and the limits are
// compared with what getrlimit gives for the same process.
TEST(GatherPermissions, ReadsTheMemoryLockingLimitAndWhatIsLocked) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<char> memory(static_cast<std::size_t>(4 * page));
    // The system calls themselves: AddressSanitizer makes the C library's
    // mlock do nothing.
    if (syscall(SYS_mlock, memory.data(), memory.size()) != 0) {
        GTEST_SKIP() << "mlock: " << std::strerror(errno);
    }
    // The facts have to be gathered while the pages are locked. They are unlocked right
    // afterwards, ahead of the assertions, since a failing one returns early and would leave them
    // locked.
    const auto facts = gather_facts();
    syscall(SYS_munlock, memory.data(), memory.size());
    const ResourceLimit* memlock = known(facts->permissions.memlock_limit);
    ASSERT_NE(memlock, nullptr);
    // The kernel's mark for no limit is translated to the library's own constant before comparing;
    // other values pass unchanged.
    const auto value = [](rlim_t raw) -> std::uint64_t {
        return raw == RLIM_INFINITY ? unlimited : raw;
    };
    EXPECT_EQ(memlock->soft, value(limit.rlim_cur));
    EXPECT_EQ(memlock->hard, value(limit.rlim_max));
    const std::uint64_t* locked = known(facts->permissions.locked_bytes);
    ASSERT_NE(locked, nullptr);
    // A lower bound and not an equality: the buffer need not start on a page boundary, in which
    // case its four pages' worth of bytes touch five pages, and other memory of the process may be
    // locked too.
    EXPECT_GE(*locked, static_cast<std::uint64_t>(4 * page));
}

// Capabilities belong to each thread: the calling one's is read.
TEST(GatherPermissions, ReadsWhetherTheCallingThreadHoldsCapIpcLock) {
    // Without the capability at the start there is no change from held to dropped to observe.
    if (!test_support::holds_effective(CAP_IPC_LOCK)) {
        GTEST_SKIP() << "needs CAP_IPC_LOCK to give up";
    }
    const auto held = gather_facts();
    ASSERT_NE(known(held->permissions.cap_ipc_lock), nullptr);
    EXPECT_TRUE(*known(held->permissions.cap_ipc_lock));
    // The capability is dropped on a thread that then ends, so the main thread, and the tests
    // after this one, keep it.
    on_a_new_thread([] {
        ASSERT_TRUE(test_support::drop_effective(CAP_IPC_LOCK));
        const auto dropped = gather_facts();
        ASSERT_NE(known(dropped->permissions.cap_ipc_lock), nullptr);
        EXPECT_FALSE(*known(dropped->permissions.cap_ipc_lock));
    });
}

// The system is scanned for the rivals of a real-time thread, and interrupts
// looked at; a process without one has neither read.
TEST(GatherThreads, LooksForRivalsOfRealTimeThreadsOnly) {
    {
        // This half runs before the test starts its FIFO thread, and it expects a test process
        // with no real-time thread of its own. The block ends the life of these facts, so the
        // names can be used again below.
        const auto facts = gather_facts();
        const auto* rows = known(facts->threads);
        ASSERT_NE(rows, nullptr);
        for (const ThreadRow& row : *rows) {
            EXPECT_FALSE(row.rivals) << "thread " << row.tid;
        }
        // An empty optional means not looked for, which differs from a fact whose reading failed.
        EXPECT_FALSE(facts->system.interrupt_threads);
    }
    if (!holds_cap_sys_nice()) {
        GTEST_SKIP() << "real-time policies need CAP_SYS_NICE";
    }
    const ParkedThreads fifo(1, [](std::size_t) {
        const sched_param parameters{.sched_priority = 10};
        ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &parameters), 0);
    });
    const auto facts = gather_facts();
    const auto* rows = known(facts->threads);
    ASSERT_NE(rows, nullptr);
    for (const ThreadRow& row : *rows) {
        // Exactly the FIFO thread's row has rivals; the other threads' rows stay empty even now
        // that a scan has been made.
        EXPECT_EQ(row.rivals.has_value(), row.tid == fifo.tid(0)) << "thread " << row.tid;
    }
    const ThreadRow* fifo_row = find_row(*rows, fifo.tid(0));
    ASSERT_NE(fifo_row, nullptr);
    ASSERT_TRUE(fifo_row->rivals);
    const auto* rivals = known(*fifo_row->rivals);
    // The message is built only when the assertion fails. That matters, because std::get for the
    // unavailable alternative throws when the fact has a value. Similar messages in this document
    // depend on the same thing.
    ASSERT_NE(rivals, nullptr) << std::get<Unavailable>(*fifo_row->rivals).reason;
    for (const Rival& rival : rivals->strongest) {
        EXPECT_NE(rival.pid, getpid()) << "thread " << rival.tid << " is the process's own";
        // A deadline thread runs ahead of FIFO and round-robin threads but has no real-time
        // priority, so it is accepted by its policy. Among the others an equal priority counts as
        // a rival: 10 passes against the parked thread's 10, and 9 would not.
        EXPECT_TRUE(rival.policy == SCHED_DEADLINE || rival.real_time_priority >= 10) << rival.name;
    }
    // The first check is that interrupts were looked at, now that there is a real-time thread; the
    // second is that the look succeeded.
    ASSERT_TRUE(facts->system.interrupt_threads);
    EXPECT_NE(known(*facts->system.interrupt_threads), nullptr);
}

// The new thread differs from the main one in policy, nice value and, where several CPUs are
// allowed, affinity, so values taken from the process's main thread would fail the comparisons.
TEST(GatherCallingThread, ReadsItsOwnSchedulingNotTheMainThreads) {
    const CpuList cpus = allowed_cpus();
    on_a_new_thread([&] {
        const sched_param parameters{};
        // The reset-on-fork flag travels in the same integer as the policy. The kernel takes it
        // apart, and the checks below expect it likewise: policy() without the flag, and the flag
        // from reset_on_fork().
        ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH | SCHED_RESET_ON_FORK, &parameters), 0);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 4), 0);
        pin_this_thread_to(cpus.front());

        const Facts facts = *gather_facts();
        EXPECT_EQ(facts.pid, getpid());
        EXPECT_EQ(facts.calling_thread.tid, gettid());
        const Scheduling* scheduling = known(facts.calling_thread.scheduling);
        ASSERT_NE(scheduling, nullptr);
        EXPECT_EQ(scheduling->policy(), SCHED_BATCH);
        EXPECT_EQ(scheduling->nice(), 4);
        EXPECT_EQ(scheduling->real_time_priority(), 0);
        EXPECT_TRUE(scheduling->reset_on_fork());
        // The whole answer is kept, as the kernel gives it again.
        SchedAttr answered{};
        // The thread has not changed its scheduling since the facts were gathered, so a second
        // answer from the kernel must equal the stored one in each compared field.
        ASSERT_EQ(syscall(SYS_sched_getattr, 0, &answered, sizeof answered, 0), 0);
        EXPECT_EQ(scheduling->attributes, answered);
        ASSERT_NE(known(facts.calling_thread.affinity), nullptr);
        EXPECT_EQ(*known(facts.calling_thread.affinity), CpuList{cpus.front()});
    });
}

TEST(GatherCallingThread, ReadsDeadlineParameters) {
    if (!holds_cap_sys_nice()) {
        GTEST_SKIP() << "SCHED_DEADLINE needs CAP_SYS_NICE";
    }
    on_a_new_thread([] {
        SchedAttr attributes;
        attributes.sched_policy = SCHED_DEADLINE;
        // The kernel demands that runtime is no longer than deadline, and deadline no longer than
        // period: here 2, 5 and 10 ms in nanoseconds. Three different values also show whether two
        // of them were swapped.
        attributes.sched_runtime = 2'000'000;
        attributes.sched_deadline = 5'000'000;
        attributes.sched_period = 10'000'000;
        // Holding the capability is not enough: the kernel also refuses when the CPUs have no
        // bandwidth left to promise, or when the thread's mask does not cover its whole scheduling
        // domain. Such a refusal skips the test.
        if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) {
            GTEST_SKIP() << "the kernel refused SCHED_DEADLINE: " << std::strerror(errno);
        }
        const Facts facts = *gather_facts();
        const Scheduling* scheduling = known(facts.calling_thread.scheduling);
        ASSERT_NE(scheduling, nullptr);
        EXPECT_EQ(scheduling->policy(), SCHED_DEADLINE);
        EXPECT_EQ(scheduling->deadline(),
                  (DeadlineParameters{
                      .runtime_ns = 2'000'000, .deadline_ns = 5'000'000, .period_ns = 10'000'000}));
    });
}

// Lowers a resource limit for one test and puts the old one back; a process
// may always lower its own limits, but raising them needs CAP_SYS_RESOURCE.
class LimitsTest : public testing::Test {
  protected:
    // The old limit is saved before the new one is set, so TearDown can restore it whatever
    // happens next. The casts are there because the C library declares the resource parameter as
    // an enumeration in C++. Limits belong to the process, so all threads see the change.
    void lower_limit(int resource, rlim_t soft, rlim_t hard) {
        rlimit old{};
        ASSERT_EQ(getrlimit(static_cast<__rlimit_resource>(resource), &old), 0);
        saved_.push_back({resource, old});
        const rlimit wanted{soft, hard};
        ASSERT_EQ(setrlimit(static_cast<__rlimit_resource>(resource), &wanted), 0)
            << std::strerror(errno);
    }
    // Restores in reverse order, so that a resource lowered twice ends at its first value: lowered
    // from 8 to 4 and then to 2, it has 8 and 4 saved, and goes back to 4 and then 8. GoogleTest
    // runs this even after a fatal assertion in the test body.
    void TearDown() override {
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
            setrlimit(static_cast<__rlimit_resource>(saved->first), &saved->second);
        }
    }

  private:
    // Each resource with the limit it had before the change, in the order of the lower_limit
    // calls.
    std::vector<std::pair<int, rlimit>> saved_;
};

// The limit as getrlimit gives it now, in the form the facts use, with the kernel's infinity
// turned into the library's constant so the two compare equal.
ResourceLimit limit_of(int resource) {
    rlimit limit{};
    EXPECT_EQ(getrlimit(static_cast<__rlimit_resource>(resource), &limit), 0);
    auto value = [](rlim_t raw) { return raw == RLIM_INFINITY ? unlimited : raw; };
    return {.soft = value(limit.rlim_cur), .hard = value(limit.rlim_max)};
}

TEST_F(LimitsTest, PermissionsShowTheLimitsInForce) {
    // 200'000 microseconds, which is 0.2 seconds. This limit acts only on threads under a
    // real-time policy, so the ordinary test threads are not stopped by it.
    lower_limit(RLIMIT_RTTIME, 200'000, RLIM_INFINITY);
    const Permissions permissions = gather_facts()->permissions;
    ASSERT_NE(known(permissions.nice_limit), nullptr);
    ASSERT_NE(known(permissions.rtprio_limit), nullptr);
    ASSERT_NE(known(permissions.rttime_limit), nullptr);
    EXPECT_EQ(*known(permissions.rttime_limit),
              (ResourceLimit{.soft = 200'000, .hard = unlimited}));
    // These two limits are not changed by the test, so they are compared with whatever the
    // environment has set.
    EXPECT_EQ(*known(permissions.nice_limit), limit_of(RLIMIT_NICE));
    EXPECT_EQ(*known(permissions.rtprio_limit), limit_of(RLIMIT_RTPRIO));
}

// Beyond 32 bits, where a 32-bit rlim_t would show it as unlimited.
TEST_F(LimitsTest, ALimitBeyondThirtyTwoBitsIsShownAsItIs) {
    lower_limit(RLIMIT_RTTIME, 5'000'000'000, RLIM_INFINITY);
    const auto rttime = gather_facts()->permissions.rttime_limit;
    ASSERT_NE(known(rttime), nullptr);
    EXPECT_EQ(*known(rttime), (ResourceLimit{.soft = 5'000'000'000, .hard = unlimited}));
}

// The kernel fills the mask in words of its unsigned long and says how many
// bytes it wrote: 4 on a 32-bit kernel, whose words are half as wide.
TEST(AffinityMask, IsReadInTheKernelsWords) {
    // CPU numbers continue from one word to the next: with 8-byte words, bit 0 of the second word
    // is CPU 64, with 4-byte words CPU 32. The table uses this constant so that it holds for both.
    constexpr std::size_t word_bits = 8 * sizeof(unsigned long);
    struct Case {
        std::string_view name;
        std::vector<unsigned long> words;
        std::size_t filled_bytes;
        CpuList expected;
    };
    // 0b1011 has bits 0, 1 and 3 set, hence those CPUs. In the four-byte case a build with 8-byte
    // words must use only half of its word. Where the filled size is smaller than the vector, set
    // bits beyond it must be ignored, down to a size of 0 that yields no CPU.
    for (const auto& test : std::vector<Case>{
             {"one word", {0b1011}, sizeof(unsigned long), {0, 1, 3}},
             {"a 32-bit kernel's four bytes", {0b110}, 4, {1, 2}},
             {"the second word", {1, 1}, 2 * sizeof(unsigned long), {0, word_bits}},
             {"words past what was filled are not read", {1, 1}, sizeof(unsigned long), {0}},
             {"the highest bit of a word",
              {1UL << (word_bits - 1)},
              sizeof(unsigned long),
              {word_bits - 1}},
             {"nothing filled", {1}, 0, {}},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(cpus_in_affinity_mask(test.words, test.filled_bytes), test.expected);
    }
}

// A mask smaller than the kernel's own is refused with EINVAL, and grown until
// the kernel takes it; an empty one is refused on every machine. Any other
// refusal is the answer.
TEST(AffinityMask, GrowsUntilTheKernelTakesIt) {
    // The reference answer comes from the C library's fixed set of 1024 CPUs. A kernel built for
    // more refuses that size, and with nothing to compare against the test is skipped.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        GTEST_SKIP() << "sched_getaffinity with the C library's 1024 CPUs: "
                     << std::strerror(errno);
    }
    CpuList own;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            own.push_back(cpu);
        }
    }
    struct Case {
        std::string_view name;
        pid_t tid;
        // The length of the mask at the first attempt, in words; 0 forces at least one growth
        // before the kernel answers.
        std::size_t first_words;
        int expected_error;
        CpuList expected;
    };
    // Beyond any pid_max, so no thread has it.
    constexpr pid_t no_thread = std::numeric_limits<pid_t>::max();
    // The three sizes must lead to the same list, which shows that the starting size has no effect
    // on the result. The last case starts empty as well: the kernel first objects to the size, and
    // once that is large enough it reports ESRCH, which must be returned without further growth.
    for (const auto& test : std::vector<Case>{
             {"an empty mask", gettid(), 0, 0, own},
             {"one word", gettid(), 1, 0, own},
             {"the C library's size", gettid(), affinity_mask_first_words, 0, own},
             {"a thread that does not exist", no_thread, 0, ESRCH, {}},
         }) {
        SCOPED_TRACE(test.name);
        std::vector<unsigned long> mask(test.first_words);
        CpuList cpus;
        // The error number is the return value, 0 for success, and the CPUs go into the last
        // argument, which stays empty on failure.
        EXPECT_EQ(read_affinity(test.tid, mask, cpus), test.expected_error);
        EXPECT_EQ(cpus, test.expected);
    }
}

// A filter belongs to a thread: a thread that has one, in a process whose other
// threads have none, must see its own.
TEST(GatherPermissions, SeesTheCallingThreadsSeccompMode) {
    // The calling thread's mode as a number, or the reason it could not be read. Either way it is
    // text, so a failure in the child travels back in the string and shows up in the final
    // comparison.
    const auto own_mode = [] {
        const auto seccomp = read_seccomp_mode();
        return known(seccomp) ? std::to_string(static_cast<int>(*known(seccomp)))
                              : std::get<Unavailable>(seccomp).reason;
    };
    const auto seccomp = gather_facts()->permissions.seccomp;
    ASSERT_NE(known(seccomp), nullptr);
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "the rest holds, but qemu-user has no seccomp: PR_GET_SECCOMP fails "
                        "under it, so there is nothing to compare the mode with";
    }
    // The mode as the kernel gives it another way.
    EXPECT_EQ(static_cast<int>(*known(seccomp)), prctl(PR_GET_SECCOMP));

    // The main thread's 0 holds where the tests are not themselves run under a filter, for a child
    // process inherits one. Mode 0 is no seccomp and mode 2 is a filter.
    const std::string modes = test_support::in_a_child_process([&own_mode] {
        std::string filtered;
        std::thread([&filtered, &own_mode] {
            // What the filter would answer is not the point; the thread only has to have one, and
            // still be able to read its own mode.
            auto allow_all = system_call_filter::answering({"none", {}, 0}, SECCOMP_RET_ERRNO);
            const char* failed_step = nullptr;
            if (const int error = system_call_filter::install(allow_all, &failed_step)) {
                // The step that failed takes the place of the mode, so the comparison in the
                // parent prints what went wrong. The return leaves the thread's function only.
                filtered = std::string(failed_step) + ": " + std::strerror(error);
                return;
            }
            filtered = own_mode();
        }).join();
        // Read after the filtered thread was joined, so the string it wrote is complete. The main
        // thread asks last, which shows that the filter did not spread to it.
        return "main thread " + own_mode() + ", filtered thread " + filtered;
    });
    EXPECT_EQ(modes, "main thread 0, filtered thread 2");
}

// Turns a failure into text too, so a child process can hand the whole outcome back as one string.
std::string yes_or_no(const Fact<bool>& fact) {
    if (const auto* failure = std::get_if<Unavailable>(&fact)) {
        return "unavailable (" + failure->what_failed + ": " + failure->reason + ")";
    }
    return *known(fact) ? "yes" : "no";
}

TEST(GatherPermissions, SeesNoNewPrivsOnceSet) {
    // The call returns 1 when the flag is set. A result other than 0 leaves no change from no to
    // yes to observe.
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 0) {
        GTEST_SKIP() << "the tests run with no_new_privs already set";
    }
    // It cannot be unset, so only a child may set it.
    const std::string seen = in_a_child_process([] {
        // Has to be gathered before the flag is set: the two readings around the prctl call are
        // what the test compares. Setting the flag needs no privilege.
        const std::string before = yes_or_no(gather_facts()->permissions.no_new_privs);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            // Written as a std::string because the lambda states no return type, so both of its
            // returns must have the same one.
            return std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno);
        }
        return before + ", then " + yes_or_no(gather_facts()->permissions.no_new_privs);
    });
    EXPECT_EQ(seen, "no, then yes");
}

TEST(GatherPermissions, ReadsTheSecurityLabelsWithoutFailing) {
    const auto labels = gather_facts()->permissions.security_labels;
    ASSERT_NE(known(labels), nullptr) << std::get<Unavailable>(labels).what_failed << ": "
                                      << std::get<Unavailable>(labels).reason;
    // An empty list passes, since a kernel may have no security module that gives labels. Where
    // there is one, its label must come without the newline or null byte that the kernel's file
    // can end with.
    for (const SecurityLabel& label : *known(labels)) {
        EXPECT_FALSE(label.label.empty());
        EXPECT_NE(label.label.back(), '\n');
        EXPECT_NE(label.label.back(), '\0');
    }
}

// The name comes from prctl when /proc is hidden, as some sandboxes hide it.
TEST(GatherProcessName, ComesFromTheKernelWithoutProc) {
    if (test_support::under_user_mode_emulator()) {
        GTEST_SKIP() << "qemu-user reads /proc for itself, so hiding it tests the emulator";
    }
    const std::string seen = in_a_child_process([]() -> std::string {
        // The order matters. The child first gets its own mount namespace, then makes its mounts
        // private so that nothing spreads to the outside, and only then covers /proc with an empty
        // tmpfs. The first step that fails ends the chain, and errno is its own.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            // A skip made in the child would not reach the test, so the text starts with a marker
            // that the parent recognises and turns into a skip.
            return std::string("skip: no mount namespace of its own to hide /proc in: ") +
                   std::strerror(errno);
        }
        // Set after /proc was hidden, and different from the name the child started with, so the
        // right answer can come only from the kernel's call. Its 12 characters fit the limit of
        // 15.
        prctl(PR_SET_NAME, "without-proc", 0, 0, 0);
        const auto name = gather_facts()->process_name;
        if (const auto* failure = std::get_if<Unavailable>(&name)) {
            return "unavailable (" + failure->what_failed + ": " + failure->reason + ")";
        }
        return *known(name);
    });
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    EXPECT_EQ(seen, "without-proc");
}

// The first line of a file, or nothing if it cannot be read.
std::optional<std::string> first_line_of(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    // A file without any content also gives nothing, while a first line that is blank gives an
    // empty string. The newline is not part of the result.
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

TEST(GatherSystem, ReadsWhetherAutogroupIsEnabledAsTheFileSays) {
    const auto file = first_line_of("/proc/sys/kernel/sched_autogroup_enabled");
    const auto enabled = gather_facts()->system.autogroup_enabled;
    // Without the file the fact must be unavailable and not simply "no"; that is checked before
    // the rest is skipped.
    if (!file) {
        EXPECT_EQ(known(enabled), nullptr);
        GTEST_SKIP() << "this kernel has no autogroup";
    }
    // The file holds 1 or 0. A failed reading turns into a longer text that equals neither word,
    // so it fails here and shows its reason.
    EXPECT_EQ(yes_or_no(enabled), *file == "1" ? "yes" : "no");
}

std::string unavailable_text(const Unavailable& unavailable) {
    return "unavailable (" + unavailable.what_failed + ": " + unavailable.reason + ")";
}

// False for whatever failure, so a file behind a directory that cannot be searched counts as
// absent.
bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(GatherControlGroup, FindsTheProcesssGroupAndItsBudget) {
    const System system = gather_facts()->system;
    const ControlGroup* group = known(system.control_group);
    ASSERT_NE(group, nullptr) << unavailable_text(std::get<Unavailable>(system.control_group));
    // The group's own list of processes names this one.
    std::ifstream processes(group->directory + "/cgroup.procs");
    ASSERT_TRUE(processes) << group->directory;
    bool listed = false;
    // The extraction is the loop's condition, so the loop ends at the end of the list, and an
    // empty list leaves the flag false.
    for (pid_t pid = 0; processes >> pid;) {
        listed = listed || pid == getpid();
    }
    EXPECT_TRUE(listed) << group->directory << " does not list this process";

    const std::string runtime_path = group->directory + "/cpu.rt_runtime_us";
    // Without this file two answers are right: a known fact that there is no budget, with the
    // reason, or an unavailable one. Both end in a skip, and only the first can be checked
    // further.
    if (!file_exists(runtime_path)) {
        // None kept per group, or, on cgroup v2, one that may be kept but is not shown.
        if (const auto* none = known(system.group_real_time_budget)) {
            EXPECT_FALSE(none->budget);
            GTEST_SKIP() << "no real-time budget per group here: " << none->why_none;
        }
        GTEST_SKIP() << "the group's real-time budget is not shown here: "
                     << unavailable_text(std::get<Unavailable>(system.group_real_time_budget));
    }
    const auto* group_budget = known(system.group_real_time_budget);
    ASSERT_NE(group_budget, nullptr)
        << unavailable_text(std::get<Unavailable>(system.group_real_time_budget));
    ASSERT_TRUE(group_budget->budget);
    const auto& budget = group_budget->budget;
    // The files are compared as text with the gathered numbers. first_line_of gives an optional,
    // so an unreadable file compares unequal and fails the check.
    EXPECT_EQ(std::to_string(budget->runtime_us), first_line_of(runtime_path));
    EXPECT_EQ(std::to_string(budget->period_us),
              first_line_of(group->directory + "/cpu.rt_period_us"));
}

// A group with no real-time budget refuses real-time threads to anyone, root
// included; the report must see the budget of the group the process is in.
TEST(GatherControlGroup, SeesTheBudgetOfTheGroupTheProcessWasMovedTo) {
    // The first reading, from the test process, only finds the place where a child group can be
    // made. The readings that are checked come from a child process, so the test process stays in
    // its own group throughout.
    const System system = gather_facts()->system;
    const ControlGroup* group = known(system.control_group);
    if (group == nullptr || group->unified || known(system.group_real_time_budget) == nullptr) {
        GTEST_SKIP() << "needs a cgroup v1 cpu hierarchy with real-time group scheduling";
    }
    // A child of the process's own group.
    const ScratchControlGroup scratch(group->directory + "/kiv-gather-test-" +
                                      std::to_string(getpid()));
    if (scratch.error() != 0) {
        GTEST_SKIP() << "cannot make a control group in " << group->directory << ": "
                     << std::strerror(scratch.error());
    }
    // The new group's period is left as the kernel made it and read once, since the expected text
    // for both runtimes contains it.
    const auto period = first_line_of(scratch.directory() + "/cpu.rt_period_us");
    ASSERT_TRUE(period.has_value());

    // A small budget first and then none. The second shows that a runtime of 0 is reported as a
    // budget of 0 and not as the absence of one.
    for (const std::string runtime : {"10000", "0"}) {
        SCOPED_TRACE(runtime);
        // A group can give its children no more real-time runtime than it has, so a parent without
        // any makes this write fail.
        if (const int error = scratch.write("cpu.rt_runtime_us", runtime)) {
            GTEST_SKIP() << "the parent group has no real-time budget to give: "
                         << std::strerror(error);
        }
        const std::string seen = in_a_child_process([&scratch]() -> std::string {
            // getpid is called in the child and so names the child. It has to move before it
            // gathers, or it would report the group it inherited from the parent.
            if (const int error = scratch.write("cgroup.procs", std::to_string(getpid()))) {
                return std::string("moving into the group: ") + std::strerror(error);
            }
            const System moved = gather_facts()->system;
            if (const auto* failure = std::get_if<Unavailable>(&moved.control_group)) {
                return unavailable_text(*failure);
            }
            if (const auto* failure = std::get_if<Unavailable>(&moved.group_real_time_budget)) {
                return unavailable_text(*failure);
            }
            const auto& budget = known(moved.group_real_time_budget)->budget;
            if (!budget) {
                return "no budget per group: " + known(moved.group_real_time_budget)->why_none;
            }
            // Directory, runtime and period in one line; with a period of 1000000 the first round
            // gives the group's path followed by "10000 1000000". The directory shows that the
            // right group was found, not just a matching budget.
            return known(moved.control_group)->directory + " " +
                   std::to_string(budget->runtime_us) + " " + std::to_string(budget->period_us);
        });
        EXPECT_EQ(seen, scratch.directory() + " " + runtime + " " + *period);
    }
}

TEST(GatherSystem, SeesAContainerByTheFilesItsManagerLeaves) {
    const auto launch = gather_facts()->system.launch;
    ASSERT_NE(known(launch), nullptr) << unavailable_text(std::get<Unavailable>(launch));
    // The test works in one direction only: either file shows a container, but the absence of both
    // does not prove that there is none, so nothing is expected in that case.
    if (!file_exists("/.dockerenv") && !file_exists("/run/.containerenv")) {
        GTEST_SKIP() << "not in a container that leaves such a file";
    }
    EXPECT_TRUE(known(launch)->in_container);
}

TEST(GatherSystem, ThePreemptionModelNowIsTheBuiltOneUnlessChosenAtBoot) {
    const System system = gather_facts()->system;
    const auto* built = known(system.preemption);
    ASSERT_NE(built, nullptr);
    // A kernel with a fixed model cannot run under another, so both facts must be equal.
    if (*built != Preemption::dynamic) {
        EXPECT_EQ(system.preemption_now, system.preemption);
        return;
    }
    // A kernel built as dynamic runs under one concrete model at a time, so "dynamic" is no answer
    // here. Real-time is not one of the models to be chosen at boot in this case either.
    if (const auto* now = known(system.preemption_now)) {
        EXPECT_NE(*now, Preemption::dynamic);
        EXPECT_NE(*now, Preemption::real_time);
        return;
    }
    // Nothing answered, and the fact names all that was asked.
    utsname names{};
    // The release names the kernel's configuration file in /boot, which must be among the sources
    // given in the reason.
    ASSERT_EQ(uname(&names), 0);
    const auto& missing = std::get<Unavailable>(system.preemption_now);
    EXPECT_EQ(missing.what_failed, "/sys/kernel/debug/sched/preempt");
    for (const std::string& source :
         std::vector<std::string>{"/proc/cmdline", "/boot/config-" + std::string(names.release)}) {
        EXPECT_NE(missing.reason.find(source), std::string::npos) << missing.reason;
    }
}

TEST(GatherSystem, ReadsTheKernelsFixedFacts) {
    const Facts facts = *gather_facts();
    const auto* online = known(facts.system.online_cpus);
    ASSERT_NE(online, nullptr);
    // The C library's own count is the reference for the number of CPUs, not for which ones they
    // are.
    EXPECT_EQ(online->size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    const auto* fifo = known(facts.priority_ranges.fifo);
    ASSERT_NE(fifo, nullptr);
    // Linux gives SCHED_FIFO the priorities 1 to 99 and SCHED_OTHER just 0, whatever the machine,
    // so fixed numbers can be expected here.
    EXPECT_EQ(*fifo, (PriorityRange{.min = 1, .max = 99}));
    ASSERT_NE(known(facts.priority_ranges.other), nullptr);
    EXPECT_EQ(*known(facts.priority_ranges.other), (PriorityRange{.min = 0, .max = 0}));
    ASSERT_NE(known(facts.priority_ranges.round_robin_time_slice), nullptr);
    // Whatever the calling thread's own policy.
    EXPECT_GT(known(facts.priority_ranges.round_robin_time_slice)->count(), 0);
    EXPECT_NE(known(facts.system.preemption), nullptr);
    EXPECT_NE(known(facts.system.real_time_throttling), nullptr);
}

// Orders for both trials: one nice step below `nice`, and SCHED_FIFO 1.
TrialOrders both_trials(int nice) {
    // A lower nice value is a higher priority, so both_trials(5) asks for 4 and both_trials(0) for
    // -1. Priority 1 is the lowest a FIFO thread can have.
    return {.try_raise_priority = true,
            .nice = nice - 1,
            .try_real_time = true,
            .policy = SCHED_FIFO,
            .real_time_priority = 1};
}

// The threads a report would list now.
std::size_t threads_a_report_lists(ReportSession& session) {
    // Not const, because the session removes its scratch threads from these rows in place and the
    // count is taken from what remains.
    Facts facts = *gather_facts();
    auto* rows = std::get_if<std::vector<ThreadRow>>(&facts.threads);
    EXPECT_NE(rows, nullptr);
    session.leave_out_scratch_threads(*rows);
    return rows->size();
}

TEST(Trials, LeaveTheCallersThreadsAsTheyWere) {
    on_a_new_thread([] {
        // At 5, a raise to 4 that leaked from the trial into the caller would show in the checks
        // at the end.
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        // The kernel's view of the mask, with the C library's own signals in it.
        const auto signal_mask = [] {
            std::uint64_t mask = 0;
            // With a null set the call changes nothing and only writes out the current mask, 8
            // bytes for 64 signals. It is made directly because the C library's wrapper can keep
            // its internal signals out of view.
            syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
            return mask;
        };
        sigset_t some_blocked;
        sigemptyset(&some_blocked);
        sigaddset(&some_blocked, SIGUSR1);
        // One standard and one real-time signal are blocked, so that a mask restored only in part,
        // or simply emptied, would be noticed.
        sigaddset(&some_blocked, SIGRTMIN + 3);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &some_blocked, nullptr), 0);
        const std::uint64_t mask_before = signal_mask();
        ReportSession session(read_seccomp_mode());
        // Counted through the same session as the count at the end, so both leave out the same
        // kind of threads and can be compared.
        const std::size_t threads_before = threads_a_report_lists(session);

        const Trials trials = session.run_trials(both_trials(5));

        // Both trials must really have been made; otherwise an unchanged caller would prove
        // nothing.
        ASSERT_TRUE(trials.real_time.has_value());
        ASSERT_TRUE(trials.raise_priority.has_value());
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 5);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(signal_mask(), mask_before);
        // The scratch thread may still be ending, but no report shows it.
        EXPECT_EQ(threads_a_report_lists(session), threads_before);
    });
}

TEST(Trials, AreMadeOnlyAsOrdered) {
    ReportSession session(read_seccomp_mode());
    // Default orders ask for nothing, so the result equals an empty one, with neither trial
    // present.
    EXPECT_EQ(session.run_trials(TrialOrders{}), Trials{});
    const Trials only_nice =
        session.run_trials({.try_raise_priority = true, .nice = 0, .try_real_time = false});
    EXPECT_FALSE(only_nice.real_time.has_value());
    // Only the presence of the result is checked. Whether the kernel granted it depends on the
    // nice value and limits the tests run with.
    EXPECT_TRUE(only_nice.raise_priority.has_value());
}

TEST(Trials, TheKernelRefusesWhatTheLimitsForbid) {
    on_a_new_thread([] {
        // The capability goes before the session is made, because a new thread inherits the
        // capabilities of the one that starts it. With it still held, the kernel would ignore both
        // limits and grant the requests.
        drop_cap_sys_nice_in_this_thread();
        // With RLIMIT_RTPRIO and RLIMIT_NICE at their defaults of 0, an
        // unprivileged thread may neither go real-time nor lower its nice.
        rlimit rtprio{};
        rlimit nice{};
        getrlimit(RLIMIT_RTPRIO, &rtprio);
        getrlimit(RLIMIT_NICE, &nice);
        // The soft limit is the one the kernel compares with. If either is raised, the kernel may
        // grant the request, and the refusals expected below do not apply.
        if (rtprio.rlim_cur != 0 || nice.rlim_cur != 0) {
            GTEST_SKIP() << "RLIMIT_RTPRIO or RLIMIT_NICE is raised in this environment";
        }
        ReportSession session(read_seccomp_mode());
        const Trials trials = session.run_trials(both_trials(0));
        ASSERT_TRUE(trials.real_time.has_value());
        ASSERT_TRUE(trials.raise_priority.has_value());
        // The two refusals carry different errors: the kernel answers EPERM to a forbidden
        // real-time policy and EACCES to a forbidden lowering of the nice value.
        EXPECT_EQ(*trials.real_time, (TrialResult{.outcome = TrialResult::Outcome::refused,
                                                  .reason = std::strerror(EPERM)}));
        EXPECT_EQ(*trials.raise_priority, (TrialResult{.outcome = TrialResult::Outcome::refused,
                                                       .reason = std::strerror(EACCES)}));
    });
}

}  // namespace
}  // namespace kiv::diagnostics

namespace kiv::diagnostics {
namespace {

// A loaded object made up in memory: its program headers, a dynamic section
// and a string table, laid out as the loader would have mapped them at the
// buffer's address.
class MadeUpObject {
  public:
    // The defaults describe a dynamically linked object with no run path, so each case names only
    // what it changes.
    struct Layout {
        std::vector<std::pair<ElfW(Sxword), std::string>> run_paths;  // DT_RUNPATH or DT_RPATH
        bool dynamic = true;
        bool table_address_biased = false;  // as loaders that relocate it in place leave it
        std::size_t strings_size_cut = 0;   // bytes cut from the end of DT_STRSZ
    };

    // The parts are built in vectors first and copied into the buffer at the end, as the number of
    // dynamic entries, and with it the size in the program header, is known only once all of them
    // have been added.
    explicit MadeUpObject(const Layout& layout) {
        std::vector<ElfW(Phdr)> headers(2);
        headers[0].p_type = PT_PHDR;
        // This address is relative to the object, while run_path passes the real one. Their
        // difference is where the object was loaded: headers found at 0x7040 with 0x40 recorded
        // here give 0x7000.
        headers[0].p_vaddr = headers_at;
        headers[1].p_type = PT_LOAD;
        headers[1].p_vaddr = 0;
        headers[1].p_memsz = memory_.size();
        // String tables begin with a null byte, so offset 0 is the empty string and the first path
        // starts at offset 1.
        std::string strings(1, '\0');
        std::vector<ElfW(Dyn)> entries;
        for (const auto& [tag, path] : layout.run_paths) {
            ElfW(Dyn) entry{};
            entry.d_tag = tag;
            // The offset is the table's size before the path is appended. With "/old" and then
            // "/new:$ORIGIN", the first gets 1 and the second 6, after four characters and a null
            // byte.
            entry.d_un.d_val = strings.size();
            entries.push_back(entry);
            strings += path;
            strings += '\0';
        }
        ElfW(Dyn) table{};
        table.d_tag = DT_STRTAB;
        // Normally the table's address is relative to the object, here 2048. Some loaders
        // overwrite it with the absolute one, and a reader has to cope with both forms.
        table.d_un.d_ptr = strings_at + (layout.table_address_biased ? address() : 0);
        entries.push_back(table);
        ElfW(Dyn) size{};
        size.d_tag = DT_STRSZ;
        // A cut of 1 leaves the last path's null byte outside the stated size: for "/lib" the
        // table has 6 bytes and 5 are declared. The bytes in memory stay complete. The cut must
        // not exceed the table's size, as the subtraction is unsigned.
        size.d_un.d_val = strings.size() - layout.strings_size_cut;
        entries.push_back(size);
        entries.push_back(ElfW(Dyn){});  // DT_NULL
        // Without this header the entries are still copied into the buffer but nothing leads to
        // them, as in a program linked statically.
        if (layout.dynamic) {
            ElfW(Phdr) dynamic{};
            dynamic.p_type = PT_DYNAMIC;
            dynamic.p_vaddr = dynamic_at;
            dynamic.p_memsz = entries.size() * sizeof(ElfW(Dyn));
            headers.push_back(dynamic);
        }
        // Taken after the optional header was added: 3 with a dynamic section, 2 without.
        header_count_ = headers.size();
        // The copies are not checked against the space they have: headers must end before 1024,
        // dynamic entries before 2048 and strings before 4096. A case with many or long run paths
        // would need larger distances.
        std::memcpy(memory_.data() + headers_at, headers.data(),
                    headers.size() * sizeof headers[0]);
        std::memcpy(memory_.data() + dynamic_at, entries.data(),
                    entries.size() * sizeof entries[0]);
        std::memcpy(memory_.data() + strings_at, strings.data(), strings.size());
    }

    // Passes the headers together with the address they really have in the buffer, from which the
    // load address can be worked out. The result is a value of its own, so the object may be a
    // temporary, as it is in the test.
    Fact<std::string> run_path() const {
        const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(memory_.data() + headers_at);
        return run_path_in_memory({{headers, header_count_}, address() + headers_at});
    }

  private:
    // Offsets into the buffer, which also serve as the addresses the object was linked for, since
    // its loaded segment starts at 0.
    static constexpr std::size_t headers_at = 64;
    static constexpr std::size_t dynamic_at = 1024;
    static constexpr std::size_t strings_at = 2048;

    std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(memory_.data()); }

    // Aligned for the headers and entries, as the loader maps them.
    std::vector<std::uint64_t> memory_words_ = std::vector<std::uint64_t>(512);
    // A view of the words as bytes, 512 times 8, or 4096. It is initialised from memory_words_, so
    // it must stay declared after it, and the vector must not be resized while the view is in use.
    std::span<unsigned char> memory_{reinterpret_cast<unsigned char*>(memory_words_.data()),
                                     memory_words_.size() * sizeof(std::uint64_t)};
    std::size_t header_count_ = 0;
};

TEST(RunPathInMemory, ReadsTheRunPathTheLoaderUses) {
    struct Case {
        std::string_view name;
        MadeUpObject::Layout layout;
        Fact<std::string> expected;
    };
    // A path that runs past the table must be reported as a failure, not cut short or read on
    // beyond the declared size.
    const Unavailable unended{.what_failed = "the program's dynamic section",
                              .reason = "the run path does not end in the string table"};
    // Where both tags are present the older DT_RPATH comes first, so taking the first entry found
    // would fail. An object with neither tag, or without a dynamic section, has an empty run path
    // and not an unavailable one.
    for (const auto& test : std::vector<Case>{
             {"DT_RUNPATH", {.run_paths = {{DT_RUNPATH, "$ORIGIN/../lib"}}}, "$ORIGIN/../lib"},
             {"DT_RPATH alone", {.run_paths = {{DT_RPATH, "/opt/player/lib"}}}, "/opt/player/lib"},
             {"DT_RUNPATH outranks DT_RPATH",
              {.run_paths = {{DT_RPATH, "/old"}, {DT_RUNPATH, "/new:$ORIGIN"}}},
              "/new:$ORIGIN"},
             {"neither", {}, ""},
             {"a string table whose address the loader biased",
              {.run_paths = {{DT_RUNPATH, "${ORIGIN}/lib"}}, .table_address_biased = true},
              "${ORIGIN}/lib"},
             {"linked statically", {.run_paths = {{DT_RUNPATH, "/unused"}}, .dynamic = false}, ""},
             {"a run path past the table's end",
              {.run_paths = {{DT_RUNPATH, "/lib"}}, .strings_size_cut = 1},
              unended},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(MadeUpObject(test.layout).run_path(), test.expected);
    }
}

// The bounding set as /proc shows it, in hex, says the same.
TEST(GatherFacts, ReadsWhetherTheBoundingSetHasCapSysResource) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::optional<bool> in_status;
    while (std::getline(status, line)) {
        if (line.starts_with("CapBnd:")) {
            // The seven characters of "CapBnd:" are cut off and the rest is read as hexadecimal.
            // CAP_SYS_RESOURCE is 24, so a set of 1000000 in hex, shifted right by 24, leaves 1
            // and means it is present.
            in_status = ((std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RESOURCE) & 1) != 0;
        }
    }
    ASSERT_TRUE(in_status);
    EXPECT_EQ(gather_facts()->permissions.cap_sys_resource_bounding, Fact<bool>(*in_status));
}

// The login manager's files as this system has them.
TEST(GatherFacts, ReadsWhatTheLoginManagerRecords) {
    const Facts facts = *gather_facts();
    const auto* logins = known(facts.system.logins);
    ASSERT_NE(logins, nullptr) << std::get<Unavailable>(facts.system.logins).reason;
    // The directory exists while systemd's login manager is in use, so its presence is the
    // reference for this fact.
    EXPECT_EQ(logins->manager_runs, access("/run/systemd/sessions", F_OK) == 0);
    // A process outside a login session has no PAM service to name, so that field must be empty
    // too.
    if (logins->session.empty()) {
        EXPECT_EQ(logins->pam_service, "");
    }
}

// The test program finds the library through the run path its build gave it.
TEST(RunPathInMemory, IsReadFromTheRunningProgram) {
    const Facts facts = *gather_facts();
    const auto* run_path = known(facts.program_run_path);
    ASSERT_NE(run_path, nullptr) << std::get<Unavailable>(facts.program_run_path).reason;
    // A run path is a list separated by colons. With a colon added at both ends the directory is
    // matched as a whole entry, wherever it stands, so "/a/lib" is not found within "/a/lib64".
    EXPECT_NE((":" + *run_path + ":").find(":" KIV_LIBRARY_DIRECTORY ":"), std::string::npos)
        << *run_path;
}

// The ids come from the calling thread's status file where it can be read; a
// file that lacks one of them, or holds other than numbers, gives none, and
// the kernel's own calls answer instead.
TEST(StatusIds, AreReadFromTheStatusFileOrNotAtAll) {
    const std::string head = "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\n";
    const std::string ids = "Tgid:\t4100\nNgid:\t0\nPid:\t4107\nPPid:\t1\n"
                            "NStgid:\t4100\nNSpid:\t4107\n";
    // As a process in a pid namespace of its own sees it through a /proc of
    // the namespace above: its ids there first, its own last.
    const std::string nested_ids = "Tgid:\t9100\nNgid:\t0\nPid:\t9107\nPPid:\t9000\n"
                                   "NStgid:\t9100\t4100\nNSpid:\t9107\t4107\n";
    // The four numbers are the real, effective, saved and filesystem ids. They differ where it
    // matters: the uid expected below is 1000, the real one, and the gid is 29, the effective one,
    // so a wrong column would show.
    const std::string users = "Uid:\t1000\t1001\t1002\t1003\nGid:\t100\t29\t100\t100\n";
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::vector<unsigned>> held_gids;  // nothing: no ids at all
    };
    // The effective gid follows the supplementary groups, so 4, 24 and 27 become 4, 24, 27, 29.
    // One unusable line spoils the whole result. 4294967296 is one more than 32 bits can hold and
    // must be refused, not wrapped round to group 0.
    const std::vector<Case> cases = {
        {"groups and the effective gid", head + ids + users + "FDSize:\t64\nGroups:\t4 24 27 \n",
         std::vector<unsigned>{4, 24, 27, 29}},
        {"no supplementary groups", head + ids + users + "Groups:\t\n", std::vector<unsigned>{29}},
        {"the last line, without a newline", head + ids + users + "Groups:\t7",
         std::vector<unsigned>{7, 29}},
        {"no Groups line", head + ids + users, std::nullopt},
        {"a /proc of the pid namespace above", head + nested_ids + users + "Groups:\t\n",
         std::vector<unsigned>{29}},
        {"no NStgid line, as before Linux 4.1",
         head + "Tgid:\t4100\nPid:\t4107\n" + users + "Groups:\t\n", std::nullopt},
        {"a uid that is no number", head + ids + "Uid:\t1000\tx\t1002\t1003\n" +
                                        "Gid:\t100\t29\t100\t100\nGroups:\t\n",
         std::nullopt},
        {"a gid line cut short", head + ids + "Uid:\t1000\t1001\t1002\t1003\nGid:\t100\n" +
                                     "Groups:\t\n",
         std::nullopt},
        {"a group beyond 32 bits", head + ids + users + "Groups:\t4294967296\n", std::nullopt},
    };
    for (const auto& [name, status, held_gids] : cases) {
        SCOPED_TRACE(name);
        const auto read = ids_in_status(status);
        // Fatal, as the checks below read both optionals and are safe to reach only when the two
        // agree.
        ASSERT_EQ(read.has_value(), held_gids.has_value());
        if (read) {
            // The same ids are expected in each readable case. In the nested one they are the last
            // numbers of the NStgid and NSpid lines, not the 9100 and 9107 of the outer namespace.
            EXPECT_EQ(read->pid, 4100);
            EXPECT_EQ(read->tid, 4107);
            EXPECT_EQ(read->uid, 1000u);
            EXPECT_EQ(read->held_gids, *held_gids);
        }
    }
}

// What the file says is what the kernel's calls say, for this thread and for
// another of the process.
TEST(StatusIds, AgreeWithTheKernelsCalls) {
    const auto check = [] {
        const auto status = read_calling_thread_status();
        const auto* text = known(status->text);
        ASSERT_NE(text, nullptr);
        const auto ids = ids_in_status(*text);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->pid, getpid());
        EXPECT_EQ(ids->tid, gettid());
        EXPECT_EQ(ids->uid, getuid());
        // The first call, with a size of 0, returns only the number of groups; the second fills
        // the list, which is then cut to the number really written.
        std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
        groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()),
                                                         groups.data())));
        // The effective gid goes last to match the order of ids_in_status. It is added even when
        // it is already among the groups, so the expected list can hold it twice.
        groups.push_back(getegid());
        EXPECT_EQ(ids->held_gids, std::vector<unsigned>(groups.begin(), groups.end()));
    };
    // Run first on the test's own thread and then on a new one, whose tid differs from the pid.
    // Reading the process's status file in place of the thread's would pass the first and fail the
    // second.
    check();
    std::thread(check).join();
}

}  // namespace
}  // namespace kiv::diagnostics
