/*
 * Looks up the real-time limits that the desktop portal reports, and decides whether that look-up
 * is to run at all. ask_real_time_portal has session_bus_socket turn the environment into a
 * socket, then hands it to look_up_limits with a deadline. portal_to_be_asked works only on facts
 * already gathered, so the sandbox and the seccomp mode must be read before it is called.
 */
#include "bus/real_time_portal.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "bus/bus_look_up.hpp"
#include "reading/gather.hpp"

namespace kiv::diagnostics {

namespace {

constexpr const char* sandbox_file = "/.flatpak-info";

constexpr LimitsService portal{.bus = "session bus",
                               .name = "org.freedesktop.portal.Desktop",
                               .path = "/org/freedesktop/portal/desktop",
                               .interface = "org.freedesktop.portal.Realtime"};

}  // namespace

Fact<bus::SocketName> session_bus_socket(const char* address, const char* runtime_directory) {
    if (address != nullptr && *address != '\0') {
        auto socket = bus::socket_in_address(address);
        if (auto* reason = std::get_if<std::string>(&socket)) {
            return Unavailable{"DBUS_SESSION_BUS_ADDRESS", std::move(*reason)};
        }
        return std::get<bus::SocketName>(std::move(socket));
    }
    if (runtime_directory == nullptr || *runtime_directory == '\0') {
        return Unavailable{std::string(portal.bus),
                           "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"};
    }
    // What a relative path names would change with the process's current folder.
    if (*runtime_directory != '/') {
        return Unavailable{"XDG_RUNTIME_DIR", "not an absolute path"};
    }
    std::string path = std::string(runtime_directory) + "/bus";
    // Room for the path and its terminating NUL in a socket's address.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        // On Linux sun_path holds 108 bytes, so a path of 107 passes and one of 108 is refused.
        return Unavailable{"XDG_RUNTIME_DIR", "too long for the path of a socket"};
    }
    return bus::SocketName{std::move(path), false};
}

Fact<BrokerLimits> ask_real_time_portal() {
    const auto deadline = std::chrono::steady_clock::now() + broker_time_limit;
    const auto socket = session_bus_socket(secure_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                           secure_getenv("XDG_RUNTIME_DIR"));
    if (const auto* failure = std::get_if<Unavailable>(&socket)) {
        return *failure;
    }
    auto answer = look_up_limits(std::get<bus::SocketName>(socket), portal, deadline);
    // Tested before the limits are handed on, so that a bus without the portal gives this reason
    // in place of whatever limits holds.
    if (answer.unknown_to_bus) {
        return Unavailable{std::string(portal.name), "not on the " + std::string(portal.bus)};
    }
    return std::move(answer.limits);
}

Fact<bool> in_flatpak_sandbox_after(int error_number) {
    if (error_number == 0) {
        return true;
    }
    if (error_number == ENOENT) {
        return false;
    }
    return Unavailable{sandbox_file, system_error_text(error_number)};
}

Fact<bool> read_in_flatpak_sandbox() {
    struct stat status {};
    // errno is read only when stat fails: a successful call does not reset it, so an earlier error
    // could still be there.
    return in_flatpak_sandbox_after(stat(sandbox_file, &status) == 0 ? 0 : errno);
}

bool portal_to_be_asked(const Facts& facts) {
    // known gives null for a fact that could not be read, so an unknown sandbox state answers no,
    // just as a known false does.
    const auto* in_sandbox = known(facts.in_flatpak_sandbox);
    const auto* seccomp = known(facts.permissions.seccomp);
    return in_sandbox != nullptr && *in_sandbox && seccomp != nullptr &&
           *seccomp == SeccompMode::disabled;
}

}  // namespace kiv::diagnostics
