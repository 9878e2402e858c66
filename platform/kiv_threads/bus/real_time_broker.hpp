#pragma once

// Asking the desktop's real-time broker, a service on the system bus that
// raises threads on request, what it would grant. Only its properties are
// read: a request to change a thread would count against the user's quota.

#include <optional>
#include <string>
#include <string_view>

#include "bus/bus_look_up.hpp"
#include "facts.hpp"

namespace kiv::diagnostics {

// Reads the broker's limits over the system bus (DBUS_SYSTEM_BUS_ADDRESS, or
// the standard socket), the session by which it judges the process, from what
// `logins` gathered, and whether the process is in a pid namespace of its own.
// The library speaks the bus's protocol itself, on a socket of its own that it
// closes before returning: it loads no library, starts no thread and keeps
// nothing from one look-up to the next.
RealTimeBroker ask_real_time_broker(const Fact<Logins>& logins);

// The login session by which the broker judges a process, from what the
// login manager's records said of it (`logins`) and, for a process outside
// any session, its user's records in `logind_directory` (/run/systemd): the
// users/<uid> file that names the display session, and that session's file.
// Unavailable where a record that decides cannot be read.
Fact<LoginSession> broker_session(const Fact<Logins>& logins, const std::string& logind_directory);

}  // namespace kiv::diagnostics
