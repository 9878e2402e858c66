// The system bus's reader against any bytes. Read as a stream of messages, as
// the broker's look-up reads its connection, nothing it gives may point outside
// the bytes; and a reply or a call written from any values, by the tests' own
// writer or the library's, must read back as those values.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/bus_protocol.hpp"
#include "bus_wire.hpp"
#include "fuzz_input.hpp"

namespace {

namespace bus = kiv::diagnostics::bus;
namespace wire = test_support::bus_wire;
using wire::ByteOrder;

using fuzz_input::violated;

// An empty part passes wherever it points, since an absent field may be a view with no address at
// all. Otherwise both ends are compared: in a whole of 16 bytes, a part at offset 10 may have 6
// bytes but not 7.
bool lies_inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

// Measures the message at the front, parses it, then steps past it, until what is left is
// malformed or incomplete. A message that measures well but fails to parse is no violation; the
// walk goes on behind it.
void check_stream(std::string_view input) {
    // Exactly as long as the input, so that a read past its end is caught.
    const std::vector<char> bytes(input.begin(), input.end());
    std::string_view rest(bytes.data(), bytes.size());
    for (;;) {
        const auto extent = bus::message_extent(rest);
        if (extent.state == bus::MessageExtent::State::malformed) {
            return;
        }
        if (extent.state == bus::MessageExtent::State::incomplete) {
            // With 16 bytes or more at hand, "incomplete" must come with a length greater than
            // what is there: with 40 bytes left, 41 is right and 40 is a violation. With fewer
            // bytes the length is not judged.
            if (rest.size() >= 16 && extent.length <= rest.size()) {
                violated("a whole message measured as incomplete");
            }
            return;
        }
        // The lower bound makes each turn consume at least 16 bytes, so the loop ends. The upper
        // one matters because substr would quietly cut an overlong length down to the bytes left.
        if (extent.length < 16 || extent.length > rest.size() ||
            extent.length > bus::longest_message) {
            violated("a message measured beyond its bytes or the limit");
        }
        const std::string_view bytes_of_message = rest.substr(0, extent.length);
        const auto parsed = bus::parse_message(bytes_of_message);
        if (const auto* message = std::get_if<bus::Message>(&parsed)) {
            for (const std::string_view part :
                 {message->path, message->interface, message->member, message->error_name,
                  message->destination, message->sender, message->signature}) {
                if (!lies_inside(part, bytes_of_message)) {
                    violated("a header field points outside the message");
                }
            }
            // The end is compared apart from lies_inside, which lets an empty body pass wherever
            // it points. Even an empty one must sit exactly at the message's end.
            if (message->body.data() + message->body.size() !=
                    bytes_of_message.data() + bytes_of_message.size() ||
                !lies_inside(message->body, bytes_of_message)) {
                violated("the body is not the message's end");
            }
            // The results are dropped: these readers need only survive a body and signature that
            // may not match the type asked for.
            for (const char type : {'i', 'x'}) {
                bus::property_value(*message, type);
            }
            bus::boolean_value(*message);
            const std::string text = bus::error_text(*message);
            // Empty words pass too, as find gives 0 for an empty string.
            if (text != message->error_name && message->body.find(text) == std::string_view::npos) {
                violated("an error's words come from neither its name nor its body");
            }
        }
        rest.remove_prefix(extent.length);
    }
}

// Gives the same bytes to both readers used before any message flows: the answer to authentication
// and the bus address.
void check_handshake(std::string_view input) {
    const auto answer = bus::authentication_answer(input);
    if (answer.length > input.size() ||
        (answer.state == bus::AuthenticationAnswer::State::accepted && !input.starts_with("OK "))) {
        violated("an authentication answer read wrongly");
    }
    const auto socket = bus::socket_in_address(input);
    if (const auto* name = std::get_if<bus::SocketName>(&socket)) {
        // On Linux a socket address has 108 bytes for its path, and one goes to a NUL, which
        // leaves 107.
        if (name->name.empty() || name->name.size() > 107) {
            violated("a socket name that no socket address holds");
        }
    }
}

using fuzz_input::take;

// A text from the front of the input, as long as its first byte says, without NULs.
std::string take_text(std::string_view& input) {
    // Taken before the size is read: as two arguments of one call, the order in
    // which they were worked out was the compiler's, and the size could be that
    // from before the length byte was taken.
    const std::size_t wanted = take<std::uint8_t>(input);
    // A length byte of 200 with 5 bytes left takes those 5.
    const std::size_t length = std::min(wanted, input.size());
    std::string text(input.substr(0, length));
    input.remove_prefix(length);
    // Done after the input has moved on, so the text may be shorter than the bytes it used up, or
    // empty.
    std::erase(text, '\0');
    return text;
}

// The parsed message holds views into these bytes, so the caller must keep the vector alive while
// it reads the result.
std::variant<bus::Message, std::string_view> parse_exactly(const std::vector<char>& bytes) {
    return bus::parse_message(std::string_view(bytes.data(), bytes.size()));
}

void check_reply_round_trip(std::string_view input) {
    const auto choices = take<std::uint8_t>(input);
    // The low three bits choose the case: 5 is a big-endian property reply of type 'x', 2 a
    // little-endian error.
    const ByteOrder order = (choices & 1) != 0 ? ByteOrder::big : ByteOrder::little;
    const bool is_error = (choices & 2) != 0;
    const char type = (choices & 4) != 0 ? 'x' : 'i';
    // D-Bus forbids a serial of zero, so zero becomes 1 here and for the reply serial.
    const std::uint32_t serial = std::max<std::uint32_t>(take<std::uint32_t>(input), 1);
    const std::uint32_t reply_serial = std::max<std::uint32_t>(take<std::uint32_t>(input), 1);
    const auto value = take<std::int64_t>(input);
    const std::string sender = take_text(input);
    const std::string destination = take_text(input);
    const std::string error_name = "org.example." + take_text(input);
    const std::string error_words = take_text(input);

    wire::TestMessage message =
        is_error ? wire::error_reply(order, reply_serial, error_name, error_words)
                 : wire::property_reply(order, reply_serial, type, value);
    message.serial = serial;
    message.sender = sender;
    message.destination = destination;
    const std::string written = wire::marshal(message);
    const std::vector<char> bytes(written.begin(), written.end());
    const auto parsed = parse_exactly(bytes);
    const auto* reply = std::get_if<bus::Message>(&parsed);
    if (reply == nullptr) {
        violated("refused a reply that the tests' writer wrote");
    }
    if (reply->big_endian != (order == ByteOrder::big) || reply->serial != serial ||
        reply->reply_serial != reply_serial || reply->sender != sender ||
        reply->destination != destination) {
        violated("a reply's header did not come back");
    }
    if (is_error) {
        // An error without words is expected to give its name instead; the fixed prefix keeps that
        // name from being empty.
        if (reply->error_name != error_name ||
            bus::error_text(*reply) != (error_words.empty() ? error_name : error_words)) {
            violated("an error's name or words did not come back");
        }
        return;
    }
    const auto read = bus::property_value(*reply, type);
    // Type 'i' carries only 32 bits, read back with their sign: 4294967295 is expected as -1,
    // while 'x' keeps it whole.
    const std::int64_t expected =
        type == 'i' ? std::int64_t{static_cast<std::int32_t>(value)} : value;
    if (!std::holds_alternative<std::int64_t>(read) || std::get<std::int64_t>(read) != expected) {
        violated("a property's value did not come back");
    }
}

void check_call_round_trip(std::string_view input) {
    const std::string destination = take_text(input);
    const std::string path = take_text(input);
    const std::string interface = take_text(input);
    const std::string member = take_text(input);
    std::vector<std::string> strings;
    // Zero to three arguments: a byte of 7 gives three.
    for (std::size_t count = take<std::uint8_t>(input) % 4; count > 0; --count) {
        strings.push_back(take_text(input));
    }
    // These views point into strings, so they are made only once it has stopped growing.
    const std::vector<std::string_view> arguments(strings.begin(), strings.end());
    const std::string written =
        bus::method_call_message(std::max<std::uint32_t>(take<std::uint32_t>(input), 1),
                                 {destination, path, interface, member, arguments});
    const std::vector<char> bytes(written.begin(), written.end());
    const auto parsed = parse_exactly(bytes);
    const auto* call = std::get_if<bus::Message>(&parsed);
    // A call needs a path and a member, so the reader must refuse one lacking either. Destination
    // and interface may be empty and must still come back so.
    if (path.empty() || member.empty()) {
        if (call != nullptr) {
            violated("accepted a call without its path or member");
        }
        return;
    }
    if (call == nullptr) {
        violated("refused a call that the library wrote");
    }
    // The expected body is built by the tests' writer in the host's byte order, the one the
    // library's call must use for the bytes to match.
    wire::WireWriter body(std::endian::native == std::endian::little ? ByteOrder::little
                                                                     : ByteOrder::big);
    for (const auto& argument : strings) {
        body.text(argument);
    }
    // Three arguments must give the signature "sss", and none an empty signature and body.
    if (call->destination != destination || call->path != path || call->interface != interface ||
        call->member != member || call->signature != std::string(strings.size(), 's') ||
        call->body != body.bytes()) {
        violated("a call did not come back");
    }
}

}  // namespace

// Each check gets its own copy of the view, so what one takes from the front is still there for
// the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_stream(input);
    check_handshake(input);
    check_reply_round_trip(input);
    check_call_round_trip(input);
    return 0;
}
