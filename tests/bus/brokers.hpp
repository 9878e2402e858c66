#pragma once

// Brokers on a private bus: a stand-in whose answers a test chooses, and the
// desktop's real one. Each owns the broker's well-known name on the bus from the
// end of its constructor to its destruction; destroy it before the bus.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "private_bus.hpp"
#include "run_process.hpp"

namespace broker_fixtures {

// What the broker would grant, as its three properties say it; the defaults are
// the real broker's.
struct BrokerLimits {
    std::int32_t max_realtime_priority = 20;
    std::int32_t min_nice_level = -15;
    std::int64_t rttime_usec_max = 200000;

    bool operator==(const BrokerLimits&) const = default;
};

// For test names and failure messages, as GoogleTest looks it up.
inline void PrintTo(const BrokerLimits& limits, std::ostream* out) {
    *out << "MaxRealtimePriority " << limits.max_realtime_priority << ", MinNiceLevel "
         << limits.min_nice_level << ", RTTimeUSecMax " << limits.rttime_usec_max;
}

enum class StandInAnswer {
    promptly,
    late,    // each property request answered `delay` after it came
    never,   // requests are taken and never answered
    refuse,  // each property request answered with org.freedesktop.DBus.Error.AccessDenied
};

struct StandInBehaviour {
    BrokerLimits limits;
    StandInAnswer answer = StandInAnswer::promptly;
    std::chrono::milliseconds delay{0};

    static StandInBehaviour answering(const BrokerLimits& limits = {}) {
        return {limits, StandInAnswer::promptly, {}};
    }
    static StandInBehaviour answering_after(std::chrono::milliseconds delay,
                                            const BrokerLimits& limits = {}) {
        return {limits, StandInAnswer::late, delay};
    }
    static StandInBehaviour never_answering() { return {{}, StandInAnswer::never, {}}; }
    static StandInBehaviour refusing() { return {{}, StandInAnswer::refuse, {}}; }
};

// The stand-in broker program, connected to `bus`; on a session bus it stands
// in for the desktop portal. Throws std::runtime_error (with what the program
// said) when it has not taken the name within a few seconds. Its standard
// error tells each property it was asked for.
class StandInBroker {
  public:
    explicit StandInBroker(const PrivateBus& bus, const StandInBehaviour& behaviour = {});

    pid_t pid() const { return process_.pid(); }
    std::string standard_error() const { return process_.standard_error(); }

  private:
    test_support::BackgroundProcess process_;
};

// The desktop's broker daemon, started as root on `bus`, with its own default
// limits or the ones given; it chroots and drops to its own user once connected.
// Throws std::runtime_error (with what the daemon said) when it has not taken
// the name within a few seconds.
class RealBroker {
  public:
    // Why the real broker cannot run here, or nothing when it can.
    static std::optional<std::string> missing_requirement();

    explicit RealBroker(const PrivateBus& bus);
    RealBroker(const PrivateBus& bus, const BrokerLimits& limits);

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::string standard_error() const { return process_ ? process_->standard_error() : ""; }

  private:
    RealBroker(const PrivateBus& bus, const std::optional<BrokerLimits>& limits);

    std::optional<test_support::BackgroundProcess> process_;
};

// The programs, for tests that start them by other means.
inline constexpr const char* stand_in_broker_path = STAND_IN_BROKER_PATH;
inline constexpr const char* real_broker_path = "/usr/libexec/rtkit-daemon";

}  // namespace broker_fixtures
