// Splits fuzzed kernel command lines into parameters and checks them against a
// plain port of the kernel's own next_arg(), which cuts a writable copy of the
// line with NUL bytes, as the kernel does at boot.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "reading/gather_system.hpp"

namespace {

using fuzz_input::violated;

struct Parameter {
    std::string name;
    std::string value;
    // Tells "a=" from "a", which both have an empty value.
    bool has_value = false;

    bool operator==(const Parameter&) const = default;
};

std::vector<Parameter> split(std::string_view command_line) {
    std::vector<Parameter> parameters;
    kiv::diagnostics::for_each_kernel_parameter(
        command_line, [&](std::string_view name, std::string_view value, bool has_value) {
            const auto* first = command_line.data();
            const auto* last = first + command_line.size();
            for (const std::string_view part : {name, value}) {
                // Empty parts are let through, since they refer to no bytes and their pointer may
                // be anywhere.
                if (!part.empty() && (part.data() < first || part.data() + part.size() > last)) {
                    violated("a parameter lies outside the command line");
                }
            }
            // The parts are copied into strings, so the result stays valid after the line is gone,
            // as it must for the temporary line in the entry point.
            parameters.push_back({std::string(name), std::string(value), has_value});
        });
    return parameters;
}

bool kernel_space(char c) {
    return kiv::diagnostics::is_kernel_space(c);
}

// The kernel's next_arg() and the loop of parse_args() around it, on a line
// with no NUL byte in it.
std::vector<Parameter> plain_split(std::string line) {
    std::vector<Parameter> parameters;
    // The NULs are written into this function's own copy, as the line is taken by value.
    char* args = line.data();
    while (*args != '\0' && kernel_space(*args)) {
        ++args;
    }
    while (*args != '\0') {
        std::size_t i = 0;
        std::size_t equals = 0;
        bool in_quote = false;
        bool quoted = false;
        // The opening quote is stepped over, so the offsets below count from the byte after it.
        if (*args == '"') {
            ++args;
            in_quote = true;
            quoted = true;
        }
        for (i = 0; args[i] != '\0'; ++i) {
            if (kernel_space(args[i]) && !in_quote) {
                break;
            }
            // Zero stands for no equals sign yet, so one at the very start does not split: "=x" is
            // a name without a value.
            if (equals == 0 && args[i] == '=') {
                equals = i;
            }
            if (args[i] == '"') {
                in_quote = !in_quote;
            }
        }
        char* param = args;
        char* value = nullptr;
        if (equals != 0) {
            args[equals] = '\0';
            value = args + equals + 1;
            // For a="b c" the loop stops at i = 7 with equals = 1. The value moves past its
            // opening quote and the closing one at 6 becomes a NUL, leaving b c.
            if (*value == '"') {
                ++value;
                if (args[i - 1] == '"') {
                    args[i - 1] = '\0';
                }
            }
        }
        // Handles a quote around the whole parameter: "a=b c" gives the name a and the value b c.
        // Testing i first keeps the look back from reaching the opening quote when nothing follows
        // it.
        if (quoted && i > 0 && args[i - 1] == '"') {
            args[i - 1] = '\0';
        }
        // The next position must be taken before the NUL is written below, or the line would seem
        // to end here.
        char* next = args[i] != '\0' ? args + i + 1 : args + i;
        if (args[i] != '\0') {
            args[i] = '\0';
        }
        while (*next != '\0' && kernel_space(*next)) {
            ++next;
        }
        args = next;
        // A bare "--" ends the reading and is not listed itself; "--=1" has a value and does not.
        if (value == nullptr && std::string_view(param) == "--") {
            break;
        }
        parameters.push_back({param, value != nullptr ? value : "", value != nullptr});
    }
    return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parameters = split(text);
    if (split(" \t" + std::string(text)) != parameters) {
        violated("spaces before the line changed its parameters");
    }
    // Lines holding a NUL are left out, because plain_split would stop there while split() is
    // given the full length.
    if (text.find('\0') == std::string_view::npos && parameters != plain_split(std::string(text))) {
        violated("the parameters differ from the kernel's own reading");
    }
    return 0;
}
