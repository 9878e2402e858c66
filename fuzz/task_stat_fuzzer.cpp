// The stat-line parser against any bytes: it must agree with a plain reading of
// the line's format, and a line made from any name must give that name back.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "reading/task_stat.hpp"
#include "stat_line.hpp"

namespace {

using kiv::diagnostics::parse_task_stat;
using kiv::diagnostics::TaskStat;
using test_support::stat_line;

using fuzz_input::violated;

// Field numbers as proc(5) counts them; the name is field 2.
constexpr std::size_t minor_faults_field = 10;
constexpr std::size_t major_faults_field = 12;
constexpr std::size_t nice_field = 19;
constexpr std::size_t start_time_field = 22;
constexpr std::size_t real_time_priority_field = 40;
// The highest field number read here, so the length check in read_plainly that rests on it covers
// the other fields too. Reading a later field would mean basing that check on the new one.
constexpr std::size_t policy_field = 41;

// The name is kept as a place in the line rather than as text, so that the parser's view can be
// held to the exact position and not just to equal bytes.
struct Reading {
    std::size_t name_offset = 0;
    std::size_t name_size = 0;
    int nice = 0;
    int real_time_priority = 0;
    int policy = 0;
    std::uint64_t start_time = 0;
    std::uint64_t minor_faults = 0;
    std::uint64_t major_faults = 0;
};

// from_chars skips no leading space, takes no '+', and reports an error for a value that doesn't
// fit Number, or for a minus sign when Number is unsigned. Comparing end with the end of the text
// also turns down trailing characters, as in "12x".
template <typename Number>
bool whole_number(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// The format read the slow, obvious way: the name runs from the first '(' to
// the last ')', and the fields after it are split at spaces.
std::optional<Reading> read_plainly(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // In ")(" both are found but in the wrong order, and the size worked out below would wrap
    // around. "()" passes, with an empty name.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 1);
    // Just one newline goes. A second would stick to the last field, and if that is the policy,
    // whole_number refuses it.
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    std::vector<std::string_view> fields;  // fields[0] is field 3, the state
    for (std::size_t at = 0; at < rest.size();) {
        // A run of spaces makes no empty field, so the numbering doesn't shift. Other white space
        // doesn't separate fields.
        if (rest[at] == ' ') {
            ++at;
            continue;
        }
        // npos is the largest size_t, so when no space follows, the field ends with the text.
        const auto end = std::min(rest.find(' ', at), rest.size());
        fields.push_back(rest.substr(at, end - at));
        at = end;
    }
    // For "7 (a b) S", open is 2 and close is 6, so the offset is 3 and the size 3.
    Reading reading{open + 1, close - open - 1};
    const auto field = [&fields](std::size_t number) { return fields[number - 3]; };
    // Fields 3 to 41 make 39 entries, which is 41 - 2. This test must come first, because field()
    // indexes without checking and || stops at the first true operand.
    if (fields.size() < policy_field - 2 ||
        !whole_number(field(minor_faults_field), reading.minor_faults) ||
        !whole_number(field(major_faults_field), reading.major_faults) ||
        !whole_number(field(nice_field), reading.nice) ||
        !whole_number(field(start_time_field), reading.start_time) ||
        !whole_number(field(real_time_priority_field), reading.real_time_priority) ||
        !whole_number(field(policy_field), reading.policy)) {
        return std::nullopt;
    }
    return reading;
}

void check_against_plain_reading(std::string_view line) {
    const std::optional<TaskStat> parsed = parse_task_stat(line);
    const std::optional<Reading> expected = read_plainly(line);
    if (parsed.has_value() != expected.has_value()) {
        violated(parsed ? "accepted a line that is not a whole stat line"
                        : "refused a whole stat line");
    }
    if (!parsed) {
        return;
    }
    // Pointers are compared, not text: the name must be a view into the line itself.
    if (parsed->name.data() != line.data() + expected->name_offset ||
        parsed->name.size() != expected->name_size) {
        violated("the name is not the bytes between the first '(' and the last ')'");
    }
    // expected holds a value here, since the two readings agreed above and parsed does.
    if (parsed->nice != expected->nice ||
        parsed->real_time_priority != expected->real_time_priority ||
        parsed->policy != expected->policy || parsed->start_time != expected->start_time ||
        parsed->minor_faults != expected->minor_faults ||
        parsed->major_faults != expected->major_faults) {
        violated("a field differs from the plain reading");
    }
}

using fuzz_input::take;

void check_round_trip(std::string_view input) {
    const auto nice = take<int>(input);
    const auto real_time_priority = take<int>(input);
    const auto policy = take<int>(input);
    const auto start_time = take<std::uint64_t>(input);
    // The name is whatever input holds after the numbers are taken, so it may be empty or contain
    // spaces, parentheses and newlines.
    const std::string name(input);
    const std::string text = stat_line(name, nice, real_time_priority, policy, start_time);
    // Exactly as long as the line, so a read past its end is caught.
    const std::vector<char> line(text.begin(), text.end());

    const auto parsed = parse_task_stat(std::string_view(line.data(), line.size()));
    if (!parsed) {
        violated("refused a line the kernel could write");
    }
    if (parsed->name != name) {
        violated("the name did not come back");
    }
    // The fault counts are left out, as stat_line is given none to compare with.
    if (parsed->nice != nice || parsed->real_time_priority != real_time_priority ||
        parsed->policy != policy || parsed->start_time != start_time) {
        violated("a field did not come back");
    }
}

}  // namespace

// The same bytes serve twice: as a raw line, which arbitrary input seldom makes whole, and as the
// values of a well-formed one, which gets past the parser's refusals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_against_plain_reading(input);
    check_round_trip(input);
    return 0;
}
