#pragma once

// A connection of the test's own to a private bus, to ask the broker on it what
// a client would ask, with a timeout of the test's choosing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sd_bus;

namespace broker_fixtures {

inline constexpr std::string_view broker_name = "org.freedesktop.RealtimeKit1";
inline constexpr std::string_view broker_object = "/org/freedesktop/RealtimeKit1";
inline constexpr std::string_view broker_interface = "org.freedesktop.RealtimeKit1";
// The desktop portal, which a sandboxed program asks on the session bus instead.
inline constexpr std::string_view portal_name = "org.freedesktop.portal.Desktop";

// How a call ended: a value, or the D-Bus error that came back instead (a call
// that got no answer in time ends in org.freedesktop.DBus.Error.Timeout).
struct PropertyAnswer {
    std::optional<std::int64_t> value;
    std::string signature;  // of the value inside the variant, e.g. "i"
    std::string error_name;
    std::string error_message;
};

class BusClient {
  public:
    // Connects and says hello to the bus. Throws std::runtime_error when it cannot.
    explicit BusClient(const std::string& address);
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;
    ~BusClient();

    // org.freedesktop.DBus.Properties.Get of one of the broker's properties.
    PropertyAnswer get_broker_property(std::string_view property,
                                       std::chrono::milliseconds timeout);
    // org.freedesktop.DBus.Properties.GetAll of the broker's interface; the error
    // name when it fails, empty when it succeeds.
    std::string get_all_broker_properties_error(std::chrono::milliseconds timeout);

    bool name_has_owner(std::string_view name);

    enum class NameWait { reached, timed_out, given_up, failed };
    // Waits until `name` has an owner (or, with `owned` false, has none), as the
    // bus announces it. `give_up` is asked every tenth of a second, for waits
    // that something else can make hopeless, such as the owner-to-be dying.
    NameWait wait_for_name(std::string_view name, bool owned, std::chrono::milliseconds timeout,
                           const std::function<bool()>& give_up = {});

    sd_bus* connection() const { return bus_; }

  private:
    sd_bus* bus_ = nullptr;
};

}  // namespace broker_fixtures
