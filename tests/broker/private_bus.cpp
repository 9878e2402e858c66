#include "private_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace broker_fixtures {

namespace {

constexpr std::chrono::milliseconds daemon_start_bound = std::chrono::seconds(5);

std::filesystem::path make_directory() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
        "/private-system-bus-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    // Programs that the tests run as other users must reach the socket in it.
    if (chmod(buffer.data(), 0755) != 0) {
        const int error_number = errno;
        rmdir(buffer.data());
        throw std::system_error(error_number, std::generic_category(), "chmod");
    }
    return buffer.data();
}

// A system bus, for that is the kind the broker and its clients look for, with
// none of the real system bus's restrictions: no user to switch to, no service
// folders to activate from, and a default policy that allows everything.
std::string configuration(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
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

PrivateBus::Directory::~Directory() {
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

PrivateBus::PrivateBus() {
    folder_.path = make_directory();
    const auto configuration_path = folder_.path / "bus.conf";
    {
        std::ofstream file(configuration_path);
        file << configuration(folder_.path / "system_bus_socket");
        file.close();
        if (!file) {
            throw std::runtime_error("cannot write " + configuration_path.string());
        }
    }
    // The daemon prints its address once it listens: that line is the sign that
    // clients can connect.
    daemon_.emplace("dbus-daemon",
                    test_support::BackgroundOptions{
                        .arguments = {"--config-file=" + configuration_path.string(), "--nofork",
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

}  // namespace broker_fixtures
