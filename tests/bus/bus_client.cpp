/*
 * Asks a broker on a private bus for its properties over sd-bus and waits for bus names to gain or
 * lose an owner. The constructor opens the one connection that the methods share, and each call
 * blocks until its answer, an error or a timeout. Failed property calls come back as error names
 * rather than exceptions, so that a test can compare them. Waiting for a name runs the
 * connection's message loop itself, with a callback that reports through a small struct on the
 * waiting function's stack.
 */
#include "bus_client.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace broker_fixtures {

namespace {

constexpr std::chrono::milliseconds default_call_bound = std::chrono::seconds(5);

// sd-bus counts in microseconds, so 250 ms becomes 250000. A timeout of 0 makes sd_bus_call use
// the connection's default, here five seconds.
std::uint64_t microseconds(std::chrono::milliseconds timeout) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

// Frees what sd-bus hands out, whichever way the function leaves.
struct CallResources {
    // What SD_BUS_ERROR_NULL sets, without the C compound literal that C++ lacks.
    sd_bus_error error{nullptr, nullptr, 0};
    sd_bus_message* reply = nullptr;
    CallResources() = default;
    // A copy would release the same reply and error a second time.
    CallResources(const CallResources&) = delete;
    CallResources& operator=(const CallResources&) = delete;
    ~CallResources() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
};

std::string text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

struct OwnerWatch {
    bool owned = false;
    bool reached = false;
};

// Runs inside sd_bus_process for each matching signal. The new owner is an empty string when the
// name was given up, so ":1.5" fits a wait for an owner and "" a wait for none. A change in the
// other direction leaves the wait going.
int note_owner_change(sd_bus_message* message, void* watch_data, sd_bus_error*) {
    auto& watch = *static_cast<OwnerWatch*>(watch_data);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) >= 0 &&
        new_owner != nullptr && (*new_owner != '\0') == watch.owned) {
        watch.reached = true;
    }
    // Zero lets sd-bus offer the message to other handlers as well.
    return 0;
}

}  // namespace

BusClient::BusClient(const std::string& address) {
    int result = sd_bus_new(&bus_);
    if (result >= 0) {
        result = sd_bus_set_address(bus_, address.c_str());
    }
    if (result >= 0) {
        // This makes sd-bus say hello to the daemon, without which the daemon would route no
        // calls. Like the other settings, it has to come before the start.
        result = sd_bus_set_bus_client(bus_, 1);
    }
    if (result >= 0) {
        // Calls without a timeout of their own, such as NameHasOwner, end too.
        result = sd_bus_set_method_call_timeout(bus_, microseconds(default_call_bound));
    }
    if (result >= 0) {
        result = sd_bus_start(bus_);
    }
    // The destructor does not run for a constructor that throws, so the connection is released
    // here. If sd_bus_new itself failed, bus_ is still null, which sd_bus_unref accepts.
    if (result < 0) {
        sd_bus_unref(bus_);
        bus_ = nullptr;
        throw std::runtime_error("cannot connect to " + address + ": " + std::strerror(-result));
    }
}

BusClient::~BusClient() {
    sd_bus_flush_close_unref(bus_);
}

PropertyAnswer BusClient::get_broker_property(std::string_view property,
                                              std::chrono::milliseconds timeout) {
    // sd-bus wants NUL-terminated text, which a string_view does not promise, hence the copies.
    const std::string name(broker_name);
    const std::string object(broker_object);
    const std::string interface(broker_interface);
    const std::string property_name(property);
    PropertyAnswer answer;
    CallResources call;
    sd_bus_message* request = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &request, name.c_str(), object.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get");
    if (result >= 0) {
        result = sd_bus_message_append(request, "ss", interface.c_str(), property_name.c_str());
    }
    if (result >= 0) {
        result = sd_bus_call(bus_, request, microseconds(timeout), &call.error, &call.reply);
    }
    // The call does not take over the request, so it is released here on success and failure
    // alike.
    sd_bus_message_unref(request);
    if (result < 0) {
        // A D-Bus error carries a name; a failure to build or send the request may leave just an
        // errno value, whose text stands in.
        answer.error_name = sd_bus_error_is_set(&call.error) ? text_or_empty(call.error.name)
                                                             : std::strerror(-result);
        answer.error_message = text_or_empty(call.error.message);
        return answer;
    }
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the read position, so the reads below still start at the variant.
    if (sd_bus_message_peek_type(call.reply, &type, &contents) < 0 || type != SD_BUS_TYPE_VARIANT ||
        contents == nullptr) {
        answer.error_name = "reply is not a variant";
        return answer;
    }
    answer.signature = contents;
    // The variable's width has to match the type, as sd-bus writes through the pointer: four bytes
    // for "i", eight for "x". For another type the value stays empty and the signature tells why.
    if (answer.signature == "i") {
        std::int32_t value = 0;
        if (sd_bus_message_read(call.reply, "v", "i", &value) >= 0) {
            answer.value = value;
        }
    } else if (answer.signature == "x") {
        std::int64_t value = 0;
        if (sd_bus_message_read(call.reply, "v", "x", &value) >= 0) {
            answer.value = value;
        }
    }
    return answer;
}

std::string BusClient::get_all_broker_properties_error(std::chrono::milliseconds timeout) {
    const std::string name(broker_name);
    const std::string object(broker_object);
    const std::string interface(broker_interface);
    CallResources call;
    sd_bus_message* request = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &request, name.c_str(), object.c_str(),
                                                "org.freedesktop.DBus.Properties", "GetAll");
    if (result >= 0) {
        result = sd_bus_message_append(request, "s", interface.c_str());
    }
    if (result >= 0) {
        result = sd_bus_call(bus_, request, microseconds(timeout), &call.error, &call.reply);
    }
    sd_bus_message_unref(request);
    if (result >= 0) {
        return {};
    }
    return sd_bus_error_is_set(&call.error) ? text_or_empty(call.error.name)
                                            : std::strerror(-result);
}

bool BusClient::name_has_owner(std::string_view name) {
    const std::string owner(name);
    CallResources call;
    // sd-bus stores a boolean as an int, so a bool here would be too small.
    int has_owner = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &call.error, &call.reply, "s",
                           owner.c_str()) < 0 ||
        sd_bus_message_read(call.reply, "b", &has_owner) < 0) {
        return false;
    }
    return has_owner != 0;
}

BusClient::NameWait BusClient::wait_for_name(std::string_view name, bool owned,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool()>& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    OwnerWatch watch{.owned = owned, .reached = false};
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        std::string(name) + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus_, &slot, rule.c_str(), note_owner_change, &watch) < 0) {
        return NameWait::failed;
    }
    // The change may have come before the match was in place; once it is, the
    // bus announces every later one.
    NameWait outcome = name_has_owner(name) == owned ? NameWait::reached : NameWait::timed_out;
    // Until something else is known, timed_out also means "still waiting"; it is the result if the
    // deadline ends the loop.
    while (outcome == NameWait::timed_out) {
        int processed = 0;
        // Handles what has already arrived, until nothing is left, an error comes or the callback
        // has seen the change.
        while ((processed = sd_bus_process(bus_, nullptr)) > 0 && !watch.reached) {
        }
        if (watch.reached) {
            outcome = NameWait::reached;
            break;
        }
        if (processed < 0) {
            outcome = NameWait::failed;
            break;
        }
        // Asked after the queue is drained, so a change that came before the process died still
        // counts as reached.
        if (give_up && give_up()) {
            outcome = NameWait::given_up;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // At most 100 ms, so that give_up is asked again in time; with 30 ms left it waits just
        // those.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(100));
        sd_bus_wait(bus_,
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(slice).count()));
    }
    // This removes the match. The callback holds a pointer to the local watch, which must not
    // outlive this function.
    sd_bus_slot_unref(slot);
    return outcome;
}

}  // namespace broker_fixtures
