#pragma once

// Asking the desktop portal's Realtime interface what it would grant. A program
// in a Flatpak sandbox cannot reach the real-time broker on the system bus; the
// portal on the session bus asks the broker for it, within limits of its own.

#include "bus/bus_protocol.hpp"
#include "facts.hpp"

namespace kiv::diagnostics {

// Reads the portal's limits over the session bus, under the rules of the
// broker's look-up: within broker_time_limit, on a socket of its own that it
// closes before returning, loading no library and starting no thread.
Fact<BrokerLimits> ask_real_time_portal();

// The session bus's socket: the one that `address`, the value of
// DBUS_SESSION_BUS_ADDRESS, names; where that is unset or empty,
// $XDG_RUNTIME_DIR/bus (`runtime_directory`, null when unset). Local sockets
// only: an address that would start a program (autolaunch:) or reach out over
// the network (tcp:) names none.
Fact<bus::SocketName> session_bus_socket(const char* address, const char* runtime_directory);

// Whether the process runs in a Flatpak sandbox, which puts /.flatpak-info at
// the root of every sandbox's file system.
Fact<bool> read_in_flatpak_sandbox();

// The same, from the error number that looking for the file met, 0 when found:
// a file that is not there is no sandbox; any other failure leaves it unknown.
Fact<bool> in_flatpak_sandbox_after(int error_number);

// Whether the portal is to be asked: only in a sandbox, and never under a
// seccomp filter or a seccomp mode not known, for a filter could end the
// process for one of the calls that a look-up over the bus makes.
bool portal_to_be_asked(const Facts& facts);

}  // namespace kiv::diagnostics
