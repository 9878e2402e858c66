#include "brokers.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "bus_client.hpp"

namespace broker_fixtures {

namespace {

constexpr std::chrono::milliseconds broker_start_bound = std::chrono::seconds(5);

std::vector<std::string> stand_in_arguments(const StandInBehaviour& behaviour) {
    std::vector<std::string> arguments{
        "--max-realtime-priority", std::to_string(behaviour.limits.max_realtime_priority),
        "--min-nice-level",        std::to_string(behaviour.limits.min_nice_level),
        "--rttime-usec-max",       std::to_string(behaviour.limits.rttime_usec_max),
    };
    // The delay counts for a late answer alone: 250 ms becomes --answer-after-ms 250. A prompt one
    // adds no option.
    switch (behaviour.answer) {
        case StandInAnswer::promptly:
            break;
        case StandInAnswer::late:
            arguments.insert(arguments.end(),
                             {"--answer-after-ms", std::to_string(behaviour.delay.count())});
            break;
        case StandInAnswer::never:
            arguments.emplace_back("--never-answer");
            break;
        case StandInAnswer::refuse:
            arguments.emplace_back("--refuse-properties");
            break;
    }
    return arguments;
}

test_support::BackgroundOptions on_bus(const PrivateBus& bus, std::vector<std::string> arguments) {
    return {.arguments = std::move(arguments),
            .environment = {{bus.address_variable(), bus.address()}}};
}

// The stand-in serves the portal on a session bus.
std::vector<std::string> stand_in_arguments(const PrivateBus& bus,
                                            const StandInBehaviour& behaviour) {
    // This picks the overload above, which knows nothing of the bus.
    auto arguments = stand_in_arguments(behaviour);
    if (bus.kind() == BusKind::session) {
        arguments.emplace_back("--portal");
    }
    return arguments;
}

std::vector<std::string> real_broker_arguments(const std::optional<BrokerLimits>& limits) {
    // Its watchdog would demote real-time threads of the whole machine.
    std::vector<std::string> arguments{"--no-canary", "--stderr"};
    // Without limits the daemon gets no limit options and keeps its own defaults.
    if (!limits) {
        return arguments;
    }
    arguments.insert(arguments.end(),
                     {"--max-realtime-priority=" + std::to_string(limits->max_realtime_priority),
                      "--min-nice-level=" + std::to_string(limits->min_nice_level),
                      "--rttime-usec-max=" + std::to_string(limits->rttime_usec_max)});
    // It refuses to hand out a priority above its own, which is 21 unless told.
    if (limits->max_realtime_priority > 20) {
        // A limit of 30 gives the daemon 31; a limit of 99 stays at 99, the highest real-time
        // priority on Linux.
        arguments.push_back("--our-realtime-priority=" +
                            std::to_string(std::min(limits->max_realtime_priority + 1, 99)));
    }
    return arguments;
}

// Looks without reaping: WNOWAIT leaves the exit status for the process's owner to collect. With
// WNOHANG, waitid also returns 0 while the child still runs and then leaves si_pid at 0, so the
// pid has to be compared.
bool has_ended(pid_t pid) {
    siginfo_t information{};
    return waitid(P_PID, static_cast<id_t>(pid), &information, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           information.si_pid == pid;
}

}  // namespace

StandInBroker::StandInBroker(const PrivateBus& bus, const StandInBehaviour& behaviour)
    : process_(stand_in_broker_path, on_bus(bus, stand_in_arguments(bus, behaviour))) {
    const auto line = process_.first_output_line(broker_start_bound);
    // Any other first line counts as a failure too. Throwing here still destroys process_, which
    // is already constructed.
    if (line != "ready") {
        throw std::runtime_error("the stand-in broker did not take its name within " +
                                 std::to_string(broker_start_bound.count()) +
                                 " ms; it said: " + process_.standard_error());
    }
}

// Tests the needs in turn and reports the first one that is unmet.
std::optional<std::string> RealBroker::missing_requirement() {
    if (geteuid() != 0) {
        return "the real broker must start as root, to chroot and drop to its own user";
    }
    if (!test_support::can_run(real_broker_path)) {
        return std::string(real_broker_path) + " is not installed (Debian package rtkit)";
    }
    if (getpwnam("rtkit") == nullptr) {
        return "the real broker's user rtkit does not exist (Debian package rtkit makes it)";
    }
    return std::nullopt;
}

RealBroker::RealBroker(const PrivateBus& bus) : RealBroker(bus, std::optional<BrokerLimits>()) {}

// The limits are wrapped explicitly, because passing them as they are would select this same
// constructor again.
RealBroker::RealBroker(const PrivateBus& bus, const BrokerLimits& limits)
    : RealBroker(bus, std::optional<BrokerLimits>(limits)) {}

RealBroker::RealBroker(const PrivateBus& bus, const std::optional<BrokerLimits>& limits) {
    // Standard error must be a pipe: the daemon lowers its own file size limit
    // to zero, and a write to a file would then kill it.
    process_.emplace(real_broker_path, on_bus(bus, real_broker_arguments(limits)));
    // It prints nothing when it has its name, so the bus tells.
    BusClient watcher(bus.address());
    const pid_t pid = process_->pid();
    // A name taken before the watcher connected counts as reached. Asking has_ended spares the
    // full five seconds when the daemon dies at its start.
    const auto outcome = watcher.wait_for_name(broker_name, true, broker_start_bound,
                                               [pid] { return has_ended(pid); });
    if (outcome != BusClient::NameWait::reached) {
        const std::string failure = outcome == BusClient::NameWait::given_up
                                        ? "ended before it took its name"
                                    : outcome == BusClient::NameWait::timed_out
                                        ? "did not take its name within " +
                                              std::to_string(broker_start_bound.count()) + " ms"
                                        : "could not be watched on the bus";
        // This has to come before the reset, which destroys the object that the output is read
        // from.
        const auto said = process_->standard_error();
        process_.reset();
        throw std::runtime_error("the real broker " + failure + "; it said: " + said);
    }
}

}  // namespace broker_fixtures
