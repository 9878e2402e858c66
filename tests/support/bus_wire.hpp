#pragma once

// Messages of the system bus written the plain way, in either byte order, for
// the tests and the fuzzer that feed the library's reader. Written apart from
// the library's own writer, so that the two cannot share a mistake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::bus_wire {

enum class ByteOrder { little, big };

// Appends values, each aligned from the start of what it has written.
class WireWriter {
  public:
    explicit WireWriter(ByteOrder order) : order_(order) {}

    WireWriter& byte(std::uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    WireWriter& pad_to(std::size_t alignment) {
        while (bytes_.size() % alignment != 0) {
            bytes_.push_back('\0');
        }
        return *this;
    }
    WireWriter& uint16(std::uint16_t value) { return pad_to(2).number(value, 2); }
    WireWriter& uint32(std::uint32_t value) { return pad_to(4).number(value, 4); }
    WireWriter& uint64(std::uint64_t value) { return pad_to(8).number(value, 8); }
    // A string or an object path.
    WireWriter& text(std::string_view value) {
        uint32(static_cast<std::uint32_t>(value.size()));
        bytes_ += value;
        return byte(0);
    }
    WireWriter& signature(std::string_view value) {
        byte(static_cast<std::uint8_t>(value.size()));
        bytes_ += value;
        return byte(0);
    }
    WireWriter& raw(std::string_view value) {
        bytes_ += value;
        return *this;
    }

    ByteOrder order() const { return order_; }
    const std::string& bytes() const { return bytes_; }

  private:
    WireWriter& number(std::uint64_t value, std::size_t size) {
        for (std::size_t index = 0; index < size; ++index) {
            const std::size_t shift = order_ == ByteOrder::little ? index : size - 1 - index;
            bytes_.push_back(static_cast<char>((value >> (8 * shift)) & 0xff));
        }
        return *this;
    }

    ByteOrder order_;
    std::string bytes_;
};

enum FieldCode : std::uint8_t {
    path_code = 1,
    interface_code = 2,
    member_code = 3,
    error_name_code = 4,
    reply_serial_code = 5,
    destination_code = 6,
    sender_code = 7,
    signature_code = 8,
};

inline constexpr std::uint8_t method_call_type = 1;
inline constexpr std::uint8_t method_return_type = 2;
inline constexpr std::uint8_t error_type = 3;
inline constexpr std::uint8_t signal_type = 4;

// A message as its fields say it; marshal() writes it. Fields left empty are
// left out; `extra_fields` each write a whole field of their own, after the
// others, for fields the reader must pass over.
struct TestMessage {
    ByteOrder order = ByteOrder::little;
    std::uint8_t type = method_return_type;
    std::uint8_t flags = 0;
    std::uint32_t serial = 1;
    std::optional<std::uint32_t> reply_serial;
    std::optional<std::string> sender;
    std::optional<std::string> destination;
    std::optional<std::string> path;
    std::optional<std::string> interface;
    std::optional<std::string> member;
    std::optional<std::string> error_name;
    std::optional<std::string> signature;
    // Writes the body; its writer starts at the body, which starts aligned to 8.
    std::function<void(WireWriter&)> body;
    std::vector<std::function<void(WireWriter&)>> extra_fields;
};

inline std::string marshal(const TestMessage& message) {
    WireWriter body(message.order);
    if (message.body) {
        message.body(body);
    }
    WireWriter header(message.order);
    header.byte(message.order == ByteOrder::little ? 'l' : 'B')
        .byte(message.type)
        .byte(message.flags)
        .byte(1)
        .uint32(static_cast<std::uint32_t>(body.bytes().size()))
        .uint32(message.serial)
        .uint32(0);  // the fields' length, set below
    const auto text_field = [&header](std::uint8_t code, char type,
                                      const std::optional<std::string>& value) {
        if (value) {
            header.pad_to(8).byte(code).signature(std::string_view(&type, 1)).text(*value);
        }
    };
    text_field(sender_code, 's', message.sender);
    if (message.reply_serial) {
        header.pad_to(8).byte(reply_serial_code).signature("u").uint32(*message.reply_serial);
    }
    text_field(destination_code, 's', message.destination);
    text_field(path_code, 'o', message.path);
    text_field(interface_code, 's', message.interface);
    text_field(member_code, 's', message.member);
    text_field(error_name_code, 's', message.error_name);
    if (message.signature) {
        header.pad_to(8).byte(signature_code).signature("g").signature(*message.signature);
    }
    for (const auto& write_field : message.extra_fields) {
        header.pad_to(8);
        write_field(header);
    }
    std::string bytes = header.bytes();
    const std::size_t fields_length = bytes.size() - 16;
    WireWriter length(message.order);
    length.uint32(static_cast<std::uint32_t>(fields_length));
    bytes.replace(12, 4, length.bytes());
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    return bytes + body.bytes();
}

// What the bus passes on from the broker for Properties.Get: a variant of type
// `type`, 'i' or 'x', holding `value`.
inline TestMessage property_reply(ByteOrder order, std::uint32_t reply_serial, char type,
                                  std::int64_t value) {
    TestMessage message;
    message.order = order;
    message.serial = 7000 + reply_serial;
    message.reply_serial = reply_serial;
    message.sender = ":1.5";
    message.destination = ":1.42";
    message.signature = "v";
    message.body = [type, value](WireWriter& body) {
        body.signature(std::string_view(&type, 1));
        if (type == 'x') {
            body.uint64(static_cast<std::uint64_t>(value));
        } else {
            body.uint32(static_cast<std::uint32_t>(value));
        }
    };
    return message;
}

// An error reply, with its message as the first argument where there is one.
inline TestMessage error_reply(ByteOrder order, std::uint32_t reply_serial, std::string name,
                               std::optional<std::string> text) {
    TestMessage message;
    message.order = order;
    message.type = error_type;
    message.serial = 8000 + reply_serial;
    message.reply_serial = reply_serial;
    message.sender = "org.freedesktop.DBus";
    message.destination = ":1.42";
    message.error_name = std::move(name);
    if (text) {
        message.signature = "s";
        message.body = [text = *text](WireWriter& body) { body.text(text); };
    }
    return message;
}

// The reply to Hello: the unique name the bus gave the connection.
inline TestMessage hello_reply(ByteOrder order, std::uint32_t reply_serial) {
    TestMessage message;
    message.order = order;
    message.serial = 1;
    message.reply_serial = reply_serial;
    message.sender = "org.freedesktop.DBus";
    message.destination = ":1.42";
    message.signature = "s";
    message.body = [](WireWriter& body) { body.text(":1.42"); };
    return message;
}

// The bus's reply to NameHasOwner: whether a connection owns the name.
inline TestMessage boolean_reply(ByteOrder order, std::uint32_t reply_serial, bool value) {
    TestMessage message;
    message.order = order;
    message.serial = 2;
    message.reply_serial = reply_serial;
    message.sender = "org.freedesktop.DBus";
    message.destination = ":1.42";
    message.signature = "b";
    message.body = [value](WireWriter& body) { body.uint32(value ? 1 : 0); };
    return message;
}

// The signal the bus sends a new connection after Hello.
inline TestMessage name_acquired(ByteOrder order) {
    TestMessage message;
    message.order = order;
    message.type = signal_type;
    message.serial = 2;
    message.sender = "org.freedesktop.DBus";
    message.destination = ":1.42";
    message.path = "/org/freedesktop/DBus";
    message.interface = "org.freedesktop.DBus";
    message.member = "NameAcquired";
    message.signature = "s";
    message.body = [](WireWriter& body) { body.text(":1.42"); };
    return message;
}

}  // namespace test_support::bus_wire
