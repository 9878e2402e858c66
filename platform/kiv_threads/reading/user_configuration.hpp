#pragma once

// What the limits files that pam_limits reads at login grant the process's
// user, as far as rtprio, nice and memlock go: read straight from the files, since a
// limit written there may never have reached this process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.hpp"

namespace kiv::diagnostics {

struct UserGroup {
    std::string name{};  // empty for a gid that the group database does not name
    unsigned gid = 0;

    bool operator==(const UserGroup&) const = default;
};

// The user as the limits files see it.
struct LimitsUser {
    unsigned uid = 0;
    std::string name{};
    unsigned primary_gid = 0;
    // Groups that the group database gives the user: those listing the user as
    // a member, and those of the primary gid. These are what a login brings.
    std::vector<UserGroup> database_groups{};
    // Groups the process holds now: its supplementary groups and its effective gid.
    std::vector<UserGroup> held_groups{};
};

// Parses one limits file as pam_limits does, appending to `configuration` the
// rtprio, nice and memlock lines that apply to `user`, the lines that apply to it but
// are passed over, and any "<domain> -" line that applies to it.
void parse_limits_file(const LimitsUser& user, std::string_view file, std::string_view contents,
                       UserConfiguration& configuration);

// The value a limit gets at login, and the line of `UserConfiguration::lines`
// that decided it.
struct DecidedLimit {
    std::uint64_t limit = 0;
    std::size_t line = 0;

    bool operator==(const DecidedLimit&) const = default;
};

// Empty where no line sets the limit: it is then inherited from the program
// that runs the login.
struct LoginLimit {
    std::optional<DecidedLimit> soft;
    std::optional<DecidedLimit> hard;

    bool operator==(const LoginLimit&) const = default;
};

inline constexpr std::size_t limit_item_count = static_cast<std::size_t>(LimitItem::last) + 1;

struct LoginLimits {
    LoginLimit rtprio;
    LoginLimit nice;
    LoginLimit memlock;
    // Set when a "<domain> -" line applies: pam_limits then sets no limit at
    // all, and both limits above are empty. An index into
    // `UserConfiguration::no_limits_lines`.
    std::optional<std::size_t> no_limits_line;

    bool operator==(const LoginLimits&) const = default;
};

inline const LoginLimit& login_limit_of(const LoginLimits& limits, LimitItem item) {
    switch (item) {
        case LimitItem::rtprio:
            break;
        case LimitItem::nice:
            return limits.nice;
        case LimitItem::memlock:
            return limits.memlock;
    }
    return limits.rtprio;
}

// Whether lines for groups that the process lacks but the next login brings count.
enum class StaleGroups {
    counted,   // what the next login sets
    left_out,  // what a login with the process's groups set
};

// What pam_limits sets at login from the lines, soft and hard limits each on
// its own: a line for the user outranks one for a group, which outranks one
// for everyone; a later line replaces an earlier one of the same rank.
LoginLimits limits_set_at_login(const UserConfiguration& configuration, StaleGroups stale_groups);

// Where the reader looks; tests point it at fixtures.
struct ConfigurationFiles {
    std::string limits_conf = "/etc/security/limits.conf";
    std::string limits_directory = "/etc/security/limits.d";
    std::string passwd = "/etc/passwd";
    std::string group = "/etc/group";
    std::string uid_map = "/proc/self/uid_map";
};

// The uid outside the process's user namespace that `uid` inside it stands
// for, from the namespace's uid_map ("<first inside> <first outside> <count>"
// a line), or nothing where the map does not hold it.
std::optional<unsigned> uid_outside(std::string_view uid_map, unsigned uid);

// Reads what the limits files grant the real user of the process, as the
// world outside its user namespace knows it: the limits files are written for
// that user, and a login as that user is what could apply them. The user and
// groups come from the passwd and group files themselves, never through the
// name service, whose modules may ask a server and stall or change the caller:
// a user known only to a directory service is unavailable.
Fact<UserConfiguration> read_user_configuration(const ConfigurationFiles& files = {});
// The same for the real user `uid`, with the text of the process's uid_map as
// read already (nothing where it could not be read), and the gids the process
// holds where they are known already (else the kernel is asked).
Fact<UserConfiguration> read_user_configuration(
    unsigned uid, std::optional<std::string_view> uid_map, const ConfigurationFiles& files = {},
    std::optional<std::vector<unsigned>> held_gids = std::nullopt);

}  // namespace kiv::diagnostics
