#include "real_time_broker.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "gather.hpp"

namespace kiv::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// The part of libsystemd's interface that the look-up uses, declared here as
// the library's stable ABI has it, so that building needs none of its headers.
struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;
struct sd_bus_error {
    const char* name;
    const char* message;
    int need_free;
};
using sd_bus_message_handler_t = int (*)(sd_bus_message*, void* userdata, sd_bus_error*);

// The functions of libsystemd that the look-up calls, resolved once from the
// library loaded at the first look-up. Linking the library instead would cost
// every program that links this one its loading, whether it asks or not.
struct Systemd {
    int (*bus_open_system)(sd_bus** bus) = nullptr;
    sd_bus* (*bus_close_unref)(sd_bus* bus) = nullptr;
    int (*bus_call_method_async)(sd_bus* bus, sd_bus_slot** slot, const char* destination,
                                 const char* path, const char* interface, const char* member,
                                 sd_bus_message_handler_t callback, void* userdata,
                                 const char* types, ...) = nullptr;
    int (*bus_process)(sd_bus* bus, sd_bus_message** message) = nullptr;
    int (*bus_wait)(sd_bus* bus, std::uint64_t timeout_us) = nullptr;
    sd_bus_slot* (*bus_slot_unref)(sd_bus_slot* slot) = nullptr;
    int (*bus_message_is_method_error)(sd_bus_message* message, const char* name) = nullptr;
    const sd_bus_error* (*bus_message_get_error)(sd_bus_message* message) = nullptr;
    int (*bus_message_read)(sd_bus_message* message, const char* types, ...) = nullptr;
    int (*pid_get_session)(pid_t pid, char** session) = nullptr;
    int (*session_is_remote)(const char* session) = nullptr;
};

constexpr const char* systemd_library = "libsystemd.so.0";

// Loads the library and resolves every function, or says why it cannot. The
// library stays loaded: it is not made to be unloaded while the process runs.
struct LoadedSystemd {
    Systemd functions;
    std::string failure;  // empty when every function was found
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& failure) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        failure = std::string("no ") + name;
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

LoadedSystemd load_systemd() {
    LoadedSystemd loaded;
    void* library = dlopen(systemd_library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        const char* error = dlerror();
        loaded.failure = error != nullptr ? error : "cannot be loaded";
        return loaded;
    }
    auto& f = loaded.functions;
    auto& failure = loaded.failure;
    resolve(library, "sd_bus_open_system", f.bus_open_system, failure) &&
        resolve(library, "sd_bus_close_unref", f.bus_close_unref, failure) &&
        resolve(library, "sd_bus_call_method_async", f.bus_call_method_async, failure) &&
        resolve(library, "sd_bus_process", f.bus_process, failure) &&
        resolve(library, "sd_bus_wait", f.bus_wait, failure) &&
        resolve(library, "sd_bus_slot_unref", f.bus_slot_unref, failure) &&
        resolve(library, "sd_bus_message_is_method_error", f.bus_message_is_method_error,
                failure) &&
        resolve(library, "sd_bus_message_get_error", f.bus_message_get_error, failure) &&
        resolve(library, "sd_bus_message_read", f.bus_message_read, failure) &&
        resolve(library, "sd_pid_get_session", f.pid_get_session, failure) &&
        resolve(library, "sd_session_is_remote", f.session_is_remote, failure);
    return loaded;
}

// Loaded once per process, in storage that is never destroyed, so that no
// report meets it half torn down at exit.
const LoadedSystemd& systemd() {
    alignas(LoadedSystemd) static unsigned char storage[sizeof(LoadedSystemd)];
    static const LoadedSystemd* const loaded = new (storage) LoadedSystemd(load_systemd());
    return *loaded;
}

Unavailable bus_failure(std::string_view what_failed, int negative_error) {
    return {std::string(what_failed), system_error_text(-negative_error)};
}

constexpr const char* broker_name = "org.freedesktop.RealtimeKit1";
constexpr const char* broker_path = "/org/freedesktop/RealtimeKit1";

// One property request and its answer.
struct PropertyRead {
    const Systemd* functions = nullptr;
    const char* name = nullptr;
    char type = 'i';  // 'i' for int32, 'x' for int64
    std::int64_t value = 0;
    bool answered = false;
    std::string error;  // the broker's or the bus's words, when it failed
};

int on_property(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& read = *static_cast<PropertyRead*>(userdata);
    const Systemd& f = *read.functions;
    read.answered = true;
    if (f.bus_message_is_method_error(reply, nullptr) > 0) {
        const sd_bus_error* error = f.bus_message_get_error(reply);
        read.error = error != nullptr && error->message != nullptr ? error->message
                     : error != nullptr && error->name != nullptr  ? error->name
                                                                   : "an error";
        return 0;
    }
    int r = 0;
    if (read.type == 'i') {
        std::int32_t value = 0;
        r = f.bus_message_read(reply, "v", "i", &value);
        read.value = value;
    } else {
        std::int64_t value = 0;
        r = f.bus_message_read(reply, "v", "x", &value);
        read.value = value;
    }
    if (r < 0) {
        read.error = "unexpected reply: " + system_error_text(-r);
    }
    return 0;
}

// Releases the bus and the pending requests' slots, without waiting to write
// what is still queued: a stalled peer must not hold the caller.
class BusConnection {
  public:
    explicit BusConnection(const Systemd& functions) : functions_(functions) {}
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection() {
        for (sd_bus_slot* slot : slots_) {
            if (slot != nullptr) {
                functions_.bus_slot_unref(slot);
            }
        }
        if (bus_ != nullptr) {
            functions_.bus_close_unref(bus_);
        }
    }
    sd_bus*& bus() { return bus_; }
    sd_bus_slot*& slot(std::size_t index) { return slots_[index]; }

  private:
    const Systemd& functions_;
    sd_bus* bus_ = nullptr;
    std::array<sd_bus_slot*, 3> slots_{};
};

Fact<BrokerLimits> read_broker_limits(const Systemd& f, Clock::time_point deadline) {
    BusConnection connection(f);
    if (const int r = f.bus_open_system(&connection.bus()); r < 0) {
        return bus_failure("system bus", r);
    }
    std::array<PropertyRead, 3> reads;
    const std::array<std::pair<const char*, char>, 3> properties{{
        {"MaxRealtimePriority", 'i'},
        {"MinNiceLevel", 'i'},
        {"RTTimeUSecMax", 'x'},
    }};
    for (std::size_t index = 0; index < reads.size(); ++index) {
        reads[index].functions = &f;
        reads[index].name = properties[index].first;
        reads[index].type = properties[index].second;
    }
    for (std::size_t index = 0; index < reads.size(); ++index) {
        const int r = f.bus_call_method_async(connection.bus(), &connection.slot(index),
                                              broker_name, broker_path,
                                              "org.freedesktop.DBus.Properties", "Get", on_property,
                                              &reads[index], "ss", broker_name, reads[index].name);
        if (r < 0) {
            return bus_failure(broker_name, r);
        }
    }
    // The connection's handshake and the three requests go on in this loop,
    // which waits for the bus only until the deadline.
    const auto all_answered = [&reads] {
        for (const auto& read : reads) {
            if (!read.answered) {
                return false;
            }
        }
        return true;
    };
    while (!all_answered()) {
        const int processed = f.bus_process(connection.bus(), nullptr);
        if (processed < 0) {
            return bus_failure("system bus", processed);
        }
        if (processed > 0) {
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Unavailable{broker_name, "no answer within " +
                                                std::to_string(broker_time_limit.count()) + " ms"};
        }
        if (const int waited =
                f.bus_wait(connection.bus(), static_cast<std::uint64_t>(left.count()));
            waited < 0 && waited != -EINTR) {
            return bus_failure("system bus", waited);
        }
    }
    for (const auto& read : reads) {
        if (!read.error.empty()) {
            return Unavailable{std::string(broker_name) + " " + read.name, read.error};
        }
    }
    return BrokerLimits{static_cast<int>(reads[0].value), static_cast<int>(reads[1].value),
                        reads[2].value};
}

Fact<LoginSession> read_login_session(const Systemd& f) {
    LoginSession session;
    char* id = nullptr;
    const int r = f.pid_get_session(0, &id);
    if (r == -ENODATA || r == -ENXIO) {
        return session;
    }
    if (r < 0) {
        return bus_failure("sd_pid_get_session", r);
    }
    session.in_session = true;
    session.id = id;
    std::free(id);
    const int remote = f.session_is_remote(session.id.c_str());
    if (remote < 0) {
        return bus_failure("sd_session_is_remote", remote);
    }
    session.remote = remote > 0;
    return session;
}

// The kernel gives the initial pid namespace a fixed inode number.
constexpr ino_t initial_pid_namespace_inode = 0xEFFFFFFC;

Fact<bool> read_in_own_pid_namespace() {
    struct stat status {};
    if (stat("/proc/self/ns/pid", &status) != 0) {
        return Unavailable{"/proc/self/ns/pid", system_error_text(errno)};
    }
    return status.st_ino != initial_pid_namespace_inode;
}

}  // namespace

RealTimeBroker ask_real_time_broker() {
    const auto deadline = Clock::now() + broker_time_limit;
    RealTimeBroker broker;
    broker.in_own_pid_namespace = read_in_own_pid_namespace();
    const LoadedSystemd& loaded = systemd();
    if (!loaded.failure.empty()) {
        const Unavailable missing{systemd_library, loaded.failure};
        broker.limits = missing;
        broker.session = missing;
        return broker;
    }
    broker.session = read_login_session(loaded.functions);
    broker.limits = read_broker_limits(loaded.functions, deadline);
    return broker;
}

}  // namespace kiv::diagnostics
