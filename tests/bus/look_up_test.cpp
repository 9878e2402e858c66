// The broker's look-up in the test's own process, against a bus that the test
// scripts: one that answers in either byte order, in pieces, out of order, with
// errors or with malformed messages; one that accepts and never answers,
// refuses the user, hangs up or stops reading; none at all; and the private
// bus with the stand-in broker on it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "broker_fixtures.hpp"
#include "bus/bus_protocol.hpp"
#include "bus/real_time_broker.hpp"
#include "bus_wire.hpp"
#include "look_up_support.hpp"
#include "temporary_files.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace diagnostics = kiv::diagnostics;
namespace wire = test_support::bus_wire;
using wire::ByteOrder;

constexpr std::string_view broker_name = "org.freedesktop.RealtimeKit1";
// The tests compare whole texts, so this must match the look-up's wording to the letter. The retry
// loop further down also takes this text, and the one for the bus, as its sign of a timeout.
constexpr std::string_view no_broker_answer =
    "unavailable (org.freedesktop.RealtimeKit1: no answer within 100 ms)";
constexpr std::string_view no_bus_answer = "unavailable (system bus: no answer within 100 ms)";
constexpr std::string_view broker_starting_answer =
    "unavailable (org.freedesktop.RealtimeKit1: not running when asked; the request starts it, so "
    "a later report gets its answer)";

// Far beyond the look-up's limit: only there to catch one that waits without end.
constexpr auto hang_bound = 2s;

// A call as the scripted bus received it.
struct ReceivedCall {
    std::uint32_t serial = 0;
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;
    // The arguments still in their marshalled form, in the byte order of the caller, so a test
    // compares them with bytes it marshals itself.
    std::string body;
};
using Calls = std::vector<ReceivedCall>;

// What the scripted bus does once it has accepted the connection.
enum class Conduct {
    // The connection stays open meanwhile, so the look-up meets silence and not an end of the
    // stream.
    silent,        // reads nothing and answers nothing
    hang_up,       // reads the authentication, then closes the connection
    refuse_user,   // answers the authentication with REJECTED
    stop_reading,  // accepts the user having shut its reading side, so the calls meet EPIPE
    answer,        // accepts the user, reads Hello, NameHasOwner and the three Gets, and sends the
                   // replies
};

// The replies to the calls, in pieces, each sent on its own a little after the
// one before, so that the look-up meets messages cut anywhere.
using Replies = std::function<std::vector<std::string>(const Calls&)>;

// `replies` is called under Conduct::answer alone. The other conducts may leave it empty, but a
// script that answers must set it, since calling an empty std::function throws, here on the bus's
// thread.
struct Script {
    Conduct conduct = Conduct::answer;
    Replies replies;
};

// The address value with every byte but the plainest escaped as %xx.
std::string escaped(std::string_view value) {
    std::string text;
    for (const char c : value) {
        // Dots, spaces, commas and semicolons all count as not plain, so a path cannot be mistaken
        // for the separators of an address: "bus socket" becomes "bus%20socket".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_';
        if (plain) {
            text.push_back(c);
        } else {
            char hex[4];
            // Three characters and the terminator fill `hex` exactly. The cast keeps a byte above
            // 0x7f from being sign-extended into more than two digits.
            std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(c));
            text += hex;
        }
    }
    return text;
}

// A bus of the test's making, on a socket in a temporary folder (whose path
// needs escaping in the address) or in the abstract namespace: a thread accepts
// one connection and plays its part as scripted, then holds the connection
// until the bus goes.
class ScriptedBus {
  public:
    enum class Socket { path, abstract };

    // The socket is already listening when the constructor returns, so a look-up can connect at
    // once, even if the thread has not yet run; the connection waits in the backlog until then.
    ScriptedBus(Script script, Socket kind) : script_(std::move(script)), folder_("look up test") {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "socket or pipe");
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (kind == Socket::abstract) {
            // The process id tells apart test processes running side by side, and the counter the
            // buses within one process, so a new bus does not meet a name that is still bound.
            static std::atomic<unsigned> made{0};
            const std::string name =
                "kiv-look-up-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
            // The byte before the name stays zero from the initialisation above; that leading zero
            // is what puts the name in the abstract namespace.
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            // In an abstract address each byte within the length belongs to the name, trailing
            // zeros included, so the length has to end with the name. With offsetof 2, the 21
            // bytes of "kiv-look-up-test-42-0" give 2 + 1 + 21 = 24.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            address_ = "unix:abstract=" + name;
        } else {
            const std::string path = folder_ / "bus socket";
            std::memcpy(address.sun_path, path.data(), path.size());
            // The whole structure can be passed for a path, which ends at its first zero byte. The
            // path must be shorter than sun_path for that zero to be there.
            length = sizeof address;
            // The guid after the comma makes the look-up separate the path from a further key of
            // the same entry.
            address_ = "unix:path=" + escaped(path) + ",guid=0123456789abcdef0123456789abcdef";
        }
        if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind or listen");
        }
        // Started last, when the descriptors and the address are ready, because serve() uses the
        // members without further synchronisation.
        server_ = std::thread([this] { serve(); });
    }
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;
    ~ScriptedBus() {
        const char stop = 's';
        // Nobody reads this byte, so the pipe stays readable and each poll on it, the present one
        // and those to come, returns at once.
        [[maybe_unused]] const auto written = write(stop_[1], &stop, 1);
        // The thread has to be gone before the descriptors are closed, or it could poll or accept
        // on a number that has since been given to something else.
        server_.join();
        for (const int descriptor : {listener_, stop_[0], stop_[1]}) {
            close(descriptor);
        }
    }

    const std::string& address() const { return address_; }

    // The authentication line and the calls that came, as far as they did.
    std::string authentication() const {
        // The bus's thread may be writing the line at this moment, so the caller gets a copy made
        // under the lock. It is empty if no whole line has come.
        const std::lock_guard lock(mutex_);
        return authentication_;
    }
    // Called by the tests and also by play() on the bus's own thread. The mutex is not recursive,
    // so it must not be held by the caller.
    Calls calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // Waits for bytes on `connection`, or for the bus to go; false on the
    // latter, at the connection's end, and after a few seconds.
    bool receive(int connection, std::string& input) const {
        pollfd descriptors[2] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe is looked at before the connection, so a bus that is going does not read
        // on even if bytes are waiting.
        if (poll(descriptors, 2, 5000) <= 0 || descriptors[1].revents != 0) {
            return false;
        }
        constexpr std::size_t step = 512;
        const std::size_t filled = input.size();
        // Makes room for the read and then trims it to what came: with 20 bytes held and 30
        // received, the size goes 20, 532, 50. A failed recv gives -1, which counts as 0 and
        // leaves the input as it was.
        input.resize(filled + step);
        const ssize_t count = recv(connection, input.data() + filled, step, 0);
        input.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        return count > 0;
    }

    void wait_until_stopped() const {
        pollfd descriptor{stop_[0], POLLIN, 0};
        // Bounded, so that the thread ends by itself even if no stop comes, yet far longer than
        // the look-up's 100 ms.
        poll(&descriptor, 1, 10000);
    }

    static void send_all(int connection, std::string_view bytes) {
        while (!bytes.empty()) {
            // The look-up may have given up and closed its end. MSG_NOSIGNAL turns that into an
            // error return, where a SIGPIPE could end the whole test process.
            const ssize_t sent = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads BEGIN and the four calls behind it.
    bool read_calls(int connection, std::string& input) {
        constexpr std::string_view begin = "BEGIN\r\n";
        Calls calls;
        // Five calls are awaited: Hello, NameHasOwner and three Gets. Each pass parses the input
        // again from its start, because receive() may move the string's storage and leave earlier
        // views dangling.
        while (calls.size() < 5) {
            // Input may already hold bytes here, those that arrived together with the
            // authentication line.
            if (input.size() < begin.size()) {
                if (!receive(connection, input)) {
                    return false;
                }
                continue;
            }
            if (!input.starts_with(begin)) {
                return false;
            }
            const std::string_view messages = std::string_view(input).substr(begin.size());
            std::size_t taken = 0;
            calls.clear();
            while (calls.size() < 5) {
                // `taken` is where the next message starts. If the rest is not a complete message,
                // the pass ends and the outer loop waits for more bytes.
                const auto extent = diagnostics::bus::message_extent(messages.substr(taken));
                if (extent.state != diagnostics::bus::MessageExtent::State::complete) {
                    break;
                }
                const auto parsed =
                    diagnostics::bus::parse_message(messages.substr(taken, extent.length));
                const auto* call = std::get_if<diagnostics::bus::Message>(&parsed);
                if (call == nullptr) {
                    return false;
                }
                // Copied into strings of their own, so that the calls outlive `input`, which
                // belongs to play().
                calls.push_back({call->serial, std::string(call->destination),
                                 std::string(call->path), std::string(call->interface),
                                 std::string(call->member), std::string(call->signature),
                                 std::string(call->body)});
                taken += extent.length;
            }
            if (calls.size() < 5 && !receive(connection, input)) {
                return false;
            }
        }
        // Locked just for handing over the finished list, not during the waits above, so calls()
        // on the test's thread is not held up by a slow connection. A read that fails leaves
        // `calls_` empty.
        const std::lock_guard lock(mutex_);
        calls_ = std::move(calls);
        return true;
    }

    void serve() {
        // Waits for the first connection or the stop, whichever comes first; without the stop
        // pipe, a test that fails before connecting would sit in the destructor's join for the
        // full ten seconds.
        pollfd descriptors[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(descriptors, 2, 10000) <= 0 || descriptors[1].revents != 0) {
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        play(connection);
        // Every way out of play() leads here. Closing straight away would turn a silent bus into
        // one that hangs up, and the look-up would report an end of the connection in place of a
        // timeout.
        wait_until_stopped();
        close(connection);
    }

    void play(int connection) {
        if (script_.conduct == Conduct::silent) {
            return;
        }
        std::string input;
        // The line may come in parts, so bytes are gathered until its end is in. The zero byte
        // that opens the authentication is kept as part of the line.
        while (input.find("\r\n") == std::string::npos) {
            if (!receive(connection, input)) {
                return;
            }
        }
        const std::size_t line_end = input.find("\r\n") + 2;
        {
            // The block ends the lock before read_calls() and calls() take the same mutex on this
            // thread, which would otherwise deadlock.
            const std::lock_guard lock(mutex_);
            authentication_ = input.substr(0, line_end);
        }
        // What came after the line stays in the input for read_calls().
        input.erase(0, line_end);
        constexpr std::string_view accepted = "OK 0123456789abcdef0123456789abcdef\r\n";
        switch (script_.conduct) {
            case Conduct::silent:
                return;
            case Conduct::hang_up:
                // Ends the stream at once. The close in serve() would come too late, as it waits
                // until the bus is stopped.
                shutdown(connection, SHUT_RDWR);
                return;
            case Conduct::refuse_user:
                send_all(connection, "REJECTED EXTERNAL\r\n");
                return;
            case Conduct::stop_reading:
                // Done before the user is accepted: the look-up sends its calls once it has the
                // OK, and by then the reading side must already be shut for them to fail with
                // EPIPE.
                shutdown(connection, SHUT_RD);
                send_all(connection, accepted);
                return;
            case Conduct::answer:
                send_all(connection, accepted);
                // Without all five calls there are no serials to answer, so nothing is sent and
                // the look-up runs into its limit.
                if (!read_calls(connection, input)) {
                    return;
                }
                for (const std::string& piece : script_.replies(calls())) {
                    send_all(connection, piece);
                    // The pause makes it likely that the look-up reads the pieces one by one. It
                    // adds up: six messages in three pieces each are 18 pauses, at least 18 ms of
                    // the look-up's 100 ms.
                    std::this_thread::sleep_for(1ms);
                }
                return;
        }
    }

    Script script_;
    test_support::TemporaryFolder folder_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string address_;
    mutable std::mutex mutex_;
    std::string authentication_;
    Calls calls_;
    std::thread server_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at a bus for as long as it lives.
class BusAddress : public broker_fixtures::EnvironmentVariable {
  public:
    // The variable holds for the whole process. Declared after its bus in the tests, it is put
    // back before that bus goes.
    explicit BusAddress(const std::string& address)
        : EnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", address) {}
};

using broker_fixtures::describe;

// Asks, and fails the test where the look-up held the caller far beyond its limit.
diagnostics::Fact<diagnostics::BrokerLimits> look_up() {
    // The bound is checked with EXPECT_LT because the ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    const auto start = std::chrono::steady_clock::now();
    auto broker = diagnostics::ask_real_time_broker(diagnostics::Logins{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, hang_bound);
    return std::move(broker.limits);
}

std::uint32_t serial_asking_for(const Calls& calls, std::string_view property) {
    for (const auto& call : calls) {
        // The property's name is looked for in the marshalled body, which works in either byte
        // order because the text of a string is stored byte for byte; only its length differs.
        if (call.member == "Get" && call.body.find(property) != std::string::npos) {
            return call.serial;
        }
    }
    ADD_FAILURE() << "no call asked for " << property;
    // Zero is not a valid serial in D-Bus, so a reply built with it matches no call, and the
    // failure noted above explains the result.
    return 0;
}

std::uint32_t serial_of(const Calls& calls, std::string_view member) {
    for (const auto& call : calls) {
        if (call.member == member) {
            return call.serial;
        }
    }
    ADD_FAILURE() << "no " << member;
    return 0;
}

std::uint32_t hello_serial(const Calls& calls) {
    return serial_of(calls, "Hello");
}

// The bus's own answers: Hello's, the signal it sends a new connection, and
// whether the broker runs.
std::string bus_answers(ByteOrder order, const Calls& calls, bool broker_runs = true) {
    // One string, sent in one go, so the look-up can find several messages in a single read and
    // has to split them itself.
    return wire::marshal(wire::hello_reply(order, hello_serial(calls))) +
           wire::marshal(wire::name_acquired(order)) +
           wire::marshal(wire::boolean_reply(order, serial_of(calls, "NameHasOwner"), broker_runs));
}

// A message cut inside its fixed header and again inside its fields.
std::vector<std::string> in_pieces(const std::string& message) {
    // The fixed header takes 16 bytes, so the cut at 10 falls inside it. A message of 80 bytes
    // becomes pieces of 10, 30 and 40. It must have at least 20 bytes, or `middle - 10` wraps
    // around.
    const std::size_t middle = message.size() / 2;
    return {message.substr(0, 10), message.substr(10, middle - 10), message.substr(middle)};
}

// Hello answered, the bus's signal, then each property, as `reply` writes it.
Replies answering(ByteOrder order,
                  std::function<wire::TestMessage(ByteOrder, const Calls&, std::string_view)> reply,
                  bool in_reverse = false, bool cut = false) {
    // Everything is captured by value, since the bus's thread calls this after answering() has
    // returned.
    return [=](const Calls& calls) {
        std::vector<std::string> messages{
            wire::marshal(wire::hello_reply(order, hello_serial(calls))),
            wire::marshal(wire::name_acquired(order)),
            wire::marshal(wire::boolean_reply(order, serial_of(calls, "NameHasOwner"), true))};
        std::vector<std::string> properties;
        for (const std::string_view property :
             {"MaxRealtimePriority", "MinNiceLevel", "RTTimeUSecMax"}) {
            properties.push_back(wire::marshal(reply(order, calls, property)));
        }
        // Just the properties change places; the answers to Hello and NameHasOwner keep coming
        // first. The look-up must then match replies to its calls by serial and not by order.
        if (in_reverse) {
            std::reverse(properties.begin(), properties.end());
        }
        messages.insert(messages.end(), properties.begin(), properties.end());
        if (!cut) {
            std::string all;
            for (const auto& message : messages) {
                all += message;
            }
            return std::vector<std::string>{all};
        }
        std::vector<std::string> pieces;
        for (const auto& message : messages) {
            for (auto& piece : in_pieces(message)) {
                pieces.push_back(std::move(piece));
            }
        }
        return pieces;
    };
}

// The widths are those of the D-Bus types used below, 'i' for 32 bits and 'x' for 64. A value such
// as 5000000000 fits only the latter.
struct Limits {
    std::int32_t max_real_time_priority;
    std::int32_t min_nice_level;
    std::int64_t rttime_usec_max;
};

// Each property as the broker answers it, with these values.
auto values(Limits limits) {
    return [limits](ByteOrder order, const Calls& calls, std::string_view property) {
        const std::uint32_t serial = serial_asking_for(calls, property);
        if (property == "MaxRealtimePriority") {
            return wire::property_reply(order, serial, 'i', limits.max_real_time_priority);
        }
        if (property == "MinNiceLevel") {
            return wire::property_reply(order, serial, 'i', limits.min_nice_level);
        }
        return wire::property_reply(order, serial, 'x', limits.rttime_usec_max);
    };
}

// As `values`, but `property` answered by `special` instead.
auto values_but(std::string_view special_property,
                std::function<wire::TestMessage(ByteOrder, std::uint32_t)> special) {
    // The name is captured as a view, so callers must pass text that outlives the script, as the
    // string literals here do.
    return [special_property, special](ByteOrder order, const Calls& calls,
                                       std::string_view property) {
        if (property == special_property) {
            // The special reply still carries the right serial, so the look-up takes it as the
            // answer to this property and names the property in its message.
            return special(order, serial_asking_for(calls, property));
        }
        return values({20, -15, 200000})(order, calls, property);
    };
}

// The bytes that a string argument takes, as the tests' own writer writes them.
std::string strings_in_host_order(std::vector<std::string_view> strings) {
    // A caller may marshal in either order; the look-up is expected to use the machine's own, so
    // the expected bytes depend on where the test runs.
    wire::WireWriter writer(std::endian::native == std::endian::little ? ByteOrder::little
                                                                       : ByteOrder::big);
    for (const auto text : strings) {
        // All strings go through one writer because padding depends on the position in the body.
        // In D-Bus marshalling the broker's name takes 4 + 28 + 1 = 33 bytes, and the next string
        // starts at 36.
        writer.text(text);
    }
    return writer.bytes();
}

TEST(BrokerLookUp, SaysHelloThenAsksForEachPropertyAsTheUserItRunsAs) {
    ScriptedBus bus({Conduct::answer, answering(ByteOrder::little, values({20, -15, 200000}))},
                    ScriptedBus::Socket::path);
    const BusAddress address(bus.address());
    EXPECT_EQ(describe(look_up()), "limits 20 -15 200000");

    std::string uid_in_hex;
    // EXTERNAL carries the user id as the hex codes of its decimal digits, not as a hex number:
    // 1000 is sent as 31303030.
    for (const char digit : std::to_string(geteuid())) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(digit));
        uid_in_hex += hex;
    }
    // The `s` suffix keeps the leading zero byte; as a plain C string the literal would end there
    // and compare as empty. The bus stores line and calls before it replies, so both are complete
    // once look_up() has returned limits.
    EXPECT_EQ(bus.authentication(), "\0AUTH EXTERNAL "s + uid_in_hex + "\r\n");
    const Calls calls = bus.calls();
    // An ASSERT, since the lines below index the calls and must not run on a shorter list.
    ASSERT_EQ(calls.size(), 5u);
    for (const ReceivedCall& call : {calls[0], calls[1]}) {
        EXPECT_EQ(call.destination, "org.freedesktop.DBus");
        EXPECT_EQ(call.path, "/org/freedesktop/DBus");
        EXPECT_EQ(call.interface, "org.freedesktop.DBus");
    }
    EXPECT_EQ(calls[0].member, "Hello");
    EXPECT_EQ(calls[0].signature, "");
    // Before the calls to the broker, which the bus holds while it starts one.
    EXPECT_EQ(calls[1].member, "NameHasOwner");
    EXPECT_EQ(calls[1].signature, "s");
    EXPECT_EQ(calls[1].body, strings_in_host_order({broker_name}));
    EXPECT_NE(calls[1].serial, calls[0].serial);
    const std::string_view properties[] = {"MaxRealtimePriority", "MinNiceLevel", "RTTimeUSecMax"};
    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(properties[index]);
        const ReceivedCall& call = calls[index + 2];
        EXPECT_EQ(call.destination, broker_name);
        EXPECT_EQ(call.path, "/org/freedesktop/RealtimeKit1");
        EXPECT_EQ(call.interface, "org.freedesktop.DBus.Properties");
        EXPECT_EQ(call.member, "Get");
        EXPECT_EQ(call.signature, "ss");
        EXPECT_EQ(call.body, strings_in_host_order({broker_name, properties[index]}));
        // Replies are told apart by serial alone, so each call is compared with all before it: the
        // last Get, calls[4], with calls 0 to 3.
        for (std::size_t other = 0; other < index + 2; ++other) {
            EXPECT_NE(call.serial, calls[other].serial);
        }
    }
}

TEST(BrokerLookUp, ReadsWhatABusAnswersAndNamesWhatWentWrong) {
    const auto failing_with = [](std::string name, std::optional<std::string> text) {
        return [=](ByteOrder order, std::uint32_t serial) {
            return wire::error_reply(order, serial, name, text);
        };
    };
    const auto oversized = [](const Calls& calls) {
        std::string reply =
            wire::marshal(wire::hello_reply(ByteOrder::little, hello_serial(calls)));
        // Bytes 4 to 7 of the header hold the body's length, here little-endian: 01 00 01 00 is 1
        // + 65536 = 65537, one more than 64 KiB. No such body follows, so the look-up has to
        // object on the header alone and not wait for the rest.
        reply[4] = '\x01';  // a body of 65537 bytes
        reply[5] = '\x00';
        reply[6] = '\x01';
        reply[7] = '\x00';
        return std::vector<std::string>{reply};
    };
    const auto hello_refused = [](const Calls& calls) {
        return std::vector<std::string>{wire::marshal(wire::error_reply(
            ByteOrder::big, hello_serial(calls), "org.freedesktop.DBus.Error.LimitsExceeded",
            "too many connections"))};
    };
    // With NameHasOwner unanswered, the bus itself still owes a reply, so the expected timeout
    // names the system bus and not the broker.
    const auto hello_only = [](const Calls& calls) {
        return std::vector<std::string>{
            wire::marshal(wire::hello_reply(ByteOrder::little, hello_serial(calls))) +
            wire::marshal(wire::name_acquired(ByteOrder::little))};
    };
    // The bus starting a broker that did not run, which does not answer in time.
    const auto broker_starting = [](const Calls& calls) {
        // Here `false` says that the broker has no owner yet. The same silence after `true`, in
        // the next script, is reported as a broker that gives no answer.
        return std::vector<std::string>{bus_answers(ByteOrder::big, calls, false)};
    };
    const auto broker_silent = [](const Calls& calls) {
        return std::vector<std::string>{bus_answers(ByteOrder::little, calls, true)};
    };
    // Replies to calls it never made come first, and a second reply to one it
    // made before the last answer; the look-up takes none of them.
    const auto strays = [](const Calls& calls) {
        const ByteOrder order = ByteOrder::little;
        const auto limits = values({20, -15, 200000});
        const std::uint32_t nice_serial = serial_asking_for(calls, "MinNiceLevel");
        // If the second reply for MinNiceLevel, with the value 3, were taken, the result would
        // read "limits 20 3 200000". The stray errors would make the look-up fail if their serials
        // were not checked.
        return std::vector<std::string>{
            wire::marshal(wire::error_reply(order, 99, "x.Stray", "no")) +
            wire::marshal(wire::error_reply(order, 0x7fffffff, "x.Stray", "no")) +
            wire::marshal(wire::hello_reply(order, hello_serial(calls))) +
            wire::marshal(wire::boolean_reply(order, serial_of(calls, "NameHasOwner"), true)) +
            wire::marshal(limits(order, calls, "MaxRealtimePriority")) +
            wire::marshal(limits(order, calls, "MinNiceLevel")) +
            wire::marshal(wire::property_reply(order, nice_serial, 'i', 3)) +
            wire::marshal(limits(order, calls, "RTTimeUSecMax"))};
    };
    struct Case {
        std::string name;
        Script script;
        std::string expected;
        // Put in front of the bus's address. Entries are separated by semicolons, so
        // "tcp:host=localhost,port=1;" makes the look-up pass over an entry it cannot use.
        std::string address_before = "";
    };
    const std::vector<Case> cases{
        {"little-endian replies, all at once, behind a tcp: entry",
         {Conduct::answer, answering(ByteOrder::little, values({20, -15, 200000}))},
         "limits 20 -15 200000",
         "tcp:host=localhost,port=1;"},
        {"big-endian replies, in pieces and out of order",
         {Conduct::answer, answering(ByteOrder::big, values({99, -20, 5'000'000'000}), true, true)},
         "limits 99 -20 5000000000"},
        {"replies to other calls before the right ones",
         {Conduct::answer, strays},
         "limits 20 -15 200000"},
        {"an error for one property",
         {Conduct::answer,
          answering(
              ByteOrder::big,
              values_but("RTTimeUSecMax",
                         failing_with("org.freedesktop.DBus.Error.AccessDenied", "not for you")))},
         "unavailable (org.freedesktop.RealtimeKit1 RTTimeUSecMax: not for you)"},
        {"an error without words",
         {Conduct::answer,
          answering(ByteOrder::little,
                    values_but("MinNiceLevel",
                               failing_with("org.freedesktop.DBus.Error.Failed", std::nullopt)))},
         "unavailable (org.freedesktop.RealtimeKit1 MinNiceLevel: "
         "org.freedesktop.DBus.Error.Failed)"},
        {"a value of the wrong type",
         {Conduct::answer,
          answering(ByteOrder::little, values_but("MaxRealtimePriority",
                                                  [](ByteOrder order, std::uint32_t serial) {
                                                      // The number itself is one the property could have;
                                                      // just its type differs, so the type has to be
                                                      // checked before the value is used.
                                                      return wire::property_reply(order, serial,
                                                                                  'x', 20);
                                                  }))},
         "unavailable (org.freedesktop.RealtimeKit1 MaxRealtimePriority: unexpected reply: a "
         "value of type 'x', not 'i')"},
        {"a message longer than any answer",
         {Conduct::answer, oversized},
         "unavailable (system bus: malformed message: a declared length beyond 64 KiB)"},
        {"Hello refused",
         {Conduct::answer, hello_refused},
         "unavailable (system bus: refused Hello: too many connections)"},
        {"Hello answered and nothing more",
         {Conduct::answer, hello_only},
         std::string(no_bus_answer)},
        {"a running broker that does not answer",
         {Conduct::answer, broker_silent},
         std::string(no_broker_answer)},
        {"a broker that the bus is starting",
         {Conduct::answer, broker_starting},
         std::string(broker_starting_answer)},
        {"a bus that never answers", {Conduct::silent, {}}, std::string(no_bus_answer)},
        {"a bus that hangs up",
         {Conduct::hang_up, {}},
         "unavailable (system bus: the bus closed the connection)"},
        {"a bus that refuses the user",
         {Conduct::refuse_user, {}},
         "unavailable (system bus: refused to let the process in as uid " +
             std::to_string(geteuid()) + ")"},
    };
    for (const auto socket : {ScriptedBus::Socket::path, ScriptedBus::Socket::abstract}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(test.name +
                         (socket == ScriptedBus::Socket::path ? ", path" : ", abstract"));
            // A scripted bus serves a single connection, so each attempt needs a new one. The
            // result is already text when the variable is put back and the bus stopped.
            const auto look_up_on_a_new_bus = [&] {
                ScriptedBus bus(test.script, socket);
                const BusAddress address(test.address_before + bus.address());
                return describe(look_up());
            };
            // The scripted bus is a thread of this process, which a loaded
            // machine may not run within the look-up's 100 ms: a timeout where
            // an answer was due is tried again, a few times at most.
            std::string described = look_up_on_a_new_bus();
            // Up to three further attempts, four in all. Cases that expect a timeout leave at once
            // because the text matches, and a wrong answer other than a timeout is not tried
            // again, so it still fails the test.
            for (int attempt = 1; attempt < 4 && described != test.expected &&
                                  (described == no_bus_answer || described == no_broker_answer);
                 ++attempt) {
                described = look_up_on_a_new_bus();
            }
            EXPECT_EQ(described, test.expected);
        }
    }
}

// A bus that stops reading fails the look-up's send with EPIPE, which write()
// would have turned into a SIGPIPE that ends the process.
TEST(BrokerLookUp, ABusThatStopsReadingRaisesNoSigpipe) {
    struct sigaction default_action {};
    // A process can inherit an ignored SIGPIPE from whatever started it, which would let this test
    // pass even if the signal were raised. With the default action in place, a raised one ends the
    // process.
    default_action.sa_handler = SIG_DFL;
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &old_action), 0);
    {
        // The inner scope ends the bus and its thread before the old action is put back.
        ScriptedBus bus({Conduct::stop_reading, {}}, ScriptedBus::Socket::path);
        const BusAddress address(bus.address());
        EXPECT_EQ(describe(look_up()), "unavailable (system bus: Broken pipe)");
    }
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(BrokerLookUp, WithoutABusOrAUsableAddressItSaysWhy) {
    const test_support::TemporaryFolder folder("look up test");
    struct Case {
        std::string address;
        std::string expected;
    };
    // The three ways to have no bus: a path with no socket in an existing folder, an abstract name
    // on which nobody listens, and an address with no entry of a usable kind. The last is blamed
    // on the variable, not on the bus.
    for (const Case& test : std::vector<Case>{
             {"unix:path=" + folder / "no-bus-here",
              "unavailable (system bus: No such file or directory)"},
             {"unix:abstract=kiv-look-up-test-nothing-" + std::to_string(getpid()),
              "unavailable (system bus: Connection refused)"},
             {"tcp:host=localhost,port=1",
              "unavailable (DBUS_SYSTEM_BUS_ADDRESS: no unix:path= or unix:abstract= entry "
              "that names a socket)"},
         }) {
        SCOPED_TRACE(test.address);
        const BusAddress address(test.address);
        EXPECT_EQ(describe(look_up()), test.expected);
    }
}

TEST(BrokerLookUp, ReadsTheStandInOnThePrivateBus) {
    // A machine that lacks what the private bus needs skips the test with the reason, so it does
    // not count as a failure.
    if (auto reason = broker_fixtures::PrivateBus::missing_requirement()) {
        GTEST_SKIP() << *reason;
    }
    // The order of declaration matters: the broker is built on the bus and is destroyed before it,
    // and the variable is put back before either goes.
    const broker_fixtures::PrivateBus bus;
    const broker_fixtures::StandInBroker broker(
        bus, broker_fixtures::StandInBehaviour::answering({.max_realtime_priority = 99,
                                                           .min_nice_level = -20,
                                                           .rttime_usec_max = 5'000'000'000}));
    const BusAddress address(bus.address());
    EXPECT_EQ(describe(look_up()), "limits 99 -20 5000000000");
}

}  // namespace
