// Asks the broker on the bus named in DBUS_SYSTEM_BUS_ADDRESS for its three
// properties and prints one "name value" line for each, or the error that came
// back instead and status 1. Tests run it as users other than their own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "bus_client.hpp"

int main() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr) {
        std::fputs("read_broker_limits: DBUS_SYSTEM_BUS_ADDRESS is not set\n", stderr);
        return 2;
    }
    try {
        broker_fixtures::BusClient client(address);
        for (const std::string_view property :
             {"MaxRealtimePriority", "MinNiceLevel", "RTTimeUSecMax"}) {
            const auto answer = client.get_broker_property(property, std::chrono::seconds(5));
            if (!answer.value) {
                std::fprintf(stderr, "read_broker_limits: %.*s: %s %s\n",
                             static_cast<int>(property.size()), property.data(),
                             answer.error_name.c_str(), answer.error_message.c_str());
                return 1;
            }
            std::printf("%.*s %lld\n", static_cast<int>(property.size()), property.data(),
                        static_cast<long long>(*answer.value));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "read_broker_limits: %s\n", error.what());
        return 1;
    }
    return 0;
}
