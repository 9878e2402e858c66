/*
 * Turns D-Bus values into bytes and received bytes back into values, leaving the socket itself to
 * its caller. A bus address gives the socket to connect to, the authentication pair writes the
 * opening line and judges the server's answer, and method_call_message builds a request. A reply
 * is measured by message_extent from its first 16 bytes, then parsed whole by parse_message, and
 * its body is read by property_value, boolean_value or error_text. Writing goes through
 * MessageWriter and reading through MessageReader, which both count alignment from the first byte
 * they hold. Problems in the input come back as states or as words for the user.
 */
#include "bus/bus_protocol.hpp"

#include <sys/un.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>

namespace kiv::diagnostics::bus {

namespace {

// ---- The address -------------------------------------------------------------

int hex_digit_value(char digit) {
    // Letters of either case are taken. Anything else gives -1, so a caller must test for a
    // negative before it combines two digits.
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

// An address's value with its %xx escapes undone; nothing where one is broken.
std::optional<std::string> unescaped(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (value[index] != '%') {
            text.push_back(value[index]);
            continue;
        }
        // An escape needs three characters, the '%' and two digits. With "%4" at the end only two
        // are left, and reading the second digit would run past the view.
        if (value.size() - index < 3) {
            return std::nullopt;
        }
        const int high = hex_digit_value(value[index + 1]);
        const int low = hex_digit_value(value[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2f" gives 2 * 16 + 15 = 47, a '/'. Only 2 is added to the index because the loop's own
        // step passes the third character.
        text.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    return text;
}

// Calls `each` with every part of `text` between separators, empty ones too.
template <typename Each>
void for_each_part(std::string_view text, char separator, Each each) {
    for (;;) {
        // With no separator left, substr takes npos as "the rest", so the last part is still
        // delivered before the loop ends. "a;;b" gives "a", "" and "b", and an empty text gives
        // one empty part.
        const auto end = text.find(separator);
        each(text.substr(0, end));
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// Room in a socket address for a name: a path needs its terminating NUL, an
// abstract name its leading one.
constexpr std::size_t longest_socket_name = sizeof(sockaddr_un::sun_path) - 1;

// The socket of one "unix:key=value,..." entry, where it names one.
std::optional<SocketName> socket_in_entry(std::string_view entry) {
    constexpr std::string_view unix_transport = "unix:";
    if (!entry.starts_with(unix_transport)) {
        return std::nullopt;
    }
    std::optional<std::string> path;
    std::optional<std::string> abstract;
    bool usable = true;
    // The walk cannot be stopped from inside the lambda, so a bad pair only clears `usable` and
    // the verdict waits until after the last pair.
    for_each_part(entry.substr(unix_transport.size()), ',', [&](std::string_view pair) {
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) {
            usable = false;
            return;
        }
        const std::string_view key = pair.substr(0, equals);
        auto value = unescaped(pair.substr(equals + 1));
        // Other keys, such as guid, have no slot: their value is dropped, but a broken escape in
        // it still spoils the entry.
        std::optional<std::string>* slot = key == "path"       ? &path
                                           : key == "abstract" ? &abstract
                                                               : nullptr;
        // A slot that is already filled means the key was given twice, which leaves no telling
        // which value was meant.
        if (!value || (slot != nullptr && slot->has_value())) {
            usable = false;
        } else if (slot != nullptr) {
            *slot = std::move(value);
        }
    });
    // Both at once is no address at all; neither is a listening-only one, such
    // as unix:tmpdir=.
    if (!usable || path.has_value() == abstract.has_value()) {
        return std::nullopt;
    }
    // Exactly one of the two is set by now. Moving the string out of an optional leaves
    // has_value() true, so the second member still tells which kind it was.
    SocketName socket{path ? std::move(*path) : std::move(*abstract), abstract.has_value()};
    // On Linux sun_path holds 108 bytes, so a name of 107 is the longest taken. A NUL, which %00
    // can bring in, would cut a path short, while an abstract name is counted by its length and
    // may hold one.
    if (socket.name.empty() || socket.name.size() > longest_socket_name ||
        (!socket.abstract && socket.name.find('\0') != std::string::npos)) {
        return std::nullopt;
    }
    return socket;
}

// ---- Signatures --------------------------------------------------------------

bool is_basic_type(char code) {
    // Containers and 'v' are left out on purpose: end_of_complete_type treats them separately.
    return std::string_view("ybnqiuxtdhsog").find(code) != std::string_view::npos;
}

// How a value of the type that starts with `code` is aligned.
std::size_t alignment_of(char code) {
    // Strings and arrays start with a 32-bit length and align as it does, whatever they hold.
    // Bytes, signatures and variants fall to the default, the last two because they start with a
    // one-byte length.
    switch (code) {
        case 'n':
        case 'q':
            return 2;
        case 'b':
        case 'i':
        case 'u':
        case 'h':
        case 's':
        case 'o':
        case 'a':
            return 4;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 1;
    }
}

// Where the single complete type that starts at `start` ends, or npos where
// none does. Containers are followed with a stack of their own, never by
// recursion, so no signature can exhaust the caller's stack.
std::size_t end_of_complete_type(std::string_view signature, std::size_t start) {
    // Holds the closing bracket awaited by each open container, the innermost last. For "a(si)u"
    // from 0, 'a' is passed, '(' pushes ')', 's' and 'i' are read, the ')' empties the stack and 5
    // is returned, where "u" starts.
    std::array<char, 64> open_containers{};
    std::size_t depth = 0;
    std::size_t at = start;
    for (;;) {
        // An 'a' is only a prefix of the type after it, so "aai" is one type. A prefix with
        // nothing behind it fails the check that follows.
        while (at < signature.size() && signature[at] == 'a') {
            ++at;
        }
        if (at == signature.size()) {
            return std::string_view::npos;
        }
        const char code = signature[at++];
        if (code == '(' || code == '{') {
            if (depth == open_containers.size()) {
                return std::string_view::npos;
            }
            open_containers[depth++] = code == '(' ? ')' : '}';
            continue;
        }
        // A closing bracket is only accepted straight after a complete value, further down, so a
        // misplaced one ends up here: "()" and "(i}" both give npos.
        if (!is_basic_type(code) && code != 'v') {
            return std::string_view::npos;
        }
        // One value can complete several containers at once: in "((y))" both brackets are taken
        // after the 'y'.
        while (depth > 0 && at < signature.size() && signature[at] == open_containers[depth - 1]) {
            --depth;
            ++at;
        }
        if (depth == 0) {
            return at;
        }
    }
}

// Exactly one type, no more and no less: "" gives npos and "ii" ends at 1, so neither matches its
// size.
bool is_single_complete_type(std::string_view signature) {
    return end_of_complete_type(signature, 0) == signature.size();
}

// Any number of complete types in a row. None at all is valid too, as in a message without a body.
bool is_valid_signature(std::string_view signature) {
    for (std::size_t at = 0; at < signature.size();) {
        at = end_of_complete_type(signature, at);
        if (at == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// ---- Writing -----------------------------------------------------------------

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the protocol knows only little- and big-endian hosts");
// The first byte of a written message. Declaring the host's own order is what lets MessageWriter
// copy integers as they lie in memory.
constexpr char host_byte_order = std::endian::native == std::endian::little ? 'l' : 'B';

// The division drops the remainder: 13 aligned to 8 is (13 + 7) / 8 * 8 = 16, while 16 stays 16.
// The alignment must not be zero.
std::size_t rounded_up(std::size_t offset, std::size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// Writes values in the host's byte order, each aligned from the message's start.
class MessageWriter {
  public:
    void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    // The gap is filled with NUL bytes because the protocol wants padding to be zero, as
    // MessageReader::align demands in turn.
    void align(std::size_t alignment) { bytes_.resize(rounded_up(bytes_.size(), alignment), '\0'); }
    void uint32(std::uint32_t value) {
        align(4);
        bytes_.resize(bytes_.size() + sizeof value);
        uint32_at(bytes_.size() - sizeof value, value);
    }
    // Overwrites four bytes that are already there, for lengths known only after what they measure
    // has been written. It neither aligns nor grows the buffer, so the offset must come from the
    // fixed layout.
    void uint32_at(std::size_t offset, std::uint32_t value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // The length leaves out the closing NUL: "abc" takes 4 bytes of length, 3 of text and 1 NUL.
    void text(std::string_view value) {
        uint32(static_cast<std::uint32_t>(value.size()));
        bytes_.append(value);
        byte(0);
    }
    // Unlike text, the length is a single unaligned byte, so a caller must keep to 255 codes.
    void signature(std::string_view value) {
        byte(static_cast<std::uint8_t>(value.size()));
        bytes_.append(value);
        byte(0);
    }
    std::size_t size() const { return bytes_.size(); }
    // Moves the buffer out, so this must be the last call on the writer.
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// The numbers that stand in the message. They also index header_field_types and the slots in
// read_header_field, so all three must change together.
enum HeaderField : std::uint8_t {
    path_field = 1,
    interface_field = 2,
    member_field = 3,
    error_name_field = 4,
    reply_serial_field = 5,
    destination_field = 6,
    sender_field = 7,
    signature_field = 8,
    unix_fds_field = 9,
};

// The type each header field that the protocol defines must have.
constexpr std::array<char, 10> header_field_types{'\0', 'o', 's', 's', 's',
                                                  'u',  's', 's', 'g', 'u'};

// Byte order, type, flags and version take a byte each, then come three 32-bit numbers: the body's
// length at 4, the serial at 8 and the header fields' length at 12.
constexpr std::size_t fixed_header_length = 16;

// Writes one header field: its number, the signature of its value and the value. Each field is a
// struct, hence the alignment to 8. Only for fields whose value is text, since a number would need
// another writer call.
void write_text_field(MessageWriter& writer, HeaderField field, std::string_view value) {
    writer.align(8);
    writer.byte(field);
    // The table's entries are single characters with no NUL after them, so the view must be given
    // its length of 1.
    writer.signature(std::string_view(&header_field_types[field], 1));
    if (field == signature_field) {
        writer.signature(value);
    } else {
        writer.text(value);
    }
}

// ---- Reading -----------------------------------------------------------------

constexpr std::string_view ends_early = "it ends early";
constexpr std::string_view invalid_signature = "invalid signature";

// Reads values in a message's byte order, each aligned from the start of the
// bytes given (a message, or its body, which starts aligned to 8). Nothing is
// read beyond them; the first problem met is kept.
class MessageReader {
  public:
    // The bytes are not copied, so they must outlive the reader and the texts it returns. A
    // `position` past 0 starts inside a message while alignment still counts from its first byte.
    MessageReader(std::string_view bytes, bool big_endian, std::size_t position = 0)
        : bytes_(bytes), big_endian_(big_endian), position_(position) {}

    std::size_t position() const { return position_; }
    std::string_view problem() const { return problem_; }

    // The padding up to the alignment must be there and be zero.
    bool align(std::size_t alignment) {
        const std::size_t aligned = rounded_up(position_, alignment);
        if (aligned > bytes_.size()) {
            return fail(ends_early);
        }
        for (; position_ < aligned; ++position_) {
            if (bytes_[position_] != '\0') {
                return fail("alignment padding that is not zero");
            }
        }
        return true;
    }

    // The count is compared with what is left, not added to the position first, so a huge declared
    // length cannot wrap around. This relies on the position never passing the end.
    bool skip(std::size_t count) {
        if (count > bytes_.size() - position_) {
            return fail(ends_early);
        }
        position_ += count;
        return true;
    }

    std::optional<std::uint8_t> byte() {
        if (!skip(1)) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(bytes_[position_ - 1]);
    }

    // Both steps must succeed before number_before looks back over the four bytes just passed.
    std::optional<std::uint32_t> uint32() {
        if (!align(4) || !skip(4)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(number_before(4));
    }

    std::optional<std::uint64_t> uint64() {
        if (!align(8) || !skip(8)) {
            return std::nullopt;
        }
        return number_before(8);
    }

    // A string or an object path: its length, its bytes and a NUL.
    std::optional<std::string_view> text() {
        const auto length = uint32();
        if (!length) {
            return std::nullopt;
        }
        return terminated(*length);
    }

    // A signature: its length in one byte, its type codes and a NUL.
    std::optional<std::string_view> signature() {
        const auto length = byte();
        if (!length) {
            return std::nullopt;
        }
        auto codes = terminated(*length);
        // Checking here lets skip_values follow a variant's signature without meeting an
        // incomplete type.
        if (codes && !is_valid_signature(*codes)) {
            fail(invalid_signature);
            return std::nullopt;
        }
        return codes;
    }

    // Passes over one value of each complete type in `types`, a valid signature.
    // An array is passed over whole by its length, so only variants, whose
    // type the data itself names, need a level of their own.
    bool skip_values(std::string_view types) {
        // A signature being walked and the index of its next code. Level 0 is the caller's, and
        // each level above it is the content of a variant.
        struct Level {
            std::string_view signature;
            std::size_t position = 0;
        };
        std::array<Level, 8> levels{};
        std::size_t depth = 0;
        levels[0] = {types, 0};
        for (;;) {
            Level& level = levels[depth];
            if (level.position == level.signature.size()) {
                if (depth == 0) {
                    return true;
                }
                // A variant's content is done. The level below already stands after its 'v', so it
                // just goes on.
                --depth;
                continue;
            }
            const char code = level.signature[level.position++];
            if (code == 'a') {
                const std::size_t element_end =
                    end_of_complete_type(level.signature, level.position);
                // The length does not count the padding before the first element, which is there
                // even in an empty array. For "at" at offset 0 with length 8, the length fills 0
                // to 3, padding 4 to 7 and the element 8 to 15.
                const auto length = uint32();
                if (!length || !align(alignment_of(level.signature[level.position])) ||
                    !skip(*length)) {
                    return false;
                }
                level.position = element_end;
                continue;
            }
            // An opening bracket aligns to 8 and a closing one to 1, which moves nothing. The
            // members follow as further codes of the same level, so nested structs use up no
            // levels.
            if (!align(alignment_of(code))) {
                return false;
            }
            bool read = true;
            switch (code) {
                case 'y':
                    read = skip(1);
                    break;
                case 'b': {
                    const auto value = uint32();
                    // fail returns false, so a bad value leaves its words in the reader and stops
                    // the walk at once.
                    read = value && (*value <= 1 || fail("a boolean that is neither 0 nor 1"));
                    break;
                }
                case 'n':
                case 'q':
                    read = skip(2);
                    break;
                case 'i':
                case 'u':
                case 'h':
                    read = skip(4);
                    break;
                case 'x':
                case 't':
                case 'd':
                    read = skip(8);
                    break;
                case 's':
                case 'o':
                    read = text().has_value();
                    break;
                case 'g':
                    read = signature().has_value();
                    break;
                case 'v': {
                    const auto inner = signature();
                    if (!inner) {
                        return false;
                    }
                    // A signature may list several types or none, but a variant holds exactly one
                    // value.
                    if (!is_single_complete_type(*inner)) {
                        return fail(invalid_signature);
                    }
                    // Eight levels leave room for seven variants inside one another, and an eighth
                    // is turned down before it could write past the array.
                    if (depth + 1 == levels.size()) {
                        return fail("variants nested too deeply");
                    }
                    levels[++depth] = {*inner, 0};
                    break;
                }
                default:  // a struct's or dict entry's brackets, aligned above
                    break;
            }
            if (!read) {
                return false;
            }
        }
    }

  private:
    bool fail(std::string_view problem) {
        if (problem_.empty()) {
            problem_ = problem;
        }
        return false;
    }

    // The unsigned number in the `size` bytes before the position.
    std::uint64_t number_before(std::size_t size) const {
        // Big-endian 00 00 01 02 puts the third byte at shift 8 and the fourth at 0, giving 256 +
        // 2 = 258. Little-endian 02 01 00 00 gives the same. Building it by shifts works whatever
        // the host's order.
        std::uint64_t value = 0;
        for (std::size_t index = 0; index < size; ++index) {
            const auto byte = static_cast<std::uint8_t>(bytes_[position_ - size + index]);
            value |= std::uint64_t{byte} << (8 * (big_endian_ ? size - 1 - index : index));
        }
        return value;
    }

    std::optional<std::string_view> terminated(std::size_t length) {
        // The equality keeps room for the NUL: with 4 bytes left a length of 3 fits and one of 4
        // does not.
        if (length >= bytes_.size() - position_) {
            fail(ends_early);
            return std::nullopt;
        }
        const std::string_view value = bytes_.substr(position_, length);
        if (bytes_[position_ + length] != '\0' || value.find('\0') != std::string_view::npos) {
            fail("a string that is not terminated by its only NUL byte");
            return std::nullopt;
        }
        position_ += length + 1;
        return value;
    }

    std::string_view bytes_;
    bool big_endian_ = false;
    std::size_t position_ = 0;
    // Empty as long as nothing failed. It only ever views string literals, so parse_message can
    // return it after the reader is gone.
    std::string_view problem_;
};

// Reads a header field's value into the message, or passes over that of a
// field the protocol may add later. The problem's words when it cannot.
std::string_view read_header_field(MessageReader& reader, std::uint8_t field, std::string_view type,
                                   Message& message) {
    // The signature was found valid when read, but it may still hold no type or several, and a
    // field has one value.
    if (field >= header_field_types.size()) {
        if (!is_single_complete_type(type)) {
            return invalid_signature;
        }
        return reader.skip_values(type) ? "" : reader.problem();
    }
    if (type.size() != 1 || type[0] != header_field_types[field]) {
        return "a header field of the wrong type";
    }
    // Both are plain numbers. That of unix_fds_field is read only to get past it, and is not kept.
    if (field == reply_serial_field || field == unix_fds_field) {
        const auto number = reader.uint32();
        if (number && field == reply_serial_field) {
            message.reply_serial = *number;
        }
        return number ? "" : reader.problem();
    }
    const auto value = field == signature_field ? reader.signature() : reader.text();
    if (!value) {
        return reader.problem();
    }
    // Indexed by field number. Field 0 is turned down by parse_message, and 5 and 9 have returned
    // above, so no null slot is written through and the index stays within the array.
    std::string_view* const slots[] = {
        nullptr, &message.path,        &message.interface, &message.member,   &message.error_name,
        nullptr, &message.destination, &message.sender,    &message.signature};
    *slots[field] = *value;
    return "";
}

// The fields that each type of message cannot do without.
std::string_view missing_header_field(const Message& message) {
    // A type without a case here needs no fields and falls to the empty answer below, so a message
    // of an unfamiliar type still parses.
    switch (static_cast<MessageType>(message.type)) {
        case MessageType::method_call:
            return message.path.empty() || message.member.empty()
                       ? "a call without its path or member"
                       : "";
        case MessageType::method_return:
            return message.reply_serial == 0 ? "a reply without the serial it answers" : "";
        case MessageType::error:
            return message.reply_serial == 0 || message.error_name.empty()
                       ? "an error without its name or the serial it answers"
                       : "";
        case MessageType::signal:
            return message.path.empty() || message.interface.empty() || message.member.empty()
                       ? "a signal without its path, interface or member"
                       : "";
    }
    return "";
}

}  // namespace

// The first usable entry wins and the others are passed over: "tcp:host=x;unix:path=/run/a" gives
// the path /run/a. The words are returned only when no entry is usable.
std::variant<SocketName, std::string> socket_in_address(std::string_view address) {
    std::optional<SocketName> socket;
    for_each_part(address, ';', [&socket](std::string_view entry) {
        if (!socket) {
            socket = socket_in_entry(entry);
        }
    });
    if (socket) {
        return std::move(*socket);
    }
    return std::string("no unix:path= or unix:abstract= entry that names a socket");
}

std::string authentication_request(unsigned uid) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    // The length is given because the text starts with a NUL, at which a plain literal would end:
    // 1 for the NUL, 4 for AUTH, 8 for EXTERNAL and 2 spaces make 15.
    std::string request("\0AUTH EXTERNAL ", 15);
    for (const char digit : std::to_string(uid)) {
        const auto value = static_cast<unsigned char>(digit);
        // The user id is sent as the hex of its decimal digits' characters: '7' is 55, giving
        // "37", so 1000 becomes "31303030".
        request.push_back(hex_digits[value / 16]);
        request.push_back(hex_digits[value % 16]);
    }
    request += "\r\n";
    return request;
}

// Judges the first line of what has arrived so far, which may be only part of it. The number
// returned is how many bytes the line used, 0 while its end is not there.
AuthenticationAnswer authentication_answer(std::string_view input) {
    // An answer is a word and a GUID of 32 hex digits, or a short list of
    // mechanisms; one that has not ended by this length never will.
    constexpr std::size_t longest_line = 512;
    const std::size_t end = input.find("\r\n");
    if (end == std::string_view::npos) {
        return {input.size() > longest_line ? AuthenticationAnswer::State::malformed
                                            : AuthenticationAnswer::State::incomplete,
                0};
    }
    const std::string_view line = input.substr(0, end);
    // The space keeps a longer word such as "ERRORS" from passing as the command. Equality is
    // tested first, so a line that merely starts with the command is longer and the index is
    // within it.
    const auto is_command = [line](std::string_view command) {
        return line == command || (line.starts_with(command) && line[command.size()] == ' ');
    };
    auto state = AuthenticationAnswer::State::malformed;
    if (end > longest_line) {
        state = AuthenticationAnswer::State::malformed;
    } else if (line.starts_with("OK ") && line.size() > 3) {
        state = AuthenticationAnswer::State::accepted;
    } else if (is_command("REJECTED") || is_command("ERROR")) {
        state = AuthenticationAnswer::State::refused;
    }
    // The 2 is the line's "\r\n", so a caller that drops this many bytes stands at whatever came
    // after the line.
    return {state, end + 2};
}

// Writes the fixed header with both lengths as 0, then the fields, padding and body, and fills in
// each length once it is known. Arguments are all sent as strings. The serial must not be 0, which
// is no valid serial and which missing_header_field takes as none given.
std::string method_call_message(std::uint32_t serial, const MethodCall& call) {
    MessageWriter writer;
    writer.byte(host_byte_order);
    writer.byte(static_cast<std::uint8_t>(MessageType::method_call));
    writer.byte(0);    // no flags: a reply is wanted, and the service may be started for it
    writer.byte(1);    // the protocol's version
    writer.uint32(0);  // the body's length, written once known
    writer.uint32(serial);
    writer.uint32(0);  // the header fields' length, likewise
    write_text_field(writer, path_field, call.path);
    write_text_field(writer, interface_field, call.interface);
    write_text_field(writer, member_field, call.member);
    write_text_field(writer, destination_field, call.destination);
    if (!call.arguments.empty()) {
        // One 's' per argument, so two give "ss". Without arguments there is no body, and the
        // field is left out altogether.
        write_text_field(writer, signature_field, std::string(call.arguments.size(), 's'));
    }
    // Taken before the padding, which the fields' length must not count: fields that end at offset
    // 125 have length 109, and the body starts at 128.
    writer.uint32_at(12, static_cast<std::uint32_t>(writer.size() - fixed_header_length));
    writer.align(8);
    const std::size_t body_start = writer.size();
    for (const std::string_view argument : call.arguments) {
        writer.text(argument);
    }
    writer.uint32_at(4, static_cast<std::uint32_t>(writer.size() - body_start));
    return writer.take();
}

// Finds how long the next message is from its fixed header alone, so a caller can tell how much
// more to read. With fewer than 16 bytes no length can be given yet.
MessageExtent message_extent(std::string_view input) {
    if (input.size() < fixed_header_length) {
        return {};
    }
    if (input[0] != 'l' && input[0] != 'B') {
        return {MessageExtent::State::malformed, 0, "no byte order flag where a message starts"};
    }
    if (input[3] != 1) {
        return {MessageExtent::State::malformed, 0, "a protocol version other than 1"};
    }
    MessageReader reader(input.substr(0, fixed_header_length), input[0] == 'B', 4);
    // The 16 bytes are known to be there, and offsets 4, 8 and 12 need no padding, so none of
    // these reads can fail and the results are used untested.
    const std::uint32_t body_length = *reader.uint32();
    reader.skip(4);  // the serial
    const std::uint32_t fields_length = *reader.uint32();
    constexpr std::string_view too_long = "a declared length beyond 64 KiB";
    // Each length is bounded on its own first, so that rounding and adding them below cannot wrap
    // around, even where std::size_t has 32 bits.
    if (body_length > longest_message || fields_length > longest_message) {
        return {MessageExtent::State::malformed, 0, too_long};
    }
    // The padding after the fields is counted although no length declares it: fields of 109 bytes
    // and a body of 20 make 16 + 112 + 20 = 148. The fixed header is a multiple of 8, so rounding
    // the length alone is enough.
    const std::size_t length =
        fixed_header_length + rounded_up(fields_length, 8) + std::size_t{body_length};
    if (length > longest_message) {
        return {MessageExtent::State::malformed, 0, too_long};
    }
    return {
        input.size() >= length ? MessageExtent::State::complete : MessageExtent::State::incomplete,
        length};
}

// Takes exactly one whole message and returns it, or words for the first problem met. The header
// texts in the Message are views into `bytes`, which must stay alive and unchanged while they are
// used.
std::variant<Message, std::string_view> parse_message(std::string_view bytes) {
    const MessageExtent extent = message_extent(bytes);
    if (extent.state == MessageExtent::State::malformed) {
        return extent.problem;
    }
    if (extent.state == MessageExtent::State::incomplete) {
        return ends_early;
    }
    if (extent.length != bytes.size()) {
        return "bytes beyond its declared length";
    }
    Message message;
    message.big_endian = bytes[0] == 'B';
    message.type = static_cast<std::uint8_t>(bytes[1]);
    if (message.type == 0) {
        return "message type 0";
    }
    MessageReader reader(bytes, message.big_endian, 4);
    reader.skip(4);  // the body's length
    // This number and the next are certain to be there, as a complete extent has at least the 16
    // fixed bytes.
    message.serial = *reader.uint32();
    const std::size_t fields_end = fixed_header_length + *reader.uint32();
    if (message.serial == 0) {
        return "serial number 0";
    }
    // One bit for each field number in the table: field 1 sets 2, field 8 sets 256. Higher numbers
    // are not tracked, which also keeps the shift within the type's width.
    unsigned fields_seen = 0;
    while (reader.position() < fields_end) {
        // Padding belongs before a field, not after it, so the last one ends at fields_end and the
        // loop stops there.
        if (!reader.align(8)) {
            return reader.problem();
        }
        const auto field = reader.byte();
        const auto type = reader.signature();
        if (!field || !type) {
            return reader.problem();
        }
        if (*field == 0) {
            return "header field 0";
        }
        if (*field < header_field_types.size()) {
            if ((fields_seen & (1U << *field)) != 0) {
                return "a header field given twice";
            }
            fields_seen |= 1U << *field;
        }
        if (const auto problem = read_header_field(reader, *field, *type, message);
            !problem.empty()) {
            return problem;
        }
        // The reader is bounded by the whole message, not by its header, so a field with too great
        // a length could otherwise take in bytes of the body.
        if (reader.position() > fields_end) {
            return "a header field beyond the header's declared length";
        }
    }
    if (!reader.align(8)) {
        return reader.problem();
    }
    // The body fills the rest, as message_extent measured it.
    message.body = bytes.substr(reader.position());
    if (message.signature.empty() && !message.body.empty()) {
        return "a body without a signature";
    }
    // Fields may come in any order, so what is missing can only be told after the last one.
    if (const auto missing = missing_header_field(message); !missing.empty()) {
        return missing;
    }
    return message;
}

// Reads the variant that answers a property's Get. An 'i' is read as 32 bits and any other `type`
// as 64, so the caller must pass 'i' or the code of a 64-bit integer.
std::variant<std::int64_t, std::string> property_value(const Message& reply, char type) {
    if (reply.signature != "v") {
        return "unexpected reply: its body is of type '" + std::string(reply.signature) +
               "', not a variant";
    }
    MessageReader reader(reply.body, reply.big_endian);
    const auto inner = reader.signature();
    if (!inner) {
        return "unexpected reply: " + std::string(reader.problem());
    }
    if (*inner != std::string_view(&type, 1)) {
        return "unexpected reply: a value of type '" + std::string(*inner) + "', not '" + type +
               "'";
    }
    std::int64_t value = 0;
    if (type == 'i') {
        const auto number = reader.uint32();
        // Going through a signed 32-bit number keeps the sign: 0xFFFFFFF1 becomes -15, where
        // widening it directly would give 4294967281.
        value = number ? static_cast<std::int32_t>(*number) : 0;
    } else {
        // For a 't' the signature takes bytes 0 to 2 of the body, padding runs up to 8 and the
        // number fills 8 to 15, so the body is 16 bytes long.
        const auto number = reader.uint64();
        value = number ? static_cast<std::int64_t>(*number) : 0;
    }
    // A failed read also leaves 0 in `value`, and only the reader's problem tells it from a real
    // 0.
    if (!reader.problem().empty()) {
        return "unexpected reply: " + std::string(reader.problem());
    }
    if (reader.position() != reply.body.size()) {
        return std::string("unexpected reply: bytes after the value");
    }
    return value;
}

// For replies whose body is the bare value, with no variant around it. A boolean takes 32 bits in
// the message, of which only 0 and 1 are valid.
std::variant<bool, std::string> boolean_value(const Message& reply) {
    if (reply.signature != "b") {
        return "unexpected reply: its body is of type '" + std::string(reply.signature) +
               "', not a boolean";
    }
    MessageReader reader(reply.body, reply.big_endian);
    const auto value = reader.uint32();
    if (!value) {
        return "unexpected reply: " + std::string(reader.problem());
    }
    if (*value > 1) {
        return "unexpected reply: a boolean of " + std::to_string(*value);
    }
    if (reader.position() != reply.body.size()) {
        return std::string("unexpected reply: bytes after the value");
    }
    return *value == 1;
}

// Prefers the error's first argument, by custom a message for people, and falls back on its name
// when that is absent, empty or unreadable. More arguments may follow the string. The result is a
// copy, so it may outlive the message.
std::string error_text(const Message& error) {
    if (error.signature.starts_with('s')) {
        MessageReader reader(error.body, error.big_endian);
        if (const auto text = reader.text(); text && !text->empty()) {
            return std::string(*text);
        }
    }
    return std::string(error.error_name);
}

}  // namespace kiv::diagnostics::bus
