#include "bus/bus_look_up.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// The serial numbers of the look-up's calls: Hello first, as the bus requires
// of a new connection, then whether the service runs, then one Get for each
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

// The error with which the bus answers a call to a name that no one owns and
// that no installed service provides.
constexpr std::string_view service_unknown = "org.freedesktop.DBus.Error.ServiceUnknown";

Unavailable no_answer_from(std::string_view silent) {
    return {std::string(silent),
            "no answer within " + std::to_string(broker_time_limit.count()) + " ms"};
}

// Waits until the socket is ready for `events`, or has failed, within the
// deadline; a signal handled meanwhile does not cut the wait short. Nothing
// when it is ready; `silent` is who is named when the deadline passes.
std::optional<Unavailable> wait_for(int socket, short events, Clock::time_point deadline,
                                    std::string_view bus, std::string_view silent) {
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
            return failure_of(bus, errno);
        }
    }
}

std::optional<Unavailable> connect_to(int socket, const bus::SocketName& name,
                                      Clock::time_point deadline, std::string_view bus) {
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
            return failure_of(bus, errno);
        }
        // The bus's queue of connections waiting to be accepted is full, and
        // a local socket cannot be waited on until it is not: try again shortly.
        if (Clock::now() >= deadline) {
            return no_answer_from(bus);
        }
        poll(nullptr, 0, 1);
    }
    if (auto failure = wait_for(socket, POLLOUT, deadline, bus, bus)) {
        return failure;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return failure_of(bus, errno);
    }
    if (error != 0) {
        return failure_of(bus, error);
    }
    return std::nullopt;
}

// Never with write(): a bus that has gone away must not raise SIGPIPE in the
// caller's process.
std::optional<Unavailable> send_all(int socket, std::string_view bytes, Clock::time_point deadline,
                                    std::string_view bus) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto failure = wait_for(socket, POLLOUT, deadline, bus, bus)) {
                return failure;
            }
        } else if (errno != EINTR) {
            return failure_of(bus, errno);
        }
    }
    return std::nullopt;
}

// Appends what has arrived to `input`, waiting for something within the deadline.
std::optional<Unavailable> receive_more(int socket, std::string& input, Clock::time_point deadline,
                                        std::string_view bus, std::string_view silent) {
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
            return Unavailable{std::string(bus), "the bus closed the connection"};
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (auto failure = wait_for(socket, POLLIN, deadline, bus, silent)) {
                return failure;
            }
        } else if (error != EINTR) {
            return failure_of(bus, error);
        }
    }
}

// Hello, NameHasOwner and the three Gets, sent together once the bus has
// accepted the user, behind the line that ends the authentication. A service
// that is installed but not running is started by the bus on the first Get, as
// a program that asks it for a grant would start it.
std::string calls(const LimitsService& service) {
    std::string bytes(bus::begin_line);
    bytes += bus::method_call_message(hello_serial, {.destination = "org.freedesktop.DBus",
                                                     .path = "/org/freedesktop/DBus",
                                                     .interface = "org.freedesktop.DBus",
                                                     .member = "Hello",
                                                     .arguments = {}});
    const std::array<std::string_view, 1> name{service.name};
    bytes += bus::method_call_message(has_owner_serial, {.destination = "org.freedesktop.DBus",
                                                         .path = "/org/freedesktop/DBus",
                                                         .interface = "org.freedesktop.DBus",
                                                         .member = "NameHasOwner",
                                                         .arguments = name});
    for (std::size_t index = 0; index < properties.size(); ++index) {
        const std::array<std::string_view, 2> arguments{service.interface, properties[index].name};
        bytes += bus::method_call_message(first_get_serial + static_cast<std::uint32_t>(index),
                                          {.destination = service.name,
                                           .path = service.path,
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
    std::string failure;  // the bus's or the service's words, when it failed
    bool service_unknown = false;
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
        answer.service_unknown = message.error_name == service_unknown;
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

// Connects and authenticates as the user the process runs as; what the bus
// sent after accepting the user is left in `input`.
std::optional<Unavailable> open_connection(int connection, const bus::SocketName& socket,
                                           std::string_view bus, Clock::time_point deadline,
                                           std::string& input) {
    if (auto failure = connect_to(connection, socket, deadline, bus)) {
        return failure;
    }
    const uid_t uid = geteuid();
    if (auto failure = send_all(connection, bus::authentication_request(uid), deadline, bus)) {
        return failure;
    }
    bus::AuthenticationAnswer authentication;
    while ((authentication = bus::authentication_answer(input)).state ==
           bus::AuthenticationAnswer::State::incomplete) {
        if (auto failure = receive_more(connection, input, deadline, bus, bus)) {
            return failure;
        }
    }
    if (authentication.state == bus::AuthenticationAnswer::State::refused) {
        return Unavailable{std::string(bus),
                           "refused to let the process in as uid " + std::to_string(uid)};
    }
    if (authentication.state == bus::AuthenticationAnswer::State::malformed) {
        return Unavailable{std::string(bus), "unexpected answer to the authentication"};
    }
    input.erase(0, authentication.length);
    return std::nullopt;
}

// Reads replies until every call has its answer, or the look-up fails.
std::optional<Unavailable> receive_answers(int connection, const LimitsService& service,
                                           Clock::time_point deadline, std::string& input,
                                           Answers& answers) {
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
            return Unavailable{std::string(service.bus),
                               "malformed message: " + std::string(extent.problem)};
        }
        if (extent.state == bus::MessageExtent::State::incomplete) {
            input.erase(0, taken);
            taken = 0;
            // Once the bus has answered its own calls, the silence is the service's.
            const bool bus_answered = hello.arrived && has_owner.arrived;
            const std::string_view silent = bus_answered ? service.name : service.bus;
            if (auto failure = receive_more(connection, input, deadline, service.bus, silent)) {
                // The bus starts a service that is installed but not running
                // on the first call to it, and holds the calls until it is up.
                if (bus_answered && has_owner.failure.empty() && has_owner.value == 0 &&
                    Clock::now() >= deadline) {
                    return Unavailable{std::string(service.name),
                                       "not running when asked; the request starts it, so a "
                                       "later report gets its answer"};
                }
                return failure;
            }
            continue;
        }
        const auto message = bus::parse_message(unread.substr(0, extent.length));
        taken += extent.length;
        if (const auto* problem = std::get_if<std::string_view>(&message)) {
            return Unavailable{std::string(service.bus),
                               "malformed message: " + std::string(*problem)};
        }
        take_reply(std::get<bus::Message>(message), answers);
        if (hello.arrived && !hello.failure.empty()) {
            return Unavailable{std::string(service.bus), "refused Hello: " + hello.failure};
        }
    }
    return std::nullopt;
}

}  // namespace

LimitsAnswer look_up_limits(const bus::SocketName& bus_socket, const LimitsService& service,
                            Clock::time_point deadline) {
    const FileDescriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0) {
        return {failure_of(service.bus, errno)};
    }
    std::string input;
    if (auto failure =
            open_connection(connection.get(), bus_socket, service.bus, deadline, input)) {
        return {std::move(*failure)};
    }
    if (auto failure = send_all(connection.get(), calls(service), deadline, service.bus)) {
        return {std::move(*failure)};
    }
    Answers answers;
    if (auto failure = receive_answers(connection.get(), service, deadline, input, answers)) {
        return {std::move(*failure)};
    }
    const auto get = [&answers](std::size_t property) -> const Answer& {
        return answers[first_get_serial - hello_serial + property];
    };
    for (std::size_t index = 0; index < properties.size(); ++index) {
        if (const Answer& answer = get(index); !answer.failure.empty()) {
            return {
                Unavailable{std::string(service.name) + " " + std::string(properties[index].name),
                            answer.failure},
                answer.service_unknown};
        }
    }
    return {
        BrokerLimits{static_cast<int>(get(0).value), static_cast<int>(get(1).value), get(2).value}};
}

}  // namespace kiv::diagnostics
