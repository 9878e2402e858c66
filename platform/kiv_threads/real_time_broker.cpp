/*
 * Gathers three separate facts about how this process stands towards the real-time broker: its pid
 * namespace, its login session and the limits the broker states on the system bus. Each reader
 * gives back either a value or an Unavailable that names the file or variable and the reason, so
 * one failure leaves the other facts intact. The deadline is taken before the first reader runs,
 * and the bus look-up comes last, so time spent on the files is taken from its share.
 */
#include "real_time_broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "bus_protocol.hpp"
#include "gather.hpp"
#include "gather_system.hpp"
#include "kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

constexpr std::string_view standard_address = "unix:path=/run/dbus/system_bus_socket";

constexpr LimitsService broker{.bus = "system bus",
                               .name = "org.freedesktop.RealtimeKit1",
                               .path = "/org/freedesktop/RealtimeKit1",
                               .interface = "org.freedesktop.RealtimeKit1"};

Fact<BrokerLimits> read_broker_limits(std::chrono::steady_clock::time_point deadline) {
    // secure_getenv gives null for an unset variable and also in a program started with raised
    // privileges, such as a set-user-ID one; the standard socket is used in both cases.
    const char* configured = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto socket_name = bus::socket_in_address(
        configured != nullptr ? std::string_view(configured) : standard_address);
    if (const auto* reason = std::get_if<std::string>(&socket_name)) {
        return Unavailable{"DBUS_SYSTEM_BUS_ADDRESS", *reason};
    }
    return look_up_limits(std::get<bus::SocketName>(socket_name), broker, deadline).limits;
}

Fact<LoginSession> read_login_session() {
    constexpr const char* groups_path = "/proc/self/cgroup";
    std::string groups;
    if (const int error = read_regular_file(AT_FDCWD, groups_path, groups)) {
        return Unavailable{groups_path, regular_file_error_text(error)};
    }
    LoginSession session;
    auto id = login_session_in_control_groups(groups);
    // Being outside a login session is an answer, not a failure: the default session goes back.
    if (!id) {
        return session;
    }
    session.in_session = true;
    session.id = std::move(*id);
    const std::string path = "/run/systemd/sessions/" + session.id;
    std::string text;
    if (const int error = read_regular_file(AT_FDCWD, path.c_str(), text)) {
        return Unavailable{path, regular_file_error_text(error)};
    }
    const auto remote = remote_in_session_file(text);
    if (!remote) {
        return Unavailable{path, "no REMOTE= line that says 0 or 1"};
    }
    session.remote = *remote;
    session.seat = seat_in_session_file(text);
    return session;
}

// The kernel gives the initial pid namespace a fixed inode number.
constexpr ino_t initial_pid_namespace_inode = 0xEFFFFFFC;

Fact<bool> read_in_own_pid_namespace() {
    struct stat status {};
    // stat follows the link, so st_ino is the inode number of the namespace itself.
    if (stat("/proc/self/ns/pid", &status) != 0) {
        return Unavailable{"/proc/self/ns/pid", system_error_text(errno)};
    }
    return status.st_ino != initial_pid_namespace_inode;
}

}  // namespace

std::optional<bool> remote_in_session_file(std::string_view text) {
    const auto value = session_file_value(text, "REMOTE");
    // A missing line and a value other than 0 or 1 both give nullopt, so that neither can pass for
    // a local session.
    if (!value || (*value != "1" && *value != "0")) {
        return std::nullopt;
    }
    return *value == "1";
}

std::string seat_in_session_file(std::string_view text) {
    return std::string(session_file_value(text, "SEAT").value_or(""));
}

RealTimeBroker ask_real_time_broker() {
    const auto deadline = std::chrono::steady_clock::now() + broker_time_limit;
    RealTimeBroker broker;
    broker.in_own_pid_namespace = read_in_own_pid_namespace();
    broker.session = read_login_session();
    broker.limits = read_broker_limits(deadline);
    return broker;
}

}  // namespace kiv::diagnostics
