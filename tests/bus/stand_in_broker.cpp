// Stands in for the desktop's real-time broker on the bus named in
// DBUS_SYSTEM_BUS_ADDRESS: takes its name, serves its object and answers the
// three properties it has with the values given, promptly, late, never or with
// a refusal. With --portal it stands in for the desktop portal's Realtime
// interface, which has the same three properties, on the session bus instead.
// Prints "ready" once the name is taken, then serves until killed; each Get
// that comes is told on standard error.
//
// Like the real broker it answers org.freedesktop.DBus.Properties.Get only:
// GetAll is an unknown method there, and so it is here.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Where a service publishes the three properties.
struct Service {
    const char* name;
    const char* object;
    const char* interface;
};
constexpr Service broker_service{"org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                 "org.freedesktop.RealtimeKit1"};
constexpr Service portal_service{"org.freedesktop.portal.Desktop",
                                 "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.Realtime"};
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

enum class Answer { promptly, late, never, refuse };

struct Settings {
    std::int32_t max_realtime_priority = 20;
    std::int32_t min_nice_level = -15;
    std::int64_t rttime_usec_max = 200000;
    Answer answer = Answer::promptly;
    std::uint64_t delay_milliseconds = 0;
    std::uint64_t start_delay_milliseconds = 0;  // before it connects to the bus
    bool portal = false;
};

template <typename Number>
bool parse(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
    Settings settings;
    bool answer_chosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string_view value = has_value ? argv[i + 1] : "";
        bool ok = true;
        if (option == "--max-realtime-priority" && has_value) {
            ok = parse(value, settings.max_realtime_priority);
            ++i;
        } else if (option == "--min-nice-level" && has_value) {
            ok = parse(value, settings.min_nice_level);
            ++i;
        } else if (option == "--rttime-usec-max" && has_value) {
            ok = parse(value, settings.rttime_usec_max);
            ++i;
        } else if (option == "--answer-after-ms" && has_value && !answer_chosen) {
            ok = parse(value, settings.delay_milliseconds);
            settings.answer = Answer::late;
            answer_chosen = true;
            ++i;
        } else if (option == "--start-after-ms" && has_value) {
            ok = parse(value, settings.start_delay_milliseconds);
            ++i;
        } else if (option == "--never-answer" && !answer_chosen) {
            settings.answer = Answer::never;
            answer_chosen = true;
        } else if (option == "--portal") {
            settings.portal = true;
        } else if (option == "--refuse-properties" && !answer_chosen) {
            settings.answer = Answer::refuse;
            answer_chosen = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "stand_in_broker: bad or repeated option %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return settings;
}

struct Broker;

// A Get request kept until its time comes.
struct PendingReply {
    Broker* broker = nullptr;
    sd_bus_message* request = nullptr;
    std::string property;
};

struct Broker {
    Settings settings;
    Service service;
    sd_event* event = nullptr;
    std::list<PendingReply> pending;
};

// Replies to a Get of `property` with its value in a variant of the type the
// real broker uses, or with the error the real broker gives for a name it lacks.
int reply_with_value(const Broker& broker, sd_bus_message* request, std::string_view property) {
    if (property == "MaxRealtimePriority") {
        return sd_bus_reply_method_return(request, "v", "i", broker.settings.max_realtime_priority);
    }
    if (property == "MinNiceLevel") {
        return sd_bus_reply_method_return(request, "v", "i", broker.settings.min_nice_level);
    }
    if (property == "RTTimeUSecMax") {
        return sd_bus_reply_method_return(request, "v", "x", broker.settings.rttime_usec_max);
    }
    return sd_bus_reply_method_errorf(request, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                      "Unknown property %.*s", static_cast<int>(property.size()),
                                      property.data());
}

int answer_late(sd_event_source* source, std::uint64_t, void* userdata) {
    auto* reply = static_cast<PendingReply*>(userdata);
    Broker* broker = reply->broker;
    for (auto it = broker->pending.begin(); it != broker->pending.end(); ++it) {
        if (&*it == reply) {
            reply_with_value(*broker, it->request, it->property);
            sd_bus_message_unref(it->request);
            broker->pending.erase(it);
            break;
        }
    }
    sd_event_source_unref(source);
    return 0;
}

int handle_get(Broker& broker, sd_bus_message* request) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(request, "ss", &interface, &property) < 0) {
        return sd_bus_reply_method_errorf(request, SD_BUS_ERROR_INVALID_ARGS,
                                          "Get takes an interface and a property name");
    }
    std::fprintf(stderr, "stand_in_broker: asked for %s %s\n", interface, property);
    if (std::strcmp(interface, broker.service.interface) != 0) {
        return sd_bus_reply_method_errorf(request, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface %s", interface);
    }
    switch (broker.settings.answer) {
        case Answer::promptly:
            return reply_with_value(broker, request, property);
        case Answer::refuse:
            return sd_bus_reply_method_errorf(request, SD_BUS_ERROR_ACCESS_DENIED, "Not telling %s",
                                              property);
        case Answer::never:
            // Taken and dropped: the caller's own timeout is all that ends its wait.
            return 1;
        case Answer::late:
            break;
    }
    auto& reply =
        broker.pending.emplace_back(PendingReply{&broker, sd_bus_message_ref(request), property});
    sd_event_source* timer = nullptr;
    const int result = sd_event_add_time_relative(broker.event, &timer, CLOCK_MONOTONIC,
                                                  broker.settings.delay_milliseconds * 1000, 0,
                                                  answer_late, &reply);
    if (result < 0) {
        sd_bus_message_unref(reply.request);
        broker.pending.pop_back();
        return result;
    }
    return 1;
}

int handle_object(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& broker = *static_cast<Broker*>(userdata);
    if (sd_bus_message_is_method_call(message, properties_interface, "Get")) {
        return handle_get(broker, message);
    }
    if (sd_bus_message_is_method_call(message, properties_interface, "GetAll")) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_METHOD,
                                          "No method GetAll on this object");
    }
    // Anything else falls through to sd-bus, which answers UnknownMethod.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse_arguments(argc, argv);
    if (!settings) {
        return 2;
    }
    // A broker that the bus starts takes a while to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(settings->start_delay_milliseconds));
    Broker broker{.settings = *settings,
                  .service = settings->portal ? portal_service : broker_service,
                  .event = nullptr,
                  .pending = {}};
    sd_bus* bus = nullptr;
    int result = sd_event_default(&broker.event);
    if (result >= 0) {
        result = settings->portal ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
    }
    if (result >= 0) {
        result = sd_bus_attach_event(bus, broker.event, SD_EVENT_PRIORITY_NORMAL);
    }
    if (result >= 0) {
        result = sd_bus_add_object(bus, nullptr, broker.service.object, handle_object, &broker);
    }
    if (result >= 0) {
        result = sd_bus_request_name(bus, broker.service.name, 0);
    }
    if (result < 0) {
        std::fprintf(stderr, "stand_in_broker: cannot serve %s on the bus: %s\n",
                     broker.service.name, std::strerror(-result));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    result = sd_event_loop(broker.event);
    std::fprintf(stderr, "stand_in_broker: event loop ended: %s\n", std::strerror(-result));
    return 1;
}
