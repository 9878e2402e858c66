#pragma once

// The report's single values, written the same way wherever they appear:
// numbers, facts that could not be read, policies, CPU lists, limits,
// durations, the words of a limits file line and words for a shell.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "facts.hpp"
#include "report/render.hpp"  // append_escaped, for every name that comes from outside

namespace kiv::diagnostics::rendering {

template <typename Integer>
void append_number(std::string& out, Integer value) {
    // Wide enough for any 64-bit integer with its sign.
    std::array<char, 24> digits;
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
}

void append_unavailable(std::string& out, const Unavailable& unavailable);

// Appends the fact's value with `append_value`, or why it could not be read.
template <typename Value, typename AppendValue>
void append_fact(std::string& out, const Fact<Value>& fact, AppendValue append_value) {
    if (const auto* value = known(fact)) {
        append_value(out, *value);
    } else {
        append_unavailable(out, std::get<Unavailable>(fact));
    }
}

// Empty for a policy that names::scheduling_policies does not hold.
std::string_view policy_name(int policy);
void append_policy(std::string& out, int policy);

// In the style of /sys/devices/system/cpu/online: runs of two or more as a-b.
void append_cpu_list(std::string& out, const CpuList& cpus);

void append_limit_value(std::string& out, std::uint64_t value, std::string_view unit = {});
void append_limit(std::string& out, const ResourceLimit& limit, std::string_view unit = {});

// Milliseconds, rounded to the microsecond, with no trailing zeros after the point.
void append_milliseconds(std::string& out, std::chrono::nanoseconds duration);

// A duration as a reader takes it in: milliseconds below a second, then
// seconds to a tenth, then hours to a tenth.
void append_duration(std::string& out, std::uint64_t nanoseconds);

// `part` as a percentage of `whole` to a tenth, "under 0.1%" where it is more
// than nothing but rounds to less.
void append_share(std::string& out, std::uint64_t part, std::uint64_t whole);

// How long a thread was runnable but kept off a CPU, against how long it has
// lived, and how often it was made to leave one.
void append_waits(std::string& out, const ThreadWaits& waits);

// The thread table's row of a thread, or null where the table does not hold it.
const ThreadRow* row_of(const Facts& facts, pid_t tid);

// Whether any thread of the process runs under a real-time or deadline policy.
bool has_real_time_threads(const Facts& facts);

// Bytes, with KiB or MiB beside them where those are whole numbers.
void append_bytes(std::string& out, std::uint64_t bytes);

// As the kernel's configuration names the model, except that a kernel without
// preemption is plainly "none", the word that chooses it at boot.
std::string_view preemption_name(Preemption preemption);

std::string_view seccomp_mode_name(SeccompMode mode);
void append_yes_no(std::string& out, bool value);
void append_throttling(std::string& out, const RealTimeThrottling& throttling);
void append_range(std::string& out, const PriorityRange& range);
void append_security_labels(std::string& out, const std::vector<SecurityLabel>& labels);

// The words of a limits file line, as pam_limits spells them.
std::string_view limit_type_text(LimitType type);
std::string_view limit_item_text(LimitItem item);
void append_file_and_line(std::string& out, std::string_view file, unsigned line_number);

// A word for a command line that the reader pastes into a shell: as it is
// where it holds nothing the shell reads specially, else in single quotes with
// '\'' for a quote. A byte a terminal would not show takes bash's $'\xHH'
// form, so that the line stays printable and still names the same file.
void append_shell_word(std::string& out, std::string_view word);

}  // namespace kiv::diagnostics::rendering
