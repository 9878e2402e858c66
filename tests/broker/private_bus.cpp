#include "private_bus.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace broker_fixtures {

namespace {

constexpr std::chrono::milliseconds daemon_start_bound = std::chrono::seconds(5);

// A system bus, for that is the kind the broker and its clients look for, with
// none of the real system bus's restrictions: no user to switch to, no service
// folders to activate from, and a default policy that allows everything.
std::string configuration(const std::string& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::optional<std::string> PrivateBus::missing_requirement() {
    if (!test_support::can_run("dbus-daemon")) {
        return "dbus-daemon is not installed (Debian package dbus-daemon)";
    }
    return std::nullopt;
}

PrivateBus::PrivateBus() : folder_("private-system-bus") {
    // Programs that the tests run as other users must reach the socket in it.
    if (chmod(folder_.path().c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + folder_.path());
    }
    const std::string configuration_path = folder_ / "bus.conf";
    if (!test_support::write_file(configuration_path,
                                  configuration(folder_ / "system_bus_socket"))) {
        throw std::runtime_error("cannot write " + configuration_path);
    }
    // The daemon prints its address once it listens: that line is the sign that
    // clients can connect.
    daemon_.emplace("dbus-daemon",
                    test_support::BackgroundOptions{.arguments = {"--config-file=" + configuration_path,
                                                    "--nofork", "--nopidfile", "--print-address=1"},
                                      .environment = {}});
    const auto line = daemon_->first_output_line(daemon_start_bound);
    if (!line || line->empty()) {
        throw std::runtime_error("dbus-daemon printed no address within " +
                                 std::to_string(daemon_start_bound.count()) +
                                 " ms; it said: " + daemon_->standard_error());
    }
    address_ = *line;
}

PrivateBus::~PrivateBus() = default;

}  // namespace broker_fixtures
