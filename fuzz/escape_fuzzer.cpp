// The name escaper against any bytes: what it writes is printable ASCII alone,
// leaves printable bytes as they are, and reads back to exactly the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "report/render.hpp"

namespace {

using fuzz_input::violated;

std::optional<int> lower_hex_digit(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return std::nullopt;
}

// The reverse of the escaping: "\\" and "\xhh" (lower-case hex) only.
std::optional<std::string> unescape(std::string_view escaped) {
    std::string bytes;
    for (std::size_t at = 0; at < escaped.size(); ++at) {
        if (escaped[at] != '\\') {
            bytes += escaped[at];
            continue;
        }
        if (at + 1 < escaped.size() && escaped[at + 1] == '\\') {
            bytes += '\\';
            ++at;
            continue;
        }
        if (at + 3 >= escaped.size() || escaped[at + 1] != 'x') {
            return std::nullopt;
        }
        const auto high = lower_hex_digit(escaped[at + 2]);
        const auto low = lower_hex_digit(escaped[at + 3]);
        if (!high || !low) {
            return std::nullopt;
        }
        bytes += static_cast<char>(*high * 16 + *low);
        at += 3;
    }
    return bytes;
}

// Printable bytes but the backslash stand for themselves, the backslash takes
// two, and every other byte four.
std::size_t escaped_size(std::string_view name) {
    std::size_t size = 0;
    for (const char byte : name) {
        const auto value = static_cast<unsigned char>(byte);
        size += byte == '\\' ? 2 : (value >= 0x20 && value <= 0x7e) ? 1 : 4;
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view before = "name: ";
    std::string out(before);

    kiv::diagnostics::append_escaped(out, name);

    if (!std::string_view(out).starts_with(before)) {
        violated("what was already written changed");
    }
    const std::string_view escaped = std::string_view(out).substr(before.size());
    for (const char byte : escaped) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value > 0x7e) {
            violated("a byte outside printable ASCII was written");
        }
    }
    if (escaped.size() != escaped_size(name)) {
        violated("a byte was escaped that needed none, or the other way round");
    }
    if (unescape(escaped) != name) {
        violated("the escaped name does not read back to the name");
    }
    return 0;
}
