#include "private_bus.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "bus_client.hpp"

namespace broker_fixtures {

namespace {

constexpr std::chrono::milliseconds daemon_start_bound = std::chrono::seconds(5);

// A bus of the kind that the service and its clients look for, with none of
// the real system bus's restrictions: no user to switch to, no helper to start
// services through, and a default policy that allows everything.
std::string configuration(BusKind kind, const std::string& socket, const std::string& services) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" +
           std::string(kind == BusKind::system ? "system" : "session") + R"(</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <servicedir>)" +
           services +
           R"(</servicedir>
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

PrivateBus::PrivateBus(const std::optional<std::string>& activated_broker, BusKind kind)
    : folder_(kind == BusKind::system ? "private-system-bus" : "private-session-bus"), kind_(kind) {
    // Programs that the tests run as other users must reach the socket in it.
    if (chmod(folder_.path().c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + folder_.path());
    }
    const std::string socket = folder_ / (kind == BusKind::system ? "system_bus_socket" : "bus");
    const std::string services = folder_ / "services";
    std::filesystem::create_directory(services);
    if (activated_broker) {
        // Started by the bus on the first call to the name, with the bus's
        // address in its environment.
        const std::string name(kind == BusKind::system ? broker_name : portal_name);
        const std::string service_path = services + "/" + name + ".service";
        if (!test_support::write_file(service_path,
                                      "[D-BUS Service]\nName=" + name + "\nExec=/usr/bin/env " +
                                          address_variable() + "=unix:path=" + socket + " " +
                                          *activated_broker + "\n")) {
            throw std::runtime_error("cannot write " + service_path);
        }
    }
    const std::string configuration_path = folder_ / "bus.conf";
    if (!test_support::write_file(configuration_path, configuration(kind, socket, services))) {
        throw std::runtime_error("cannot write " + configuration_path);
    }
    // The daemon prints its address once it listens: that line is the sign that
    // clients can connect.
    daemon_.emplace("dbus-daemon",
                    test_support::BackgroundOptions{
                        .arguments = {"--config-file=" + configuration_path, "--nofork",
                                      "--nopidfile", "--print-address=1"},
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

const char* PrivateBus::address_variable() const {
    return kind_ == BusKind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

}  // namespace broker_fixtures
