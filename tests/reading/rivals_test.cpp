// Choosing the threads that can keep a real-time thread off its CPUs, from
// made-up threads and from another process made real-time here; and reading
// from the kernel's command line whether interrupts run as threads.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities.hpp"
#include "forked_child.hpp"
#include "parked_threads.hpp"
#include "reading/rivals.hpp"
#include "system_call_filter.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {
namespace {

// Passed as the limit on named rivals where a test wants the whole list: no vector can be longer
// than the largest size_t, so nothing is cut off.
constexpr std::size_t every = std::numeric_limits<std::size_t>::max();

// Keeps the order of the list, so comparing the result with an expected vector checks the ranking
// as well as the choice.
std::vector<pid_t> tids_of(const std::vector<Rival>& rivals) {
    std::vector<pid_t> tids;
    for (const Rival& rival : rivals) {
        tids.push_back(rival.tid);
    }
    return tids;
}

// The first case shows the rules together. For FIFO 20 on CPUs 0 and 1, thread 104 comes first as
// a deadline thread on CPU 1, then 103 at priority 50, then 101 at an equal 20. Thread 102 at 19
// is too weak, 105 has a fair policy and 106 runs only on CPU 3, so the count is 3.
TEST(RivalsAmong, CountsThoseThatCanHoldTheContenderOffAndNamesTheStrongest) {
    // Process 100's threads, and a process whose one thread is its pid.
    const std::vector<Rival> candidates{
        {.pid = 100,
         .tid = 101,
         .name = "fifo-20",
         .policy = SCHED_FIFO,
         .real_time_priority = 20,
         .affinity = {0}},
        {.pid = 100,
         .tid = 102,
         .name = "fifo-19",
         .policy = SCHED_FIFO,
         .real_time_priority = 19,
         .affinity = {0}},
        {.pid = 100,
         .tid = 103,
         .name = "rr-50",
         .policy = SCHED_RR,
         .real_time_priority = 50,
         .affinity = {0, 1}},
        {.pid = 100, .tid = 104, .name = "deadline", .policy = SCHED_DEADLINE, .affinity = {1, 2}},
        {.pid = 100, .tid = 105, .name = "other", .policy = SCHED_OTHER, .affinity = {0}},
        {.pid = 106,
         .tid = 106,
         .name = "fifo-99",
         .policy = SCHED_FIFO,
         .real_time_priority = 99,
         .affinity = {3}},
    };
    struct Case {
        std::string_view what;
        Contender contender;
        // Limits the names alone. With a limit of 2 and five rivals, the count stays 5 and the two
        // strongest are named; with 0 the list is empty and the count still stands.
        std::size_t most_named;
        std::size_t count;
        std::vector<pid_t> named;
    };
    for (const auto& test : std::vector<Case>{
             {"an equal priority counts, a lower one and a fair thread do not",
              {.policy = SCHED_FIFO, .real_time_priority = 20, .affinity = {0, 1}},
              every,
              3,
              {104, 103, 101}},
             {"round-robin and FIFO priorities are one scale; CPU 0 alone keeps the deadline "
              "thread out",
              {.policy = SCHED_RR, .real_time_priority = 20, .affinity = {0}},
              every,
              2,
              {103, 101}},
             {"a deadline contender has only deadline rivals, even at FIFO 99",
              {.policy = SCHED_DEADLINE, .affinity = {0, 1, 2, 3}},
              every,
              1,
              {104}},
             {"the deadline thread outranks FIFO 99",
              {.policy = SCHED_FIFO, .real_time_priority = 99, .affinity = {0, 1, 2, 3}},
              every,
              2,
              {104, 106}},
             {"a thread on none of the contender's CPUs is no rival",
              {.policy = SCHED_FIFO, .real_time_priority = 1, .affinity = {2}},
              every,
              1,
              {104}},
             {"a fair contender has every real-time and deadline thread on its CPUs for rivals",
              {.policy = SCHED_OTHER, .affinity = {0}},
              every,
              3,
              {103, 101, 102}},
             {"only the strongest are named, all are counted",
              {.policy = SCHED_FIFO, .real_time_priority = 1, .affinity = {0, 1, 2, 3}},
              2,
              5,
              {104, 106}},
             {"none named",
              {.policy = SCHED_FIFO, .real_time_priority = 1, .affinity = {0}},
              0,
              3,
              {}},
             {"a contender with no CPUs has no rivals",
              {.policy = SCHED_FIFO, .real_time_priority = 1},
              every,
              0,
              {}},
         }) {
        SCOPED_TRACE(std::string(test.what));
        const Rivals rivals = rivals_among(test.contender, candidates, test.most_named);
        EXPECT_EQ(rivals.count, test.count);
        EXPECT_EQ(tids_of(rivals.strongest), test.named);
        // Named whole, as they were found.
        for (const Rival& rival : rivals.strongest) {
            // Compares every field with the candidates, so a rival whose name, policy or CPUs were
            // lost or mixed up on the way fails here even though its tid is right.
            EXPECT_NE(std::find(candidates.begin(), candidates.end(), rival), candidates.end())
                << rival.tid;
        }
    }
}

// Process 3 comes first although its tid, 31, is the highest; then process 7's threads 8 and 9,
// given in the other order; then 30. Sorting by tid alone would give 8, 9, 30, 31.
TEST(RivalsAmong, OrdersEqualPrioritiesByPidThenTid) {
    const auto fifo_50 = [](pid_t pid, pid_t tid) {
        return Rival{.pid = pid,
                     .tid = tid,
                     .policy = SCHED_FIFO,
                     .real_time_priority = 50,
                     .affinity = {0}};
    };
    const std::vector<Rival> candidates{fifo_50(7, 9), fifo_50(30, 30), fifo_50(7, 8),
                                        fifo_50(3, 31)};
    const Contender contender{.policy = SCHED_FIFO, .real_time_priority = 50, .affinity = {0}};
    EXPECT_EQ(tids_of(rivals_among(contender, candidates, every).strongest),
              (std::vector<pid_t>{31, 8, 9, 30}));
}

// The parameter must be a whole word and outside quotes: "threadirqsx" and "foo=threadirqs" do not
// count, while "threadirqs=1" does. Only a bare "--" ends the kernel's own words, so "--=value" is
// an ordinary parameter and the search goes on past it.
TEST(ThreadirqsOnCommandLine, FindsTheParameterAsTheKernelSplitsThem) {
    struct Case {
        std::string_view command_line;
        bool threaded;
    };
    for (const auto& test : std::vector<Case>{
             {"threadirqs", true},
             {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet threadirqs\n", true},
             {"quiet\tthreadirqs", true},
             {"quiet\nthreadirqs splash", true},
             // Matched by name whatever the value, as the kernel matches it.
             {"threadirqs=1", true},
             // A quote around a whole parameter is dropped.
             {"\"threadirqs\"", true},
             {"", false},
             {"quiet splash\n", false},
             {"nothreadirqs", false},
             {"threadirqsx", false},
             {"foo=threadirqs", false},
             // Within quotes, a space does not end the value.
             {"dyndbg=\"file threadirqs +p\"", false},
             {"\"quiet threadirqs\"", false},
             {"quoted=\"never closed threadirqs", false},
             // After a bare "--" the words are the init program's.
             {"quiet -- threadirqs", false},
             {"--=value threadirqs", true},
             // The kernel's isspace takes a Latin-1 no-break space for a space.
             {"quiet\xa0threadirqs", true},
         }) {
        SCOPED_TRACE(std::string(test.command_line));
        EXPECT_EQ(threadirqs_on_command_line(test.command_line), test.threaded);
    }
}

TEST(InterruptThreads, APreemptRtKernelAlwaysThreadsThem) {
    // Given together with a real-time kernel, this failure must not show in the answer: the model
    // alone settles it, and the command line is not needed.
    const Fact<std::string> unread = Unavailable{"/proc/cmdline", "Permission denied"};
    EXPECT_EQ(interrupt_threads(Preemption::real_time, unread),
              Fact<InterruptThreads>(InterruptThreads::real_time_kernel));
    // Any other kernel, or one whose model is unknown, as its command line says.
    for (const Fact<Preemption>& model :
         {Fact<Preemption>(Preemption::full),
          Fact<Preemption>(Unavailable{.what_failed = "uname", .reason = "not read"})}) {
        EXPECT_EQ(interrupt_threads(model, std::string("ro quiet threadirqs\n")),
                  Fact<InterruptThreads>(InterruptThreads::threadirqs));
        EXPECT_EQ(interrupt_threads(model, std::string("ro quiet\n")),
                  Fact<InterruptThreads>(InterruptThreads::not_threaded));
        // Without a real-time model the command line decides, so its failure is handed on as it
        // stands. With the unknown model too, the expected reason is that of /proc/cmdline, not
        // that of uname.
        EXPECT_EQ(interrupt_threads(model, unread), Fact<InterruptThreads>(std::get<Unavailable>(unread)));
    }
}

// The CPUs this thread may run on, in ascending order. Tests choose from these rather than assume
// CPU 0, since a container or taskset may leave it out.
std::vector<unsigned> allowed_cpus() {
    cpu_set_t set;
    // Cleared first, so that a failed sched_getaffinity gives an empty list rather than whatever
    // was on the stack.
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Another process, of one thread named "neighbour", that makes itself
// SCHED_FIFO at `priority` on one CPU and then waits in read() on a pipe,
// taking no CPU time, until it is let go.
class RealTimeNeighbour {
  public:
    // Two pipes join the processes. The child sends one int over `ready`, 0 or the error number,
    // and the constructor waits for it, so the policy and CPU are settled before a test scans.
    // Nothing is ever written to `release`: closing its write end is the signal to leave. When a
    // pipe cannot be made, the members keep their -1 and no child exists.
    RealTimeNeighbour(unsigned cpu, int priority) {
        int release[2];
        int ready[2];
        if (pipe2(release, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        // The parent may have other threads at the fork, whose locks the child would inherit as
        // they were. Up to _exit the child therefore makes only plain system calls and allocates
        // nothing.
        if (pid_ == 0) {
            // Its own copy of the end that lets it go would keep it waiting.
            close(release[1]);
            close(ready[0]);
            // Without this the child would carry the name of the thread that forked it. The test
            // compares the name found with this one, which fits the kernel's 15 characters.
            prctl(PR_SET_NAME, "neighbour", 0, 0, 0);
            cpu_set_t one_cpu;
            CPU_ZERO(&one_cpu);
            CPU_SET(cpu, &one_cpu);
            const sched_param parameters{.sched_priority = priority};
            int refusal = 0;
            // The CPU comes first: if it is refused, the policy is not tried, so the child never
            // becomes real-time on a CPU the test did not choose. errno is then that of the call
            // that failed.
            if (sched_setaffinity(0, sizeof one_cpu, &one_cpu) != 0 ||
                sched_setscheduler(0, SCHED_FIFO, &parameters) != 0) {
                refusal = errno;
            }
            const bool told = write(ready[1], &refusal, sizeof refusal) == sizeof refusal;
            char byte = 0;
            // Blocks until end of file, when read returns 0. A signal only restarts the wait. The
            // kernel also closes the parent's end if the parent dies, so a crashed test does not
            // leave the child waiting on it.
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // _exit rather than exit: the child must not run the test program's exit handlers or
            // flush its copy of the parent's buffered output a second time.
            _exit(told ? 0 : 1);
        }
        close(release[0]);
        // Must be closed before the read below. While the parent held a write end itself, a child
        // that died before reporting would give no end of file and the read would hang.
        close(ready[1]);
        release_ = release[1];
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        } else if (read(ready[0], &refusal_, sizeof refusal_) != sizeof refusal_) {
            ADD_FAILURE() << "the neighbour did not say whether it is real-time";
        }
        close(ready[0]);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    RealTimeNeighbour(const RealTimeNeighbour&) = delete;
    RealTimeNeighbour& operator=(const RealTimeNeighbour&) = delete;
    ~RealTimeNeighbour() {
        // Before the wait, since the child leaves only at this end of file; the other way round,
        // both processes would wait for each other.
        close(release_);
        if (pid_ > 0) {
            int status = 0;
            // Reaps the child, so that no zombie stays listed in /proc for the scans of later
            // tests.
            waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The error number with which the kernel refused its affinity or policy; 0
    // when it is real-time on its CPU.
    int refusal() const { return refusal_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    // Stays -1 when no report arrived, which a caller testing for 0 takes as not real-time.
    int refusal_ = -1;
};

// Finds a rival by thread id, or gives null. `found` must hold a known value, so callers assert
// that first. The pointer leads into `found` and lasts no longer than it does.
const Rival* named(const Fact<Rivals>& found, pid_t tid) {
    const auto& strongest = known(found)->strongest;
    const auto rival = std::find_if(strongest.begin(), strongest.end(),
                                    [tid](const Rival& candidate) { return candidate.tid == tid; });
    return rival == strongest.end() ? nullptr : &*rival;
}

TEST(FindRivals, NamesAnotherProcessesRealTimeThreadWhereItCanHoldTheContenderOff) {
    if (!test_support::holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE to make a real-time process";
    }
    const auto cpus = allowed_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs";
    }
    const unsigned shared = cpus[0];
    const unsigned other = cpus[1];
    // Lives to the end of the test, so the process is still there, parked, when find_rivals scans
    // and when its pid is compared.
    const RealTimeNeighbour neighbour(shared, 30);
    if (neighbour.refusal() != 0) {
        GTEST_SKIP() << "the kernel refused SCHED_FIFO 30 on CPU " << shared << ": "
                     << std::strerror(neighbour.refusal());
    }
    struct Case {
        std::string_view what;
        Contender contender;
        bool names_neighbour;
    };
    const std::vector<Case> cases{
        {"FIFO 20 on its CPU",
         {.policy = SCHED_FIFO, .real_time_priority = 20, .affinity = {shared}},
         true},
        {"round-robin 30, its equal, on its CPU",
         {.policy = SCHED_RR, .real_time_priority = 30, .affinity = {shared}},
         true},
        {"FIFO 40 on its CPU",
         {.policy = SCHED_FIFO, .real_time_priority = 40, .affinity = {shared}},
         false},
        {"FIFO 20 on another CPU",
         {.policy = SCHED_FIFO, .real_time_priority = 20, .affinity = {other}},
         false},
        {"deadline on its CPU", {.policy = SCHED_DEADLINE, .affinity = {shared}}, false},
    };
    std::vector<Contender> contenders;
    for (const Case& test : cases) {
        contenders.push_back(test.contender);
        // The contenders are descriptions only: this thread lends its id but keeps its own policy
        // and CPUs, so no case needs the thread to become what it describes.
        contenders.back().tid = gettid();
    }
    // One call serves all the contenders, and the answers are matched to the cases by index, so
    // their number is asserted before the loop.
    const auto found = find_rivals(getpid(), contenders, every);
    ASSERT_EQ(found.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(std::string(cases[index].what));
        ASSERT_NE(known(found[index]), nullptr) << std::get<Unavailable>(found[index]).reason;
        // The machine may have other real-time threads, such as the kernel's migration threads, so
        // no fixed count can be expected. With no limit on the names, the count must equal the
        // length of the list.
        EXPECT_EQ(known(found[index])->count, known(found[index])->strongest.size());
        const Rival* rival = named(found[index], neighbour.pid());
        EXPECT_EQ(rival != nullptr, cases[index].names_neighbour);
        if (rival != nullptr) {
            EXPECT_EQ(*rival, (Rival{.pid = neighbour.pid(),
                                     .tid = neighbour.pid(),
                                     .name = "neighbour",
                                     .policy = SCHED_FIFO,
                                     .real_time_priority = 30,
                                     .affinity = {shared}}));
        }
    }
}

// The process's own threads are the contenders, not their rivals: a
// real-time thread here is named only when the scan is made for another.
TEST(FindRivals, PassesOverTheOwnProcessesThreads) {
    if (!test_support::holds_cap_sys_nice()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE to make real-time threads";
    }
    const auto cpus = allowed_cpus();
    std::atomic<bool> own_real_time{false};
    // The thread raises itself: a pid of 0 means the calling thread, so the test's own thread
    // keeps its policy. The flag is atomic because it is written there and read here.
    const test_support::ParkedThreads own(1, [&own_real_time](std::size_t) {
        const sched_param parameters{.sched_priority = 90};
        own_real_time = sched_setscheduler(0, SCHED_FIFO, &parameters) == 0;
    });
    // Although the process now has a second thread, fork copies only the calling one, so the
    // neighbour still has a single thread whose tid is its pid.
    const RealTimeNeighbour neighbour(cpus[0], 30);
    if (!own_real_time || neighbour.refusal() != 0) {
        GTEST_SKIP() << "the kernel refused SCHED_FIFO here";
    }
    // At 20, below both 30 and 90, and on all the allowed CPUs, this contender could be held off
    // by either real-time thread. Only the process passed over can then explain a missing one.
    const std::vector<Contender> contender{
        {.tid = gettid(), .policy = SCHED_FIFO, .real_time_priority = 20, .affinity = cpus}};

    const auto for_this_process = find_rivals(getpid(), contender, every);
    ASSERT_NE(known(for_this_process.front()), nullptr);
    // Shows that the scan does find real-time threads, so the loop below does not pass merely
    // because the list is empty.
    EXPECT_NE(named(for_this_process.front(), neighbour.pid()), nullptr);
    for (const Rival& rival : known(for_this_process.front())->strongest) {
        EXPECT_NE(rival.pid, getpid()) << "thread " << rival.tid << " is the process's own";
    }

    // The same contender with the other process passed over: now the neighbour is missing and the
    // parked thread is named. The pid given decides, not the process that calls.
    const auto for_the_neighbour = find_rivals(neighbour.pid(), contender, every);
    ASSERT_NE(known(for_the_neighbour.front()), nullptr);
    EXPECT_EQ(named(for_the_neighbour.front(), neighbour.pid()), nullptr);
    const Rival* own_thread = named(for_the_neighbour.front(), own.tid(0));
    ASSERT_NE(own_thread, nullptr);
    EXPECT_EQ(own_thread->pid, getpid());
    EXPECT_EQ(own_thread->real_time_priority, 90);
}

// Under hidepid=noaccess another user's processes are listed but cannot be
// read: they are counted, not taken for ended. Kernels before 5.8 refuse the
// word "noaccess", and with it the mount, which there would change every
// mount of /proc at once.
TEST(FindRivals, CountsTheProcessesThatCannotBeRead) {
    // Done in a child because a new mount namespace and a changed user cannot be undone for the
    // tests that follow. The outcome comes back as text, with "skip: " in front where the setup
    // was refused.
    const std::string seen = test_support::in_a_child_process([]() -> std::string {
        // The mounts are made private before /proc is mounted. With shared propagation, the new
        // /proc would also appear outside this namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, "hidepid=noaccess") != 0) {
            return std::string("skip: cannot mount /proc with hidepid=noaccess: ") +
                   std::strerror(errno);
        }
        constexpr unsigned nobody = 65534;
        // The user is changed last: once root is given up, the process may no longer drop its
        // groups or change its group id.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            return std::string("skip: cannot become nobody: ") + std::strerror(errno);
        }
        const std::vector<Contender> contender{
            {.tid = gettid(), .policy = SCHED_FIFO, .real_time_priority = 1, .affinity = {0}}};
        const auto found = find_rivals(getpid(), contender);
        if (const auto* failure = std::get_if<Unavailable>(&found.front())) {
            return "unavailable (" + failure->what_failed + ": " + failure->reason + ")";
        }
        const Rivals& rivals = *known(found.front());
        // How many processes are unreadable differs from machine to machine, so only whether there
        // are some is put into the text.
        return "rivals " + std::to_string(rivals.count) + ", unreadable " +
               (rivals.processes_unreadable > 0 ? "some" : "none");
    });
    // The skip is raised here, in the parent, because a GTEST_SKIP in the child would not reach
    // this process's test result.
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    // Process 1 at least belongs to root, and kernel threads are root's too.
    EXPECT_EQ(seen, "rivals 0, unreadable some");
}

TEST(FindRivals, EveryContenderIsUnavailableWhereProcCannotBeListed) {
    const std::string seen = test_support::in_a_child_process([]() -> std::string {
        // In a child, since a seccomp filter cannot be removed once installed. Only getdents64 is
        // answered with EACCES: opening /proc still succeeds, and the failure comes when its
        // entries are read.
        auto refuse_listing =
            system_call_filter::answering({"listing", {SYS_getdents64}, EACCES}, SECCOMP_RET_ERRNO);
        const char* failed_step = nullptr;
        if (const int error = system_call_filter::install(refuse_listing, &failed_step)) {
            return std::string("skip: ") + failed_step + ": " + std::strerror(error);
        }
        // Two contenders, so that the text shows one failure for each of them rather than a single
        // one for the whole scan.
        const std::vector<Contender> contenders(
            2, {.tid = gettid(), .policy = SCHED_FIFO, .real_time_priority = 1, .affinity = {0}});
        std::string text;
        for (const auto& found : find_rivals(getpid(), contenders)) {
            const auto* failure = std::get_if<Unavailable>(&found);
            text += failure == nullptr ? "known; "
                                       : failure->what_failed + ": " + failure->reason + "; ";
        }
        return text;
    });
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    EXPECT_EQ(seen, "/proc: Permission denied; /proc: Permission denied; ");
}

}  // namespace
}  // namespace kiv::diagnostics
