#pragma once

// Asking the desktop's real-time broker, a service on the system bus that
// raises threads on request, what it would grant. Only its properties are
// read: a request to change a thread would count against the user's quota.

#include <chrono>

#include "facts.hpp"

namespace kiv::diagnostics {

// How long the look-up may take in all, from loading the bus library to the
// last answer.
inline constexpr std::chrono::milliseconds broker_time_limit{100};

// Reads the broker's limits over the system bus (DBUS_SYSTEM_BUS_ADDRESS, or
// the standard socket), the login session of the process and whether the
// process is in a pid namespace of its own. The bus library, libsystemd.so.0,
// is loaded at the first look-up and kept; where it is missing, the limits are
// unavailable, as on a machine without a bus.
RealTimeBroker ask_real_time_broker();

}  // namespace kiv::diagnostics
