// Reading the limits files as pam_limits does: which lines reach a user, what
// they set at login, and the reader against fixture files, both pointed at them
// and, in a mount namespace of its own, at the system's own paths.

#include "reading/user_configuration.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "forked_child.hpp"
#include "names.hpp"
#include "reading/gather.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {

// GoogleTest finds a printer through argument-dependent lookup, so these overloads sit in
// kiv::diagnostics beside the types they print; moved into the unnamed namespace below, they would
// go unused. The enums are shown as their underlying numbers.
void PrintTo(const LimitsLine& line, std::ostream* out) {
    *out << line.file << ':' << line.line_number << " domain " << line.domain_text << " ("
         << static_cast<int>(line.domain) << ") type " << static_cast<int>(line.type) << " item "
         << static_cast<int>(line.item) << " value " << line.value_text << " limit " << line.limit;
}

// The quotes make an empty text, or blanks at its ends, visible in a failure message.
void PrintTo(const IgnoredLimitsLine& line, std::ostream* out) {
    *out << line.file << ':' << line.line_number << " reason " << static_cast<int>(line.reason)
         << " text \"" << line.text << '"';
}

void PrintTo(const NoLimitsLine& line, std::ostream* out) {
    *out << line.file << ':' << line.line_number << " domain " << line.domain_text << " ("
         << static_cast<int>(line.domain) << ')';
}

// The number after "by line" is a position in the configuration's list of lines, counted from 0,
// not a line number within a file.
void PrintTo(const DecidedLimit& decided, std::ostream* out) {
    *out << decided.limit << " by line " << decided.line;
}

namespace {

// Only a label here: the parser is given the contents as a string and copies this name into what
// it keeps, so no such file need exist for the parsing cases.
constexpr const char* conf = "limits.conf";

// alice holds her own group, audio and a gid the group file does not name; the
// group file also gives her realtime, which she has not logged in again to get.
LimitsUser alice() {
    // The two group lists differ on purpose. Gid 130 is in the database only, so "@realtime" comes
    // out as stale_group; gid 5000 is held only and has an empty name, so "@:5000" reaches alice
    // by number, while a bare "@" must not match that empty name.
    return {.uid = 1000,
            .name = "alice",
            .primary_gid = 1000,
            .database_groups = {{.name = "alice", .gid = 1000},
                                {.name = "audio", .gid = 29},
                                {.name = "realtime", .gid = 130}},
            .held_groups = {{.name = "alice", .gid = 1000},
                            {.name = "audio", .gid = 29},
                            {.name = "", .gid = 5000}}};
}

LimitsUser root() {
    // Root does hold audio here, so when "@audio" fails to reach root, the reason is uid 0 and not
    // a missing membership.
    return {.uid = 0,
            .name = "root",
            .primary_gid = 0,
            .database_groups = {{.name = "root", .gid = 0}, {.name = "audio", .gid = 29}},
            .held_groups = {{.name = "root", .gid = 0}, {.name = "audio", .gid = 29}}};
}

LimitsLine set_line(unsigned number, std::string domain_text, LimitDomain domain, LimitType type,
                    LimitItem item, std::string value_text, std::uint64_t limit) {
    // value_text is the word as written and limit is what it comes to once converted, so the two
    // can differ: nice "-5" goes with limit 25.
    return {.file = conf,
            .line_number = number,
            .domain_text = std::move(domain_text),
            .domain = domain,
            .type = type,
            .item = item,
            .value_text = std::move(value_text),
            .limit = limit};
}

// Line 1 of the file, as most cases have it.
LimitsLine rtprio(std::string domain_text, LimitDomain domain, std::string value_text,
                  std::uint64_t limit, LimitType type = LimitType::both) {
    // The type defaults to both, which is what a dash in the file's second field stands for. Lines
    // further down a file are built with set_line, which takes the number.
    return set_line(1, std::move(domain_text), domain, type, LimitItem::rtprio,
                    std::move(value_text), limit);
}

// The limit is in the units of RLIMIT_NICE, 20 minus the nice value: "-20" goes with 40 and "19"
// with 1.
LimitsLine nice(std::string value_text, std::uint64_t limit) {
    return set_line(1, "alice", LimitDomain::user, LimitType::both, LimitItem::nice,
                    std::move(value_text), limit);
}

// The text counts KiB and the limit bytes, so "64" goes with 65536. The number comes last, to be
// left out for a file's first line.
LimitsLine memlock(std::string value_text, std::uint64_t limit, unsigned number = 1) {
    return set_line(number, "alice", LimitDomain::user, LimitType::both, LimitItem::memlock,
                    std::move(value_text), limit);
}

// For most reasons the text is the single word that was refused; for too_few_fields it is the
// whole line without its outer blanks, so "  alice  " is reported as "alice".
IgnoredLimitsLine passed_over(IgnoredBecause reason, std::string text, unsigned number = 1) {
    return {.file = conf, .line_number = number, .reason = reason, .text = std::move(text)};
}

// One file's contents and all that parsing must make of it. The three lists default to empty, so a
// case with only a label and contents says that nothing in them may be kept or reported. Many
// cases are initialised by position, so the order of the fields matters.
struct ParseCase {
    // Also the source of the test's name through test_name, so labels within one instantiation
    // must still differ once their punctuation has turned into underscores.
    std::string label;
    // Lines are numbered from 1 by their newlines; comments, blank lines and other users' lines
    // count too.
    std::string contents;
    std::vector<LimitsLine> lines = {};
    std::vector<IgnoredLimitsLine> ignored = {};
    std::vector<NoLimitsLine> no_limits = {};
    // Chooses root() over alice() as the user the contents are read for.
    bool as_root = false;
};

void PrintTo(const ParseCase& parse_case, std::ostream* out) {
    *out << parse_case.label;
}

// GoogleTest accepts only letters, digits and underscores in a parameterised test's name, so other
// characters are replaced one for one: "nice -20 is the highest" becomes
// "nice__20_is_the_highest".
std::string test_name(std::string_view label) {
    std::string name;
    for (const char c : label) {
        // isalnum is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class ParsesLimitsLines : public testing::TestWithParam<ParseCase> {};

// The three lists are compared whole and in order, so a line that lands in the wrong list, appears
// twice or gets the wrong number fails the case, as does an unexpected entry in a list the case
// left empty.
TEST_P(ParsesLimitsLines, KeepsWhatReachesTheUser) {
    const ParseCase& expected = GetParam();
    UserConfiguration configuration;
    parse_limits_file(expected.as_root ? root() : alice(), conf, expected.contents, configuration);
    EXPECT_EQ(configuration.lines, expected.lines);
    EXPECT_EQ(configuration.ignored, expected.ignored);
    EXPECT_EQ(configuration.no_limits_lines, expected.no_limits);
}

using enum LimitDomain;
using enum IgnoredBecause;

// Alice has uid and primary gid 1000. The uid ranges probe both edges: 1000:2000 starts on her
// uid, 500:999 ends one below it and 1001:2000 starts one above. "@20:30" would take in audio's
// gid 29, yet matches nothing because 29 is not her primary gid, while "@:29" names one gid and
// finds it among the groups held. "@:44" is in neither of her lists. Lines that do not reach her
// leave no trace, not even as ignored.
INSTANTIATE_TEST_SUITE_P(
    Domains, ParsesLimitsLines,
    testing::Values(
        ParseCase{"the user by name", "alice - rtprio 95", {rtprio("alice", user, "95", 95)}},
        ParseCase{"another user", "bob - rtprio 95\nalicea - rtprio 95\nalic - rtprio 95"},
        ParseCase{"a group held", "@audio - rtprio 70", {rtprio("@audio", group, "70", 70)}},
        ParseCase{"a group the next login brings",
                  "@realtime - rtprio 99",
                  {rtprio("@realtime", stale_group, "99", 99)}},
        ParseCase{"a group not the user's", "@video - rtprio 50\n@ - rtprio 50"},
        ParseCase{"everyone", "* - rtprio 10", {rtprio("*", everyone, "10", 10)}},
        ParseCase{"a uid range holding the uid",
                  "1000:2000 - rtprio 1\n500:999 - rtprio 2\n1001:2000 - rtprio 3",
                  {rtprio("1000:2000", user, "1", 1)}},
        ParseCase{"a uid range with no end",
                  "1000: - rtprio 1\n1001: - rtprio 2",
                  {rtprio("1000:", user, "1", 1)}},
        // With the lowest uid left out, only the one uid matches.
        ParseCase{"one uid",
                  ":1000 - rtprio 1\n:2000 - rtprio 2\n1000:1000 - rtprio 3",
                  {rtprio(":1000", user, "1", 1),
                   set_line(3, "1000:1000", user, LimitType::both, LimitItem::rtprio, "3", 3)}},
        ParseCase{"broken uid ranges", ": - rtprio 1\n1000:x - rtprio 2\na:2000 - rtprio 3"},
        ParseCase{"one gid, held or brought by the next login",
                  "@:29 - rtprio 1\n@:130 - rtprio 2\n@:5000 - rtprio 3\n@:44 - rtprio 4",
                  {rtprio("@:29", group, "1", 1),
                   set_line(2, "@:130", stale_group, LimitType::both, LimitItem::rtprio, "2", 2),
                   set_line(3, "@:5000", group, LimitType::both, LimitItem::rtprio, "3", 3)}},
        // A gid range looks at the primary group only.
        ParseCase{"a gid range",
                  "@1000:1000 - rtprio 1\n@1: - rtprio 2\n@20:30 - rtprio 3",
                  {rtprio("@1000:1000", group, "1", 1),
                   set_line(2, "@1:", group, LimitType::both, LimitItem::rtprio, "2", 2)}},
        ParseCase{"login counts only", "%audio - rtprio 50\n% - rtprio 50\n%:29 - rtprio 50"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return test_name(info.param.label); });

// The first case expects three empty lists. Its "* -" and "@root -" do not count as no-limits
// lines, and the misspelt item after "*" is not reported either, since a line is only judged once
// its domain reaches the user. In the second, "1:" starts one above root's uid and so is the one
// line left out.
INSTANTIATE_TEST_SUITE_P(
    Root, ParsesLimitsLines,
    testing::Values(
        ParseCase{.label = "groups and everyone do not reach root",
                  .contents = "* - rtprio 99\n@audio - rtprio 99\n@:29 - rtprio 99\n"
                              "@0: - rtprio 99\n* -\n@root -\n* - rtpriority 99",
                  .as_root = true},
        ParseCase{.label = "root by name or uid range",
                  .contents = "root - rtprio 1\n0:0 - rtprio 2\n:0 - rtprio 3\n"
                              "0: - rtprio 4\n1: - rtprio 5",
                  .lines = {rtprio("root", user, "1", 1),
                            set_line(2, "0:0", user, LimitType::both, LimitItem::rtprio, "2", 2),
                            set_line(3, ":0", user, LimitType::both, LimitItem::rtprio, "3", 3),
                            set_line(4, "0:", user, LimitType::both, LimitItem::rtprio, "4", 4)},
                  .as_root = true}),
    [](const testing::TestParamInfo<ParseCase>& info) { return test_name(info.param.label); });

// In the first case the kept lines are numbers 4 and 5, because the comment and two blank lines
// before them count. The "#" straight after -5 is cut off before the value is read, giving 20 + 5
// = 25. The item is checked before the type, so a line wrong in both is reported once, for its
// item. Items such as nofile are dropped silently, even with too few fields. Of the no-limits
// lines, neither "* -" nor the uid range "1000:1000 -" is kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParsesLimitsLines,
    testing::Values(
        ParseCase{"comments, blank lines and spacing",
                  "# alice - rtprio 99\n\n \t \nalice\thard  rtprio 50 # was 99\r\n"
                  "  alice soft nice -5#no space before the comment\n#alice - nice -20",
                  {set_line(4, "alice", user, LimitType::hard, LimitItem::rtprio, "50", 50),
                   set_line(5, "alice", user, LimitType::soft, LimitItem::nice, "-5", 25)}},
        ParseCase{"a commented-out domain", "#@audio - rtprio 99\n   # alice - rtprio 99"},
        ParseCase{
            "words after the value", "alice - rtprio 50 60", {rtprio("alice", user, "50", 50)}},
        ParseCase{"types in any case",
                  "alice SOFT rtprio 1\nalice Hard rtprio 2",
                  {rtprio("alice", user, "1", 1, LimitType::soft),
                   set_line(2, "alice", user, LimitType::hard, LimitItem::rtprio, "2", 2)}},
        ParseCase{
            "an unknown type", "alice sfot rtprio 99", {}, {passed_over(unknown_type, "sfot")}},
        // Items are compared case for case; only those that look like a
        // scheduling item are worth listing.
        ParseCase{"unknown items",
                  "alice - rtpriority 99\n@audio - RTPRIO 99\n* - Nice -10\n"
                  "alice - nofiles 4096\nalice - nofile 4096\nalice - priority -5\n"
                  "bob - rtpriority 99",
                  {},
                  {passed_over(unknown_item, "rtpriority"), passed_over(unknown_item, "RTPRIO", 2),
                   passed_over(unknown_item, "Nice", 3)}},
        ParseCase{"an unknown item before a typo type",
                  "alice sfot rtpriority 99",
                  {},
                  {passed_over(unknown_item, "rtpriority")}},
        ParseCase{
            "values that are no number",
            "alice - rtprio high\nalice - nice low\nalice - rtprio -\nalice - rtprio Unlimited",
            {},
            {passed_over(bad_value, "high"), passed_over(bad_value, "low", 2),
             passed_over(bad_value, "-", 3), passed_over(bad_value, "Unlimited", 4)}},
        // strtol and strtoull stop at the first byte that is no digit.
        ParseCase{"a number followed by other bytes",
                  "alice - rtprio 50x",
                  {rtprio("alice", user, "50x", 50)}},
        ParseCase{
            "too few fields",
            "alice - rtprio\n@audio hard\n  alice  \nalice - nofile\nbob - rtprio\n"
            "* soft rtpriority",
            {},
            {passed_over(too_few_fields, "alice - rtprio"),
             passed_over(too_few_fields, "@audio hard", 2), passed_over(too_few_fields, "alice", 3),
             passed_over(too_few_fields, "* soft rtpriority", 6)}},
        ParseCase{
            "no limits for the user or a group",
            "alice -\n@realtime -\n* -\n@video -\n1000:1000 -",
            {},
            {},
            {NoLimitsLine{.file = conf, .line_number = 1, .domain_text = "alice", .domain = user},
             NoLimitsLine{.file = conf,
                          .line_number = 2,
                          .domain_text = "@realtime",
                          .domain = stale_group}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return test_name(info.param.label); });

// A nice value is first clamped to -20..19 and then becomes 20 minus itself: -30 is taken as -20
// and gives 40, 25 as 19 and gives 1, and unlimited, read as -1, gives 21. For memlock the edge is
// 18014398509481984, which is 2^54: times 1024 it is 2^64, one more than 64 bits hold, so it turns
// into unlimited instead of wrapping to 0. One KiB less comes to 2^64 - 1024, which fits.
INSTANTIATE_TEST_SUITE_P(
    Values, ParsesLimitsLines,
    testing::Values(
        ParseCase{
            "rtprio without limit",
            "alice - rtprio unlimited\nalice - rtprio infinity\nalice - rtprio -1",
            {rtprio("alice", user, "unlimited", unlimited),
             set_line(2, "alice", user, LimitType::both, LimitItem::rtprio, "infinity", unlimited),
             set_line(3, "alice", user, LimitType::both, LimitItem::rtprio, "-1", unlimited)}},
        ParseCase{"rtprio past 64 bits saturates",
                  "alice - rtprio 99999999999999999999999",
                  {rtprio("alice", user, "99999999999999999999999", unlimited)}},
        ParseCase{"rtprio zero", "alice - rtprio 0", {rtprio("alice", user, "0", 0)}},
        ParseCase{"nice -20 is the highest", "alice - nice -20", {nice("-20", 40)}},
        ParseCase{"nice 19 is the lowest", "alice - nice 19", {nice("19", 1)}},
        ParseCase{"nice 0", "alice - nice 0", {nice("0", 20)}},
        ParseCase{"nice below -20 is -20", "alice - nice -30", {nice("-30", 40)}},
        ParseCase{"nice above 19 is 19", "alice - nice 25", {nice("25", 1)}},
        ParseCase{"nice far past its range",
                  "alice - nice -99999999999999999999999",
                  {nice("-99999999999999999999999", 40)}},
        // The words for no limit are -1 to pam_limits, which allows nice -1.
        ParseCase{"nice unlimited is -1", "alice - nice unlimited", {nice("unlimited", 21)}},
        // memlock is written in KiB and set in bytes.
        ParseCase{"memlock in KiB", "alice - memlock 64", {memlock("64", 65536)}},
        ParseCase{"memlock zero", "alice - memlock 0", {memlock("0", 0)}},
        ParseCase{"memlock without limit",
                  "alice - memlock unlimited\nalice - memlock infinity\nalice - memlock -1",
                  {memlock("unlimited", unlimited), memlock("infinity", unlimited, 2),
                   memlock("-1", unlimited, 3)}},
        ParseCase{"memlock too large for bytes is no limit",
                  "alice - memlock 18014398509481984",
                  {memlock("18014398509481984", unlimited)}},
        ParseCase{"memlock just within bytes",
                  "alice - memlock 18014398509481983",
                  {memlock("18014398509481983", 18014398509481983ULL * 1024)}},
        ParseCase{"memlock that is no number",
                  "alice - memlock lots",
                  {},
                  {passed_over(IgnoredBecause::bad_value, "lots")}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return test_name(info.param.label); });

// ---- What pam_limits sets at login ------------------------------------------

LimitsLine ranked(LimitDomain domain, LimitType type, std::uint64_t limit,
                  LimitItem item = LimitItem::rtprio) {
    // File, line number and domain text are the same for all ranked lines, so the outcome can
    // depend only on domain, type, item, limit and place in the list. It also shows that
    // DecidedLimit::line is that place: the line numbers here are all 1.
    return {.file = conf,
            .line_number = 1,
            .domain_text = "d",
            .domain = domain,
            .type = type,
            .item = item,
            .value_text = std::to_string(limit),
            .limit = limit};
}

// Lines in the order they were read, and the soft and hard limit expected for each item. An item
// left at its default must come out with neither limit set.
struct PrecedenceCase {
    std::string label;
    std::vector<LimitsLine> lines;
    // Without a default, unlike the two below: nearly all cases are about rtprio, and the one with
    // no lines passes an empty pair.
    LoginLimit rtprio;
    LoginLimit nice = {};
    LoginLimit memlock = {};
};

void PrintTo(const PrecedenceCase& precedence_case, std::ostream* out) {
    *out << precedence_case.label;
}

class SetsAtLogin : public testing::TestWithParam<PrecedenceCase> {};

// Skips the parser and hands the lines over directly, so that these cases test the ranking alone.
TEST_P(SetsAtLogin, AsPamLimitsRanksTheLines) {
    const PrecedenceCase& expected = GetParam();
    UserConfiguration configuration;
    configuration.lines = expected.lines;
    // With stale groups counted, a stale_group line ranks as a group line does, which the case
    // with 50, 70 and 60 relies on.
    const LoginLimits limits = limits_set_at_login(configuration, StaleGroups::counted);
    // Compared limit by limit and not as one struct, so that a failure names the item and the side
    // that differ.
    EXPECT_EQ(limits.rtprio.soft, expected.rtprio.soft);
    EXPECT_EQ(limits.rtprio.hard, expected.rtprio.hard);
    EXPECT_EQ(limits.nice.soft, expected.nice.soft);
    EXPECT_EQ(limits.nice.hard, expected.nice.hard);
    EXPECT_EQ(limits.memlock.soft, expected.memlock.soft);
    EXPECT_EQ(limits.memlock.hard, expected.memlock.hard);
    EXPECT_FALSE(limits.no_limits_line.has_value());
}

// Not `using enum`: each enum with words has a `last`, and IgnoredBecause is in
// scope already.
using LimitType::soft, LimitType::hard, LimitType::both;

INSTANTIATE_TEST_SUITE_P(
    Precedence, SetsAtLogin,
    testing::Values(
        PrecedenceCase{"no line", {}, {}},
        PrecedenceCase{
            "the user over a group over everyone, first",
            {ranked(user, both, 10), ranked(group, both, 20), ranked(everyone, both, 30)},
            {DecidedLimit{.limit = 10, .line = 0}, DecidedLimit{.limit = 10, .line = 0}}},
        PrecedenceCase{
            "the user over a group over everyone, last",
            {ranked(everyone, both, 30), ranked(group, both, 20), ranked(user, both, 10)},
            {DecidedLimit{.limit = 10, .line = 2}, DecidedLimit{.limit = 10, .line = 2}}},
        PrecedenceCase{
            "a group over everyone",
            {ranked(group, both, 20), ranked(everyone, both, 30)},
            {DecidedLimit{.limit = 20, .line = 0}, DecidedLimit{.limit = 20, .line = 0}}},
        PrecedenceCase{
            "a later line of the same rank wins",
            {ranked(group, both, 50), ranked(stale_group, both, 70), ranked(group, both, 60)},
            {DecidedLimit{.limit = 60, .line = 2}, DecidedLimit{.limit = 60, .line = 2}}},
        PrecedenceCase{
            "soft and hard each on its own",
            {ranked(everyone, soft, 10), ranked(everyone, hard, 20), ranked(user, hard, 30)},
            {DecidedLimit{.limit = 10, .line = 0}, DecidedLimit{.limit = 30, .line = 2}}},
        PrecedenceCase{
            "a dash sets both over an earlier soft and hard",
            {ranked(group, soft, 10), ranked(group, hard, 20), ranked(group, both, 40)},
            {DecidedLimit{.limit = 40, .line = 2}, DecidedLimit{.limit = 40, .line = 2}}},
        // pam_limits gives up on a whole line when the first limit it would
        // set is held by a stronger line.
        PrecedenceCase{"a dash whose soft limit a stronger line holds sets no hard limit",
                       {ranked(user, soft, 5), ranked(everyone, both, 99)},
                       {DecidedLimit{.limit = 5, .line = 0}, std::nullopt}},
        PrecedenceCase{
            "a dash whose hard limit a stronger line holds still sets the soft one",
            {ranked(user, hard, 99), ranked(everyone, both, 50)},
            {DecidedLimit{.limit = 50, .line = 1}, DecidedLimit{.limit = 99, .line = 0}}},
        PrecedenceCase{
            "a soft limit above the hard one is lowered to it",
            {ranked(user, soft, 99), ranked(user, hard, 50)},
            {DecidedLimit{.limit = 50, .line = 1}, DecidedLimit{.limit = 50, .line = 1}}},
        PrecedenceCase{
            "rtprio and nice each on its own",
            {ranked(user, both, 40, LimitItem::nice), ranked(everyone, both, 10),
             ranked(everyone, both, 30, LimitItem::nice)},
            {DecidedLimit{.limit = 10, .line = 1}, DecidedLimit{.limit = 10, .line = 1}},
            {DecidedLimit{.limit = 40, .line = 0}, DecidedLimit{.limit = 40, .line = 0}}},
        PrecedenceCase{"memlock on its own",
                       {ranked(user, soft, 65536, LimitItem::memlock), ranked(everyone, both, 10),
                        ranked(group, hard, unlimited, LimitItem::memlock)},
                       {DecidedLimit{.limit = 10, .line = 1}, DecidedLimit{.limit = 10, .line = 1}},
                       {},
                       {DecidedLimit{.limit = 65536, .line = 0},
                        DecidedLimit{.limit = unlimited, .line = 2}}}),
    [](const testing::TestParamInfo<PrecedenceCase>& info) { return test_name(info.param.label); });

// The report writes a line's type and item with the words the reader takes
// them from: each pair read back is the one written.
TEST(ParseLimitsFile, ReadsBackEveryTypeAndItemAsWritten) {
    // Both loops run over the name tables themselves, so a type or item added there is tested here
    // without a change.
    for (const auto& [type, type_name] : names::limit_types) {
        for (const auto& [item, item_name] : names::limit_items) {
            // 5 is a valid value for rtprio, nice and memlock alike. The resulting limit is not
            // compared, as it depends on the item: 5, 15 and 5120.
            const std::string line =
                "alice " + std::string(type_name) + ' ' + std::string(item_name) + " 5\n";
            // Without the trace a failure would not tell which pair of words the reader got wrong.
            SCOPED_TRACE(line);
            UserConfiguration configuration;
            parse_limits_file(alice(), conf, line, configuration);
            // Must be an ASSERT: the lines below index the first entry, which does not exist if
            // the line was not kept.
            ASSERT_EQ(configuration.lines.size(), 1U);
            EXPECT_EQ(configuration.lines[0].type, type);
            EXPECT_EQ(configuration.lines[0].item, item);
        }
    }
}

TEST(LimitsSetAtLogin, LeavesOutStaleGroupsOnlyWhenAsked) {
    UserConfiguration configuration;
    // The weakest line stands last, to show that coming later does not help against a higher rank:
    // its soft limit of 1 must not appear in either result.
    configuration.lines = {ranked(group, both, 50), ranked(stale_group, both, 95),
                           ranked(everyone, soft, 1)};
    // Both group lines have the same rank, so the later one, 95 at index 1, takes soft and hard.
    const LoginLimits next_login = limits_set_at_login(configuration, StaleGroups::counted);
    EXPECT_EQ(next_login.rtprio.soft, (DecidedLimit{.limit = 95, .line = 1}));
    EXPECT_EQ(next_login.rtprio.hard, (DecidedLimit{.limit = 95, .line = 1}));
    // With the stale line out of the running, index 0 and its 50 are what remains for the groups
    // already held.
    const LoginLimits held_only = limits_set_at_login(configuration, StaleGroups::left_out);
    EXPECT_EQ(held_only.rtprio.soft, (DecidedLimit{.limit = 50, .line = 0}));
    EXPECT_EQ(held_only.rtprio.hard, (DecidedLimit{.limit = 50, .line = 0}));
}

TEST(LimitsSetAtLogin, SetsNothingWhereANoLimitsLineApplies) {
    UserConfiguration configuration;
    configuration.lines = {ranked(user, both, 50)};
    // The line applies through a stale group, so it counts for the next login but not for the
    // groups held now.
    configuration.no_limits_lines = {NoLimitsLine{
        .file = conf, .line_number = 2, .domain_text = "@realtime", .domain = stale_group}};
    const LoginLimits next_login = limits_set_at_login(configuration, StaleGroups::counted);
    // An index into no_limits_lines, not into lines; 0 here means the first entry, as opposed to
    // no value at all.
    EXPECT_EQ(next_login.no_limits_line, 0U);
    // The user's own line would set 50, but a no-limits line that applies leaves the pair empty.
    EXPECT_EQ(next_login.rtprio, LoginLimit{});
    const LoginLimits held_only = limits_set_at_login(configuration, StaleGroups::left_out);
    EXPECT_FALSE(held_only.no_limits_line.has_value());
    // With the stale no-limits line left out, the rtprio line is in force again.
    EXPECT_EQ(held_only.rtprio.hard, (DecidedLimit{.limit = 50, .line = 0}));

    configuration.no_limits_lines.push_back(
        NoLimitsLine{.file = conf, .line_number = 3, .domain_text = "alice", .domain = user});
    // The entry at index 0 is passed over as stale, and the answer is 1: positions count over the
    // whole list, including entries left out.
    EXPECT_EQ(limits_set_at_login(configuration, StaleGroups::left_out).no_limits_line, 1U);
}

// ---- The reader against fixture files ---------------------------------------

using test_support::in_a_child_process;
using test_support::TemporaryFolder;
using test_support::write_file;

// The columns of a uid map are the first uid inside, the first uid outside and the count, so the
// result is uid - inside + outside for the line whose range holds the uid.
TEST(UidOutside, ReadsTheLineThatMapsTheUid) {
    struct Case {
        std::string_view name;
        std::string_view uid_map;
        unsigned uid;
        std::optional<unsigned> expected;
    };
    // Traced: uid 5 on "1 100000 65535" gives 5 - 1 + 100000 = 100004. "10 2000 5" covers 10 to
    // 14, so 9 and 15 fall just outside it. On "0 4294967295 2" uid 1 would map to 4294967296,
    // which no 32-bit uid can hold, so there is no answer rather than a wrapped 0.
    for (const auto& test : std::vector<Case>{
             {"the initial namespace", "         0          0 4294967295\n", 1000, 1000},
             {"root mapped to a user", "         0       1000          1\n", 0, 1000},
             {"a range", "0 100000 65536\n", 33, 100033},
             {"the second line", "0 1000 1\n1 100000 65535\n", 5, 100004},
             {"not mapped", "0 1000 1\n", 1, std::nullopt},
             {"just past a range", "10 2000 5\n", 15, std::nullopt},
             {"below a range", "10 2000 5\n", 9, std::nullopt},
             {"beyond any uid", "0 4294967295 2\n", 1, std::nullopt},
             {"too few fields", "0 1000\n", 0, std::nullopt},
             {"not numbers", "0 x 1\n", 0, std::nullopt},
             {"empty", "", 0, std::nullopt},
         }) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(uid_outside(test.uid_map, test.uid), test.expected);
    }
}

// Fixture files for a user "tester" of the process's own uid: the folder holds
// passwd, group and a security folder with limits.conf and limits.d.
class ReaderFixture : public testing::Test {
  protected:
    // The folders are made from the outside in, since mkdir creates one level at a time. A failed
    // ASSERT here keeps the test body from running on half a fixture.
    void SetUp() override {
        ASSERT_EQ(mkdir((folder_ / "security").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(limits_directory().c_str(), 0755), 0);
        // Only the path is set. limits.conf is not created here, so each test starts without one
        // and writes it if needed.
        files_.limits_conf = folder_ / "security/limits.conf";
        files_.limits_directory = limits_directory();
        files_.passwd = folder_ / "passwd";
        files_.group = folder_ / "group";
        files_.uid_map = folder_ / "uid_map";
        // Maps each uid to itself, so the uid outside equals getuid() whatever namespace the tests
        // run in. The user namespace test overwrites this file.
        ASSERT_TRUE(write_file(files_.uid_map, "0 0 4294967295\n"));
        const std::string uid = std::to_string(getuid());
        // The entry with the next uid up comes first, so a reader that took the first line instead
        // of looking for the uid would end up with the wrong user.
        ASSERT_TRUE(write_file(
            files_.passwd, "other:x:" + std::to_string(getuid() + 1) + ":1:x:/:/bin/sh\ntester:x:" +
                               uid + ":" + std::to_string(getegid()) + "::/home/tester:/bin/sh\n"));
        // A gid the process is unlikely to hold, listing the tester.
        ASSERT_TRUE(write_file(files_.group, "mine:x:" + std::to_string(getegid()) +
                                                 ":\nlater:x:" + std::to_string(unheld_gid) +
                                                 ":someone,tester\nvideo:x:44:someone\n"));
    }

    std::string limits_directory() const { return folder_ / "security/limits.d"; }
    std::string drop_in(std::string_view name) const {
        return limits_directory() + "/" + std::string(name);
    }

    // If the process did hold this gid, "later" would no longer be reported as not held and the
    // test of the drop-ins would fail.
    static constexpr unsigned unheld_gid = 54321;
    TemporaryFolder folder_{"user_configuration"};
    ConfigurationFiles files_;
};

// In a user namespace, the limits files are read for the user outside it,
// whom they were written for and whose login could apply them.
TEST_F(ReaderFixture, ReadsForTheUserOutsideTheUserNamespace) {
    // One line of length 1: the process's own uid inside is 4000 outside.
    ASSERT_TRUE(write_file(files_.uid_map, std::to_string(getuid()) + " 4000 1\n"));
    // Both uids have an entry and both names have a limits line, so looking up the wrong uid gives
    // a plausible but different result: tester and 10 instead of alice and 50.
    ASSERT_TRUE(write_file(files_.passwd, "tester:x:" + std::to_string(getuid()) +
                                              ":1::/:/bin/sh\nalice:x:4000:4000::/:/bin/sh\n"));
    ASSERT_TRUE(write_file(files_.limits_conf, "tester - rtprio 10\nalice - rtprio 50\n"));
    const auto fact = read_user_configuration(files_);
    const UserConfiguration* configuration = known(fact);
    // The streamed part is evaluated only when the assertion fails. That matters, because std::get
    // would throw if the fact did hold a configuration.
    ASSERT_NE(configuration, nullptr) << std::get<Unavailable>(fact).reason;
    EXPECT_EQ(configuration->uid, 4000u);
    // The uid the process sees for itself is kept beside the one outside, so both can be told
    // apart afterwards.
    EXPECT_EQ(configuration->uid_inside, std::optional<unsigned>(getuid()));
    EXPECT_EQ(configuration->user_name, "alice");
    ASSERT_EQ(configuration->lines.size(), 1u);
    EXPECT_EQ(configuration->lines[0].value_text, "50");
}

TEST_F(ReaderFixture, ReadsLimitsConfThenTheDropInsNamedConfInNameOrder) {
    ASSERT_TRUE(write_file(files_.limits_conf,
                           "# limits\ntester - rtprio 50\nother - rtprio 99\ntester - nice -5\n"));
    // Byte order puts upper case before lower case, whatever the locale.
    ASSERT_TRUE(write_file(drop_in("b-audio.conf"), "tester hard rtprio 90\n"));
    ASSERT_TRUE(write_file(drop_in("B-first.conf"), "\ntester soft rtprio 70\n"));
    // Lines that would apply, in files that pam_limits does not read.
    ASSERT_TRUE(write_file(drop_in("c-audio.conf.disabled"), "tester - rtprio 99\n"));
    // The name does end in .conf, but a pattern such as *.conf does not match a leading dot, so
    // the file counts as not named for reading.
    ASSERT_TRUE(write_file(drop_in(".hidden.conf"), "tester - rtprio 99\n"));
    // Files that pam_limits does not read either, with nothing for the tester.
    ASSERT_TRUE(write_file(drop_in("d-other.bak"), "other - rtprio 99\n"));
    // It does reach the tester, but nofile is not among the items followed here, so the file is
    // not worth a mention.
    ASSERT_TRUE(write_file(drop_in("e-notes"), "tester - nofile 1024\n"));
    // A folder holds no lines that could have applied, so it must show up neither among the lines
    // nor among the ignored, even with a name in .conf.
    ASSERT_EQ(mkdir(drop_in("f-folder.conf").c_str(), 0755), 0);
    // A pipe would stall a reader that opened it and waited for a writer.
    ASSERT_EQ(mkfifo(drop_in("g-pipe.conf").c_str(), 0644), 0);

    const auto fact = read_user_configuration(files_);
    const UserConfiguration* configuration = known(fact);
    ASSERT_NE(configuration, nullptr) << std::get<Unavailable>(fact).reason;
    EXPECT_EQ(configuration->uid, getuid());
    EXPECT_EQ(configuration->user_name, "tester");
    // limits.conf comes first, then the drop-ins with "B" before "b". The order is part of the
    // check, since a later line of equal rank wins.
    const LimitsLine expected_lines[] = {
        {files_.limits_conf, 2, "tester", user, both, LimitItem::rtprio, "50", 50},
        {files_.limits_conf, 4, "tester", user, both, LimitItem::nice, "-5", 25},
        {drop_in("B-first.conf"), 2, "tester", user, soft, LimitItem::rtprio, "70", 70},
        {drop_in("b-audio.conf"), 1, "tester", user, hard, LimitItem::rtprio, "90", 90},
    };
    EXPECT_EQ(configuration->lines,
              std::vector<LimitsLine>(std::begin(expected_lines), std::end(expected_lines)));
    // Line number 0 means that the entry is about the file as a whole. These too come in byte
    // order of their names: ".", "c", "g".
    const IgnoredLimitsLine expected_ignored[] = {
        {drop_in(".hidden.conf"), 0, not_named_conf, ".hidden.conf"},
        {drop_in("c-audio.conf.disabled"), 0, not_named_conf, "c-audio.conf.disabled"},
        {drop_in("g-pipe.conf"), 0, unreadable, "not a regular file"},
    };
    EXPECT_EQ(configuration->ignored, std::vector<IgnoredLimitsLine>(std::begin(expected_ignored),
                                                                     std::end(expected_ignored)));
    EXPECT_EQ(configuration->groups_not_held, std::vector<std::string>{"later"});

    // The drop-ins, read later, replace limits.conf's line of the same rank.
    const LoginLimits limits = limits_set_at_login(*configuration, StaleGroups::counted);
    // Indices into the four lines above: the soft 70 is at 2 and the hard 90 at 3. Between them
    // they replace both halves of the 50 at index 0.
    EXPECT_EQ(limits.rtprio.soft, (DecidedLimit{.limit = 70, .line = 2}));
    EXPECT_EQ(limits.rtprio.hard, (DecidedLimit{.limit = 90, .line = 3}));
    // No drop-in sets nice, so the line from limits.conf at index 1 still decides it.
    EXPECT_EQ(limits.nice.hard, (DecidedLimit{.limit = 25, .line = 1}));
}

TEST_F(ReaderFixture, MissingLimitsFilesAreNoLines) {
    // SetUp leaves the folder empty, so rmdir succeeds, and it wrote no limits.conf; now both
    // places are absent. That counts as nothing configured, not as a failure or an ignored file.
    ASSERT_EQ(rmdir(limits_directory().c_str()), 0);
    const auto fact = read_user_configuration(files_);
    const UserConfiguration* configuration = known(fact);
    ASSERT_NE(configuration, nullptr) << std::get<Unavailable>(fact).reason;
    EXPECT_EQ(configuration->user_name, "tester");
    EXPECT_TRUE(configuration->lines.empty());
    EXPECT_TRUE(configuration->ignored.empty());
}

TEST_F(ReaderFixture, AnUnreadableLimitsConfIsIgnoredWithTheSystemsWords) {
    // A folder in the file's place fails to read with EISDIR even for root, whereas taking away
    // the read permission would not stop a test that runs as root.
    ASSERT_EQ(mkdir(files_.limits_conf.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(drop_in("a.conf"), "tester - rtprio 10\n"));
    const auto fact = read_user_configuration(files_);
    const UserConfiguration* configuration = known(fact);
    ASSERT_NE(configuration, nullptr) << std::get<Unavailable>(fact).reason;
    EXPECT_EQ(configuration->ignored,
              (std::vector<IgnoredLimitsLine>{{.file = files_.limits_conf,
                                               .line_number = 0,
                                               .reason = unreadable,
                                               .text = system_error_text(EISDIR)}}));
    // The drop-in is still read: one unreadable file does not end the reading.
    EXPECT_EQ(configuration->lines.size(), 1U);
}

TEST_F(ReaderFixture, AUserWithoutAPasswdEntryIsUnavailable) {
    // The file is readable but holds only the next uid up, so the reason is the missing entry and
    // not a system error.
    ASSERT_TRUE(write_file(files_.passwd, "other:x:" + std::to_string(getuid() + 1) + ":1::/:\n"));
    EXPECT_EQ(read_user_configuration(files_),
              (Fact<UserConfiguration>{
                  Unavailable{.what_failed = files_.passwd,
                              .reason = "no entry for uid " + std::to_string(getuid())}}));

    // Second half of the test: with the file gone, the same path is named but the reason is the
    // system's text for ENOENT.
    ASSERT_EQ(unlink(files_.passwd.c_str()), 0);
    EXPECT_EQ(read_user_configuration(files_),
              (Fact<UserConfiguration>{
                  Unavailable{.what_failed = files_.passwd, .reason = system_error_text(ENOENT)}}));
}

TEST_F(ReaderFixture, AMissingGroupFileIsUnavailable) {
    // passwd is still in place, so the failure must name the group file. Unlike missing limits
    // files, this makes the whole answer unavailable.
    ASSERT_EQ(unlink(files_.group.c_str()), 0);
    EXPECT_EQ(read_user_configuration(files_),
              (Fact<UserConfiguration>{
                  Unavailable{.what_failed = files_.group, .reason = system_error_text(ENOENT)}}));
}

TEST_F(ReaderFixture, ReadsALongFileUpToItsCap) {
    // A line for the tester at the start and one past a mebibyte of comments.
    std::string contents = "tester - rtprio 10\n";
    // The first line takes 19 bytes, the filler 1048576 and its newline one more, so the second
    // setting starts at offset 1048596, past a cap of one mebibyte.
    contents.append(std::size_t{1} << 20, '#');
    contents += "\ntester - rtprio 20\n";
    ASSERT_TRUE(write_file(files_.limits_conf, contents));
    const auto fact = read_user_configuration(files_);
    const UserConfiguration* configuration = known(fact);
    ASSERT_NE(configuration, nullptr) << std::get<Unavailable>(fact).reason;
    // Had the whole file been read there would be two lines, the later with 20. The part before
    // the cap is still used, so a long file does not make the configuration unavailable.
    ASSERT_EQ(configuration->lines.size(), 1U);
    EXPECT_EQ(configuration->lines[0].value_text, "10");
}

// ---- The reader at the system's own paths, in a mount namespace -------------

constexpr unsigned tester_uid = 4242;
// The fixture's group file gives the next two gids to realtime and video, so those must stay free
// and differ from the tester's own 4242.
constexpr unsigned audio_gid = 4300;

// Serves only the failure message; whether the two configurations agree is decided by comparing
// them directly. It is text because the child hands its result back to the test as a string.
std::string described(const UserConfiguration& configuration) {
    std::string text = "user " + configuration.user_name + "\n";
    for (const LimitsLine& line : configuration.lines) {
        text += "  line " + line.file + ":" + std::to_string(line.line_number) + " " +
                line.domain_text + " domain " + std::to_string(static_cast<int>(line.domain)) +
                " limit " + std::to_string(line.limit) + "\n";
    }
    for (const IgnoredLimitsLine& line : configuration.ignored) {
        text += "  ignored " + line.file + ":" + std::to_string(line.line_number) + " reason " +
                std::to_string(static_cast<int>(line.reason)) + " " + line.text + "\n";
    }
    for (const std::string& group : configuration.groups_not_held) {
        text += "  not held " + group + "\n";
    }
    return text;
}

// In the child: puts the fixtures over the system's files, becomes the tester
// with audio held, and reads with the default paths. Nothing when it read what
// was expected, or what went wrong.
std::string read_over_bind_mounts(const TemporaryFolder& folder) {
    // Has to come before the mounts: they would otherwise cover /etc/passwd and the rest for the
    // whole system. It needs privileges, so a refusal skips the test instead of failing it.
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("skip: no mount namespace of its own (unshare: ") +
               std::strerror(errno) + "); needs root";
    }
    // A new mount namespace may still share mount events with the one it was copied from. Without
    // making the whole tree private first, the bind mounts below could spread back to the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("skip: cannot make mounts private: ") + std::strerror(errno);
    }
    // Binding the security folder as a whole covers limits.conf and limits.d at once. All of this
    // happens while the child is still root, as the tester may not mount.
    for (const auto& [fixture, target] :
         {std::pair{folder / "security", "/etc/security"},
          std::pair{folder / "passwd", "/etc/passwd"}, std::pair{folder / "group", "/etc/group"}}) {
        if (mount(fixture.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot bind-mount over ") + target + ": " +
                   std::strerror(errno);
        }
    }
    const gid_t held[] = {audio_gid};
    // The order matters: groups, then gid, then uid, because giving up uid 0 takes away the right
    // to change the others. setgroups replaces root's supplementary groups with audio alone, so
    // realtime is not held. The real, effective and saved ids are all set, which leaves no way
    // back to root and makes file permissions count as they do for the tester.
    if (setgroups(1, held) != 0 || setresgid(tester_uid, tester_uid, tester_uid) != 0 ||
        setresuid(tester_uid, tester_uid, tester_uid) != 0) {
        return std::string("skip: cannot become the tester: ") + std::strerror(errno);
    }

    // Called without paths, so that the defaults are what is tested; they now lead to the
    // fixtures.
    const auto fact = read_user_configuration();
    const UserConfiguration* configuration = known(fact);
    if (configuration == nullptr) {
        const auto& failure = std::get<Unavailable>(fact);
        // Without the "skip: " prefix, so the parent reports this as a failure.
        return "unavailable: " + failure.what_failed + ": " + failure.reason;
    }
    UserConfiguration expected;
    expected.uid = tester_uid;
    expected.user_name = "tester";
    const std::string conf_path = "/etc/security/limits.conf";
    const std::string drop_in = "/etc/security/limits.d/10-audio.conf";
    // The @video line is absent because the tester is not a member. @realtime is a stale_group:
    // the group file lists the tester, but the child holds audio only. Nice 0 comes to the limit
    // 20 - 0 = 20.
    expected.lines = {
        LimitsLine{.file = conf_path,
                   .line_number = 1,
                   .domain_text = "*",
                   .domain = everyone,
                   .type = soft,
                   .item = LimitItem::nice,
                   .value_text = "0",
                   .limit = 20},
        LimitsLine{.file = conf_path,
                   .line_number = 2,
                   .domain_text = "@audio",
                   .domain = group,
                   .type = both,
                   .item = LimitItem::rtprio,
                   .value_text = "70",
                   .limit = 70},
        LimitsLine{.file = drop_in,
                   .line_number = 1,
                   .domain_text = "@realtime",
                   .domain = stale_group,
                   .type = both,
                   .item = LimitItem::rtprio,
                   .value_text = "95",
                   .limit = 95},
    };
    // The first file belongs to root with mode 0600 and is refused with EACCES only because the
    // child has stopped being root. The second would have applied to the tester, but its name does
    // not end in .conf.
    expected.ignored = {
        IgnoredLimitsLine{.file = "/etc/security/limits.d/20-root-only.conf",
                          .line_number = 0,
                          .reason = unreadable,
                          .text = system_error_text(EACCES)},
        IgnoredLimitsLine{.file = "/etc/security/limits.d/30-audio",
                          .line_number = 0,
                          .reason = not_named_conf,
                          .text = "30-audio"},
    };
    // audio is listed for the tester as well, but the child holds it, so only realtime remains.
    expected.groups_not_held = {"realtime"};
    if (*configuration != expected) {
        return "read:\n" + described(*configuration) + "expected:\n" + described(expected);
    }
    // The empty string is the sign of success that the test compares against.
    return {};
}

TEST(ReadUserConfiguration, ReadsTheSystemsPathsByDefault) {
    const TemporaryFolder folder("user_configuration");
    // The tester, once it is no longer root, must get through the folder.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // The folders are open to others and the files below are written with the default mode, save
    // one, so the tester meets a refusal only where the test wants it.
    ASSERT_EQ(mkdir((folder / "security").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "security/limits.d").c_str(), 0755), 0);
    const std::string uid = std::to_string(tester_uid);
    ASSERT_TRUE(write_file(folder / "passwd", "root:x:0:0::/root:/bin/sh\ntester:x:" + uid + ":" +
                                                  uid + "::/home/tester:/bin/sh\n"));
    // The gids come to 4300 for audio, 4301 for realtime and 4302 for video. The tester is listed
    // in the first two, once alone and once after another member.
    ASSERT_TRUE(write_file(
        folder / "group", "root:x:0:\ntester:x:" + uid + ":\naudio:x:" + std::to_string(audio_gid) +
                              ":tester\nrealtime:x:" + std::to_string(audio_gid + 1) +
                              ":other,tester\nvideo:x:" + std::to_string(audio_gid + 2) +
                              ":other\n"));
    ASSERT_TRUE(write_file(folder / "security/limits.conf",
                           "* soft nice 0\n@audio - rtprio 70\n@video - rtprio 80\n"));
    ASSERT_TRUE(write_file(folder / "security/limits.d/10-audio.conf", "@realtime - rtprio 95\n"));
    // Mode 0600 is the point of this file: its line is for everyone and would be kept if the
    // tester could read it.
    ASSERT_TRUE(write_file(folder / "security/limits.d/20-root-only.conf", "* - rtprio 1\n", 0600));
    ASSERT_TRUE(write_file(folder / "security/limits.d/30-audio", "@audio - rtprio 99\n"));

    // Changing the mount namespace and giving up root affect a whole process and cannot be undone
    // here, so they are done in a child and the test process stays as it was for the tests that
    // follow.
    const std::string seen =
        in_a_child_process([&folder] { return read_over_bind_mounts(folder); });
    // The prefix is agreed with read_over_bind_mounts: it marks a machine that does not allow the
    // set-up, as against a wrong reading.
    if (seen.starts_with("skip: ")) {
        GTEST_SKIP() << seen;
    }
    // Comparing with the empty string, not testing for emptiness, makes GoogleTest print what the
    // child described.
    EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace kiv::diagnostics
