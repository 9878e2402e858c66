// What the report says of the desktop's real-time broker, against a private
// bus: none at all, a bus without the broker, the real broker and a stand-in
// that answers with chosen limits, late, never or with an error; in a local
// login session made for the test, and in none.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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

// A local login session as systemd-logind would record it, for one run: a
// session scope in the cgroup hierarchy it reads, and the session's file in a
// /run of a private mount namespace. Removed when the test ends.
class LocalSession {
  public:
    explicit LocalSession(const std::filesystem::path& hierarchy)
        : id_("9" + std::to_string(getpid())),
          user_slice_(hierarchy / "user.slice" / ("user-" + std::to_string(getuid()) + ".slice")),
          scope_(user_slice_ / ("session-" + id_ + ".scope")) {
        std::error_code error;
        created_slice_ = std::filesystem::create_directories(user_slice_, error);
        made_ = std::filesystem::create_directory(scope_, error);
    }
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;
    ~LocalSession() {
        rmdir(scope_.c_str());
        if (created_slice_) {
            rmdir(user_slice_.c_str());
            rmdir(user_slice_.parent_path().c_str());
        }
    }

    bool made() const { return made_; }

    // The words that run a program inside the session.
    std::vector<std::string> wrapper() const {
        const std::string script = "echo $$ > " + (scope_ / "cgroup.procs").string() +
                                   " && mount -t tmpfs none /run && mkdir -p "
                                   "/run/systemd/sessions && printf 'REMOTE=0\\nACTIVE=1\\n' > "
                                   "/run/systemd/sessions/" +
                                   id_ + " && exec \"$@\"";
        return reliability::with_mounts_changed(script);
    }

  private:
    std::string id_;
    std::filesystem::path user_slice_;
    std::filesystem::path scope_;
    bool created_slice_ = false;
    bool made_ = false;
};

// Runs the utility without CAP_SYS_NICE, so that the broker is asked, on the
// given bus, with RLIMIT_RTTIME as given and inside `session` where there is one.
reliability::ReportRun run_unprivileged(const std::string& bus_address,
                                        const std::string& rttime = "unlimited",
                                        const LocalSession* session = nullptr) {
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
// most. The bound is far above the limit, only there to catch a wait for the
// bus library's own default of 25 s.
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

TEST_F(BrokerReport, OutsideALoginSessionItWouldGrantNeither) {
    const PrivateBus bus;
    const StandInBroker broker(bus);
    const auto run = run_unprivileged(bus.address(), "200000");
    ASSERT_TRUE(ended_cleanly(run, true));
    EXPECT_EQ(broker_line(run),
              "RealtimeKit1 would grant neither: the process is in no login "
              "session" +
                  limits_20_15);
    EXPECT_TRUE(remedy(run.report, "real-time broker")
                    .value_or("")
                    .starts_with("run the program from a local login session"))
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
    const auto run = run_unprivileged(bus.address(), "unlimited", &session);
    EXPECT_TRUE(remedy(run.report, "real-time broker")
                    .value_or("")
                    .starts_with("lower RLIMIT_RTTIME to at most 200000 us before asking it"))
        << run.report;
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

// With CAP_SYS_NICE the broker is not asked, and the bus library not loaded.
TEST_F(BrokerReport, WithTheCapabilityNothingIsAskedOrLoaded) {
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
    EXPECT_NE(asked.process.standard_output.find("\nbus library loaded: yes\n"), std::string::npos);
}

// The library must not need the bus library: every program that links it would
// load it, whether it asks the broker or not.
TEST(Library, DoesNotNeedTheBusLibrary) {
    RunOptions options;
    options.arguments = {"--dynamic", KIV_THREADS_PATH};
    const auto readelf = test_support::run_process("readelf", options);
    ASSERT_EQ(readelf.exit_status, 0) << readelf.standard_error;
    std::string needed;
    std::istringstream lines(readelf.standard_output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") != std::string::npos) {
            needed += line + '\n';
        }
    }
    // The C library among them shows that the list was read at all.
    EXPECT_NE(needed.find("[libc.so."), std::string::npos) << readelf.standard_output;
    EXPECT_EQ(needed.find("libsystemd"), std::string::npos) << needed;
}

}  // namespace
