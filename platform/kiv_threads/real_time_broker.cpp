#include "real_time_broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "bus_protocol.hpp"
#include "gather.hpp"
#include "gather_system.hpp"
#include "kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view system_bus = "system bus";
constexpr std::string_view broker_name = "org.freedesktop.RealtimeKit1";
constexpr std::string_view broker_path = "/org/freedesktop/RealtimeKit1";
constexpr std::string_view standard_address = "unix:path=/run/dbus/system_bus_socket";

// The serial numbers of the look-up's calls: Hello first, as the bus requires
// of a new connection, then whether the broker runs, then one Get for each
// property, in this order. The bus answers the first two itself, at once.
constexpr std::uint32_t hello_serial = 1;
constexpr std::uint32_t has_owner_serial = 2;
constexpr std::uint32_t first_get_serial = 3;

struct Property {
    std::string_view name;
    char type;  // 'i' for int32, 'x' for int64
};
constexpr std::array<Property, 3> properties{{
    {"MaxRealtimePriority", 'i'},
    {"MinNiceLevel", 'i'},
    {"RTTimeUSecMax", 'x'},
}};

Unavailable no_answer_from(std::string_view silent) {
    return {std::string(silent),
            "no answer within " + std::to_string(broker_time_limit.count()) + " ms"};
}

// Waits until the socket is ready for `events`, or has failed, within the
// deadline; a signal handled meanwhile does not cut the wait short. Nothing
// when it is ready; `silent` is who is named when the deadline passes.
std::optional<Unavailable> wait_for(int socket, short events, Clock::time_point deadline,
                                    std::string_view silent) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return no_answer_from(silent);
        }
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        pollfd descriptor{socket, events, 0};
        const int ready = ppoll(&descriptor, 1, &timeout, nullptr);
        if (ready > 0) {
            return std::nullopt;
        }
        if (ready < 0 && errno != EINTR) {
            return failure_of(system_bus, errno);
        }
    }
}

std::optional<Unavailable> connect_to(int socket, const bus::SocketName& name,
                                      Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte; a path ends with one, which the
    // zeroed address already holds.
    const std::size_t name_offset = name.abstract ? 1 : 0;
    std::memcpy(address.sun_path + name_offset, name.name.data(), name.name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_offset +
                                               name.name.size() + (name.abstract ? 0 : 1));
    for (;;) {
        if (connect(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return std::nullopt;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            break;  // the connection goes on without the call
        }
        if (errno != EAGAIN) {
            return failure_of(system_bus, errno);
        }
        // The bus's queue of connections waiting to be accepted is full, and
        // a local socket cannot be waited on until it is not: try again shortly.
        if (Clock::now() >= deadline) {
            return no_answer_from(system_bus);
        }
        poll(nullptr, 0, 1);
    }
    if (auto failure = wait_for(socket, POLLOUT, deadline, system_bus)) {
        return failure;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return failure_of(system_bus, errno);
    }
    if (error != 0) {
        return failure_of(system_bus, error);
    }
    return std::nullopt;
}

// Never with write(): a bus that has gone away must not raise SIGPIPE in the
// caller's process.
std::optional<Unavailable> send_all(int socket, std::string_view bytes,
                                    Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto failure = wait_for(socket, POLLOUT, deadline, system_bus)) {
                return failure;
            }
        } else if (errno != EINTR) {
            return failure_of(system_bus, errno);
        }
    }
    return std::nullopt;
}

// Appends what has arrived to `input`, waiting for something within the deadline.
std::optional<Unavailable> receive_more(int socket, std::string& input, Clock::time_point deadline,
                                        std::string_view silent) {
    constexpr std::size_t step = 4096;
    for (;;) {
        const std::size_t filled = input.size();
        input.resize(filled + step);
        const ssize_t count = recv(socket, input.data() + filled, step, 0);
        const int error = errno;
        input.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count > 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return Unavailable{std::string(system_bus), "the bus closed the connection"};
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (auto failure = wait_for(socket, POLLIN, deadline, silent)) {
                return failure;
            }
        } else if (error != EINTR) {
            return failure_of(system_bus, error);
        }
    }
}

// Hello, NameHasOwner and the three Gets, sent together once the bus has
// accepted the user, behind the line that ends the authentication. A broker
// that is installed but not running is started by the bus on the first Get,
// as a program that asks it for a grant would start it.
std::string calls() {
    std::string bytes(bus::begin_line);
    bytes += bus::method_call_message(hello_serial, {.destination = "org.freedesktop.DBus",
                                                     .path = "/org/freedesktop/DBus",
                                                     .interface = "org.freedesktop.DBus",
                                                     .member = "Hello",
                                                     .arguments = {}});
    const std::array<std::string_view, 1> name{broker_name};
    bytes += bus::method_call_message(has_owner_serial, {.destination = "org.freedesktop.DBus",
                                                         .path = "/org/freedesktop/DBus",
                                                         .interface = "org.freedesktop.DBus",
                                                         .member = "NameHasOwner",
                                                         .arguments = name});
    for (std::size_t index = 0; index < properties.size(); ++index) {
        const std::array<std::string_view, 2> arguments{broker_name, properties[index].name};
        bytes += bus::method_call_message(first_get_serial + static_cast<std::uint32_t>(index),
                                          {.destination = broker_name,
                                           .path = broker_path,
                                           .interface = "org.freedesktop.DBus.Properties",
                                           .member = "Get",
                                           .arguments = arguments});
    }
    return bytes;
}

// What came back for one call.
struct Answer {
    bool arrived = false;
    std::int64_t value = 0;
    std::string failure;  // the bus's or the broker's words, when it failed
};

// One answer for each call, by serial number from Hello's.
using Answers = std::array<Answer, first_get_serial - hello_serial + properties.size()>;

// Takes a reply to one of the calls into its answer; any other message, such
// as the signal that tells a new connection its name, is passed over.
void take_reply(const bus::Message& message, Answers& answers) {
    const bool is_reply =
        message.type == static_cast<std::uint8_t>(bus::MessageType::method_return);
    const bool is_error = message.type == static_cast<std::uint8_t>(bus::MessageType::error);
    if ((!is_reply && !is_error) || message.reply_serial < hello_serial ||
        message.reply_serial - hello_serial >= answers.size()) {
        return;
    }
    const std::size_t index = message.reply_serial - hello_serial;
    Answer& answer = answers[index];
    if (answer.arrived) {
        return;
    }
    answer.arrived = true;
    if (is_error) {
        answer.failure = bus::error_text(message);
    } else if (index == has_owner_serial - hello_serial) {
        auto value = bus::boolean_value(message);
        if (auto* has_owner = std::get_if<bool>(&value)) {
            answer.value = *has_owner ? 1 : 0;
        } else {
            answer.failure = std::move(std::get<std::string>(value));
        }
    } else if (index >= first_get_serial - hello_serial) {
        const std::size_t property = index - (first_get_serial - hello_serial);
        auto value = bus::property_value(message, properties[property].type);
        if (auto* number = std::get_if<std::int64_t>(&value)) {
            answer.value = *number;
        } else {
            answer.failure = std::move(std::get<std::string>(value));
        }
    }
}

Fact<BrokerLimits> read_broker_limits(Clock::time_point deadline) {
    const char* configured = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto socket_name = bus::socket_in_address(
        configured != nullptr ? std::string_view(configured) : standard_address);
    if (const auto* reason = std::get_if<std::string>(&socket_name)) {
        return Unavailable{"DBUS_SYSTEM_BUS_ADDRESS", *reason};
    }
    const FileDescriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0) {
        return failure_of(system_bus, errno);
    }
    if (auto failure =
            connect_to(connection.get(), std::get<bus::SocketName>(socket_name), deadline)) {
        return *failure;
    }
    const uid_t uid = geteuid();
    if (auto failure = send_all(connection.get(), bus::authentication_request(uid), deadline)) {
        return *failure;
    }
    std::string input;
    bus::AuthenticationAnswer authentication;
    while ((authentication = bus::authentication_answer(input)).state ==
           bus::AuthenticationAnswer::State::incomplete) {
        if (auto failure = receive_more(connection.get(), input, deadline, system_bus)) {
            return *failure;
        }
    }
    if (authentication.state == bus::AuthenticationAnswer::State::refused) {
        return Unavailable{std::string(system_bus),
                           "refused to let the process in as uid " + std::to_string(uid)};
    }
    if (authentication.state == bus::AuthenticationAnswer::State::malformed) {
        return Unavailable{std::string(system_bus), "unexpected answer to the authentication"};
    }
    input.erase(0, authentication.length);
    if (auto failure = send_all(connection.get(), calls(), deadline)) {
        return *failure;
    }

    Answers answers;
    const Answer& hello = answers[0];
    const Answer& has_owner = answers[has_owner_serial - hello_serial];
    const auto all_arrived = [&answers] {
        return std::all_of(answers.begin(), answers.end(),
                           [](const Answer& answer) { return answer.arrived; });
    };
    std::size_t taken = 0;  // bytes of `input` read as messages
    while (!all_arrived()) {
        const std::string_view unread = std::string_view(input).substr(taken);
        const bus::MessageExtent extent = bus::message_extent(unread);
        if (extent.state == bus::MessageExtent::State::malformed) {
            return Unavailable{std::string(system_bus),
                               "malformed message: " + std::string(extent.problem)};
        }
        if (extent.state == bus::MessageExtent::State::incomplete) {
            input.erase(0, taken);
            taken = 0;
            // Once the bus has answered its own calls, the silence is the broker's.
            const bool bus_answered = hello.arrived && has_owner.arrived;
            const std::string_view silent = bus_answered ? broker_name : system_bus;
            if (auto failure = receive_more(connection.get(), input, deadline, silent)) {
                // The bus starts a broker that is installed but not running on
                // the first call to it, and holds the calls until it is up.
                if (bus_answered && has_owner.failure.empty() && has_owner.value == 0 &&
                    Clock::now() >= deadline) {
                    return Unavailable{std::string(broker_name),
                                       "not running when asked; the request starts it, so a "
                                       "later report gets its answer"};
                }
                return *failure;
            }
            continue;
        }
        const auto message = bus::parse_message(unread.substr(0, extent.length));
        taken += extent.length;
        if (const auto* problem = std::get_if<std::string_view>(&message)) {
            return Unavailable{std::string(system_bus),
                               "malformed message: " + std::string(*problem)};
        }
        take_reply(std::get<bus::Message>(message), answers);
        if (hello.arrived && !hello.failure.empty()) {
            return Unavailable{std::string(system_bus), "refused Hello: " + hello.failure};
        }
    }
    const auto get = [&answers](std::size_t property) -> const Answer& {
        return answers[first_get_serial - hello_serial + property];
    };
    for (std::size_t index = 0; index < properties.size(); ++index) {
        if (const Answer& answer = get(index); !answer.failure.empty()) {
            return Unavailable{std::string(broker_name) + " " + std::string(properties[index].name),
                               answer.failure};
        }
    }
    return BrokerLimits{static_cast<int>(get(0).value), static_cast<int>(get(1).value),
                        get(2).value};
}

Fact<LoginSession> read_login_session() {
    constexpr const char* groups_path = "/proc/self/cgroup";
    std::string groups;
    if (const int error = read_regular_file(AT_FDCWD, groups_path, groups)) {
        return Unavailable{groups_path, regular_file_error_text(error)};
    }
    LoginSession session;
    auto id = login_session_in_control_groups(groups);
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
    if (stat("/proc/self/ns/pid", &status) != 0) {
        return Unavailable{"/proc/self/ns/pid", system_error_text(errno)};
    }
    return status.st_ino != initial_pid_namespace_inode;
}

}  // namespace

std::optional<bool> remote_in_session_file(std::string_view text) {
    const auto value = session_file_value(text, "REMOTE");
    if (!value || (*value != "1" && *value != "0")) {
        return std::nullopt;
    }
    return *value == "1";
}

std::string seat_in_session_file(std::string_view text) {
    return std::string(session_file_value(text, "SEAT").value_or(""));
}

RealTimeBroker ask_real_time_broker() {
    const auto deadline = Clock::now() + broker_time_limit;
    RealTimeBroker broker;
    broker.in_own_pid_namespace = read_in_own_pid_namespace();
    broker.session = read_login_session();
    broker.limits = read_broker_limits(deadline);
    return broker;
}

}  // namespace kiv::diagnostics
