// The system bus's protocol as the broker's look-up speaks it: the address, the
// authentication's lines, the calls it writes, and the replies it reads, which
// are written here by the tests' own writer, in both byte orders, whole and
// broken in every way the reader must refuse.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/bus_protocol.hpp"
#include "bus_wire.hpp"

namespace {

namespace bus = kiv::diagnostics::bus;
using namespace std::string_literals;
using test_support::bus_wire::ByteOrder;
using test_support::bus_wire::TestMessage;
using test_support::bus_wire::WireWriter;
namespace wire = test_support::bus_wire;

// The byte order the library is expected to use for the calls it writes. Messages written by the
// tests' own writer come in both orders instead, whatever the host.
constexpr ByteOrder host_order =
    std::endian::native == std::endian::little ? ByteOrder::little : ByteOrder::big;
constexpr ByteOrder both_orders[] = {ByteOrder::little, ByteOrder::big};

// Labels the failure traces of the tests that run once per byte order.
const char* name_of(ByteOrder order) {
    return order == ByteOrder::little ? "little-endian" : "big-endian";
}

// Flattens either outcome into one text, so that a table row needs a single expected string. The
// prefix keeps the kinds apart: the path /x gives "path /x", the abstract name /x gives "abstract
// /x", and a refusal gives "none: " with its reason.
std::string describe(const std::variant<bus::SocketName, std::string>& socket) {
    if (const auto* name = std::get_if<bus::SocketName>(&socket)) {
        return (name->abstract ? "abstract "s : "path "s) + name->name;
    }
    return "none: " + std::get<std::string>(socket);
}

TEST(BusAddress, TheFirstEntryThatNamesAUsableSocketCounts) {
    const std::string none = "none: no unix:path= or unix:abstract= entry that names a socket";
    // The slash and 106 letters make 107 bytes, the longest path that fits with its NUL into the
    // 108 bytes of sun_path on Linux. The row with one letter more has to be refused.
    const std::string longest_path = "/" + std::string(106, 'p');
    struct Case {
        std::string address;
        std::string expected;
    };
    // Semicolons separate the entries. An entry that is unusable, by its transport, its keys or a
    // broken escape such as %2 or %zz, is passed over and a later one can still count. Escapes are
    // decoded after the split, so %2c and %3B become a comma and a semicolon inside the name and
    // separate nothing. A NUL byte from %00 is kept in an abstract name but rules out a path. An
    // entry with both a path and an abstract name, or with two paths, names no socket.
    for (const Case& test : std::vector<Case>{
             {"unix:path=/run/dbus/system_bus_socket", "path /run/dbus/system_bus_socket"},
             {"unix:path=/tmp/bus,guid=0123456789abcdef", "path /tmp/bus"},
             {"unix:abstract=/tmp/dbus-x,guid=01", "abstract /tmp/dbus-x"},
             {"tcp:host=localhost,port=1;unix:path=/x", "path /x"},
             {"unix:tmpdir=/tmp;unix:runtime=yes;unix:path=/y", "path /y"},
             {"unix:path=/a%20b%2c%3Bc%25", "path /a b,;c%"},
             {"unix:path=/broken%2;unix:path=/broken%zz;unix:path=/good", "path /good"},
             {"unix:abstract=%00x", "abstract "s + '\0' + "x"},
             {"unix:path=" + longest_path, "path " + longest_path},
             {"unix:path=" + longest_path + "p", none},
             {"unix:path=/%00x", none},
             {"unix:path=/a,abstract=b", none},
             {"unix:path=/a,path=/b", none},
             {"unix:path=", none},
             {"unix:path", none},
             {"UNIX:path=/x", none},
             {"tcp:host=localhost,port=1", none},
             {"", none},
         }) {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(describe(bus::socket_in_address(test.address)), test.expected);
    }
}

// Each decimal digit becomes the two hex digits of its ASCII code: 1000 is the text "1000", hence
// 31 30 30 30. The largest 32-bit number has ten digits and so gives twenty. The expected texts
// need their s suffix, because the request starts with a NUL byte, at which a plain literal would
// end.
TEST(BusAuthentication, TheRequestNamesTheUserInHexDigitsOfItsDecimalNumber) {
    EXPECT_EQ(bus::authentication_request(0), "\0AUTH EXTERNAL 30\r\n"s);
    EXPECT_EQ(bus::authentication_request(1000), "\0AUTH EXTERNAL 31303030\r\n"s);
    EXPECT_EQ(bus::authentication_request(4294967295U),
              "\0AUTH EXTERNAL 34323934393637323935\r\n"s);
}

// The length tells a caller how many bytes the answer took, so that it knows where the bytes after
// the line begin.
TEST(BusAuthentication, OnlyOkAcceptsAndAnAnswerEndsAtItsLine) {
    using State = bus::AuthenticationAnswer::State;
    struct Case {
        std::string input;
        State state;
        std::size_t length;
    };
    // The length includes the line end: "OK ", 32 digits, CR and LF make 3 + 32 + 2 = 37. In the
    // row with bytes behind the line it is 7, which leaves those bytes alone. Without a line end
    // the length is 0; 100 such bytes may still grow into an answer, while 600 are already
    // malformed. A line that is too long but does end is malformed with its full length, 3 + 600 +
    // 2 = 605.
    for (const Case& test : std::vector<Case>{
             {"", State::incomplete, 0},
             {"OK 0123456789abcdef0123456789abcdef", State::incomplete, 0},
             {"OK 0123456789abcdef0123456789abcdef\r\n", State::accepted, 37},
             {"OK 01\r\nlDATA", State::accepted, 7},
             {"REJECTED EXTERNAL\r\n", State::refused, 19},
             {"REJECTED\r\n", State::refused, 10},
             {"ERROR \"unknown command\"\r\n", State::refused, 25},
             {"OK\r\n", State::malformed, 4},
             {"OK \r\n", State::malformed, 5},
             {"OKAY 01\r\n", State::malformed, 9},
             {"REJECTEDX\r\n", State::malformed, 11},
             {"DATA\r\n", State::malformed, 6},
             {std::string(100, 'x'), State::incomplete, 0},
             {std::string(600, 'x'), State::malformed, 0},
             {"OK " + std::string(600, '0') + "\r\n", State::malformed, 605},
         }) {
        // Cut to 40 characters, as some inputs run to 600 and more.
        SCOPED_TRACE(test.input.substr(0, 40));
        const auto answer = bus::authentication_answer(test.input);
        EXPECT_EQ(answer.state, test.state);
        EXPECT_EQ(answer.length, test.length);
    }
}

// For bytes that have to be accepted. A refusal is recorded as a failure with the reader's reason,
// and the empty message returned then lets the test go on to its other checks.
bus::Message parsed(const std::string& bytes) {
    auto result = bus::parse_message(bytes);
    if (const auto* problem = std::get_if<std::string_view>(&result)) {
        ADD_FAILURE() << "refused: " << *problem;
        return {};
    }
    return std::get<bus::Message>(result);
}

// The counterpart of parsed() for tables of refusals. It gives the reader's reason, or
// "(accepted)" for a whole message, so that rows which must pass can stand beside rows which must
// not.
std::string problem_of(const std::string& bytes) {
    const auto result = bus::parse_message(bytes);
    if (const auto* problem = std::get_if<std::string_view>(&result)) {
        return std::string(*problem);
    }
    return "(accepted)";
}

// The bytes a string argument takes, written by the tests' own writer.
std::string strings_as_written(ByteOrder order, std::vector<std::string_view> strings) {
    WireWriter writer(order);
    for (const auto text : strings) {
        writer.text(text);
    }
    return writer.bytes();
}

// The library writes a call and its own reader takes it apart again. That alone could miss a
// mistake which both share, so the body is also compared with bytes from the tests' writer.
TEST(BusCall, ReadsBackWithEveryFieldAndItsStringsAsTheTestsWriterWritesThem) {
    const std::vector<std::string_view> arguments{"org.freedesktop.RealtimeKit1", "RTTimeUSecMax"};
    const std::string bytes =
        bus::method_call_message(4, {.destination = "org.freedesktop.RealtimeKit1",
                                     .path = "/org/freedesktop/RealtimeKit1",
                                     .interface = "org.freedesktop.DBus.Properties",
                                     .member = "Get",
                                     .arguments = arguments});
    EXPECT_EQ(bytes[0], host_order == ByteOrder::little ? 'l' : 'B');
    // The lengths declared in the header have to add up to exactly the bytes written.
    const auto extent = bus::message_extent(bytes);
    EXPECT_EQ(extent.state, bus::MessageExtent::State::complete);
    EXPECT_EQ(extent.length, bytes.size());
    const bus::Message call = parsed(bytes);
    EXPECT_EQ(call.type, static_cast<std::uint8_t>(bus::MessageType::method_call));
    EXPECT_EQ(call.serial, 4u);
    EXPECT_EQ(call.destination, "org.freedesktop.RealtimeKit1");
    EXPECT_EQ(call.path, "/org/freedesktop/RealtimeKit1");
    EXPECT_EQ(call.interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(call.member, "Get");
    EXPECT_EQ(call.signature, "ss");
    // Each string's length has to start at a multiple of four. The first string takes 4 + 28 + 1 =
    // 33 bytes, three zero bytes follow, and the second takes 4 + 13 + 1 = 18 from offset 36,
    // which makes 54 in all.
    EXPECT_EQ(call.body, strings_as_written(host_order, arguments));

    const std::string hello = bus::method_call_message(1, {.destination = "org.freedesktop.DBus",
                                                           .path = "/org/freedesktop/DBus",
                                                           .interface = "org.freedesktop.DBus",
                                                           .member = "Hello",
                                                           .arguments = {}});
    // Without arguments the reader has to report both the signature and the body as empty.
    const bus::Message without_arguments = parsed(hello);
    EXPECT_EQ(without_arguments.member, "Hello");
    EXPECT_EQ(without_arguments.signature, "");
    EXPECT_EQ(without_arguments.body, "");
}

TEST(BusReply, ReadsEveryKindOfMessageInEitherByteOrder) {
    for (const ByteOrder order : both_orders) {
        SCOPED_TRACE(name_of(order));
        const std::string small = wire::marshal(wire::property_reply(order, 2, 'i', -15));
        const bus::Message small_reply = parsed(small);
        EXPECT_EQ(small_reply.big_endian, order == ByteOrder::big);
        EXPECT_EQ(small_reply.type, static_cast<std::uint8_t>(bus::MessageType::method_return));
        // The reply's own serial, 7002, differs from the one it answers, 2, so a reader that mixed
        // up the two would fail here.
        EXPECT_EQ(small_reply.serial, 7002u);
        EXPECT_EQ(small_reply.reply_serial, 2u);
        EXPECT_EQ(small_reply.sender, ":1.5");
        EXPECT_EQ(small_reply.destination, ":1.42");
        EXPECT_EQ(std::get<std::int64_t>(bus::property_value(small_reply, 'i')), -15);

        // Beyond what 32 bits hold, and negative, so that every byte counts.
        for (const std::int64_t value : {std::int64_t{5'000'000'000}, std::int64_t{-2}}) {
            // 5000000000 is 1 in the upper 32 bits and 705032704 in the lower, so reading one
            // half, or the halves in the wrong order, gives another number.
            const std::string large = wire::marshal(wire::property_reply(order, 4, 'x', value));
            EXPECT_EQ(std::get<std::int64_t>(bus::property_value(parsed(large), 'x')), value);
        }

        const std::string error = wire::marshal(
            wire::error_reply(order, 3, "org.freedesktop.DBus.Error.AccessDenied", "not for you"));
        const bus::Message error_reply = parsed(error);
        EXPECT_EQ(error_reply.type, static_cast<std::uint8_t>(bus::MessageType::error));
        EXPECT_EQ(error_reply.reply_serial, 3u);
        EXPECT_EQ(error_reply.error_name, "org.freedesktop.DBus.Error.AccessDenied");
        EXPECT_EQ(bus::error_text(error_reply), "not for you");
        // With no text, or an empty one, the error's name takes its place, so the caller still has
        // something to show.
        for (const auto& text : {std::optional<std::string>(), std::optional<std::string>("")}) {
            const std::string nameless = wire::marshal(
                wire::error_reply(order, 3, "org.freedesktop.DBus.Error.Failed", text));
            EXPECT_EQ(bus::error_text(parsed(nameless)), "org.freedesktop.DBus.Error.Failed");
        }

        const std::string signal = wire::marshal(wire::name_acquired(order));
        const bus::Message name_acquired = parsed(signal);
        EXPECT_EQ(name_acquired.type, static_cast<std::uint8_t>(bus::MessageType::signal));
        // A signal answers no call, which shows as serial 0. No message can have that serial as
        // its own, since the reader refuses it.
        EXPECT_EQ(name_acquired.reply_serial, 0u);
        EXPECT_EQ(name_acquired.path, "/org/freedesktop/DBus");
        EXPECT_EQ(name_acquired.interface, "org.freedesktop.DBus");
        EXPECT_EQ(name_acquired.member, "NameAcquired");
        EXPECT_EQ(name_acquired.body, strings_as_written(order, {":1.42"}));
    }
}

// Fields of codes the protocol may add later hold values of any type: the
// reader passes over each whole, containers and nested variants too.
TEST(BusReply, PassesOverHeaderFieldsItDoesNotKnowAndMessagesOfLaterTypes) {
    for (const ByteOrder order : both_orders) {
        SCOPED_TRACE(name_of(order));
        TestMessage message = wire::property_reply(order, 3, 'i', 7);
        // To get past an unknown field the reader has to walk its value by the signature, with the
        // right size and padding for each part; one byte too many or too few and the fields behind
        // it are misread. The last field is an empty dictionary: its length is 0, yet the padding
        // to 8 that its first entry would need is still there.
        message.extra_fields = {
            [](WireWriter& w) { w.byte(9).signature("u").uint32(0); },  // no descriptors
            [](WireWriter& w) { w.byte(100).signature("ay").uint32(3).raw("abc"); },
            [](WireWriter& w) {
                // The array's length, 16, counts its two structs of two 4-byte numbers but not the
                // padding before the first, which has to be skipped separately.
                w.byte(101).signature("a(ii)").uint32(16).pad_to(8);
                w.uint32(1).uint32(2).uint32(3).uint32(4);
            },
            [](WireWriter& w) {
                // One struct mixes values of 1, 2, 4 and 8 bytes with the three kinds of text, so
                // a wrong size or alignment for one of them shifts those after it. The boolean
                // takes four bytes, and the signature at the end has a length of one byte where
                // the string and the path have four.
                w.byte(102).signature("(ybnqiuxtdsog)").pad_to(8).byte(1).uint32(1).uint16(2);
                w.uint16(3).uint32(4).uint32(5).uint64(6).uint64(7).uint64(8).text("s");
                w.text("/o").signature("a{sv}");
            },
            [](WireWriter& w) {
                // Three variants deep, counting the field's own: it holds a variant, which holds
                // another, which holds the struct.
                w.byte(103).signature("v").signature("v").signature("(is)").pad_to(8);
                w.uint32(1).text("inner");
            },
            [](WireWriter& w) { w.byte(104).signature("a{sv}").uint32(0).pad_to(8); },
        };
        const std::string bytes = wire::marshal(message);
        const bus::Message reply = parsed(bytes);
        EXPECT_EQ(reply.reply_serial, 3u);
        EXPECT_EQ(std::get<std::int64_t>(bus::property_value(reply, 'i')), 7);

        // A type the reader has no name for is handed on with its number, whereas type 0 is
        // refused, as the table further down shows.
        message.type = 9;
        const std::string later = wire::marshal(message);
        EXPECT_EQ(parsed(later).type, 9);
    }
}

// Reads a number without the library's help, to check the layout that the cases below rely on. The
// step through unsigned char matters: a plain char of 0x80 or more may be negative and would then
// set the upper bits when widened. The caller has to keep offset + 4 within the bytes.
std::uint32_t little_endian_uint32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + index]))
                 << (8 * index);
    }
    return value;
}

// Overwrites four bytes of a copy, so the size stays the same. The number is written
// little-endian, so the message has to be little-endian too.
std::string with_uint32(std::string bytes, std::size_t offset, std::uint32_t value) {
    WireWriter writer(ByteOrder::little);
    writer.uint32(value);
    bytes.replace(offset, 4, writer.bytes());
    return bytes;
}

// Changes one byte of a copy. An offset outside the message throws from at(), where a plain index
// would write past the end.
std::string with_byte(std::string bytes, std::size_t offset, char value) {
    bytes.at(offset) = value;
    return bytes;
}

// Adds the field to a copy, so that one message can serve many cases.
TestMessage with_field(TestMessage message, std::function<void(WireWriter&)> field) {
    message.extra_fields.push_back(std::move(field));
    return message;
}

// A field whose value is `count` variants, each holding the next, the
// innermost a byte.
std::function<void(WireWriter&)> nested_variants(int count) {
    // The first and the last signature stand for two of the variants and the loop adds the rest:
    // for 8 it runs from 2 to 7, which gives 1 + 6 + 1. The count has to be at least 2. The cases
    // below use 8, the deepest nesting the reader accepts, and 9.
    return [count](WireWriter& w) {
        w.byte(100).signature("v");
        for (int variant = 2; variant < count; ++variant) {
            w.signature("v");
        }
        w.signature("y").byte(1);
    };
}

// Most cases damage one good message in a single place. Comparing the exact reason keeps a case
// from passing because the reader stumbled over something else.
TEST(BusReply, RefusesBytesThatAreNotAWholeMessage) {
    const TestMessage reply = wire::property_reply(ByteOrder::little, 2, 'x', 1);
    const std::string good = wire::marshal(reply);
    // Its fields: the sender at 16, whose string ends at 29 and is padded to
    // 32; the reply serial, the destination and the signature, which ends at
    // 63; one byte of padding; the body, a variant of 16 bytes whose value is
    // aligned to 8 after three bytes of signature.
    ASSERT_EQ(little_endian_uint32(good, 12), 47u);
    // The cases use fixed offsets, so the test stops here if the layout differs. The fields run
    // from 16 to 63, which makes 47; the body starts at 64, and its 16 bytes bring the total to
    // 80.
    ASSERT_EQ(good.size(), 80u);
    ASSERT_EQ(problem_of(good), "(accepted)");
    const std::string beyond = "a declared length beyond 64 KiB";
    const std::string padding = "alignment padding that is not zero";
    // Builds the good reply with one more field, so that this field is what the reader has to
    // object to.
    const auto with = [&reply](std::function<void(WireWriter&)> field) {
        return wire::marshal(with_field(reply, std::move(field)));
    };
    TestMessage unanswering = reply;
    unanswering.reply_serial.reset();
    // An error with an empty name has to be refused as one without a name.
    TestMessage nameless_error = wire::error_reply(ByteOrder::little, 2, "", "why");
    TestMessage bad_signature = reply;
    // This opens a struct and does not close it.
    bad_signature.signature = "(";
    TestMessage unsigned_body = reply;
    // The body's bytes stay, with no field left to say what they hold.
    unsigned_body.signature.reset();
    struct Case {
        std::string name;
        std::string bytes;
        std::string problem;
    };
    // The body's length sits at offset 4 and that of the header fields at 12. Lengths of 40000
    // each are within 64 KiB, but not their sum, 80000. With the fields declared as 39 bytes the
    // header ends at 55, past the destination but short of the signature field at 56; a body of 24
    // then keeps the total at 56 + 24 = 80, so the total length gives nothing away. Offsets 30 and
    // 63 are padding of the header, 68 is padding of the body.
    for (const Case& test : std::vector<Case>{
             {"cut short by a byte", good.substr(0, good.size() - 1), "it ends early"},
             {"cut inside its fixed header", good.substr(0, 15), "it ends early"},
             {"followed by a byte", good + '\0', "bytes beyond its declared length"},
             {"a body declared longer than 64 KiB", with_uint32(good, 4, 64 * 1024 + 1), beyond},
             {"header fields declared longer than 64 KiB", with_uint32(good, 12, 0xffffffff),
              beyond},
             {"a header and body that together pass 64 KiB",
              with_uint32(with_uint32(good, 4, 40000), 12, 40000), beyond},
             {"no byte order flag", with_byte(good, 0, 'x'),
              "no byte order flag where a message starts"},
             {"protocol version 2", with_byte(good, 3, 2), "a protocol version other than 1"},
             {"serial 0", with_uint32(good, 8, 0), "serial number 0"},
             {"type 0", with_byte(good, 1, 0), "message type 0"},
             {"padding between header fields", with_byte(good, 30, 1), padding},
             {"padding after the header", with_byte(good, 63, 1), padding},
             // The body is the property reader's to check, as the next test does.
             {"padding inside the body", with_byte(good, 64 + 4, 1), "(accepted)"},
             {"a field past the header's declared end",
              with_uint32(with_uint32(good, 12, 39), 4, 24),
              "a header field beyond the header's declared length"},
             {"a reply without its reply serial", wire::marshal(unanswering),
              "a reply without the serial it answers"},
             {"an error without its name", wire::marshal(nameless_error),
              "an error without its name or the serial it answers"},
             {"a reply serial given twice",
              with([](WireWriter& w) { w.byte(5).signature("u").uint32(9); }),
              "a header field given twice"},
             {"a member that is a number",
              with([](WireWriter& w) { w.byte(3).signature("u").uint32(9); }),
              "a header field of the wrong type"},
             {"a known field in a variant of two types",
              with([](WireWriter& w) { w.byte(3).signature("ss").text("a").text("b"); }),
              "a header field of the wrong type"},
             {"field 0", with([](WireWriter& w) { w.byte(0).signature("y").byte(0); }),
              "header field 0"},
             {"a string longer than the message",
              with([](WireWriter& w) { w.byte(2).signature("s").uint32(5000).raw("abc"); }),
              "it ends early"},
             {"a string without its NUL",
              with([](WireWriter& w) { w.byte(2).signature("s").uint32(3).raw("abcX"); }),
              "a string that is not terminated by its only NUL byte"},
             {"a string with a NUL inside",
              with([](WireWriter& w) { w.byte(2).signature("s").uint32(3).raw("a\0c\0"s); }),
              "a string that is not terminated by its only NUL byte"},
             {"an unbalanced signature", wire::marshal(bad_signature), "invalid signature"},
             {"an unknown field's empty signature",
              with([](WireWriter& w) { w.byte(100).signature(""); }), "invalid signature"},
             {"an unknown field's type code",
              with([](WireWriter& w) { w.byte(100).signature("z").byte(0); }), "invalid signature"},
             {"an unknown field's array longer than the message",
              with([](WireWriter& w) { w.byte(100).signature("ay").uint32(5000); }),
              "it ends early"},
             {"an unknown field's boolean of 2",
              with([](WireWriter& w) { w.byte(100).signature("b").uint32(2); }),
              "a boolean that is neither 0 nor 1"},
             {"eight variants one inside the other", with(nested_variants(8)), "(accepted)"},
             {"nine variants one inside the other", with(nested_variants(9)),
              "variants nested too deeply"},
             {"a body without a signature", wire::marshal(unsigned_body),
              "a body without a signature"},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(problem_of(test.bytes), test.problem);
    }
}

// A reply to a call, with the body and its signature as given.
std::string reply_with_body(std::string signature, std::function<void(WireWriter&)> body,
                            ByteOrder order = ByteOrder::big) {
    // Borrows the header of an ordinary property reply. The signature and the body are set
    // separately, so a case can make them disagree or let the body stop short.
    TestMessage message = wire::property_reply(order, 2, 'i', 0);
    message.signature = std::move(signature);
    message.body = std::move(body);
    return wire::marshal(message);
}

// Each of these messages has to get through parsed(), because parse_message does not look into the
// body; the refusal has to come from property_value.
TEST(BusReply, APropertysValueMustBeAVariantOfItsTypeAndNothingMore) {
    struct Case {
        std::string name;
        std::string bytes;
        char type;
        std::string expected;
    };
    // The type asked for has to match exactly, so even an int32 is not widened to an int64. The
    // value cut short has three bytes of signature, five of padding and then four of its eight
    // bytes. In the last case five raw bytes stand where the padding belongs, the first of them 1;
    // the value still starts at 8, so the padding is all that is wrong.
    for (const Case& test : std::vector<Case>{
             {"an int32 where an int32 is asked",
              wire::marshal(wire::property_reply(ByteOrder::big, 2, 'i', 20)), 'i', "20"},
             {"an int64 where an int32 is asked",
              wire::marshal(wire::property_reply(ByteOrder::big, 2, 'x', 20)), 'i',
              "unexpected reply: a value of type 'x', not 'i'"},
             {"an int32 where an int64 is asked",
              wire::marshal(wire::property_reply(ByteOrder::big, 2, 'i', 20)), 'x',
              "unexpected reply: a value of type 'i', not 'x'"},
             {"a bare int32, not in a variant",
              reply_with_body("i", [](WireWriter& w) { w.uint32(20); }), 'i',
              "unexpected reply: its body is of type 'i', not a variant"},
             {"a string in the variant",
              reply_with_body("v", [](WireWriter& w) { w.signature("s").text("20"); }), 'i',
              "unexpected reply: a value of type 's', not 'i'"},
             {"bytes after the value",
              reply_with_body("v", [](WireWriter& w) { w.signature("i").uint32(20).byte(0); }), 'i',
              "unexpected reply: bytes after the value"},
             {"an int64 cut short",
              reply_with_body("v", [](WireWriter& w) { w.signature("x").pad_to(8).uint32(1); }),
              'x', "unexpected reply: it ends early"},
             {"an int64 after padding that is not zero",
              reply_with_body("v",
                              [](WireWriter& w) { w.signature("x").raw("\1\0\0\0\0"s).uint64(1); }),
              'x', "unexpected reply: alignment padding that is not zero"},
         }) {
        SCOPED_TRACE(test.name);
        const auto value = bus::property_value(parsed(test.bytes), test.type);
        const auto* number = std::get_if<std::int64_t>(&value);
        // A number is compared as text, so that one column can hold either a value or a reason.
        EXPECT_EQ(number ? std::to_string(*number) : std::get<std::string>(value), test.expected);
    }
}

// NameHasOwner's answer, whether the broker runs: one boolean, 0 or 1.
TEST(BusReply, ABooleanIsZeroOrOneAndNothingMore) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    // A boolean takes four bytes on the wire, so a 2 fits and has to be caught by its value, while
    // a single byte is cut short. True comes in both byte orders: read in the wrong one, 1 would
    // be 16777216.
    for (const Case& test : std::vector<Case>{
             {"true, little-endian",
              reply_with_body(
                  "b", [](WireWriter& w) { w.uint32(1); }, ByteOrder::little),
              "true"},
             {"false, big-endian", reply_with_body("b", [](WireWriter& w) { w.uint32(0); }),
              "false"},
             {"true, big-endian", reply_with_body("b", [](WireWriter& w) { w.uint32(1); }), "true"},
             {"a boolean of 2", reply_with_body("b", [](WireWriter& w) { w.uint32(2); }),
              "unexpected reply: a boolean of 2"},
             {"a uint32, not a boolean", reply_with_body("u", [](WireWriter& w) { w.uint32(1); }),
              "unexpected reply: its body is of type 'u', not a boolean"},
             {"cut short", reply_with_body("b", [](WireWriter& w) { w.byte(1); }),
              "unexpected reply: it ends early"},
             {"bytes after the value",
              reply_with_body("b", [](WireWriter& w) { w.uint32(1).byte(0); }),
              "unexpected reply: bytes after the value"},
         }) {
        SCOPED_TRACE(test.name);
        const auto value = bus::boolean_value(parsed(test.bytes));
        const auto* boolean = std::get_if<bool>(&value);
        // True and false are spelled out to share the column with the reasons.
        EXPECT_EQ(boolean ? (*boolean ? "true" : "false") : std::get<std::string>(value),
                  test.expected);
    }
}

// Messages follow one another on the connection without separators, so a reader has to learn from
// each header where the next message starts.
TEST(BusStream, EachMessageIsMeasuredFromItsFixedHeaderAlone) {
    const std::string first = wire::marshal(wire::hello_reply(ByteOrder::little, 1));
    const std::string second = wire::marshal(wire::name_acquired(ByteOrder::big));
    const std::string stream = first + second;
    using State = bus::MessageExtent::State;
    const auto at_front = bus::message_extent(stream);
    EXPECT_EQ(at_front.state, State::complete);
    EXPECT_EQ(at_front.length, first.size());
    // The second message has the other byte order, so its lengths have to be read by its own flag
    // and not by that of the first.
    const auto behind = bus::message_extent(std::string_view(stream).substr(first.size()));
    EXPECT_EQ(behind.state, State::complete);
    EXPECT_EQ(behind.length, second.size());
    // The last of the lengths occupies bytes 12 to 15, so 15 bytes are one too few to measure the
    // message.
    for (const std::size_t arrived : {std::size_t{0}, std::size_t{15}}) {
        EXPECT_EQ(bus::message_extent(second.substr(0, arrived)).state, State::incomplete);
    }
    const auto header_only = bus::message_extent(second.substr(0, 16));
    EXPECT_EQ(header_only.state, State::incomplete);
    // The full length is known although the rest has not arrived, so a caller can tell how many
    // bytes to wait for. It is 16 plus the header fields, rounded up to a multiple of 8, plus the
    // body: for the reply taken apart above, 16 + 47 = 63, rounded to 64, plus 16 gives 80.
    EXPECT_EQ(header_only.length, second.size());
}

}  // namespace
