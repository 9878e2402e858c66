#pragma once

// The system bus's protocol, as much of it as asking a service for a property
// takes: the bus's address, the authentication's lines, and messages written
// and read. Pure functions over bytes, so that made-up input tests them and a
// fuzzer feeds them anything; the connection itself is in real_time_broker.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::diagnostics::bus {

// ---- The address -------------------------------------------------------------

// A local socket that a bus listens on: a path in the file system, or a name in
// the abstract namespace (given without its leading NUL byte).
struct SocketName {
    std::string name;
    bool abstract = false;

    bool operator==(const SocketName&) const = default;
};

// The socket named by the first entry of a bus address ("unix:path=/run/...",
// entries separated by ';', values with %xx escapes) that names one this client
// can reach, or why there is none. Other transports, such as tcp:, are passed over.
std::variant<SocketName, std::string> socket_in_address(std::string_view address);

// ---- Authentication ----------------------------------------------------------

// What a client sends first: a NUL byte, then the EXTERNAL authentication as
// the user `uid`, which the bus checks against the socket's credentials.
std::string authentication_request(unsigned uid);

// The server's answer to it, read from the front of what has arrived.
struct AuthenticationAnswer {
    enum class State {
        incomplete,  // no whole line yet
        accepted,    // "OK <guid>"
        refused,     // "REJECTED ..." or "ERROR ..."
        malformed,   // anything else, or a line far longer than any answer
    };
    State state = State::incomplete;
    std::size_t length = 0;  // of the line with its "\r\n", when whole
};
AuthenticationAnswer authentication_answer(std::string_view input);

// What the client sends once accepted, before its first message.
inline constexpr std::string_view begin_line = "BEGIN\r\n";

// ---- Messages ----------------------------------------------------------------

// No message this client sends or waits for comes near this; a declared length
// beyond it is refused before anything is read or kept for it.
inline constexpr std::size_t longest_message = 64 * 1024;

enum class MessageType : std::uint8_t {
    method_call = 1,
    method_return = 2,
    error = 3,
    signal = 4,
};

// A method call whose arguments are all strings.
struct MethodCall {
    std::string_view destination;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::span<const std::string_view> arguments;
};

// The call as a message in the host's byte order, with serial number `serial`
// (not 0). The names and arguments must hold no NUL byte.
std::string method_call_message(std::uint32_t serial, const MethodCall& call);

// How far the message at the front of a stream reaches.
struct MessageExtent {
    enum class State {
        incomplete,  // more bytes are needed to know, or to have it whole
        complete,
        malformed,
    };
    State state = State::incomplete;
    std::size_t length = 0;         // of the whole message, once the fixed header is in
    std::string_view problem = {};  // when malformed
};
MessageExtent message_extent(std::string_view input);

// A message read, its texts pointing into the bytes it was read from. Header
// fields that it lacks are empty (a reply serial of 0 is none).
struct Message {
    std::uint8_t type = 0;  // a MessageType, or a later one that clients ignore
    bool big_endian = false;
    std::uint32_t serial = 0;
    std::uint32_t reply_serial = 0;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::string_view error_name;
    std::string_view destination;
    std::string_view sender;
    std::string_view signature;  // of the body
    std::string_view body;
};

// Reads one whole message: exactly the bytes that message_extent gave. The
// problem's words when the bytes are not a message as the protocol has it.
std::variant<Message, std::string_view> parse_message(std::string_view bytes);

// The integer that a reply to org.freedesktop.DBus.Properties.Get holds: its
// body a variant whose type is `type`, 'i' (int32) or 'x' (int64). What is
// wrong with it otherwise.
std::variant<std::int64_t, std::string> property_value(const Message& reply, char type);

// The one boolean in the body of a reply, such as NameHasOwner's; or what is
// wrong with it.
std::variant<bool, std::string> boolean_value(const Message& reply);

// The words of an error reply: its first argument where that is a string, as
// errors' messages are, else the error's name.
std::string error_text(const Message& error);

}  // namespace kiv::diagnostics::bus
