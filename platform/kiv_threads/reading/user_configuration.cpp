#include "reading/user_configuration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "names.hpp"
#include "reading/gather.hpp"
#include "reading/kernel_files.hpp"

namespace kiv::diagnostics {

namespace {

// ---- Parsing one limits file ------------------------------------------------

bool is_space(char c) {
    // isspace in the C locale, which is what splits pam_limits' fields.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The whitespace-separated words of a line; pam_limits reads four and
// disregards the rest.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (words.size() < 4) {
        while (at < line.size() && is_space(line[at])) {
            ++at;
        }
        if (at == line.size()) {
            break;
        }
        const std::size_t start = at;
        while (at < line.size() && !is_space(line[at])) {
            ++at;
        }
        words.push_back(line.substr(start, at - start));
    }
    return words;
}

// A whole unsigned decimal number, as the ids of a range must be.
std::optional<unsigned> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT_MAX) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

// The leading number of a value as strtol and strtoull read it: a sign, then
// digits, with whatever follows them disregarded, as pam_limits does. Gives the
// magnitude (saturated) and whether it was negative; nothing when no digit leads.
struct LeadingNumber {
    std::uint64_t magnitude = 0;
    bool negative = false;
};

std::optional<LeadingNumber> leading_number(std::string_view text) {
    LeadingNumber number;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        number.negative = text[at] == '-';
        ++at;
    }
    const std::size_t first_digit = at;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        number.magnitude =
            number.magnitude > (unlimited - digit) / 10 ? unlimited : number.magnitude * 10 + digit;
    }
    if (at == first_digit) {
        return std::nullopt;
    }
    return number;
}

bool means_unlimited(std::string_view value) {
    return value == "-1" || value == "unlimited" || value == "infinity";
}

// The kernel's limit for an rtprio value, read as strtoull does: past its range
// it saturates, and a negative number wraps around.
std::optional<std::uint64_t> rtprio_limit(std::string_view value) {
    if (means_unlimited(value)) {
        return unlimited;
    }
    const auto number = leading_number(value);
    if (!number) {
        return std::nullopt;
    }
    if (number->negative && number->magnitude != unlimited) {
        return 0 - number->magnitude;
    }
    return number->magnitude;
}

// The kernel's limit for a nice value: pam_limits brings it into -20..19 and
// sets 20 - value. The words for no limit count as -1 here, as they do there.
std::optional<std::uint64_t> nice_limit(std::string_view value) {
    std::int64_t nice = -1;
    if (!means_unlimited(value)) {
        const auto number = leading_number(value);
        if (!number) {
            return std::nullopt;
        }
        const auto magnitude =
            static_cast<std::int64_t>(std::min<std::uint64_t>(number->magnitude, 20));
        nice = std::clamp<std::int64_t>(number->negative ? -magnitude : magnitude, -20, 19);
    }
    return static_cast<std::uint64_t>(20 - nice);
}

// memlock is in KiB, which pam_limits makes bytes; a value too large for that
// is no limit at all.
std::optional<std::uint64_t> memlock_limit(std::string_view value) {
    const auto limit = rtprio_limit(value);
    if (!limit || *limit == unlimited) {
        return limit;
    }
    return *limit > (unlimited - 1) / 1024 ? unlimited : *limit * 1024;
}

std::optional<std::uint64_t> limit_of(LimitItem item, std::string_view value) {
    switch (item) {
        case LimitItem::rtprio:
            return rtprio_limit(value);
        case LimitItem::nice:
            return nice_limit(value);
        case LimitItem::memlock:
            return memlock_limit(value);
    }
    return std::nullopt;
}

// The items pam_limits knows. It compares them case for case.
bool is_other_known_item(std::string_view item) {
    constexpr std::array<std::string_view, 17> items = {
        "core",     "data",  "fsize",      "memlock",  "nofile",    "rss",
        "stack",    "cpu",   "nproc",      "as",       "maxlogins", "maxsyslogins",
        "priority", "locks", "sigpending", "msgqueue", "nonewprivs"};
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// An item pam_limits does not know that looks meant for real-time priority or
// nice, such as "rtpriority" or "RTPRIO". Other unknown items are someone
// else's concern, and are left out.
bool looks_like_scheduling_item(std::string_view item) {
    std::string lowered(item);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    return lowered.starts_with("rt") || contains(lowered, "prio") || contains(lowered, "nice") ||
           contains(lowered, "real");
}

bool holds_gid(const std::vector<UserGroup>& groups, unsigned gid) {
    return std::any_of(groups.begin(), groups.end(),
                       [gid](const UserGroup& group) { return group.gid == gid; });
}

bool holds_name(const std::vector<UserGroup>& groups, std::string_view name) {
    return std::any_of(groups.begin(), groups.end(),
                       [name](const UserGroup& group) { return group.name == name; });
}

std::optional<LimitDomain> group_domain(bool held, bool in_database) {
    if (held) {
        return LimitDomain::group;
    }
    if (in_database) {
        return LimitDomain::stale_group;
    }
    return std::nullopt;
}

// A domain with a colon: "<min>:<max>", "<min>:" or ":<id>" (that id alone) for
// uids, the same after '@' for gids. An exact gid counts every group of the
// user; a gid range only the primary one. '%' forms count logins only.
std::optional<LimitDomain> range_domain(std::string_view domain, const LimitsUser& user) {
    const bool for_groups = domain.front() == '@';
    if (domain.front() == '%') {
        return std::nullopt;
    }
    if (for_groups) {
        domain.remove_prefix(1);
    }
    const std::size_t colon = domain.find(':');
    const std::string_view min_text = domain.substr(0, colon);
    const std::string_view max_text = domain.substr(colon + 1);
    std::optional<unsigned> min;
    std::optional<unsigned> max;
    if (!min_text.empty() && !(min = parse_id(min_text))) {
        return std::nullopt;
    }
    if (!max_text.empty() && !(max = parse_id(max_text))) {
        return std::nullopt;
    }
    if (!min && !max) {
        return std::nullopt;
    }
    if (for_groups) {
        if (user.uid == 0) {
            return std::nullopt;
        }
        if (!min) {
            return group_domain(holds_gid(user.held_groups, *max),
                                holds_gid(user.database_groups, *max));
        }
        if (user.primary_gid < *min || (max && user.primary_gid > *max)) {
            return std::nullopt;
        }
        return holds_gid(user.held_groups, user.primary_gid) ? LimitDomain::group
                                                             : LimitDomain::stale_group;
    }
    const bool matches = min ? user.uid >= *min && (!max || user.uid <= *max) : user.uid == *max;
    return matches ? std::optional(LimitDomain::user) : std::nullopt;
}

// How a line's domain reaches the user, or nothing when it is for others.
std::optional<LimitDomain> domain_for(std::string_view domain, const LimitsUser& user) {
    if (contains(domain, ":")) {
        return range_domain(domain, user);
    }
    if (domain == user.name) {
        return LimitDomain::user;
    }
    // pam_limits applies no group or wildcard line to root.
    if (user.uid == 0) {
        return std::nullopt;
    }
    if (domain == "*") {
        return LimitDomain::everyone;
    }
    if (domain.front() == '@') {
        const std::string_view name = domain.substr(1);
        if (name.empty()) {
            return std::nullopt;
        }
        return group_domain(holds_name(user.held_groups, name),
                            holds_name(user.database_groups, name));
    }
    return std::nullopt;
}

std::optional<LimitType> type_named(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(), lower);
    return names::limit_types.find(type);
}

void parse_line(const LimitsUser& user, std::string_view file, unsigned line_number,
                std::string_view line, UserConfiguration& configuration) {
    // A '#' starts a comment anywhere in the line, even inside a word.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty()) {
        return;
    }
    const auto domain = domain_for(words[0], user);
    if (!domain) {
        return;
    }
    const auto ignore = [&](IgnoredBecause reason, std::string_view text) {
        configuration.ignored.push_back(
            {std::string(file), line_number, reason, std::string(text)});
    };
    if (words.size() == 2 && words[1].front() == '-') {
        // pam_limits honours this only for a user's name or a group.
        if (*domain != LimitDomain::everyone && !contains(words[0], ":")) {
            configuration.no_limits_lines.push_back(
                {std::string(file), line_number, std::string(words[0]), *domain});
        }
        return;
    }
    if (words.size() < 4) {
        if (words.size() < 3 || names::limit_items.find(words[2]) ||
            looks_like_scheduling_item(words[2])) {
            const char* const end = words.back().data() + words.back().size();
            ignore(IgnoredBecause::too_few_fields,
                   std::string_view(words.front().data(),
                                    static_cast<std::size_t>(end - words.front().data())));
        }
        return;
    }
    const std::string_view item_text = words[2];
    const std::string_view value_text = words[3];
    const auto item = names::limit_items.find(item_text);
    if (!item) {
        if (!is_other_known_item(item_text) && looks_like_scheduling_item(item_text)) {
            ignore(IgnoredBecause::unknown_item, item_text);
        }
        return;
    }
    const auto type = type_named(std::string(words[1]));
    if (!type) {
        ignore(IgnoredBecause::unknown_type, words[1]);
        return;
    }
    const auto limit = limit_of(*item, value_text);
    if (!limit) {
        ignore(IgnoredBecause::bad_value, value_text);
        return;
    }
    configuration.lines.push_back({std::string(file), line_number, std::string(words[0]), *domain,
                                   *type, *item, std::string(value_text), *limit});
}

// ---- Precedence -------------------------------------------------------------

// pam_limits' ranks of domains; a lower one is stronger.
int rank_of(LimitDomain domain) {
    switch (domain) {
        case LimitDomain::user:
            return 0;
        case LimitDomain::group:
        case LimitDomain::stale_group:
            return 1;
        case LimitDomain::everyone:
            break;
    }
    return 4;
}

// The rank nothing has set yet, weaker than any line.
constexpr int unset_rank = 6;

struct LimitBeingSet {
    LoginLimit limit;
    int soft_rank = unset_rank;
    int hard_rank = unset_rank;
};

// Sets from one line as pam_limits does, which gives up on the whole line as
// soon as a limit it would set is held by a stronger line: a "-" line whose soft
// limit a stronger line holds leaves the hard limit alone too.
void apply(const LimitsLine& line, std::size_t index, LimitBeingSet& being_set) {
    const int rank = rank_of(line.domain);
    if (line.type != LimitType::hard) {
        if (being_set.soft_rank < rank) {
            return;
        }
        being_set.limit.soft = DecidedLimit{line.limit, index};
        being_set.soft_rank = rank;
    }
    if (line.type != LimitType::soft) {
        if (being_set.hard_rank < rank) {
            return;
        }
        being_set.limit.hard = DecidedLimit{line.limit, index};
        being_set.hard_rank = rank;
    }
}

// pam_limits lowers a soft limit above the hard one to it before setting them.
LoginLimit as_set(LoginLimit limit) {
    if (limit.soft && limit.hard && limit.soft->limit > limit.hard->limit) {
        limit.soft = limit.hard;
    }
    return limit;
}

// ---- Reading files ----------------------------------------------------------

// Calls `each` with every line of a text, without its newline, and its number.
template <typename Each>
void for_each_numbered_line(std::string_view text, Each each) {
    unsigned number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(text.substr(0, end), ++number);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The colon-separated fields of a passwd or group line.
// The first four colon-separated fields of a passwd or group line, all that
// is read of either; empty where the line has fewer. Kept on the stack, since
// every line of both files passes through here on every report.
std::array<std::string_view, 4> first_fields_of(std::string_view line, std::size_t& count) {
    std::array<std::string_view, 4> fields;
    count = 0;
    for (auto& field : fields) {
        const std::size_t colon = line.find(':');
        field = line.substr(0, colon);
        ++count;
        if (colon == std::string_view::npos) {
            break;
        }
        line.remove_prefix(colon + 1);
    }
    return fields;
}

struct GroupEntry {
    std::string_view name;
    unsigned gid = 0;
    std::string_view members;  // comma-separated
};

bool lists_member(std::string_view members, std::string_view name) {
    while (!members.empty()) {
        const std::size_t comma = members.find(',');
        if (members.substr(0, comma) == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        members.remove_prefix(comma + 1);
    }
    return false;
}

// The entries of a group file. Lines that start with '+' or '-' bring in a
// directory service's groups, which are not looked up.
std::vector<GroupEntry> group_entries(std::string_view text) {
    std::vector<GroupEntry> entries;
    for_each_numbered_line(text, [&](std::string_view line, unsigned) {
        std::size_t count = 0;
        const auto fields = first_fields_of(line, count);
        if (count < 4 || fields[0].empty() || fields[0].front() == '+' ||
            fields[0].front() == '-') {
            return;
        }
        if (const auto gid = parse_id(fields[2])) {
            entries.push_back({fields[0], *gid, fields[3]});
        }
    });
    return entries;
}

// The user's name and primary gid from the first passwd entry with its uid.
std::optional<std::pair<std::string, unsigned>> passwd_entry(std::string_view text, unsigned uid) {
    std::optional<std::pair<std::string, unsigned>> found;
    for_each_numbered_line(text, [&](std::string_view line, unsigned) {
        if (found) {
            return;
        }
        std::size_t count = 0;
        const auto fields = first_fields_of(line, count);
        if (count < 4 || fields[0].empty() || fields[0].front() == '+' ||
            fields[0].front() == '-' || parse_id(fields[2]) != uid) {
            return;
        }
        if (const auto gid = parse_id(fields[3])) {
            found.emplace(std::string(fields[0]), *gid);
        }
    });
    return found;
}

// The gids the process holds: its supplementary groups and its effective gid.
std::vector<unsigned> held_gids() {
    // Room for as many groups as most users have, so that one call does;
    // where there are more, the count is asked for, and another thread may
    // change the groups between that call and the next.
    std::vector<gid_t> gids(64);
    for (int count = static_cast<int>(gids.size());;) {
        const int filled = getgroups(count, gids.data());
        if (filled >= 0) {
            gids.resize(static_cast<std::size_t>(filled));
            break;
        }
        count = errno == EINVAL ? getgroups(0, nullptr) : -1;
        if (count <= 0) {
            gids.clear();
            break;
        }
        gids.resize(static_cast<std::size_t>(count));
    }
    gids.push_back(getegid());
    return std::vector<unsigned>(gids.begin(), gids.end());
}

// The user and its groups from the passwd and group files.
Fact<LimitsUser> read_limits_user(const ConfigurationFiles& files, unsigned uid,
                                  std::optional<std::vector<unsigned>> held) {
    LimitsUser user;
    user.uid = uid;
    std::string text;
    if (const int error = read_regular_file(AT_FDCWD, files.passwd.c_str(), text)) {
        return Unavailable{files.passwd, regular_file_error_text(error)};
    }
    auto entry = passwd_entry(text, user.uid);
    if (!entry) {
        return Unavailable{files.passwd, "no entry for uid " + std::to_string(user.uid)};
    }
    user.name = std::move(entry->first);
    user.primary_gid = entry->second;

    if (const int error = read_regular_file(AT_FDCWD, files.group.c_str(), text)) {
        return Unavailable{files.group, regular_file_error_text(error)};
    }
    const std::vector<GroupEntry> groups = group_entries(text);
    for (const GroupEntry& group : groups) {
        if (group.gid == user.primary_gid || lists_member(group.members, user.name)) {
            user.database_groups.push_back({std::string(group.name), group.gid});
        }
    }
    std::vector<unsigned> gids = held ? std::move(*held) : held_gids();
    std::sort(gids.begin(), gids.end());
    gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
    for (const unsigned gid : gids) {
        bool named = false;
        for (const GroupEntry& group : groups) {
            if (group.gid == gid) {
                user.held_groups.push_back({std::string(group.name), gid});
                named = true;
            }
        }
        if (!named) {
            user.held_groups.push_back({std::string(), gid});
        }
    }
    return user;
}

bool matches_conf_pattern(std::string_view name) {
    // The pattern's '*' matches no leading dot.
    return name.ends_with(".conf") && name.front() != '.';
}

// The names in a folder in byte order, as the C locale sorts them. Returns 0,
// or the error number.
int list_names(int directory, std::vector<std::string>& names) {
    const int error = for_each_directory_entry(directory, [&names](std::string_view name) {
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    });
    std::sort(names.begin(), names.end());
    return error;
}

void read_limits_directory(const LimitsUser& user, const std::string& path,
                           UserConfiguration& configuration) {
    const FileDescriptor directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        const int error = errno;
        if (error != ENOENT) {
            configuration.ignored.push_back(
                {path, 0, IgnoredBecause::unreadable, regular_file_error_text(error)});
        }
        return;
    }
    std::vector<std::string> names;
    if (const int error = list_names(directory.get(), names)) {
        configuration.ignored.push_back(
            {path, 0, IgnoredBecause::unreadable, regular_file_error_text(error)});
        return;
    }
    std::string contents;
    for (const std::string& name : names) {
        const std::string file = path + "/" + name;
        const int error = read_regular_file(directory.get(), name.c_str(), contents);
        const bool read_by_pam = matches_conf_pattern(name);
        if (error == EISDIR || error == ENOENT || (error != 0 && !read_by_pam)) {
            // A folder is no drop-in; a file removed since the listing is none
            // either; what pam_limits would not read matters only for its lines.
            continue;
        }
        if (error != 0) {
            configuration.ignored.push_back(
                {file, 0, IgnoredBecause::unreadable, regular_file_error_text(error)});
        } else if (read_by_pam) {
            parse_limits_file(user, file, contents, configuration);
        } else {
            UserConfiguration unread;
            parse_limits_file(user, file, contents, unread);
            if (!unread.lines.empty()) {
                configuration.ignored.push_back({file, 0, IgnoredBecause::not_named_conf, name});
            }
        }
    }
}

}  // namespace

void parse_limits_file(const LimitsUser& user, std::string_view file, std::string_view contents,
                       UserConfiguration& configuration) {
    for_each_numbered_line(contents, [&](std::string_view line, unsigned number) {
        parse_line(user, file, number, line, configuration);
    });
}

LoginLimits limits_set_at_login(const UserConfiguration& configuration, StaleGroups stale_groups) {
    const auto counts = [stale_groups](LimitDomain domain) {
        return domain != LimitDomain::stale_group || stale_groups == StaleGroups::counted;
    };
    LoginLimits limits;
    for (std::size_t index = 0; index < configuration.no_limits_lines.size(); ++index) {
        if (counts(configuration.no_limits_lines[index].domain)) {
            limits.no_limits_line = index;
            return limits;
        }
    }
    std::array<LimitBeingSet, limit_item_count> being_set{};
    for (std::size_t index = 0; index < configuration.lines.size(); ++index) {
        const LimitsLine& line = configuration.lines[index];
        if (counts(line.domain)) {
            apply(line, index, being_set[static_cast<std::size_t>(line.item)]);
        }
    }
    limits.rtprio = as_set(being_set[static_cast<std::size_t>(LimitItem::rtprio)].limit);
    limits.nice = as_set(being_set[static_cast<std::size_t>(LimitItem::nice)].limit);
    limits.memlock = as_set(being_set[static_cast<std::size_t>(LimitItem::memlock)].limit);
    return limits;
}

std::optional<unsigned> uid_outside(std::string_view uid_map, unsigned uid) {
    std::optional<unsigned> outside;
    for_each_numbered_line(uid_map, [&](std::string_view line, unsigned) {
        std::array<std::uint64_t, 3> fields{};
        std::size_t count = 0;
        for (std::size_t start = line.find_first_not_of(' '); start != std::string_view::npos;
             start = line.find_first_not_of(' ', start)) {
            const auto end = std::min(line.find(' ', start), line.size());
            if (count == fields.size() ||
                !parse_number(line.substr(start, end - start), fields[count])) {
                return;
            }
            ++count;
            start = end;
        }
        const auto [first_inside, first_outside, length] = fields;
        if (outside || count != fields.size() || uid < first_inside ||
            uid - first_inside >= length || first_outside + (uid - first_inside) > UINT_MAX) {
            return;
        }
        outside = static_cast<unsigned>(first_outside + (uid - first_inside));
    });
    return outside;
}

Fact<UserConfiguration> read_user_configuration(const ConfigurationFiles& files) {
    std::string uid_map;
    const int error = read_file(AT_FDCWD, files.uid_map.c_str(), uid_map, 4096, FileEnd::empty_read);
    return read_user_configuration(
        getuid(), error == 0 ? std::optional<std::string_view>(uid_map) : std::nullopt, files);
}

Fact<UserConfiguration> read_user_configuration(unsigned uid,
                                                std::optional<std::string_view> uid_map,
                                                const ConfigurationFiles& files,
                                                std::optional<std::vector<unsigned>> held_gids) {
    // Where the map cannot be read, the process is taken to share the
    // system's own namespace, as it most often does.
    std::optional<unsigned> outside;
    if (uid_map) {
        outside = uid_outside(*uid_map, uid);
    }
    auto user = read_limits_user(files, outside.value_or(uid), std::move(held_gids));
    if (const auto* failure = std::get_if<Unavailable>(&user)) {
        return *failure;
    }
    const LimitsUser& known_user = std::get<LimitsUser>(user);
    UserConfiguration configuration;
    configuration.uid = known_user.uid;
    if (outside && *outside != uid) {
        configuration.uid_inside = uid;
    }
    configuration.user_name = known_user.name;
    for (const UserGroup& group : known_user.database_groups) {
        if (!holds_gid(known_user.held_groups, group.gid)) {
            configuration.groups_not_held.push_back(group.name);
        }
    }

    std::string contents;
    if (const int error = read_regular_file(AT_FDCWD, files.limits_conf.c_str(), contents)) {
        if (error != ENOENT) {
            configuration.ignored.push_back(
                {files.limits_conf, 0, IgnoredBecause::unreadable, regular_file_error_text(error)});
        }
    } else {
        parse_limits_file(known_user, files.limits_conf, contents, configuration);
    }
    read_limits_directory(known_user, files.limits_directory, configuration);
    return configuration;
}

}  // namespace kiv::diagnostics
