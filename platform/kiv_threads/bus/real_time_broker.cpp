/*
 * Gathers what bears on the broker's verdict for this process: its pid namespace, whether a seat
 * exists, its login session and the broker's limits. ask_real_time_broker takes the four readings
 * one after another, and a failure in one stays in its own field and stops none of the others. The
 * session comes from records already gathered or from the login manager's files; only the limits
 * go over the bus, through look_up_limits and under the deadline set at the start.
 */
#include "bus/real_time_broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "bus/bus_protocol.hpp"
#include "reading/gather.hpp"
#include "reading/gather_system.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

constexpr std::string_view standard_address = "unix:path=/run/dbus/system_bus_socket";

constexpr LimitsService broker{.bus = "system bus",
                               .name = "org.freedesktop.RealtimeKit1",
                               .path = "/org/freedesktop/RealtimeKit1",
                               .interface = "org.freedesktop.RealtimeKit1"};

Fact<BrokerLimits> read_broker_limits(std::chrono::steady_clock::time_point deadline) {
    // secure_getenv gives null for an unset variable, and also in a set-user-ID program; either
    // way the standard address is parsed in its place.
    const char* configured = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto socket_name = bus::socket_in_address(
        configured != nullptr ? std::string_view(configured) : standard_address);
    if (const auto* reason = std::get_if<std::string>(&socket_name)) {
        return Unavailable{"DBUS_SYSTEM_BUS_ADDRESS", *reason};
    }
    return look_up_limits(std::get<bus::SocketName>(socket_name), broker, deadline).limits;
}

// Fills in where the display session `session.id` is and whether it is
// active, from its file.
Fact<LoginSession> with_session_record(LoginSession session, const std::string& sessions) {
    const std::string path = sessions + "/" + session.id;
    std::string text;
    // A missing file is a failure here, unlike a missing user's record in broker_session: DISPLAY=
    // has named this session, so its absence leaves the answer unknown.
    if (const int error = read_regular_file(AT_FDCWD, path.c_str(), text)) {
        return Unavailable{path, regular_file_error_text(error)};
    }
    const auto remote = remote_in_session_file(text);
    if (!remote) {
        return Unavailable{path, "no REMOTE= line that says 0 or 1"};
    }
    session.remote = *remote;
    session.seat = seat_in_session_file(text);
    // A missing ACTIVE line compares unequal to "1" and so counts as inactive, whereas a missing
    // REMOTE line makes the whole session unavailable.
    session.active = session_file_value(text, "ACTIVE") == "1";
    return session;
}

// Whether the login manager's folder of seats names any, so that a local
// login can exist.
bool names_a_seat(const char* seats) {
    const FileDescriptor folder(open(seats, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that is missing or cannot be opened counts as one without seats.
    if (folder.get() < 0) {
        return false;
    }
    bool found = false;
    // The test for a dot skips "." and "..", which would make an empty folder seem to hold a seat.
    for_each_directory_entry(
        folder.get(), [&found](std::string_view name) { found = found || !name.starts_with('.'); });
    return found;
}

// The kernel gives the initial pid namespace a fixed inode number.
constexpr ino_t initial_pid_namespace_inode = 0xEFFFFFFC;

Fact<bool> read_in_own_pid_namespace() {
    struct stat status {};
    // stat follows the link to the namespace itself, so st_ino below is the namespace's inode
    // number, not the link's.
    if (stat("/proc/self/ns/pid", &status) != 0) {
        return Unavailable{"/proc/self/ns/pid", system_error_text(errno)};
    }
    return status.st_ino != initial_pid_namespace_inode;
}

}  // namespace

Fact<LoginSession> broker_session(const Fact<Logins>& logins_fact,
                                  const std::string& logind_directory) {
    const auto* logins = known(logins_fact);
    if (!logins) {
        return std::get<Unavailable>(logins_fact);
    }
    const std::string sessions = logind_directory + "/sessions";
    LoginSession session;
    if (!logins->session.empty()) {
        if (!logins->session_remote) {
            return Unavailable{sessions + "/" + logins->session,
                               "no REMOTE= line that says 0 or 1"};
        }
        session.source = LoginSession::Source::own;
        session.id = logins->session;
        session.remote = *logins->session_remote;
        session.seat = logins->session_seat;
        session.active = logins->session_active;
        return session;
    }
    // Having neither a session nor a slice owner is a known answer, not a failure: the session
    // goes back with its default source.
    if (!logins->slice_owner) {
        return session;
    }
    session.user_id = *logins->slice_owner;
    const std::string path = logind_directory + "/users/" + std::to_string(session.user_id);
    std::string text;
    // A user the login manager keeps no record of has no sessions at all.
    if (const int error = read_regular_file(AT_FDCWD, path.c_str(), text);
        error != 0 && error != ENOENT) {
        return Unavailable{path, regular_file_error_text(error)};
    }
    session.user_name = session_file_value(text, "NAME").value_or("");
    const auto display = session_file_value(text, "DISPLAY");
    if (!display || display->empty()) {
        session.source = LoginSession::Source::no_display;
        return session;
    }
    // The id is about to become the last part of a path under sessions, so this check has to come
    // first: a value with a slash in it could name a file elsewhere.
    if (!is_session_id(*display)) {
        return Unavailable{path, "DISPLAY= names no session id of letters and digits"};
    }
    session.source = LoginSession::Source::display;
    session.id = *display;
    return with_session_record(std::move(session), sessions);
}

RealTimeBroker ask_real_time_broker(const Fact<Logins>& logins) {
    // Set before the local files are read, so the time they take comes out of what the bus look-up
    // may use.
    const auto deadline = std::chrono::steady_clock::now() + broker_time_limit;
    RealTimeBroker broker;
    broker.in_own_pid_namespace = read_in_own_pid_namespace();
    broker.has_seats = names_a_seat("/run/systemd/seats");
    broker.session = broker_session(logins, "/run/systemd");
    broker.limits = read_broker_limits(deadline);
    return broker;
}

}  // namespace kiv::diagnostics
