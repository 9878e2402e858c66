#pragma once

// A bus of a test's own: a bus daemon that listens in a temporary folder and
// lets every user connect, own any name and send to anyone, so that stand-in
// brokers running as root and programs running as other users meet on it. A
// system bus, for the broker, or a session bus, for the desktop portal.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "run_process.hpp"
#include "temporary_files.hpp"

namespace broker_fixtures {

// A session bus listens on "bus" in its folder, as one does in $XDG_RUNTIME_DIR.
enum class BusKind { system, session };

class PrivateBus {
  public:
    // Why no private bus can be started here, or nothing when one can.
    static std::optional<std::string> missing_requirement();

    // Returns once the daemon listens. Throws std::runtime_error (with what the
    // daemon said) when it does not within a few seconds. With
    // `activated_broker`, a command line, the bus starts that broker when a
    // call is first made to its name, as a system's bus starts an installed one;
    // on a session bus the name is the portal's.
    explicit PrivateBus(const std::optional<std::string>& activated_broker = std::nullopt,
                        BusKind kind = BusKind::system);
    explicit PrivateBus(BusKind kind) : PrivateBus(std::nullopt, kind) {}
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Kills the daemon with all it started and removes the folder.
    ~PrivateBus();

    // For the variable that names the bus to its clients, address_variable().
    const std::string& address() const { return address_; }
    // DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
    const char* address_variable() const;
    BusKind kind() const { return kind_; }
    std::filesystem::path directory() const { return folder_.path(); }
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

  private:
    // The folder goes last, after the daemon that listens in it has ended.
    test_support::TemporaryFolder folder_;
    std::optional<test_support::BackgroundProcess> daemon_;
    std::string address_;
    BusKind kind_;
};

}  // namespace broker_fixtures
