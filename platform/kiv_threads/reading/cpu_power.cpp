#include "reading/cpu_power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "reading/gather_system.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

// Room for the first read of a value of /sys: enough for any of them in one
// read, a list of governors or of preferences among them, and short enough to
// fill anew for each file.
constexpr std::size_t sysfs_value_room = 256;

// cpuidle keeps at most ten states a CPU; this bounds the search for them.
constexpr std::size_t most_idle_states = 64;

bool is_blank(char character) {
    return character == ' ' || character == '\t' || character == '\n';
}

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls `each` with every word of `text`, split at blanks.
template <typename Each>
void for_each_word(std::string_view text, Each each) {
    while (true) {
        while (!text.empty() && is_blank(text.front())) {
            text.remove_prefix(1);
        }
        if (text.empty()) {
            return;
        }
        std::size_t end = 0;
        while (end < text.size() && !is_blank(text[end])) {
            ++end;
        }
        each(text.substr(0, end));
        text.remove_prefix(end);
    }
}

template <typename Number>
std::optional<Number> number_in(std::string_view text) {
    Number value{};
    if (!parse_number(without_blanks(text), value)) {
        return std::nullopt;
    }
    return value;
}

int read_sysfs_value(const std::string& path, std::string& contents) {
    return read_file(AT_FDCWD, path.c_str(), contents, sysfs_value_room);
}

template <typename Parse>
using Parsed = typename std::invoke_result_t<Parse, std::string_view>::value_type;

// A file's parsed text, or why it could not be had.
template <typename Parse>
Fact<Parsed<Parse>> read_value(const std::string& path, std::string& contents, Parse parse) {
    if (const int error = read_sysfs_value(path, contents)) {
        return failure_of(path, error);
    }
    auto value = parse(std::string_view(contents));
    if (!value) {
        return unexpected_contents(path);
    }
    return std::move(*value);
}

// The same, or nothing where the file does not exist: what a kernel without
// the feature looks like.
template <typename Parse>
Fact<std::optional<Parsed<Parse>>> read_value_if_present(const std::string& path,
                                                         std::string& contents, Parse parse) {
    const int error = read_sysfs_value(path, contents);
    if (error == ENOENT) {
        return std::optional<Parsed<Parse>>();
    }
    if (error != 0) {
        return failure_of(path, error);
    }
    auto value = parse(std::string_view(contents));
    if (!value) {
        return unexpected_contents(path);
    }
    return std::optional<Parsed<Parse>>(std::move(*value));
}

// Reads the files of one folder in turn, until the first that fails, which it
// keeps: a record made of several files is whole or unavailable.
class FolderReader {
  public:
    FolderReader(std::string folder, std::string& contents)
        : folder_(std::move(folder)), contents_(contents) {}

    // The file's value; nothing once a file has failed, this one or another.
    template <typename Parse>
    std::optional<Parsed<Parse>> read(std::string_view name, Parse parse) {
        return read_or_missing(name, parse, false);
    }

    // The same, but a file that does not exist is nothing, and no failure.
    template <typename Parse>
    std::optional<Parsed<Parse>> read_if_present(std::string_view name, Parse parse) {
        return read_or_missing(name, parse, true);
    }

    const std::optional<Unavailable>& failure() const { return failure_; }

  private:
    template <typename Parse>
    std::optional<Parsed<Parse>> read_or_missing(std::string_view name, Parse parse,
                                                 bool may_be_missing) {
        if (failure_) {
            return std::nullopt;
        }
        const std::string path = folder_ + "/" + std::string(name);
        const int error = read_sysfs_value(path, contents_);
        if (error == ENOENT && may_be_missing) {
            return std::nullopt;
        }
        if (error != 0) {
            failure_ = failure_of(path, error);
            return std::nullopt;
        }
        auto value = parse(std::string_view(contents_));
        if (!value) {
            failure_ = unexpected_contents(path);
        }
        return value;
    }

    std::string folder_;
    std::string& contents_;
    std::optional<Unavailable> failure_{};
};

std::optional<std::vector<std::string>> any_words_in(std::string_view text) {
    return words_in(text);
}

std::string cpu_folder(const CpuPowerPaths& paths, unsigned cpu) {
    return paths.cpu + "/cpu" + std::to_string(cpu);
}

bool holds(const CpuList& cpus, unsigned cpu) {
    return std::binary_search(cpus.begin(), cpus.end(), cpu);
}

CpuList merged(const CpuList& some, const CpuList& others) {
    CpuList both;
    both.reserve(some.size() + others.size());
    std::set_union(some.begin(), some.end(), others.begin(), others.end(),
                   std::back_inserter(both));
    return both;
}

// Reads the start of a file, as far as the first `until` or its end, in reads
// of `chunk` bytes and no further than `most`: /proc/cpuinfo and /proc/stat
// run to hundreds of kilobytes on a large machine, of which only the start is
// wanted. Where `most` stops it first, a partial last line is left out.
// Returns 0, or the error number.
int read_start(const std::string& path, std::string& contents, std::size_t chunk,
               std::string_view until, std::size_t most) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno;
    }
    contents.clear();
    while (contents.size() < most) {
        const std::size_t filled = contents.size();
        const std::size_t wanted = std::min(chunk, most - filled);
        contents.resize(filled + wanted);
        const ssize_t count = read(file.get(), contents.data() + filled, wanted);
        const int error = errno;
        contents.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count < 0 && error == EINTR) {
            continue;
        }
        if (count < 0) {
            contents.clear();
            return error;
        }
        if (count == 0) {
            return 0;
        }
        const std::size_t from = filled >= until.size() ? filled - until.size() + 1 : 0;
        if (contents.find(until, from) != std::string::npos) {
            return 0;
        }
    }
    contents.resize(contents.rfind('\n') + 1);
    return 0;
}

// A number of a kernel CPU list: decimal digits, or "N" for the last CPU.
// Takes it off the front of `text`.
bool take_list_number(std::string_view& text, std::optional<unsigned> last_cpu, unsigned& value) {
    if (text.starts_with('N')) {
        if (!last_cpu) {
            return false;
        }
        value = *last_cpu;
        text.remove_prefix(1);
        return true;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (!parse_number(text.substr(0, digits), value)) {
        return false;
    }
    text.remove_prefix(digits);
    return true;
}

bool ends_region(char character) {
    return character == ',' || is_kernel_space(character);
}

// A kernel CPU list's region: CPUs first..last, the first `used` of every
// `group`.
struct ListRegion {
    unsigned first = 0;
    unsigned last = 0;
    unsigned used = 1;
    unsigned group = 1;
};

// Takes a region off the front of `text`, as the kernel's bitmap_parselist
// reads it; nothing where it would refuse it.
std::optional<ListRegion> take_list_region(std::string_view& text,
                                           std::optional<unsigned> last_cpu) {
    ListRegion region;
    const auto starts_with_all = [](std::string_view rest) {
        return rest.size() >= 3 && std::tolower(static_cast<unsigned char>(rest[0])) == 'a' &&
               std::tolower(static_cast<unsigned char>(rest[1])) == 'l' &&
               std::tolower(static_cast<unsigned char>(rest[2])) == 'l';
    };
    if (starts_with_all(text)) {
        if (!last_cpu) {
            return std::nullopt;
        }
        text.remove_prefix(3);
        region.last = *last_cpu;
    } else {
        if (!take_list_number(text, last_cpu, region.first)) {
            return std::nullopt;
        }
        region.last = region.first;
        if (text.starts_with('-')) {
            text.remove_prefix(1);
            if (!take_list_number(text, last_cpu, region.last)) {
                return std::nullopt;
            }
        } else if (!text.empty() && !ends_region(text.front())) {
            return std::nullopt;
        }
    }
    region.used = region.group = region.last - region.first + 1;
    if (text.starts_with(':')) {
        text.remove_prefix(1);
        if (!take_list_number(text, last_cpu, region.used) || !text.starts_with('/')) {
            return std::nullopt;
        }
        text.remove_prefix(1);
        if (!take_list_number(text, last_cpu, region.group)) {
            return std::nullopt;
        }
    }
    if (!text.empty() && !ends_region(text.front())) {
        return std::nullopt;
    }
    const bool beyond = last_cpu ? region.last > *last_cpu : region.last >= most_cpus;
    if (region.first > region.last || region.group == 0 || region.used > region.group || beyond) {
        return std::nullopt;
    }
    return region;
}

// isolcpus's flags, words of letters and '_' each ended by a comma before
// the list, which the kernel takes while the value starts with a letter.
std::optional<CpuListParameter> isolcpus_in(std::string_view value,
                                            std::optional<unsigned> last_cpu) {
    CpuListParameter parameter;
    while (!value.empty() && std::isalpha(static_cast<unsigned char>(value.front()))) {
        const auto comma = std::min(value.find(','), value.size());
        const std::string_view flag = value.substr(0, comma);
        if (!std::all_of(flag.begin(), flag.end(), [](char character) {
                return std::isalpha(static_cast<unsigned char>(character)) || character == '_';
            })) {
            return std::nullopt;
        }
        parameter.flags.emplace_back(flag);
        value.remove_prefix(std::min(comma + 1, value.size()));
    }
    auto cpus = parse_kernel_cpu_list(value, last_cpu);
    if (!cpus) {
        return std::nullopt;
    }
    parameter.cpus = std::move(*cpus);
    return parameter;
}

Fact<CpuListParameter> list_parameter(std::string_view name, std::string_view value,
                                      std::optional<unsigned> last_cpu) {
    auto cpus = parse_kernel_cpu_list(value, last_cpu);
    if (!cpus) {
        return Unavailable{std::string(name) + "=" + std::string(value), "not a CPU list"};
    }
    return CpuListParameter{.cpus = std::move(*cpus)};
}

// The parameters that isolation_on_command_line reads.
constexpr std::string_view isolating_parameters[] = {"isolcpus", "nohz_full", "rcu_nocbs",
                                                     "irqaffinity"};

// Whether the command line holds a parameter that isolation_on_command_line
// reads, which may need the last CPU.
bool names_isolation(std::string_view command_line) {
    bool named = false;
    for_each_kernel_parameter(command_line, [&named](std::string_view name, std::string_view,
                                                     bool) {
        named = named || std::find(std::begin(isolating_parameters), std::end(isolating_parameters),
                                   name) != std::end(isolating_parameters);
    });
    return named;
}

// cpu/nohz_full: a list, or "(null)" from a kernel that never made its mask.
std::optional<CpuList> nohz_full_file_in(std::string_view text) {
    if (without_blanks(text) == "(null)") {
        return CpuList{};
    }
    return parse_cpu_list(text);
}

std::optional<bool> smt_active_in(std::string_view text) {
    const auto value = without_blanks(text);
    if (value != "0" && value != "1") {
        return std::nullopt;
    }
    return value == "1";
}

// What every policy shares: the machine has one cpufreq driver, and its
// governors are the same for each policy. Read once, from the first policy
// that needs them.
struct SharedPolicyFiles {
    std::optional<std::string> driver;
    std::optional<std::vector<std::string>> available_governors;
};

// Only the files the report shows: scaling_cur_freq above all is left alone,
// since to answer it some kernels interrupt the CPU, which may be the very one
// a real-time thread runs on.
Fact<FrequencyPolicy> read_policy(std::string directory, CpuList affected_cpus,
                                  std::string& contents, SharedPolicyFiles& shared) {
    FrequencyPolicy policy{.directory = directory, .affected_cpus = std::move(affected_cpus)};
    FolderReader files(std::move(directory), contents);
    if (!shared.driver) {
        shared.driver = files.read("scaling_driver", single_word_in);
    }
    policy.driver = shared.driver.value_or("");
    policy.governor = files.read("scaling_governor", single_word_in).value_or("");
    // The governors offered matter only to a remedy that names one.
    if (policy.governor != "performance" && !files.failure()) {
        if (!shared.available_governors) {
            shared.available_governors = files.read("scaling_available_governors", any_words_in);
        }
        policy.available_governors = shared.available_governors.value_or(std::vector<std::string>{});
    }
    policy.energy_performance_preference =
        files.read_if_present("energy_performance_preference", single_word_in);
    policy.scaling_min_khz = files.read("scaling_min_freq", number_in<std::uint64_t>).value_or(0);
    policy.scaling_max_khz = files.read("scaling_max_freq", number_in<std::uint64_t>).value_or(0);
    policy.hardware_max_khz = files.read("cpuinfo_max_freq", number_in<std::uint64_t>).value_or(0);
    if (files.failure()) {
        return *files.failure();
    }
    return policy;
}

Fact<std::vector<IdleState>> read_idle_states(const std::string& cpu) {
    std::vector<IdleState> states;
    std::string name;
    std::string latency;
    for (std::size_t index = 0; index < most_idle_states; ++index) {
        const std::string state = cpu + "/cpuidle/state" + std::to_string(index);
        const std::string name_path = state + "/name";
        const int error = read_sysfs_value(name_path, name);
        if (error == ENOENT) {
            break;
        }
        if (error != 0) {
            return failure_of(name_path, error);
        }
        const std::string latency_path = state + "/latency";
        if (const int read_error = read_sysfs_value(latency_path, latency)) {
            return failure_of(latency_path, read_error);
        }
        auto parsed = idle_state_from(name, latency);
        if (!parsed) {
            return unexpected_contents(state);
        }
        states.push_back(std::move(*parsed));
    }
    return states;
}

// From the deepest state down, the first whose disable file says 0. A CPU
// with fewer states than the first has no file for the deeper ones.
Fact<std::optional<DeepestIdleState>> read_deepest_enabled(const std::string& cpu,
                                                           const std::vector<IdleState>& states,
                                                           std::string& contents) {
    for (std::size_t index = states.size(); index-- > 0;) {
        const std::string path = cpu + "/cpuidle/state" + std::to_string(index) + "/disable";
        const int error = read_sysfs_value(path, contents);
        if (error == ENOENT) {
            continue;
        }
        if (error != 0) {
            return failure_of(path, error);
        }
        const auto disabled = idle_state_disabled_in(contents);
        if (!disabled) {
            return unexpected_contents(path);
        }
        if (!*disabled) {
            return std::optional<DeepestIdleState>(
                DeepestIdleState{.state = index, .exit_latency_us = states[index].exit_latency_us});
        }
    }
    return std::optional<DeepestIdleState>();
}

Fact<ResumeLatencyCap> read_resume_latency(const std::string& cpu, std::string& contents) {
    auto cap = read_value_if_present(cpu + "/power/pm_qos_resume_latency_us", contents,
                                     resume_latency_cap_in);
    if (const auto* failure = std::get_if<Unavailable>(&cap)) {
        return *failure;
    }
    return std::get<std::optional<ResumeLatencyCap>>(cap).value_or(ResumeLatencyCap{});
}

Fact<ThreadSiblings> read_thread_siblings(const CpuList& cpus, const CpuPowerPaths& paths,
                                          std::string& contents) {
    ThreadSiblings siblings;
    CpuList seen;
    for (const unsigned cpu : cpus) {
        if (holds(seen, cpu)) {
            continue;
        }
        const std::string path = cpu_folder(paths, cpu) + "/topology/thread_siblings_list";
        const int error = read_sysfs_value(path, contents);
        // An offline CPU has no topology, and shares its core with nothing now.
        if (error == ENOENT) {
            continue;
        }
        if (error != 0) {
            return failure_of(path, error);
        }
        auto core = parse_cpu_list(contents);
        if (!core || !holds(*core, cpu)) {
            return unexpected_contents(path);
        }
        seen = merged(seen, *core);
        siblings.cores.push_back(std::move(*core));
    }
    std::sort(siblings.cores.begin(), siblings.cores.end());
    siblings.outside_set = siblings_outside(siblings.cores, cpus);
    return siblings;
}

Fact<Hypervisor> read_hypervisor(const CpuPowerPaths& paths, std::string& contents) {
    // Xen, and a few others, say so and by name.
    const std::string type_path = paths.hypervisor + "/type";
    const int type_error = read_sysfs_value(type_path, contents);
    if (type_error == 0) {
        const auto type = single_word_in(contents);
        if (!type) {
            return unexpected_contents(type_path);
        }
        return Hypervisor{.present = true, .type = *type};
    }
    if (type_error != ENOENT) {
        return failure_of(type_path, type_error);
    }
    // The first processor's block: a few kilobytes of a file that has one a
    // CPU. The kernel makes as many blocks as the read has room for, and some
    // kernels interrupt each of their CPUs for its "cpu MHz": a page's room
    // asks for two or three.
    const std::string cpuinfo_path = paths.proc + "/cpuinfo";
    if (const int error = read_start(cpuinfo_path, contents, 4096, "\n\n", 65536)) {
        return failure_of(cpuinfo_path, error);
    }
    return Hypervisor{.present = hypervisor_flag_in(contents)};
}

Fact<std::vector<CpuTicks>> read_ticks(const CpuList& cpus, const CpuPowerPaths& paths,
                                       std::string& contents) {
    // The cpu lines come first; the interrupts' counts after them may run to
    // more than all of them.
    const std::string path = paths.proc + "/stat";
    if (const int error = read_start(path, contents, 16384, "\nintr ", 4 << 20)) {
        return failure_of(path, error);
    }
    auto ticks = cpu_ticks_in(contents, cpus);
    if (!ticks) {
        return unexpected_contents(path);
    }
    return std::move(*ticks);
}

Fact<TimerResolution> read_timers() {
    timespec monotonic{};
    timespec coarse{};
    if (clock_getres(CLOCK_MONOTONIC, &monotonic) != 0) {
        return failure_of("clock_getres(CLOCK_MONOTONIC)", errno);
    }
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &coarse) != 0) {
        return failure_of("clock_getres(CLOCK_MONOTONIC_COARSE)", errno);
    }
    const auto nanoseconds = [](const timespec& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    return TimerResolution{.monotonic = nanoseconds(monotonic), .coarse = nanoseconds(coarse)};
}

}  // namespace

CpuPowerPaths cpu_power_paths_under(std::string_view root) {
    const CpuPowerPaths real;
    const std::string prefix(root);
    return {.cpu = prefix + real.cpu,
            .proc = prefix + real.proc,
            .transparent_hugepage = prefix + real.transparent_hugepage,
            .clocksource = prefix + real.clocksource,
            .hypervisor = prefix + real.hypervisor};
}

std::optional<CpuList> parse_kernel_cpu_list(std::string_view text,
                                             std::optional<unsigned> last_cpu) {
    std::vector<bool> set;
    while (true) {
        // Commas and spaces between regions, as many as there are, separate them.
        while (!text.empty() && ends_region(text.front())) {
            text.remove_prefix(1);
        }
        if (text.empty()) {
            break;
        }
        const auto region = take_list_region(text, last_cpu);
        if (!region) {
            return std::nullopt;
        }
        if (set.size() <= region->last) {
            set.resize(std::size_t{region->last} + 1);
        }
        for (std::size_t start = region->first; start <= region->last; start += region->group) {
            const std::size_t end = std::min<std::size_t>(start + region->used, region->last + 1);
            std::fill(set.begin() + static_cast<std::ptrdiff_t>(start),
                      set.begin() + static_cast<std::ptrdiff_t>(end), true);
        }
    }
    CpuList cpus;
    for (std::size_t cpu = 0; cpu < set.size(); ++cpu) {
        if (set[cpu]) {
            cpus.push_back(static_cast<unsigned>(cpu));
        }
    }
    return cpus;
}

IsolationParameters isolation_on_command_line(std::string_view command_line,
                                              std::optional<unsigned> last_cpu) {
    IsolationParameters parameters;
    for_each_kernel_parameter(
        command_line, [&](std::string_view name, std::string_view value, bool has_value) {
            if (name == "rcu_nocbs") {
                if (!has_value) {
                    parameters.rcu_nocbs = CpuListParameter{.has_list = false};
                    return;
                }
                // The kernel offloads every CPU where it cannot read the list.
                auto cpus = parse_kernel_cpu_list(value, last_cpu);
                if (!cpus && last_cpu) {
                    cpus = parse_kernel_cpu_list("all", last_cpu);
                }
                parameters.rcu_nocbs =
                    cpus ? Fact<CpuListParameter>(CpuListParameter{.cpus = std::move(*cpus)})
                         : Fact<CpuListParameter>(Unavailable{
                               "rcu_nocbs=" + std::string(value),
                               "not a CPU list, for which the kernel offloads every CPU"});
                return;
            }
            // The others are parameters only with a value.
            if (!has_value) {
                return;
            }
            if (name == "isolcpus") {
                auto isolcpus = isolcpus_in(value, last_cpu);
                parameters.isolcpus =
                    isolcpus ? Fact<CpuListParameter>(std::move(*isolcpus))
                             : Fact<CpuListParameter>(Unavailable{"isolcpus=" + std::string(value),
                                                                  "not flags and a CPU list"});
            } else if (name == "nohz_full") {
                parameters.nohz_full = list_parameter(name, value, last_cpu);
            } else if (name == "irqaffinity") {
                parameters.irqaffinity = list_parameter(name, value, last_cpu);
            }
        });
    return parameters;
}

std::optional<CpuList> cpufreq_cpus_in(std::string_view text) {
    CpuList cpus;
    bool well_formed = true;
    for_each_word(text, [&](std::string_view word) {
        unsigned cpu = 0;
        if (!parse_number(word, cpu) || cpu >= most_cpus || (!cpus.empty() && cpu <= cpus.back())) {
            well_formed = false;
            return;
        }
        cpus.push_back(cpu);
    });
    if (!well_formed || cpus.empty()) {
        return std::nullopt;
    }
    return cpus;
}

std::optional<std::string> single_word_in(std::string_view text) {
    const std::string_view word = without_blanks(text);
    if (word.empty() || std::any_of(word.begin(), word.end(), is_blank)) {
        return std::nullopt;
    }
    return std::string(word);
}

std::vector<std::string> words_in(std::string_view text) {
    std::vector<std::string> words;
    for_each_word(text, [&words](std::string_view word) { words.emplace_back(word); });
    return words;
}

std::optional<std::string> bracketed_setting_in(std::string_view text) {
    std::optional<std::string> setting;
    bool well_formed = true;
    for_each_word(text, [&](std::string_view word) {
        const bool opens = word.starts_with('[');
        const bool closes = word.ends_with(']');
        if (!opens && !closes && word.find_first_of("[]") == std::string_view::npos) {
            return;
        }
        if (!opens || !closes || word.size() < 3 || setting ||
            word.substr(1, word.size() - 2).find_first_of("[]") != std::string_view::npos) {
            well_formed = false;
            return;
        }
        setting = std::string(word.substr(1, word.size() - 2));
    });
    if (!well_formed) {
        return std::nullopt;
    }
    return setting;
}

std::optional<ResumeLatencyCap> resume_latency_cap_in(std::string_view text) {
    const std::string_view value = without_blanks(text);
    if (value == "n/a") {
        return ResumeLatencyCap{.capped = true, .microseconds = 0};
    }
    std::uint32_t microseconds = 0;
    // The kernel keeps the cap as a signed 32-bit number.
    if (!parse_number(value, microseconds) ||
        microseconds > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return ResumeLatencyCap{.capped = microseconds != 0, .microseconds = microseconds};
}

std::optional<IdleState> idle_state_from(std::string_view name, std::string_view latency) {
    const std::string_view name_line = without_blanks(name);
    const auto exit_latency = number_in<std::uint32_t>(latency);
    if (name_line.empty() || name_line.find('\n') != std::string_view::npos || !exit_latency) {
        return std::nullopt;
    }
    return IdleState{.name = std::string(name_line), .exit_latency_us = *exit_latency};
}

std::optional<bool> idle_state_disabled_in(std::string_view text) {
    const auto value = number_in<std::uint64_t>(text);
    if (!value) {
        return std::nullopt;
    }
    return *value != 0;
}

std::optional<bool> hypervisor_flag_in(std::string_view cpuinfo) {
    std::optional<bool> flag;
    bool block_ended = false;
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (flag || block_ended) {
            return;
        }
        if (without_blanks(line).empty()) {
            block_ended = true;
            return;
        }
        // "flags\t\t: fpu vme ...", not "vmx flags\t: ...".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || without_blanks(line.substr(0, colon)) != "flags") {
            return;
        }
        // Searched for rather than split into its hundred or so words.
        constexpr std::string_view word = "hypervisor";
        const std::string_view flags = line.substr(colon + 1);
        flag = false;
        for (std::size_t at = flags.find(word); at != std::string_view::npos;
             at = flags.find(word, at + 1)) {
            const std::size_t end = at + word.size();
            if ((at == 0 || is_blank(flags[at - 1])) && (end == flags.size() || is_blank(flags[end]))) {
                flag = true;
                break;
            }
        }
    });
    return flag;
}

std::optional<std::vector<CpuTicks>> cpu_ticks_in(std::string_view stat, const CpuList& cpus) {
    std::vector<CpuTicks> ticks;
    bool well_formed = true;
    for_each_line(stat, [&](std::string_view line) {
        if (!well_formed || !line.starts_with("cpu") || line.size() < 4 || line[3] < '0' ||
            line[3] > '9') {
            return;
        }
        const auto space = std::min(line.find(' '), line.size());
        CpuTicks cpu_ticks;
        if (!parse_number(line.substr(3, space - 3), cpu_ticks.cpu)) {
            well_formed = false;
            return;
        }
        if (!holds(cpus, cpu_ticks.cpu)) {
            return;
        }
        // user nice system idle iowait irq softirq steal, then the guest's
        // times, which user and nice hold already.
        std::size_t field = 0;
        for_each_word(line.substr(space), [&](std::string_view word) {
            std::uint64_t value = 0;
            if (!parse_number(word, value)) {
                well_formed = false;
            }
            if (field < 8) {
                cpu_ticks.total += value;
            }
            if (field == 7) {
                cpu_ticks.steal = value;
            }
            ++field;
        });
        if (field < 8) {
            well_formed = false;
        }
        ticks.push_back(cpu_ticks);
    });
    if (!well_formed) {
        return std::nullopt;
    }
    return ticks;
}

std::optional<Swap> swap_in(std::string_view meminfo) {
    const auto kibibytes = [meminfo](std::string_view key) -> std::optional<std::uint64_t> {
        const auto value = status_value(meminfo, key);
        if (!value || !value->ends_with(" kB")) {
            return std::nullopt;
        }
        return number_in<std::uint64_t>(value->substr(0, value->size() - 3));
    };
    const auto total = kibibytes("SwapTotal");
    const auto free = kibibytes("SwapFree");
    if (!total || !free) {
        return std::nullopt;
    }
    return Swap{.total_kib = *total, .free_kib = *free};
}

CpuList siblings_outside(const std::vector<CpuList>& cores, const CpuList& cpus) {
    CpuList outside;
    for (const CpuList& core : cores) {
        // The cores read may hold other sets' CPUs too.
        if (std::none_of(core.begin(), core.end(),
                         [&cpus](unsigned cpu) { return holds(cpus, cpu); })) {
            continue;
        }
        for (const unsigned cpu : core) {
            if (!holds(cpus, cpu)) {
                outside.push_back(cpu);
            }
        }
    }
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    return outside;
}

CpuFrequency read_cpu_frequency(const CpuList& cpus, const CpuPowerPaths& paths) {
    CpuFrequency frequency;
    std::string contents;
    SharedPolicyFiles shared;
    // The CPUs of the policies read so far: each policy is read once, from
    // the first CPU of the set that it governs.
    CpuList covered;
    for (const unsigned cpu : cpus) {
        if (holds(covered, cpu)) {
            continue;
        }
        std::string directory = cpu_folder(paths, cpu) + "/cpufreq";
        const std::string affected_path = directory + "/affected_cpus";
        const int error = read_sysfs_value(affected_path, contents);
        if (error == ENOENT) {
            frequency.cpus_without_policy.push_back(cpu);
            continue;
        }
        auto affected = error == 0 ? cpufreq_cpus_in(contents) : std::nullopt;
        if (!affected) {
            frequency.policies.push_back(error != 0 ? failure_of(affected_path, error)
                                                    : unexpected_contents(affected_path));
            continue;
        }
        covered = merged(covered, merged(*affected, CpuList{cpu}));
        frequency.policies.push_back(
            read_policy(std::move(directory), std::move(*affected), contents, shared));
    }
    return frequency;
}

CpuIdle read_cpu_idle(const CpuList& cpus, const CpuPowerPaths& paths) {
    CpuIdle idle;
    std::string contents;
    const std::string folder = paths.cpu + "/cpuidle";
    idle.driver = read_value_if_present(folder + "/current_driver", contents, single_word_in);
    if (auto* driver = std::get_if<std::optional<std::string>>(&idle.driver);
        driver != nullptr && *driver == "none") {
        *driver = std::nullopt;
    }
    // Without a driver there is no governor at work, no state and nothing to
    // cap: nothing more to look for.
    if (const auto* driver = known(idle.driver); driver != nullptr && !*driver) {
        idle.governor = std::optional<std::string>();
        return idle;
    }
    // Kernels from 5.x on show the governor read-only under its own name.
    idle.governor =
        read_value_if_present(folder + "/current_governor_ro", contents, single_word_in);
    if (const auto* governor = known(idle.governor); governor != nullptr && !*governor) {
        idle.governor =
            read_value_if_present(folder + "/current_governor", contents, single_word_in);
    }
    if (cpus.empty()) {
        return idle;
    }
    idle.states = read_idle_states(cpu_folder(paths, cpus.front()));
    idle.cpus.reserve(cpus.size());
    for (const unsigned cpu : cpus) {
        const std::string folder_of_cpu = cpu_folder(paths, cpu);
        CpuIdleOfCpu of_cpu{.cpu = cpu};
        if (const auto* states = known(idle.states)) {
            of_cpu.deepest_enabled = read_deepest_enabled(folder_of_cpu, *states, contents);
        } else {
            of_cpu.deepest_enabled = std::get<Unavailable>(idle.states);
        }
        of_cpu.resume_latency = read_resume_latency(folder_of_cpu, contents);
        idle.cpus.push_back(std::move(of_cpu));
    }
    return idle;
}

SimultaneousMultithreading read_smt(const CpuList& cpus, const CpuPowerPaths& paths) {
    SimultaneousMultithreading smt;
    std::string contents;
    smt.active = read_value_if_present(paths.cpu + "/smt/active", contents, smt_active_in);
    smt.control = read_value_if_present(paths.cpu + "/smt/control", contents, single_word_in);
    // Where SMT is off, each core runs one thread: there are no siblings to read.
    if (const auto* active = known(smt.active); active != nullptr && *active && !**active) {
        smt.siblings = ThreadSiblings{};
        return smt;
    }
    smt.siblings = read_thread_siblings(cpus, paths, contents);
    return smt;
}

Isolation read_isolation(std::string_view command_line, const CpuPowerPaths& paths) {
    Isolation isolation;
    std::string contents;
    isolation.isolated = read_value(paths.cpu + "/isolated", contents, parse_cpu_list);
    isolation.nohz_full =
        read_value_if_present(paths.cpu + "/nohz_full", contents, nohz_full_file_in);
    // "N" and "all" in a list stand for the last possible CPU.
    std::optional<unsigned> last_cpu;
    if (names_isolation(command_line) && read_sysfs_value(paths.cpu + "/possible", contents) == 0) {
        if (const auto possible = parse_cpu_list(contents); possible && !possible->empty()) {
            last_cpu = possible->back();
        }
    }
    isolation.command_line = isolation_on_command_line(command_line, last_cpu);
    return isolation;
}

Machine read_machine(const CpuList& cpus, const CpuPowerPaths& paths) {
    Machine machine;
    std::string contents;
    machine.hypervisor = read_hypervisor(paths, contents);
    machine.ticks = read_ticks(cpus, paths, contents);
    machine.clocksource =
        read_value(paths.clocksource + "/current_clocksource", contents, single_word_in);
    machine.timers = read_timers();
    machine.transparent_hugepages = read_value_if_present(paths.transparent_hugepage + "/enabled",
                                                          contents, bracketed_setting_in);
    machine.transparent_hugepages_defrag = read_value_if_present(
        paths.transparent_hugepage + "/defrag", contents, bracketed_setting_in);
    const std::string meminfo_path = paths.proc + "/meminfo";
    if (const int error = read_file(AT_FDCWD, meminfo_path.c_str(), contents)) {
        machine.swap = failure_of(meminfo_path, error);
    } else if (const auto swap = swap_in(contents)) {
        machine.swap = *swap;
    } else {
        machine.swap = unexpected_contents(meminfo_path);
    }
    return machine;
}

std::unique_ptr<CpuPower> read_cpu_power(const CpuList& cpus, std::string_view command_line,
                                         const CpuPowerPaths& paths) {
    auto power = std::make_unique<CpuPower>();
    power->frequency = read_cpu_frequency(cpus, paths);
    power->idle = read_cpu_idle(cpus, paths);
    power->smt = read_smt(cpus, paths);
    power->isolation = read_isolation(command_line, paths);
    power->machine = read_machine(cpus, paths);
    return power;
}

}  // namespace kiv::diagnostics
