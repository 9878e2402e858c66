// What the report says of the desktop's real-time broker, against a private
// bus: none at all, a bus without the broker, the real broker and a stand-in
// that answers with chosen limits, late, never or with an error; in a local
// login session made for the test, and in none.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixtures.hpp"
#include "emulator.hpp"
#include "report_run.hpp"

namespace {

using namespace std::chrono_literals;
using broker_fixtures::BrokerLimits;
using broker_fixtures::PrivateBus;
using broker_fixtures::RealBroker;
using broker_fixtures::StandInBehaviour;
using broker_fixtures::StandInBroker;
using reliability::ended_cleanly;
using reliability::entry;
using reliability::remedy;
using reliability::run_for_report;
using test_support::RunOptions;
using test_support::utility_path;

const std::string limits_20_15 =
    " (MaxRealtimePriority 20, MinNiceLevel -15, RTTimeUSecMax 200000 us)";
const std::string grants_both =
    "RealtimeKit1 would grant real-time scheduling up to priority 20 and nice down to -15" +
    limits_20_15;
const std::string refuses_unlimited_rttime =
    "RealtimeKit1 would grant nice down to -15, but not real-time scheduling: RLIMIT_RTTIME is "
    "unlimited, and it asks for at most 200000 us" +
    limits_20_15;

// The cgroup hierarchy in which systemd keeps sessions: the one cgroup v2
// mount, that of a hybrid setup, or the legacy name=systemd one.
std::optional<std::filesystem::path> session_hierarchy() {
    for (const char* candidate :
         {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
        const std::filesystem::path path(candidate);
        if (access((path / "cgroup.procs").c_str(), W_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// Where a run's process is put in the cgroup hierarchy that the login
// manager's records are read against: a session scope of its own, or a scope
// of an application under its user's service manager, in no session.
enum class Placement { session_scope, user_application };

// A local login session as systemd-logind would record it, for one run: a
// session scope in the cgroup hierarchy it reads, or an application's scope
// under the user's service manager, and the records in a /run of a private
// mount namespace: the session's file, and for an application the user's file
// that names the session as the user's display. Removed when the test ends.
class LocalSession {
  public:
    explicit LocalSession(const std::filesystem::path& hierarchy,
                          Placement placement = Placement::session_scope)
        : id_("9" + std::to_string(getpid())), placement_(placement) {
        const std::string uid = std::to_string(getuid());
        std::filesystem::path group = hierarchy / "user.slice" / ("user-" + uid + ".slice");
        if (placement == Placement::session_scope) {
            group /= "session-" + id_ + ".scope";
        } else {
            group = group / ("user@" + uid + ".service") / "app.slice" /
                    ("app-player-" + id_ + ".scope");
        }
        // Each folder that is made here, top down, so that they go bottom up.
        std::error_code error;
        for (auto folder = hierarchy; const auto& part : group.lexically_relative(hierarchy)) {
            folder /= part;
            if (std::filesystem::create_directory(folder, error)) {
                made_folders_.push_back(folder);
            } else if (error) {
                return;
            }
        }
        group_ = group;
        made_ = !made_folders_.empty() && made_folders_.back() == group;
    }
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;
    ~LocalSession() {
        for (auto folder = made_folders_.rbegin(); folder != made_folders_.rend(); ++folder) {
            rmdir(folder->c_str());
        }
    }

    bool made() const { return made_; }
    const std::string& id() const { return id_; }

    // What the session's file holds, as printf's format, for the runs to come;
    // nothing for no file at all.
    void file_says(std::optional<std::string> format) { file_format_ = std::move(format); }
    // The same for the user's file, which an application's run reads.
    void user_file_says(std::optional<std::string> format) {
        user_file_format_ = std::move(format);
    }

    // The words that run a program inside the session.
    std::vector<std::string> wrapper() const {
        std::string records = " && mkdir -p /run/systemd/sessions /run/systemd/users";
        if (file_format_) {
            records += " && printf '" + *file_format_ + "' > /run/systemd/sessions/" + id_;
        }
        if (placement_ == Placement::user_application && user_file_format_) {
            records += " && printf '" + *user_file_format_ + "' > /run/systemd/users/" +
                       std::to_string(getuid());
        }
        const std::string script = "echo $$ > " + (group_ / "cgroup.procs").string() +
                                   " && mount -t tmpfs none /run" + records + " && exec \"$@\"";
        return reliability::with_mounts_changed(script);
    }

  private:
    std::string id_;
    Placement placement_;
    std::optional<std::string> file_format_ = "REMOTE=0\\nSEAT=seat0\\nACTIVE=1\\n";
    std::optional<std::string> user_file_format_ = "NAME=tester\\nDISPLAY=" + id_ + "\\n";
    std::filesystem::path group_;
    std::vector<std::filesystem::path> made_folders_;
    bool made_ = false;
};

// Runs the utility without CAP_SYS_NICE, so that the broker is asked, on the
// given bus, with RLIMIT_RTTIME as given and inside `session` where there is one.
reliability::ReportRun run_unprivileged(const std::string& bus_address,
                                        const std::string& rttime = "unlimited",
                                        const LocalSession* session = nullptr,
                                        const std::vector<std::string>& command = {}) {
    RunOptions options;
    if (session != nullptr) {
        options.wrapper = session->wrapper();
    }
    for (const char* word : {"prlimit"}) {
        options.wrapper.emplace_back(word);
    }
    options.wrapper.push_back("--rttime=" + rttime + ":" + rttime);
    for (const char* word : {"setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"}) {
        options.wrapper.emplace_back(word);
    }
    options.wrapper.insert(options.wrapper.end(), command.begin(), command.end());
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address;
    reliability::without_leak_checks_under_address_sanitizer(options);
    return run_for_report(utility_path, options);
}

std::string broker_line(const reliability::ReportRun& run) {
    return entry(run.report, "Verdict", "real-time broker").value_or("(no broker line)");
}

class BrokerReport : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || test_support::under_user_mode_emulator()) {
            GTEST_SKIP() << "needs root, on the native kernel, to drop CAP_SYS_NICE, start the "
                            "brokers and make a session";
        }
        if (const auto missing = PrivateBus::missing_requirement()) {
            GTEST_SKIP() << *missing;
        }
    }
};

TEST_F(BrokerReport, WithoutABusTheLineSaysSoAndTheRestStands) {
    const auto run = run_unprivileged("unix:path=" + testing::TempDir() + "no-bus-here");
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(broker_line(run), "unavailable (system bus: No such file or directory)");
}

TEST_F(BrokerReport, ABusWithoutTheBrokerIsNamed) {
    const PrivateBus bus;
    const auto run = run_unprivileged(bus.address());
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_TRUE(broker_line(run).starts_with("unavailable (org.freedesktop.RealtimeKit1 "))
        << broker_line(run);
}

TEST_F(BrokerReport, ABrokerThatRefusesToShowItsLimitsIsNamed) {
    const PrivateBus bus;
    const StandInBroker broker(bus, StandInBehaviour::refusing());
    const auto run = run_unprivileged(bus.address());
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_TRUE(broker_line(run).starts_with(
        "unavailable (org.freedesktop.RealtimeKit1 MaxRealtimePriority: "))
        << broker_line(run);
}

// A broker that answers late, or never, holds the call for the limit at the
// most. The bound is far above the limit, only there to catch a look-up that
// waits without end.
TEST_F(BrokerReport, ALateOrSilentBrokerHoldsTheCallForTheLimitAtTheMost) {
    for (const auto& behaviour :
         {StandInBehaviour::answering_after(3s), StandInBehaviour::never_answering()}) {
        const PrivateBus bus;
        const StandInBroker broker(bus, behaviour);
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_unprivileged(bus.address());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ended_cleanly(run, true));
        EXPECT_EQ(broker_line(run),
                  "unavailable (org.freedesktop.RealtimeKit1: no answer within 100 ms)");
        EXPECT_LT(elapsed, 2s);
    }
}

// A broker that is installed but not running is started by the bus on the
// report's first call, as on most systems until a sound server asks it: the
// report says so, and once it is up a later report gets its answer.
TEST_F(BrokerReport, ABrokerTheBusStartsIsSaidToAnswerALaterReport) {
    const PrivateBus bus(std::string(broker_fixtures::stand_in_broker_path) +
                         " --start-after-ms 500");
    const auto first = run_unprivileged(bus.address());
    ASSERT_TRUE(ended_cleanly(first, true));
    EXPECT_EQ(broker_line(first),
              "unavailable (org.freedesktop.RealtimeKit1: not running when asked; the request "
              "starts it, so a later report gets its answer)");
    std::string later;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::this_thread::sleep_for(100ms);
        const auto run = run_unprivileged(bus.address());
        ASSERT_TRUE(ended_cleanly(run, true));
        later = broker_line(run);
        if (later.starts_with("RealtimeKit1 ")) {
            break;
        }
    }
    EXPECT_EQ(later,
              "RealtimeKit1 would grant neither: the process is in no login session; "
              "RLIMIT_RTTIME is unlimited, and it asks for at most 200000 us" +
                  limits_20_15);
}

TEST_F(BrokerReport, OutsideALoginSessionItWouldGrantNeither) {
    std::error_code ignored_error;
    const PrivateBus bus;
    const StandInBroker broker(bus);
    const auto run = run_unprivileged(bus.address(), "200000");
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(broker_line(run),
              "RealtimeKit1 would grant neither: the process is in no login "
              "session" +
                  limits_20_15);
    // A local session needs a seat; where the login manager records none, no
    // session could help, and the remedy says so rather than send the user to one.
    const auto seats = std::filesystem::directory_iterator("/run/systemd/seats", ignored_error);
    const bool has_seat = std::any_of(begin(seats), end(seats), [](const auto& seat) {
        return !seat.path().filename().string().starts_with('.');
    });
    EXPECT_TRUE(remedy(run.report, "real-time broker")
                    .value_or("")
                    .starts_with(has_seat ? "run the program from a local login session"
                                          : "no local login session can exist here"))
        << run.report;
}

// A local login session made for the test, and a private bus.
class BrokerReportInSession : public BrokerReport {
  protected:
    void SetUp() override {
        BrokerReport::SetUp();
        if (IsSkipped()) {
            return;
        }
        const auto hierarchy = session_hierarchy();
        if (!hierarchy) {
            GTEST_SKIP() << "needs a writable cgroup hierarchy for a session scope";
        }
        session_.emplace(*hierarchy);
        ASSERT_TRUE(session_->made());
        bus_.emplace();
    }

    // The bus goes first, then the session.
    std::optional<LocalSession> session_;
    std::optional<PrivateBus> bus_;
};

// An application the desktop starts, in a scope under the user's service
// manager and in no session of its own, is judged as polkit judges it: by the
// user's display session, or refused where the user has none.
TEST_F(BrokerReport, AnApplicationIsJudgedByItsUsersDisplaySession) {
    const auto hierarchy = session_hierarchy();
    if (!hierarchy) {
        GTEST_SKIP() << "needs a writable cgroup hierarchy for an application's scope";
    }
    LocalSession application(*hierarchy, Placement::user_application);
    ASSERT_TRUE(application.made());
    const PrivateBus bus;
    const StandInBroker broker(bus);
    const std::string& id = application.id();
    struct Case {
        std::optional<std::string> user_file;
        std::optional<std::string> session_file;
        std::string expected;
    };
    for (const auto& test : std::vector<Case>{
             {"NAME=tester\\nDISPLAY=" + id + "\\n", "REMOTE=0\\nSEAT=seat0\\nACTIVE=1\\n",
              grants_both +
                  "; the process is in no login session of its own, so the broker "
                  "judges it by tester's display session " +
                  id + " (seat0, active)"},
             {"NAME=tester\\nDISPLAY=" + id + "\\n", "REMOTE=0\\nACTIVE=1\\n",
              "RealtimeKit1 would grant neither: the process is in no login session of its own, "
              "and the broker judges it by tester's display session " +
                  id +
                  ", which is at no seat, while the broker's polkit rules grant only to sessions "
                  "at one, a console or desktop login" +
                  limits_20_15},
             {"NAME=tester\\n", std::nullopt,
              "RealtimeKit1 would grant neither: the process is in no login session of its own, "
              "and tester has no display session for the broker to judge it by" +
                  limits_20_15},
             {std::nullopt, std::nullopt,
              "RealtimeKit1 would grant neither: the process is in no login session of its own, "
              "and user " +
                  std::to_string(getuid()) +
                  " has no display session for the broker to judge it by" + limits_20_15},
         }) {
        SCOPED_TRACE(test.user_file.value_or("no user file"));
        application.user_file_says(test.user_file);
        application.file_says(test.session_file);
        const auto run = run_unprivileged(bus.address(), "200000", &application);
        ASSERT_TRUE(ended_cleanly(run, true));
        EXPECT_EQ(broker_line(run), test.expected);
    }
}

// In a local session, what decides is RLIMIT_RTTIME against the broker's
// maximum: unlimited is refused, 200 ms and 5 ms are granted. The same for the
// real broker and a stand-in with its defaults, and a stand-in with other
// limits shows them.
TEST_F(BrokerReportInSession, RttimeDecides) {
    const PrivateBus& bus = *bus_;
    const LocalSession& session = *session_;
    std::optional<RealBroker> real;
    std::optional<StandInBroker> stand_in;
    if (RealBroker::missing_requirement()) {
        stand_in.emplace(bus);
    } else {
        real.emplace(bus);
    }
    struct Case {
        std::string rttime;
        std::string expected;
    };
    for (const auto& test : std::vector<Case>{{"unlimited", refuses_unlimited_rttime},
                                              {"200000", grants_both},
                                              {"5000", grants_both}}) {
        SCOPED_TRACE(test.rttime);
        const auto run = run_unprivileged(bus.address(), test.rttime, &session);
        ASSERT_TRUE(ended_cleanly(run, true));
        EXPECT_EQ(broker_line(run), test.expected);
    }
    // Each form of the remedy, pasted as printed, gets the grant: a pid named
    // in it would be the finished utility's.
    const auto run = run_unprivileged(bus.address(), "unlimited", &session);
    const auto what_to_do = remedy(run.report, "real-time broker").value_or("");
    EXPECT_EQ(what_to_do.find("--pid"), std::string::npos) << what_to_do;
    const auto prefixed = reliability::remedy_part(what_to_do, "as in: ", "; ");
    const auto in_shell = reliability::remedy_part(what_to_do, "us: ", " in the bash shell");
    ASSERT_FALSE(prefixed.empty()) << what_to_do;
    ASSERT_FALSE(in_shell.empty()) << what_to_do;
    // The utility's path comes after the pasted words, where "$0" ignores it.
    for (const auto& pasted : {prefixed, in_shell + " && exec \"$0\""}) {
        SCOPED_TRACE(pasted);
        const auto next =
            run_unprivileged(bus.address(), "unlimited", &session, {"bash", "-c", pasted});
        ASSERT_TRUE(ended_cleanly(next, true));
        EXPECT_EQ(broker_line(next), grants_both);
    }
}

// The session's file says whether the session is remote and at which seat;
// without one, the session is not known.
TEST_F(BrokerReportInSession, TheSessionsFileSaysWhetherItIsRemoteAndAtASeat) {
    const StandInBroker broker(*bus_);
    struct Case {
        std::optional<std::string> file;
        std::string expected;
    };
    for (const auto& test : std::vector<Case>{
             {"REMOTE=1\\nACTIVE=1\\n",
              "RealtimeKit1 would grant neither: the process's login "
              "session " +
                  session_->id() + " is remote" + limits_20_15},
             {"REMOTE=0\\nACTIVE=1\\n",
              "RealtimeKit1 would grant neither: the process's login session " + session_->id() +
                  " is at no seat, and the broker's polkit rules grant only to sessions at one, a "
                  "console or desktop login" +
                  limits_20_15},
             {std::nullopt,
              "RealtimeKit1 would grant neither: the process's login session is "
              "unknown" +
                  limits_20_15},
         }) {
        SCOPED_TRACE(test.file.value_or("no file"));
        session_->file_says(test.file);
        const auto run = run_unprivileged(bus_->address(), "200000", &*session_);
        ASSERT_TRUE(ended_cleanly(run, true));
        EXPECT_EQ(broker_line(run), test.expected);
    }
}

TEST_F(BrokerReportInSession, AStandInShowsTheLimitsItIsGiven) {
    const StandInBroker broker(*bus_, StandInBehaviour::answering(BrokerLimits{35, -5, 50000}));
    const auto run = run_unprivileged(bus_->address(), "60000", &*session_);
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(broker_line(run),
              "RealtimeKit1 would grant nice down to -5, but not real-time scheduling: "
              "RLIMIT_RTTIME is 60000 us, above its maximum of 50000 us (MaxRealtimePriority "
              "35, MinNiceLevel -5, RTTimeUSecMax 50000 us)");
}

// The library speaks to the bus itself: the bus library is not loaded, with
// CAP_SYS_NICE, where the broker is not asked, nor without, where it answers.
TEST_F(BrokerReport, TheBusLibraryIsNeverLoadedAskedOrNot) {
    const PrivateBus bus;
    const StandInBroker broker(bus);
    RunOptions options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    const auto run = run_for_report(BUS_LIBRARY_LOADED_PATH, options);
    ASSERT_EQ(run.process.exit_status, 0) << run.process.standard_error;
    EXPECT_NE(run.report.find("\n  real-time broker: not asked, since CAP_SYS_NICE is held"),
              std::string::npos)
        << run.report;
    EXPECT_NE(run.process.standard_output.find("\nbus library loaded: no\n"), std::string::npos);

    options.wrapper = {"setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"};
    const auto asked = run_for_report(BUS_LIBRARY_LOADED_PATH, options);
    ASSERT_EQ(asked.process.exit_status, 0) << asked.process.standard_error;
    EXPECT_NE(broker_line(asked).find(limits_20_15), std::string::npos) << asked.report;
    EXPECT_NE(asked.process.standard_output.find("\nbus library loaded: no\n"), std::string::npos);
}

// Each allocation of a report that asks a broker, which answers, fails in turn:
// the caller gets the report or std::bad_alloc, never the end of its process.
TEST_F(BrokerReport, EachFailedAllocationOfALookUpEndsInAReportOrBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime replaces malloc itself, so the test program cannot";
#endif
    const PrivateBus bus;
    const StandInBroker broker(bus);
    const auto run = [&bus](std::vector<std::string> arguments) {
        RunOptions options;
        options.arguments = {"--unprivileged"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        options.timeout = std::chrono::minutes(10);
        return test_support::run_process(ALLOCATION_FAILURES_PATH, options);
    };
    const auto counted = run({"count"});
    ASSERT_EQ(counted.exit_status, 0) << counted.standard_error;
    const long allocations = std::atol(counted.standard_output.c_str());
    ASSERT_GT(allocations, 0) << counted.standard_output;
    const auto swept = run({"sweep", "1", std::to_string(allocations + 2)});
    EXPECT_EQ(swept.exit_status, 0) << swept.standard_output << swept.standard_error;
    std::cout << "[ figures  ] " << allocations << " allocations; " << swept.standard_output;
}

// The library must not need the bus library, which every program that links it
// would load, nor be able to load it or any other library later: it does not
// even import the loader's dlopen.
TEST(Library, DoesNotNeedTheBusLibrary) {
    RunOptions options;
    options.arguments = {"--dynamic", "--dyn-syms", "--wide", KIV_THREADS_PATH};
    const auto readelf = test_support::run_process("readelf", options);
    ASSERT_EQ(readelf.exit_status, 0) << readelf.standard_error;
    std::string needed;
    std::string imported = "\n";  // one name a line, as "socket@GLIBC_2.2.5"
    std::istringstream lines(readelf.standard_output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") != std::string::npos) {
            needed += line + '\n';
        } else if (const auto undefined = line.find(" UND "); undefined != std::string::npos) {
            std::istringstream words(line.substr(undefined + 5));
            std::string name;
            words >> name;
            imported += name + '\n';
        }
    }
    // The C library among them shows that the lists were read at all.
    EXPECT_NE(needed.find("[libc.so."), std::string::npos) << readelf.standard_output;
    EXPECT_NE(imported.find("\nsocket@"), std::string::npos) << imported;
    EXPECT_EQ(needed.find("libsystemd"), std::string::npos) << needed;
    for (const char* loader_call : {"\ndlopen@", "\ndlmopen@"}) {
        EXPECT_EQ(imported.find(loader_call), std::string::npos) << imported;
    }
}

}  // namespace
