#pragma once

// Looking up a real-time service's limits over a bus. The broker on the system
// bus and the desktop portal on the session bus publish the same three
// properties, read here alike: connect, authenticate, say Hello, ask whether
// the service runs, then Get each property. The look-up speaks the bus's
// protocol itself, on a socket of its own that it closes before returning, and
// never waits beyond its deadline.

#include <chrono>
#include <string_view>

#include "bus/bus_protocol.hpp"
#include "facts.hpp"

namespace kiv::diagnostics {

// How long a look-up may take in all, from connecting to the bus to the last
// answer.
inline constexpr std::chrono::milliseconds broker_time_limit{100};

// A service on a bus, and where its limits are.
struct LimitsService {
    std::string_view bus;        // "system bus" or "session bus", named in the bus's failures
    std::string_view name;       // its well-known name, named in its own failures
    std::string_view path;       // of the object that has the properties
    std::string_view interface;  // that the properties belong to
};

// What the look-up found. `unknown_to_bus` when the bus itself answered the
// calls to the service: no one owns its name, and no installed service can be
// started for it.
struct LimitsAnswer {
    Fact<BrokerLimits> limits{};
    bool unknown_to_bus = false;
};

// Reads MaxRealtimePriority, MinNiceLevel and RTTimeUSecMax of `service`
// through the bus listening on `bus_socket`, giving up at `deadline`.
LimitsAnswer look_up_limits(const bus::SocketName& bus_socket, const LimitsService& service,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::diagnostics
