// The desktop portal's look-up, which a program in a Flatpak sandbox makes
// instead of the broker's: in the test's own process against a private session
// bus with a stand-in portal on it, from the addresses it is given, and in a
// whole report run in a root of the test's making that holds /.flatpak-info.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "broker_fixtures.hpp"
#include "bus/real_time_portal.hpp"
#include "emulator.hpp"
#include "look_up_support.hpp"
#include "report_run.hpp"
#include "run_process.hpp"
#include "temporary_files.hpp"

namespace {

using namespace std::chrono_literals;
namespace diagnostics = kiv::diagnostics;
using broker_fixtures::BusKind;
using broker_fixtures::describe;
using broker_fixtures::EnvironmentVariable;
using broker_fixtures::PrivateBus;
using broker_fixtures::StandInBehaviour;
using broker_fixtures::StandInBroker;

// These two hold the names of environment variables, not their values; they serve as keys for
// EnvironmentVariable and for the environment of a started program.
constexpr const char* session_address = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* runtime_directory = "XDG_RUNTIME_DIR";
// The whole text that describe gives for this failure: the source, a colon and the reason, in
// brackets. The SessionBusSocket test expects the same source and reason as separate fields, so a
// change of wording touches both.
constexpr std::string_view no_local_socket =
    "unavailable (DBUS_SESSION_BUS_ADDRESS: no unix:path= or unix:abstract= entry that names a "
    "socket)";

// Far beyond the look-up's limit: only there to catch one that waits without end.
constexpr auto hang_bound = 2s;

// Runs the look-up in this process, so it sees whatever variables the calling test has set, and
// turns the result into one comparable string, such as "limits 20 -15 200000" or "unavailable
// (source: reason)".
std::string look_up() {
    const auto start = std::chrono::steady_clock::now();
    auto limits = diagnostics::ask_real_time_portal();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns a string. A slow look-up is therefore reported and its text
    // is still compared.
    EXPECT_LT(std::chrono::steady_clock::now() - start, hang_bound);
    return describe(limits);
}

// A skip in SetUp keeps the test's body from running, so the bodies can start a bus without
// checking for the daemon themselves.
class PortalLookUp : public testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = PrivateBus::missing_requirement()) {
            GTEST_SKIP() << *reason;
        }
    }
};

TEST_F(PortalLookUp, ReadsTheLimitsThePortalGives) {
    // The second case's 5000000000 is more than 32 bits can hold (at most 4294967295), so it shows
    // whether the time limit keeps its full width on the way from the portal to the result.
    const std::vector<broker_fixtures::BrokerLimits> cases{
        {.max_realtime_priority = 20, .min_nice_level = -15, .rttime_usec_max = 200000},
        {.max_realtime_priority = 99, .min_nice_level = -20, .rttime_usec_max = 5'000'000'000},
        // Any grant through this portal ends in SIGKILL.
        {.max_realtime_priority = 10, .min_nice_level = 0, .rttime_usec_max = 0},
    };
    for (const auto& limits : cases) {
        SCOPED_TRACE(testing::PrintToString(limits));
        const PrivateBus bus(BusKind::session);
        const StandInBroker portal(bus, StandInBehaviour::answering(limits));
        const EnvironmentVariable address(session_address, bus.address());
        EXPECT_EQ(look_up(), "limits " + std::to_string(limits.max_realtime_priority) + " " +
                                 std::to_string(limits.min_nice_level) + " " +
                                 std::to_string(limits.rttime_usec_max));
    }
}

TEST_F(PortalLookUp, SaysWhenNoPortalIsOnTheBusOrItDoesNotAnswer) {
    const PrivateBus bus(BusKind::session);
    const EnvironmentVariable address(session_address, bus.address());
    EXPECT_EQ(look_up(), "unavailable (org.freedesktop.portal.Desktop: not on the session bus)");

    // Now the name is owned but calls to it get no reply, so the reason changes from an absent
    // portal to the 100 ms limit, well inside the 2 s of hang_bound.
    const StandInBroker silent(bus, StandInBehaviour::never_answering());
    EXPECT_EQ(look_up(), "unavailable (org.freedesktop.portal.Desktop: no answer within 100 ms)");
}

// Without an address the session bus is the socket "bus" in the user's runtime
// directory; without either there is none to ask.
TEST_F(PortalLookUp, WithoutAnAddressFindsTheBusInTheRuntimeDirectory) {
    // A session PrivateBus listens on a socket called "bus" directly in its folder, which is why
    // directory() can pass for a runtime directory below.
    const PrivateBus bus(BusKind::session);
    const StandInBroker portal(bus);
    // Unset explicitly, since the session that runs the tests may have an address of its own,
    // which would be taken before the runtime directory.
    const EnvironmentVariable address(session_address, std::nullopt);
    {
        const EnvironmentVariable directory(runtime_directory, bus.directory().string());
        EXPECT_EQ(look_up(), "limits 20 -15 200000");
    }
    // The portal is still running here, so the failure can come only from the two missing
    // variables.
    const EnvironmentVariable directory(runtime_directory, std::nullopt);
    EXPECT_EQ(look_up(),
              "unavailable (session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is "
              "set)");
}

// A listening TCP socket on the loopback address, to see whether anyone came.
class TcpListener {
  public:
    // The port is left at zero, so the kernel picks a free one and tests running side by side do
    // not collide. SOCK_CLOEXEC keeps the socket out of programs the test starts.
    TcpListener() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The chain stops at the first call that fails, so errno belongs to that call. The last
        // step, getsockname, overwrites the address with the port the kernel chose.
        if (socket_.get() < 0 ||
            bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(socket_.get(), 4) != 0 ||
            getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::system_error(errno, std::generic_category(), "a TCP listener");
        }
        port_ = ntohs(address.sin_port);
    }

    unsigned port() const { return port_; }
    // The kernel completes a connection to a listening socket without accept, and the waiting
    // connection makes the socket readable. With a timeout of 0 the poll only looks and never
    // waits.
    bool connected_to() const {
        pollfd descriptor{socket_.get(), POLLIN, 0};
        return poll(&descriptor, 1, 0) > 0;
    }

  private:
    test_support::Descriptor socket_;
    // In host byte order, ready to be written into an address as a decimal number.
    unsigned port_ = 0;
};

// An address that would start a program or reach out over the network names no
// bus to the look-up: nothing is started or connected to, and the runtime
// directory, where a portal answers, is not tried instead.
TEST_F(PortalLookUp, AnAddressOfAnotherTransportReachesNothing) {
    const test_support::TemporaryFolder folder("portal look up test");
    // A marker file: both the dbus-launch script and the unixexec address try to create it, so its
    // existence means that a program was started.
    const std::string started = folder / "started";
    // The program that autolaunch: runs, as the bus library finds it in PATH.
    ASSERT_TRUE(test_support::write_file(folder / "dbus-launch",
                                         "#!/bin/sh\ntouch '" + started + "'\nexit 1\n", 0755));
    // The test's folder goes in front, so its dbus-launch is found before an installed one, and
    // the old PATH stays behind it for the other programs needed. An unset PATH counts as empty,
    // since a null pointer cannot be appended.
    const char* path = std::getenv("PATH");
    const EnvironmentVariable search_path("PATH",
                                          folder.path() + ":" + (path != nullptr ? path : ""));
    const PrivateBus bus(BusKind::session);
    const StandInBroker portal(bus);
    // A look-up that fell back to this directory would reach the portal and return limits, which
    // the comparison with no_local_socket would show.
    const EnvironmentVariable directory(runtime_directory, bus.directory().string());
    const TcpListener listener;
    const std::string tcp = "host=127.0.0.1,port=" + std::to_string(listener.port());
    // The fourth address is a list of two entries, separated by a semicolon, neither of them
    // usable. In the unixexec entry %20 is an escaped space, so the shell would be given a touch
    // command as one argument.
    for (const std::string& test_address : std::vector<std::string>{
             "tcp:" + tcp,
             "nonce-tcp:" + tcp + ",noncefile=" + folder / "nonce",
             "autolaunch:",
             "autolaunch:scope=*user;tcp:" + tcp,
             "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + started,
             "launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET",
         }) {
        SCOPED_TRACE(test_address);
        const EnvironmentVariable address(session_address, test_address);
        EXPECT_EQ(look_up(), no_local_socket);
        // The listener and the marker file are shared by all the addresses and not reset between
        // them, so once one case leaves a trace the later ones fail too; the first failure names
        // the cause.
        EXPECT_FALSE(listener.connected_to());
        EXPECT_FALSE(std::filesystem::exists(started));
    }
}

// The function takes both values as arguments, so this test needs neither a bus nor changes to the
// environment.
TEST(SessionBusSocket, ComesFromTheAddressElseTheRuntimeDirectory) {
    using diagnostics::bus::SocketName;
    // The longest directory whose socket still fits a socket's address.
    const std::string fitting = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1 - 5, 'd');
    // With a sun_path of 108 bytes, fitting is 103 characters; "/bus" makes 107 and the closing
    // zero byte 108. One more "d" needs 109 and must be refused.
    const std::string too_long = fitting + "d";
    // A null pointer stands for an unset variable, as getenv returns it.
    struct Case {
        const char* address;
        const char* runtime_directory;
        diagnostics::Fact<SocketName> expected;
    };
    // The flag in SocketName is true for an abstract socket. An empty variable counts as unset, so
    // "" falls through to the runtime directory, whereas an address that is set but unusable, such
    // as "autolaunch:", is an error even with a good directory beside it.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", "/elsewhere", SocketName{"/run/user/1000/bus", false}},
        {"unix:abstract=/tmp/dbus-x,guid=00", nullptr, SocketName{"/tmp/dbus-x", true}},
        {nullptr, "/run/user/1000", SocketName{"/run/user/1000/bus", false}},
        {"", "/run/user/1000", SocketName{"/run/user/1000/bus", false}},
        {nullptr, fitting.c_str(), SocketName{fitting + "/bus", false}},
        {nullptr, too_long.c_str(),
         diagnostics::Unavailable{"XDG_RUNTIME_DIR", "too long for the path of a socket"}},
        {nullptr, "run/user/1000",
         diagnostics::Unavailable{"XDG_RUNTIME_DIR", "not an absolute path"}},
        {"autolaunch:", "/run/user/1000",
         diagnostics::Unavailable{"DBUS_SESSION_BUS_ADDRESS",
                                  "no unix:path= or unix:abstract= entry that names a socket"}},
        {nullptr, "",
         diagnostics::Unavailable{"session bus",
                                  "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.address != nullptr ? test.address : "(unset)") + ", " +
                     (test.runtime_directory != nullptr ? test.runtime_directory : "(unset)"));
        EXPECT_EQ(diagnostics::session_bus_socket(test.address, test.runtime_directory),
                  test.expected);
    }
}

TEST(FlatpakSandbox, IsWhereTheFileIs) {
    // The argument is the error number left by looking for the file: 0 means it is there and
    // ENOENT that it is not. Any doubt, such as EACCES, must stay an unavailable fact and not turn
    // into "false".
    EXPECT_EQ(diagnostics::in_flatpak_sandbox_after(0), diagnostics::Fact<bool>(true));
    EXPECT_EQ(diagnostics::in_flatpak_sandbox_after(ENOENT), diagnostics::Fact<bool>(false));
    EXPECT_EQ(
        diagnostics::in_flatpak_sandbox_after(EACCES),
        diagnostics::Fact<bool>(diagnostics::Unavailable{"/.flatpak-info", "Permission denied"}));
    // Only the last check depends on the real machine, so the skip comes after the others have
    // run.
    if (std::filesystem::exists("/.flatpak-info")) {
        GTEST_SKIP() << "this test runs in a Flatpak sandbox";
    }
    EXPECT_EQ(diagnostics::read_in_flatpak_sandbox(), diagnostics::Fact<bool>(false));
}

TEST(FlatpakSandbox, ThePortalIsAskedOnlyInOneAndNeverUnderASeccompFilter) {
    using diagnostics::SeccompMode;
    const diagnostics::Unavailable unknown{"/proc/self/status", "Permission denied"};
    struct Case {
        diagnostics::Fact<bool> in_sandbox;
        diagnostics::Fact<SeccompMode> seccomp;
        bool asked;
    };
    // The portal is asked in just one row: the sandbox is known to be there and seccomp is known
    // to be disabled. An unknown value on either side counts as a reason not to ask.
    const Case cases[] = {
        {true, SeccompMode::disabled, true},     {false, SeccompMode::disabled, false},
        {unknown, SeccompMode::disabled, false}, {true, SeccompMode::filter, false},
        {true, SeccompMode::strict, false},      {true, unknown, false},
    };
    for (const Case& test : cases) {
        diagnostics::Facts facts;
        facts.in_flatpak_sandbox = test.in_sandbox;
        facts.permissions.seccomp = test.seccomp;
        // The loop variable is a reference into the array, so subtracting the array's start gives
        // the row's index, counted from 0.
        EXPECT_EQ(diagnostics::portal_to_be_asked(facts), test.asked) << "case " << &test - cases;
    }
}

// Runs a program in a root of its own that holds every folder of the real one
// and /.flatpak-info, as a Flatpak sandbox's root does.
std::vector<std::string> in_a_sandbox_root(std::vector<std::string> command = {}) {
    // The new root is a tmpfs on /mnt. Links such as /bin are recreated as links, and folders are
    // bound with the mounts beneath them, so /proc and /dev keep working. /mnt itself becomes an
    // empty folder, since binding it would put the new root inside itself. The marker file is
    // written last, before chroot replaces the shell.
    auto wrapper = reliability::with_mounts_changed(
        "set -e; root=/mnt; mount -t tmpfs sandbox \"$root\"; "
        "for entry in /*; do name=${entry#/}; "
        "if [ -L \"$entry\" ]; then ln -s \"$(readlink \"$entry\")\" \"$root/$name\"; "
        "elif [ -d \"$entry\" ]; then mkdir \"$root/$name\"; "
        "[ \"$entry\" = \"$root\" ] || mount --rbind \"$entry\" \"$root/$name\"; fi; done; "
        ": > \"$root/.flatpak-info\"; exec chroot \"$root\" \"$@\"");
    // These words come before the program that is run later, so a command given here starts inside
    // the new root and in turn has to start that program.
    wrapper.insert(wrapper.end(), command.begin(), command.end());
    return wrapper;
}

class PortalReport : public testing::Test {
  protected:
    void SetUp() override {
        if (!reliability::can_make_mount_namespaces()) {
            GTEST_SKIP() << "needs a mount namespace of its own, to make a sandbox's root";
        }
        if (auto reason = PrivateBus::missing_requirement()) {
            GTEST_SKIP() << *reason;
        }
    }
};

// What the stand-in portal was asked tells whether the report asked it.
TEST_F(PortalReport, AskedInASandboxUnlessASeccompFilterIsInPlace) {
    struct Case {
        const char* name;
        std::vector<std::string> wrapper;
        bool asked;
    };
    std::vector<Case> cases{
        {"in a sandbox", in_a_sandbox_root(), true},
        {"outside one", {}, false},
    };
    // qemu-user refuses to install a filter, so there the case cannot be made.
    if (!test_support::under_user_mode_emulator()) {
        // The filter is put in place inside the finished root, after the mounts and the chroot,
        // and a seccomp filter stays in force across exec, so the report starts under it.
        cases.push_back({"in one under a seccomp filter",
                         in_a_sandbox_root({REFUSE_SYSTEM_CALLS_PATH, "priority-changes"}), false});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The portal's log grows for as long as it lives, so a shared one would still hold the
        // request of the first case when the later ones search it.
        const PrivateBus bus(BusKind::session);
        const StandInBroker portal(bus);
        test_support::RunOptions options;
        options.wrapper = test.wrapper;
        options.environment[session_address] = bus.address();
        const auto run = test_support::run_process(test_support::utility_path, options);
        // Zero is expected in every case: not asking the portal is no failure of the report.
        EXPECT_EQ(run.exit_status, 0)
            << test_support::describe_ending(run) << ": " << run.standard_error;
        const bool asked = portal.standard_error().find(
                               "asked for org.freedesktop.portal.Realtime "
                               "MaxRealtimePriority") != std::string::npos;
        EXPECT_EQ(asked, test.asked) << portal.standard_error();
    }
}

// Each allocation of a report that asks the portal, which answers, fails in
// turn: the caller gets the report or std::bad_alloc, never the end of its process.
TEST_F(PortalReport, EachFailedAllocationOfALookUpEndsInAReportOrBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime replaces malloc itself, so the test program cannot";
#endif
    const PrivateBus bus(BusKind::session);
    const StandInBroker portal(bus);
    // Both passes go through this one function, so the sweep runs in the same root and on the same
    // bus as the count it relies on.
    const auto run = [&bus](std::vector<std::string> arguments) {
        test_support::RunOptions options;
        options.wrapper = in_a_sandbox_root();
        options.arguments = std::move(arguments);
        options.environment[session_address] = bus.address();
        options.timeout = std::chrono::minutes(10);
        return test_support::run_process(ALLOCATION_FAILURES_PATH, options);
    };
    const auto counted = run({"count"});
    ASSERT_EQ(counted.exit_status, 0) << counted.standard_error;
    ASSERT_NE(portal.standard_error().find("asked for"), std::string::npos)
        << "the report did not ask the portal, so the sweep would not cover its look-up";
    // atol gives 0 for text that does not start with a number, so the check below also catches
    // unreadable output.
    const long allocations = std::atol(counted.standard_output.c_str());
    ASSERT_GT(allocations, 0) << counted.standard_output;
    // The upper bound lies two past the count: 500 allocations give the arguments 1 and 502, so
    // the range reaches beyond the last one counted.
    const auto swept = run({"sweep", "1", std::to_string(allocations + 2)});
    EXPECT_EQ(swept.exit_status, 0) << swept.standard_output << swept.standard_error;
    std::cout << "[ figures  ] " << allocations << " allocations; " << swept.standard_output;
}

}  // namespace
