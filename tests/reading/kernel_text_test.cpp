// The parsers of the kernel's texts, fed made-up files, and the reader that
// takes those files in.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bus/real_time_broker.hpp"
#include "names.hpp"
#include "reading/gather.hpp"
#include "reading/gather_system.hpp"
#include "reading/kernel_files.hpp"
#include "temporary_files.hpp"

namespace kiv::diagnostics {

// For failure messages, found by the type's namespace.
void PrintTo(const Unavailable& unavailable, std::ostream* stream) {
    *stream << "unavailable (" << unavailable.what_failed << ": " << unavailable.reason << ")";
}

namespace {

using namespace std::string_view_literals;

// A status file's line is found by its whole key: Seccomp_filters is no
// Seccomp line, and a key within another line's value is no key.
TEST(StatusValue, FindsTheLineOfItsKey) {
    // The lines are laid so that a looser search goes wrong: Umask's value holds "Seccomp: 9", so
    // looking for the key anywhere in the text would give 9 before the real line is reached, and
    // Last ends without a newline, so the end of the text must end a line too.
    const std::string_view status =
        "Name:\tplayer\nSeccomp_filters:\t2\nUmask:\tSeccomp: 9\nSeccomp:\t2\n"
        "VmLck:\t     128 kB\nEmpty:\nLast:\t7";
    struct Case {
        std::string_view key;
        // No value means that no line has the key, while an empty one means that the line is there
        // with nothing after its colon, as with Empty. The two must stay apart.
        std::optional<std::string_view> value;
    };
    // The blanks between colon and value are dropped, so VmLck gives "128 kB" with only its inner
    // space. Seccomp_ and VmLc are beginnings of keys that do exist, and must find nothing rather
    // than the longer key's line.
    for (const auto& test : std::vector<Case>{
             {"Name", "player"},
             {"Seccomp", "2"},
             {"Seccomp_filters", "2"},
             {"VmLck", "128 kB"},
             {"Empty", ""},
             {"Last", "7"},
             {"Seccomp_", std::nullopt},
             {"VmLc", std::nullopt},
             {"Missing", std::nullopt},
         }) {
        SCOPED_TRACE(test.key);
        // EXPECT and not ASSERT, so that one wrong case does not hide those after it; the trace
        // above tells which case a failure belongs to.
        EXPECT_EQ(status_value(status, test.key), test.value);
    }
    EXPECT_EQ(status_value("", "Name"), std::nullopt);
}

// The command line is split as the kernel splits it, which the preemption
// model and the threaded interrupts are both read from.
// A CPU list as the kernel writes an affinity or the online CPUs, and texts it
// never writes: ranges out of order or overlapping, signs, and a range so wide
// that spelling it out would take the memory of billions of CPUs.
TEST(CpuList, ReadsTheKernelsRangesAndRefusesTheRest) {
    struct Case {
        std::string_view text;
        // An empty list is a good answer, for a text that names no CPU; nullopt is a refusal of
        // the whole text. A refused text gives no part of its list, so "0,,1" does not become 0
        // and 1.
        std::optional<CpuList> expected;
    };
    // The highest CPU number taken is 65535, alone or as a range's end, and 65536 is refused. Each
    // number must be above the one before it: "0-3,2" steps back from 3 to 2 and "1,1" repeats
    // itself, so both are refused. That leaves each accepted list ascending and without
    // duplicates. The end of "0-99999999999" does not even fit 32 bits, so it must be refused and
    // not wrapped to a small number.
    for (const auto& test : std::vector<Case>{
             {"0-3,8,10-11\n", CpuList{0, 1, 2, 3, 8, 10, 11}},
             {"5\n", CpuList{5}},
             {"0-1", CpuList{0, 1}},
             {"\n", CpuList{}},
             {"", CpuList{}},
             {"65535\n", CpuList{65535}},
             {"65534-65535\n", CpuList{65534, 65535}},
             {"65536\n", std::nullopt},
             {"0-4294967295\n", std::nullopt},
             {"0-99999999999\n", std::nullopt},
             {"3-1\n", std::nullopt},
             {"0-3,2\n", std::nullopt},
             {"4,0\n", std::nullopt},
             {"1,1\n", std::nullopt},
             {"0,,1\n", std::nullopt},
             {"0,\n", std::nullopt},
             {",\n", std::nullopt},
             {"0-\n", std::nullopt},
             {"-1\n", std::nullopt},
             {"+1\n", std::nullopt},
             {"0 1\n", std::nullopt},
             {"0-3:2/4\n", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.text));
        EXPECT_EQ(parse_cpu_list(test.text), test.expected);
    }
}

// The lists given here are ascending, as parse_cpu_list gives them, so this test says nothing of
// unsorted ones.
TEST(CpuList, TwoListsMeetWhereTheyShareACpu) {
    struct Case {
        CpuList some;
        CpuList others;
        bool meet;
    };
    // {0, 2, 4} and {1, 3, 5} span nearly the same range and still share nothing, so comparing
    // first and last CPUs would not do. {1, 5, 9} and {2, 5} meet only at 5, after both lists have
    // been stepped through past their first entries. An empty list meets nothing.
    for (const auto& test : std::vector<Case>{
             {{0, 1, 2}, {2, 3}, true},
             {{0, 2, 4}, {1, 3, 5}, false},
             {{7}, {0, 1, 2, 3, 4, 5, 6, 7}, true},
             {{}, {0}, false},
             {{0}, {}, false},
             {{1, 5, 9}, {2, 5}, true},
         }) {
        // Asked both ways round, since the answer must not depend on which list runs out first:
        // {7} against 0 to 7 is found at the very end of the longer one.
        EXPECT_EQ(share_a_cpu(test.some, test.others), test.meet);
        EXPECT_EQ(share_a_cpu(test.others, test.some), test.meet);
    }
}

// Each parameter that the splitter reports is turned back into one string, so that a whole command
// line can be compared with a plain list, order included.
TEST(KernelParameters, AreSplitAsTheKernelSplitsThem) {
    struct Case {
        std::string_view command_line;
        std::vector<std::string> expected;  // name, or name=value where there is a value
    };
    // Quotes around a value or around a whole parameter are taken off and keep their blanks, but a
    // quote in the middle of a word, as in half"quoted word", stays in the text and still holds
    // the blank. An unclosed quote runs to the end of the line. The byte 0xa0 parts words because
    // the kernel counts it as a space. A bare "--" ends the kernel's own parameters, the rest
    // being meant for init, whereas "--=value" is an ordinary parameter.
    for (const auto& test : std::vector<Case>{
             {"", {}},
             {"  ro quiet  ", {"ro", "quiet"}},
             {"root=/dev/vda1 preempt=full", {"root=/dev/vda1", "preempt=full"}},
             {"a=b=c", {"a=b=c"}},
             {"empty=", {"empty="}},
             {"tabs\tand\nnewlines\vtoo", {"tabs", "and", "newlines", "too"}},
             {"no-break\xa0space", {"no-break", "space"}},
             {"note=\"two words\" next", {"note=two words", "next"}},
             {"\"quoted word\" next", {"quoted word", "next"}},
             {"\"quoted=value\"", {"quoted=value"}},
             {"half\"quoted word\"", {"half\"quoted word\""}},
             {"ro -- threadirqs preempt=none", {"ro"}},
             {"--=value after", {"--=value", "after"}},
             {"=x =a=b", {"=x", "=a=b"}},
             {"\"unclosed quote", {"unclosed quote"}},
         }) {
        SCOPED_TRACE(test.command_line);
        std::vector<std::string> found;
        // The flag is needed beside the value because "empty=" and "empty" both come with an empty
        // value; only has_value tells that the first had an equals sign.
        for_each_kernel_parameter(
            test.command_line,
            [&found](std::string_view name, std::string_view value, bool has_value) {
                // Copies are stored, so the list does not depend on how long the views handed to
                // the callback stay valid.
                found.push_back(std::string(name) + (has_value ? "=" + std::string(value) : ""));
            });
        EXPECT_EQ(found, test.expected);
    }
}

TEST(ReadFile, ReadsFilesOfEverySizeWhole) {
    const test_support::TemporaryFolder folder("kernel_text_test");
    const std::string path = folder / "file";
    // Around the first read's kilobyte, and beyond any doubling of it.
    for (const std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 2048UL, 300'001UL}) {
        SCOPED_TRACE(size);
        std::string written(size, '\0');
        // The alphabet starts again every 26 bytes, which does not divide 1024: byte 1024 is 'k',
        // as 1024 is 39 times 26 and 10 more. A block that is lost, doubled or put in the wrong
        // place therefore changes the letters, which a file of one repeated letter would not show.
        for (std::size_t index = 0; index < size; ++index) {
            written[index] = static_cast<char>('a' + index % 26);
        }
        ASSERT_TRUE(test_support::write_file(path, written));

        // The string is filled beforehand, so the reader has to replace what it is given. With the
        // file of size 0 nothing is read at all, and the old text must be gone even then.
        std::string read_back = "left over from an earlier read";
        // The result is 0 or an errno value. ASSERT ends the test here on an error, since
        // comparing the contents would then say nothing more.
        ASSERT_EQ(read_file(AT_FDCWD, path.c_str(), read_back), 0);
        EXPECT_EQ(read_back, written);
    }

    std::string contents;
    // The error comes back as the result, so the test need not look at errno. The path is
    // absolute, for which the kernel ignores the folder descriptor.
    EXPECT_EQ(read_file(AT_FDCWD, "/nonexistent/file", contents), ENOENT);
    // A /proc file says nothing of its size; this one is rarely under a kilobyte.
    ASSERT_EQ(read_file(AT_FDCWD, "/proc/self/mountinfo", contents), 0);
    EXPECT_FALSE(contents.empty());
    // The kernel ends each mount's line with a newline, so a text cut off at the end of some
    // buffer would most likely stop within a line and fail here.
    EXPECT_EQ(contents.back(), '\n');
}

// Unlike read_file, this reader stops at longest_regular_file bytes and looks at what kind of file
// it has before it reads.
TEST(ReadRegularFile, ReadsUpToTheCapAndNothingButARegularFile) {
    const test_support::TemporaryFolder folder("kernel_text_test");
    const std::string path = folder / "file";
    // The sizes lie on both sides of 4096 bytes and of the cap. Only the last, one byte over the
    // cap, is to be cut.
    for (const std::size_t size : std::initializer_list<std::size_t>{
             0, 4095, 4096, 4097, longest_regular_file, longest_regular_file + 1}) {
        SCOPED_TRACE(size);
        std::string written(size, '\0');
        for (std::size_t index = 0; index < size; ++index) {
            // The same repeating letters as in the test above, so that a misplaced block shows.
            written[index] = static_cast<char>('a' + index % 26);
        }
        ASSERT_TRUE(test_support::write_file(path, written));
        std::string read_back = "left over from an earlier read";
        ASSERT_EQ(read_regular_file(AT_FDCWD, path.c_str(), read_back), 0);
        // substr stops at the string's end, so for the sizes up to the cap this is the whole text,
        // and for the last one it is all but the final byte. The read of that file still returns
        // 0: a caller is not told by the result that the text was cut.
        EXPECT_EQ(read_back, written.substr(0, longest_regular_file));
    }

    // A pipe in a file's place would stall a reader that waited for a writer.
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string contents;
    // A pipe gives not_regular_file, the reader's own result, while a folder gives the usual
    // EISDIR. That is why the result must go through regular_file_error_text to be put into words.
    EXPECT_EQ(read_regular_file(AT_FDCWD, pipe.c_str(), contents), not_regular_file);
    EXPECT_EQ(regular_file_error_text(not_regular_file), "not a regular file");
    EXPECT_EQ(read_regular_file(AT_FDCWD, folder.path().c_str(), contents), EISDIR);
    EXPECT_EQ(read_regular_file(AT_FDCWD, "/nonexistent/file", contents), ENOENT);
}

// The parser is handed the outcome of each read and does no reading itself, so the cases can show
// AppArmor, SELinux and Smack alike, whatever the machine running the test has active.
TEST(SecurityLabels, ListEachActiveModulesLabelOnce) {
    constexpr std::string_view apparmor = "/proc/self/attr/apparmor/current";
    constexpr std::string_view smack = "/proc/self/attr/smack/current";
    // This file is shared by the modules and does not say whose label it holds, so its reads go
    // under an empty module name and stand last in each case.
    constexpr std::string_view current = "/proc/self/attr/current";
    struct Case {
        std::string_view name;
        // In order: the module, the path read, the errno value or 0, and the file's contents.
        std::vector<SecurityAttributeRead> reads;
        Fact<std::vector<SecurityLabel>> expected;
    };
    // ENOENT and EINVAL mean that a module is not active, and its file is passed over. Any label
    // from the shared file that a module's own file already gave is dropped, so the stacked case
    // has two labels and not three. A final newline or NUL is not part of the label; the sv suffix
    // keeps that NUL in the literal, where a conversion from a plain C string would stop before
    // it. EACCES makes the whole answer unavailable, even though AppArmor's label was read.
    const std::vector<Case> cases{
        {"no module active",
         {{"apparmor", apparmor, ENOENT, ""},
          {"smack", smack, ENOENT, ""},
          {"", current, EINVAL, ""}},
         std::vector<SecurityLabel>{}},
        {"AppArmor, which the shared file repeats",
         {{"apparmor", apparmor, 0, "unconfined\n"},
          {"smack", smack, EINVAL, ""},
          {"", current, 0, "unconfined\n"}},
         std::vector<SecurityLabel>{{.module = "apparmor", .label = "unconfined"}}},
        {"SELinux, which has only the shared file and ends its label with NUL",
         {{"apparmor", apparmor, ENOENT, ""},
          {"smack", smack, ENOENT, ""},
          {"", current, 0, "system_u:system_r:foo_t:s0\0"sv}},
         std::vector<SecurityLabel>{{.module = "", .label = "system_u:system_r:foo_t:s0"}}},
        {"two modules stacked",
         {{"apparmor", apparmor, 0, "player (enforce)\n"},
          {"smack", smack, 0, "System\n"},
          {"", current, 0, "player (enforce)\n"}},
         std::vector<SecurityLabel>{{.module = "apparmor", .label = "player (enforce)"},
                                    {.module = "smack", .label = "System"}}},
        {"an empty label says nothing",
         {{"apparmor", apparmor, 0, "\n"}, {"", current, EINVAL, ""}},
         std::vector<SecurityLabel>{}},
        {"a file that refuses to be read",
         {{"apparmor", apparmor, 0, "unconfined\n"}, {"smack", smack, EACCES, ""}},
         Unavailable{.what_failed = std::string(smack), .reason = system_error_text(EACCES)}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(security_labels_from(test.reads), test.expected);
    }
}

// Each line is a number, a list of controllers and a path, parted by colons. The line that lists
// cpu decides; if there is none, the v2 line "0::" does.
TEST(ControlGroupFile, GivesTheGroupOfTheCpuController) {
    struct Case {
        std::string_view name;
        std::string_view proc_self_cgroup;
        // No value where neither a cpu line nor a v2 line is found. The directory stays empty in
        // each expected group, since this text tells the path within the hierarchy and not where
        // that is mounted.
        std::optional<ControlGroup> expected;
    };
    // The controller list is compared name by name: "cpu,cpuacct" holds cpu, but cpuacct and
    // cpuset alone do not, although they begin with it. In the hybrid case the v2 line comes first
    // and the cpu line still wins. Only the first two colons part the fields, so "/odd:name/with
    // space" is kept whole. A line without a number, with a number that is none, without a path or
    // with a relative path is skipped, and the good line after it is still found.
    const std::vector<Case> cases{
        {"cgroup v1, cpu joined with cpuacct",
         "12:pids:/user.slice/user-1000.slice\n"
         "4:cpu,cpuacct:/user.slice\n"
         "1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n",
         ControlGroup{.path = "/user.slice", .unified = false, .directory = ""}},
        {"cgroup v1, cpu apart from cpuacct and cpuset", "3:cpuset:/a\n2:cpuacct:/b\n1:cpu:/c\n",
         ControlGroup{.path = "/c", .unified = false, .directory = ""}},
        {"cgroup v2 only", "0::/user.slice/user-1000.slice/session-3.scope\n",
         ControlGroup{.path = "/user.slice/user-1000.slice/session-3.scope",
                      .unified = true,
                      .directory = ""}},
        {"hybrid, where the cpu controller is on v1 whatever the order",
         "0::/init.scope\n5:cpu,cpuacct:/system.slice/audio.service\n",
         ControlGroup{.path = "/system.slice/audio.service", .unified = false, .directory = ""}},
        {"hybrid, where the cpu controller is left to v2",
         "5:memory:/m\n1:name=systemd:/s.scope\n0::/s.scope\n",
         ControlGroup{.path = "/s.scope", .unified = true, .directory = ""}},
        {"a path holding colons and spaces", "0::/odd:name/with space\n",
         ControlGroup{.path = "/odd:name/with space", .unified = true, .directory = ""}},
        {"no newline at the end", "0::/",
         ControlGroup{.path = "/", .unified = true, .directory = ""}},
        {"malformed lines are passed over",
         "garbage\n:cpu:/no-id\nx:cpu:/bad-id\n7:cpu\n8:cpu:relative\n\n0::/kept\n",
         ControlGroup{.path = "/kept", .unified = true, .directory = ""}},
        {"only other controllers", "3:cpuset:/a\n2:cpuacct:/b\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(cpu_control_group(test.proc_self_cgroup), test.expected);
    }
}

// The directory is the mount point followed by what is left of the group's path once the mount's
// root is taken off its front. With /docker/0123 mounted at /sys/fs/cgroup/cpu,cpuacct, the group
// /docker/0123/worker leaves /worker, giving /sys/fs/cgroup/cpu,cpuacct/worker.
TEST(MountInfo, PlacesTheGroupUnderItsHierarchysMountPoint) {
    // The mounts of a host with cgroup v1 beside a hybrid v2, cpu and cpuacct apart.
    constexpr std::string_view host_v1 =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
        "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime shared:9 - cgroup cgroup rw,cpuset\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:8 - cgroup cgroup rw,cpu\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:4 - cgroup2 cgroup2 rw\n";
    // One line, written as two literals. It serves both as a place where a v2 group is found and
    // as a system on which the v1 cpu hierarchy is not mounted.
    constexpr std::string_view v2_only =
        "24 22 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 "
        "cgroup2 rw,nsdelegate,memory_recursiveprot\n";
    // A container that sees only its own part of the host's hierarchy.
    constexpr std::string_view container =
        "700 690 0:29 /docker/0123 /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:11 - cgroup "
        "cgroup rw,cpu,cpuacct\n";
    // Failures name this file, from which the text would come, although the cases hand the text in
    // directly.
    constexpr std::string_view source = "/proc/self/mountinfo";
    // Builds the expected failure for each refusal below: a hierarchy that is not mounted as well
    // as a group outside the mounted part. The reasons are compared word for word, so a change of
    // wording must be made here too.
    const auto outside = [source](std::string_view reason) {
        return Unavailable{.what_failed = std::string(source), .reason = std::string(reason)};
    };
    struct Case {
        std::string_view name;
        // Only the path and the version are set, because the directory is what is being worked
        // out.
        ControlGroup group;
        std::string_view mountinfo;
        Fact<std::string> expected;
    };
    // A root matches only up to a slash, so /docker/01234 is not inside /docker/0123. Of several
    // mounts the first that holds the group is taken: /other does not, /a does and gives /y/b, and
    // / at /z is not reached. The octal escapes \040 and \134 become a space and a backslash. The
    // root group adds no slash at the end, and a mount at / gives "/g" and not "//g". Each
    // malformed line has a mount point of its own, so one wrongly accepted would show in the
    // result.
    const std::vector<Case> cases{
        {"v1, the cpu hierarchy and not cpuacct's or cpuset's",
         ControlGroup{.path = "/user.slice/a.scope", .unified = false}, host_v1,
         std::string("/sys/fs/cgroup/cpu/user.slice/a.scope")},
        {"v1, the root group", ControlGroup{.path = "/", .unified = false}, host_v1,
         std::string("/sys/fs/cgroup/cpu")},
        {"hybrid, the v2 group", ControlGroup{.path = "/init.scope", .unified = true}, host_v1,
         std::string("/sys/fs/cgroup/unified/init.scope")},
        {"v2 only", ControlGroup{.path = "/user.slice/session-3.scope", .unified = true}, v2_only,
         std::string("/sys/fs/cgroup/user.slice/session-3.scope")},
        {"a container whose mount's root is its own group",
         ControlGroup{.path = "/docker/0123", .unified = false}, container,
         std::string("/sys/fs/cgroup/cpu,cpuacct")},
        {"a group below the container's root",
         ControlGroup{.path = "/docker/0123/worker", .unified = false}, container,
         std::string("/sys/fs/cgroup/cpu,cpuacct/worker")},
        {"a group beside the mounted root, sharing its first letters",
         ControlGroup{.path = "/docker/01234", .unified = false}, container,
         outside("the group /docker/01234 lies outside the part of its hierarchy that is mounted "
                 "here (/docker/0123 at /sys/fs/cgroup/cpu,cpuacct)")},
        {"the first mount that holds the group", ControlGroup{.path = "/a/b", .unified = false},
         "1 0 0:1 /other /x rw - cgroup cgroup rw,cpu\n"
         "2 0 0:1 /a /y rw - cgroup cgroup rw,cpu\n"
         "3 0 0:1 / /z rw - cgroup cgroup rw,cpu\n",
         std::string("/y/b")},
        {"escaped spaces in the mount point and the root",
         ControlGroup{.path = "/my group/inner", .unified = false},
         "5 1 0:29 /my\\040group /mnt/c\\040g\\134x rw - cgroup cgroup rw,cpu\n",
         std::string("/mnt/c g\\x/inner")},
        {"a backslash not followed by three octal digits stays",
         ControlGroup{.path = "/", .unified = true}, "5 1 0:29 / /mnt/a\\09 rw - cgroup2 none rw\n",
         std::string("/mnt/a\\09")},
        {"a hierarchy mounted at the file system's root",
         ControlGroup{.path = "/g", .unified = true}, "5 1 0:29 / / rw - cgroup2 none rw\n",
         std::string("/g")},
        {"malformed lines are passed over", ControlGroup{.path = "/g", .unified = true},
         "garbage\n"
         "5 1 0:29 / /short - cgroup2\n"
         "5 1 - / /early rw cgroup2 none rw\n"
         "5 1 0:29 / /no-separator rw cgroup2 none rw\n"
         "5 1 0:29 / relative rw - cgroup2 none rw\n"
         "5 1 0:29 root /rootless rw - cgroup2 none rw\n"
         "\n"
         "6 1 0:29 / /good rw - cgroup2 none rw",
         std::string("/good/g")},
        {"v1 with its hierarchy not mounted", ControlGroup{.path = "/g", .unified = false}, v2_only,
         outside("the hierarchy of the cpu controller is not mounted here")},
        {"v2 not mounted", ControlGroup{.path = "/g", .unified = true}, container,
         outside("cgroup v2 is not mounted here")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Mounts are told apart by their type and their own options, so in host_v1 the lines of
        // cpuacct and cpuset, which come first, must not be taken for cpu's.
        EXPECT_EQ(control_group_directory(test.group, test.mountinfo), test.expected);
    }
}

TEST(ControlGroupFile, TellsTheSystemdUnitAndAContainer) {
    struct Case {
        std::string_view proc_self_cgroup;
        // The short cases give the unit and whether the process is in a container; the others name
        // the user manager as well, which is otherwise expected to be empty.
        Launch expected;
    };
    const std::vector<Case> cases{
        {"1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n0::/user.slice\n",
         {"session-3.scope", false}},
        {"0::/system.slice/pipewire.service\n", {"pipewire.service", false}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo.scope\n",
         {.systemd_unit = "app-foo.scope", .user_manager = "user@1000.service"}},
        {"0::/user.slice/user-1001.slice/user@1001.service/app.slice/player.service\n",
         {.systemd_unit = "player.service", .user_manager = "user@1001.service"}},
        // The manager's own process.
        {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n",
         {.systemd_unit = "init.scope", .user_manager = "user@1000.service"}},
        {"0::/user.slice/user-1000.slice/user@1000.service\n",
         {.systemd_unit = "user@1000.service"}},
        // The name=systemd hierarchy before v2, as systemd keeps both in hybrid mode.
        {"0::/b.service\n1:name=systemd:/a.scope\n", {"a.scope", false}},
        {"0::/\n", {"", false}},
        {"0::/user.slice/unit.service.d/x\n", {"", false}},
        {"0::/system.slice/docker.service\n", {"docker.service", false}},
        {"0::/system.slice/docker-0123abcd.scope\n", {"docker-0123abcd.scope", true}},
        {"0::/machine.slice/libpod-0123.scope/container\n", {"libpod-0123.scope", true}},
        {"0::/kubepods.slice/pod1/cri-containerd-0123.scope\n",
         {"cri-containerd-0123.scope", true}},
        {"4:cpu,cpuacct:/docker/0123\n1:name=systemd:/\n", {"", true}},
        {"0::/lxc/web\n", {"", true}},
        {"5:cpu:/lxcfoo\n0::/mydocker/x\n", {"", false}},
        {"garbage\n1:name=systemd\n", {"", false}},
        {"", {"", false}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.proc_self_cgroup);
        EXPECT_EQ(launch_from_control_groups(test.proc_self_cgroup), test.expected);
    }
}

// The broker asks systemd-logind which session a process is in; the file of
// that session is then read by its id, so an id must be letters and digits.
TEST(ControlGroupFile, NamesTheLoginSessionWhoseScopeFollowsTheSlices) {
    struct Case {
        std::string_view proc_self_cgroup;
        // The id is kept as text, since it need not be a number, as c7 shows.
        std::optional<std::string> expected;
    };
    // Only slices may stand before the session's scope, and there may be none of them, as in
    // /session-5.scope. A session below container.scope belongs to a system inside the container
    // and is refused. The name=systemd line is asked first, giving 3 and not 4, and the v2 line is
    // used when the first names no session, giving 91. A line of the cpu controller is not asked
    // at all. What follows the scope, such as /inner, does no harm.
    const std::vector<Case> cases{
        {"0::/user.slice/user-1000.slice/session-2.scope\n", "2"},
        {"0::/user.slice/user-1000.slice/session-c7.scope/inner\n", "c7"},
        {"0::/session-5.scope\n", "5"},
        {"12:name=systemd:/user.slice/user-1000.slice/session-3.scope\n"
         "0::/user.slice/user-1000.slice/session-4.scope\n",
         "3"},
        // In a hybrid setup systemd moves processes in cgroup v2 and may leave
        // name=systemd at its root.
        {"12:name=systemd:/\n0::/user.slice/user-0.slice/session-91.scope\n", "91"},
        {"12:name=systemd:/user.slice/user-1000.slice/session-3.scope\n4:cpu:/\n", "3"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n", std::nullopt},
        {"0::/system.slice/ssh.service\n", std::nullopt},
        {"0::/init.scope\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"0::/machine.slice/container.scope/user.slice/session-2.scope\n", std::nullopt},
        {"0::/user.slice/session-.scope\n", std::nullopt},
        {"0::/user.slice/session-a_b.scope\n", std::nullopt},
        {"0::/user.slice/session-1 2.scope\n", std::nullopt},
        {"0::/user.slice/session-2.scopes\n", std::nullopt},
        {"0::/user.slice/xsession-2.scope\n", std::nullopt},
        {"4:cpu:/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
        {"0::user.slice/session-2.scope\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.proc_self_cgroup);
        EXPECT_EQ(login_session_in_control_groups(test.proc_self_cgroup), test.expected);
    }
}

// The user whose slice holds the process: the last of the slices its path
// starts with, as the login manager's library finds a process's owner.
TEST(ControlGroups, NameTheUserWhoseSliceHoldsTheProcess) {
    struct Case {
        std::string_view proc_self_cgroup;
        // The value 0 is a real answer, the root user, so a missing owner has to be nullopt and
        // not zero.
        std::optional<uid_t> expected;
    };
    const std::vector<Case> cases{
        {"0::/user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service\n", 1000},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x-42.scope\n", 1000},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", 1000},
        {"0::/user.slice/user-0.slice/user@0.service/init.scope\n", 0},
        {"12:name=systemd:/\n0::/user.slice/user-1001.slice/user@1001.service/x.service\n", 1001},
        {"12:name=systemd:/user.slice/user-7.slice/user@7.service/a.service\n"
         "0::/user.slice/user-8.slice/user@8.service/a.service\n",
         7},
        {"0::/system.slice/pipewire.service\n", std::nullopt},
        {"0::/user.slice/other.service\n", std::nullopt},
        // The slice must lead the path: a user slice under a unit is not this
        // system's, and one past a unit is not the owner's.
        {"0::/machine.slice/container.scope/user.slice/user-1000.slice/x.service\n", std::nullopt},
        {"0::/user.slice/user-1000.slice/user@1000.service/user-5.slice/x.service\n", 1000},
        {"0::/user.slice/user-.slice/x.service\n", std::nullopt},
        {"0::/user.slice/user-10x0.slice/x.service\n", std::nullopt},
        {"0::/user.slice/user--1.slice/x.service\n", std::nullopt},
        {"0::/user.slice/user-99999999999.slice/x.service\n", std::nullopt},
        {"4:cpu:/user.slice/user-1000.slice/user@1000.service\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.proc_self_cgroup);
        EXPECT_EQ(user_slice_owner_in_control_groups(test.proc_self_cgroup), test.expected);
    }
}

// The session by which the broker judges a process, from fixture records of
// the login manager: the process's own session, or for a user's service or a
// desktop's application its user's display session, as polkit finds one.
TEST(BrokerSession, IsTheProcessOwnOrItsUsersDisplaySession) {
    using Source = LoginSession::Source;
    // Neither this path nor the next holds a session's scope, so no session of the process's own
    // is found. The user slice gives uid 1000, and from there users/1000 leads through its
    // DISPLAY= line to the file of a session.
    const std::string service =
        "0::/user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service\n";
    const std::string app_scope =
        "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.x.Player-7.scope\n";
    // An active local session at a seat. It is also put beside cases that must not use it, where
    // its seat0 or its active state would show in the result if it were read by mistake.
    const std::string console_session = "UID=1000\nUSER=alice\nACTIVE=1\nREMOTE=0\nSEAT=seat0\n";
    struct Case {
        std::string_view name;
        std::string proc_self_cgroup;
        // Pairs of a file's path and its text. The paths are relative, so that each case can write
        // them into a folder of its own.
        std::vector<std::pair<std::string, std::string>> records;  // below /run/systemd
        Fact<LoginSession> expected;
    };
    // The process's own session goes first: session-c2 is judged even though the user has an
    // active display session. Without one, the user's display session is used. A missing user
    // record, or one whose DISPLAY= is missing or empty, is an answer, no_display; but a session
    // that is named and whose file is missing or lacks a usable REMOTE= line makes the result
    // unavailable. A DISPLAY= that is no id is refused as a fault of users/1000, before it becomes
    // part of a path.
    const std::vector<Case> cases{
        {"a user service, with an active display session at seat0",
         service,
         {{"users/1000", "NAME=alice\nSTATE=active\nDISPLAY=3\nSESSIONS=3 c1\n"},
          {"sessions/3", console_session}},
         LoginSession{.source = Source::display,
                      .user_id = 1000,
                      .user_name = "alice",
                      .id = "3",
                      .seat = "seat0",
                      .active = true}},
        {"an application's scope, with an inactive display session",
         app_scope,
         {{"users/1000", "NAME=alice\nDISPLAY=3\n"},
          {"sessions/3", "UID=1000\nACTIVE=0\nREMOTE=0\nSEAT=seat0\n"}},
         LoginSession{.source = Source::display,
                      .user_id = 1000,
                      .user_name = "alice",
                      .id = "3",
                      .seat = "seat0"}},
        {"a display session of ssh",
         service,
         {{"users/1000", "NAME=alice\nDISPLAY=5\n"},
          {"sessions/5", "UID=1000\nACTIVE=1\nREMOTE=1\nREMOTE_HOST=example.org\n"}},
         LoginSession{.source = Source::display,
                      .user_id = 1000,
                      .user_name = "alice",
                      .id = "5",
                      .remote = true,
                      .active = true}},
        {"only a background session of su, which is never the display",
         service,
         {{"users/1000", "NAME=alice\nSTATE=online\nSESSIONS=c2\n"},
          {"sessions/c2", "UID=1000\nCLASS=background\nREMOTE=0\n"}},
         LoginSession{.source = Source::no_display, .user_id = 1000, .user_name = "alice"}},
        {"an empty DISPLAY=",
         service,
         {{"users/1000", "NAME=alice\nDISPLAY=\n"}},
         LoginSession{.source = Source::no_display, .user_id = 1000, .user_name = "alice"}},
        {"no record of the user: the uid stands for the name",
         app_scope,
         {},
         LoginSession{.source = Source::no_display, .user_id = 1000}},
        {"a process in a session is judged by it, whatever the user's display",
         "0::/user.slice/user-1000.slice/session-c2.scope\n",
         {{"users/1000", "NAME=alice\nDISPLAY=3\n"},
          {"sessions/3", console_session},
          {"sessions/c2", "UID=1000\nREMOTE=0\nACTIVE=0\n"}},
         LoginSession{.source = Source::own, .id = "c2"}},
        {"a system service belongs to no user",
         "0::/system.slice/player.service\n",
         {{"users/1000", "NAME=alice\nDISPLAY=3\n"}, {"sessions/3", console_session}},
         LoginSession{}},
        {"a display that names no session file",
         service,
         {{"users/1000", "NAME=alice\nDISPLAY=3\n"}},
         Unavailable{"/sessions/3", "No such file or directory"}},
        {"a session of the process's own whose file is missing",
         "0::/user.slice/user-1000.slice/session-7.scope\n",
         {},
         Unavailable{"/sessions/7", "No such file or directory"}},
        {"a session of the process's own that says not whether it is remote",
         "0::/user.slice/user-1000.slice/session-7.scope\n",
         {{"sessions/7", "UID=1000\nSEAT=seat0\n"}},
         Unavailable{"/sessions/7", "no REMOTE= line that says 0 or 1"}},
        {"a display that is no session id",
         service,
         {{"users/1000", "NAME=alice\nDISPLAY=../../etc/passwd\n"}},
         Unavailable{"/users/1000", "DISPLAY= names no session id of letters and digits"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const test_support::TemporaryFolder logind("logind");
        // The two folders must exist before the records are written into them. mkdir fails if its
        // folder is already there, so these checks also make sure that no record of an earlier
        // case is left to answer for this one.
        ASSERT_EQ(mkdir((logind / "users").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((logind / "sessions").c_str(), 0755), 0);
        for (const auto& [path, text] : test.records) {
            ASSERT_TRUE(test_support::write_file(logind / path, text));
        }
        // Two steps as in the broker: the login records are gathered from the folder, then judged.
        // Both get the same folder in place of /run/systemd. The result is not const because a
        // failure's path is shortened below.
        auto judged =
            broker_session(read_logins(test.proc_self_cgroup, logind.path()), logind.path());
        // Failures name the file below the fixture's folder.
        if (auto* failure = std::get_if<Unavailable>(&judged)) {
            // The folder's path differs from the fixed paths expected above, so it is cut off the
            // front, leaving for example "/sessions/3" with its slash. A failure that names
            // anything outside the folder is left whole, and so does not match by accident.
            if (failure->what_failed.starts_with(logind.path())) {
                failure->what_failed.erase(0, logind.path().size());
            }
        }
        EXPECT_EQ(judged, test.expected);
    }
}

// Here a missing line and an empty one both give an empty text, so a caller learns only that no
// seat is named.
TEST(SessionFile, ItsSeatLineNamesTheSeat) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The last line of a key counts, so seat1 replaces seat0, and the key must start its line,
    // which XSEAT does not.
    const std::vector<Case> cases{
        {"UID=1000\nSEAT=seat0\nREMOTE=0\n", "seat0"},
        {"UID=1000\nREMOTE=0\nACTIVE=1\n", ""},
        {"SEAT=seat0\nSEAT=seat1", "seat1"},
        {"SEAT=\n", ""},
        {"XSEAT=seat0\n", ""},
        {"", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(seat_in_session_file(test.text), test.expected);
    }
}

TEST(SessionFile, ItsRemoteLineSaysWhetherTheSessionIsRemote) {
    struct Case {
        std::string_view text;
        // Three answers: remote, not remote, and not known. The last must not be taken for false;
        // the broker's session test expects such a file to make the session unavailable.
        std::optional<bool> expected;
    };
    // Only the exact values 0 and 1 are taken, so "yes" and an empty value are unknown.
    // REMOTE_HOST is another key, a blank before REMOTE is enough to make it no key, and the later
    // of two lines wins.
    const std::vector<Case> cases{
        {"# This is private data. Do not parse.\nUID=1000\nREMOTE=0\nACTIVE=1\n", false},
        {"UID=1000\nREMOTE=1\nREMOTE_HOST=example.org\n", true},
        {"REMOTE=1", true},
        {"REMOTE=0\nREMOTE=1\n", true},
        {"UID=1000\nACTIVE=1\n", std::nullopt},
        {"REMOTE=yes\n", std::nullopt},
        {"REMOTE=\n", std::nullopt},
        {"XREMOTE=1\n", std::nullopt},
        {" REMOTE=1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(remote_in_session_file(test.text), test.expected);
    }
}

// SERVICE= names the PAM service that started the session.
TEST(SessionFile, ItsServiceLineNamesThePamService) {
    struct Case {
        std::string_view text;
        // Unlike the seat's reader, this one keeps a missing line apart from an empty value.
        std::optional<std::string_view> expected;
    };
    // The key is compared up to its equals sign, so SERVICE_TYPE is not SERVICE. The last line
    // wins here as well, giving sshd and not login.
    const std::vector<Case> cases{
        {"# This is private data. Do not parse.\nUID=1000\nSERVICE=gdm-password\nREMOTE=0\n",
         "gdm-password"},
        {"SERVICE=sshd", "sshd"},
        {"SERVICE=login\nSERVICE=sshd\n", "sshd"},
        {"SERVICE_TYPE=x\nUID=1000\n", std::nullopt},
        {"XSERVICE=login\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(session_file_value(test.text, "SERVICE"), test.expected);
    }
}

TEST(KernelConfig, GivesAnOptionsValue) {
    // CONFIG_A is the beginning of CONFIG_AB, XCONFIG_C holds the name CONFIG_C and stands before
    // the real line, and the last line has no newline. A search by part of a name would go wrong
    // on one of them.
    constexpr std::string_view configuration =
        "CONFIG_A=y\n"
        "# CONFIG_B is not set\n"
        "CONFIG_AB=m\n"
        "XCONFIG_C=y\n"
        "CONFIG_C=\"some text\"\n"
        "CONFIG_LAST=y";
    struct Case {
        std::string_view option;
        std::optional<std::string_view> expected;
    };
    // An option that is "not set" gives nullopt, just like one that is not mentioned. The quotes
    // around a text stay in the value, unlike those on the kernel's command line.
    for (const Case& test : std::vector<Case>{
             {"CONFIG_A", "y"},
             {"CONFIG_AB", "m"},
             {"CONFIG_B", std::nullopt},
             {"CONFIG_C", "\"some text\""},
             {"CONFIG_LAST", "y"},
             {"CONFIG", std::nullopt},
             {"CONFIG_MISSING", std::nullopt},
         }) {
        SCOPED_TRACE(test.option);
        EXPECT_EQ(kernel_config_value(configuration, test.option), test.expected);
    }
}

// A group without cpu.rt_runtime_us has no budget where the kernel keeps none
// per group, which is normal and said as such; only where the kernel may keep
// one that cgroup v2 does not show is the budget unknown.
TEST(GroupBudget, SaysWhyAGroupHasNone) {
    constexpr std::string_view runtime = "/sys/fs/cgroup/a.scope/cpu.rt_runtime_us";
    const KernelConfiguration with{.path = "/boot/config-6.1",
                                   .text = "CONFIG_X=y\nCONFIG_RT_GROUP_SCHED=y\n"};
    const KernelConfiguration without{.path = "/boot/config-6.1",
                                      .text = "CONFIG_X=y\n# CONFIG_RT_GROUP_SCHED is not set\n"};
    // A configuration that could not be read has the error and no text, which must not be mistaken
    // for a text that lacks the option.
    const KernelConfiguration unreadable{.path = "/boot/config-6.1", .error_number = ENOENT};
    struct Case {
        std::string_view name;
        bool unified;
        // A reference to one of the three configurations above, which are declared before the
        // cases and so outlive them. A temporary must not be put here.
        const KernelConfiguration& configuration;
        // Chooses which half of the loop below checks the case: a known group without a budget, or
        // an unavailable one.
        bool known_to_be_none;
        std::string what_failed;         // where it is unknown
        std::vector<std::string> words;  // that the reason it has none, or is unknown, holds
    };
    // On v1 a missing file is enough to know that there is no budget, even with the configuration
    // unreadable. On v2 the configuration decides: "not set" means none, "=y" leaves the budget
    // unknown under the runtime file's name, and an unreadable configuration leaves it unknown
    // under its own path, since that is then the file that failed.
    const std::vector<Case> cases{
        {"v1, whose files would be there",
         false,
         unreadable,
         true,
         "",
         {"no real-time group scheduling"}},
        {"v2 on a kernel without",
         true,
         without,
         true,
         "",
         {"cgroup v2", "CONFIG_RT_GROUP_SCHED is not set", "/boot/config-6.1"}},
        {"v2 on a kernel with group scheduling",
         true,
         with,
         false,
         std::string(runtime),
         {"CONFIG_RT_GROUP_SCHED=y", "/boot/config-6.1", "may refuse"}},
        {"v2 with no configuration to read",
         true,
         unreadable,
         false,
         "/boot/config-6.1",
         {system_error_text(ENOENT), "unknown"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto missing = missing_group_budget(runtime, test.unified, test.configuration);
        std::string reason;
        if (test.known_to_be_none) {
            const auto* group = known(missing);
            // Must be an ASSERT, because the pointer is null for an unavailable result and is used
            // on the next lines.
            ASSERT_NE(group, nullptr);
            EXPECT_FALSE(group->budget);
            reason = group->why_none;
        } else {
            // Also an ASSERT: std::get below throws if the result is not an Unavailable.
            ASSERT_EQ(known(missing), nullptr);
            EXPECT_EQ(std::get<Unavailable>(missing).what_failed, test.what_failed);
            reason = std::get<Unavailable>(missing).reason;
        }
        // Only the words that matter are looked for, so the sentence around them may be reworded.
        // The full reason is printed when one is missing.
        for (const std::string& word : test.words) {
            EXPECT_NE(reason.find(word), std::string::npos) << reason;
        }
    }
}

TEST(Preemption, TheBuiltModelIsInTheVersionString) {
    struct Case {
        std::string_view version;
        // Not optional, unlike in the readers below: a version string without any of the words,
        // even an empty one, gives Preemption::none.
        Preemption expected;
    };
    // PREEMPT is the beginning of both PREEMPT_DYNAMIC and PREEMPT_RT, so the longer words must be
    // told from it, or both kernels would be taken for fully preemptible ones.
    for (const Case& test : std::vector<Case>{
             {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)", Preemption::dynamic},
             {"#1 SMP PREEMPT_RT Fri Mar 1 2024", Preemption::real_time},
             {"#1 SMP PREEMPT Mon Jan 1 2024", Preemption::full},
             {"#1 SMP Tue Jan 2 2024", Preemption::none},
             {"", Preemption::none},
         }) {
        SCOPED_TRACE(test.version);
        EXPECT_EQ(preemption_in_version(test.version), test.expected);
    }
}

TEST(Preemption, TheModelNowIsTheParenthesisedOneInDebugfs) {
    struct Case {
        std::string_view contents;
        std::optional<Preemption> expected;
    };
    // The place in the list means nothing, only the parentheses do. Where none are found, where
    // they are not closed, or where they hold an unheard name, the model is unknown and not
    // Preemption::none, which is a model of its own.
    for (const Case& test : std::vector<Case>{
             {"none voluntary (full) lazy \n", Preemption::full},
             {"(none) voluntary full \n", Preemption::none},
             {"none (voluntary) full\n", Preemption::voluntary},
             {"none voluntary full (lazy) \n", Preemption::lazy},
             {"none voluntary full lazy\n", std::nullopt},
             {"none (unheard) full\n", std::nullopt},
             {"none (full\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(test.contents);
        EXPECT_EQ(preemption_in_debugfs(test.contents), test.expected);
    }
}

TEST(Preemption, TheCommandLineMayChooseTheModel) {
    struct Case {
        std::string_view command_line;
        std::optional<Preemption> expected;
    };
    // The last model that is known wins: none then full gives full, but full then unheard stays
    // full, because an unknown name changes nothing. The splitting rules tested above apply here
    // too: nothing after "--" counts, and a preempt= inside a quoted note is part of that note's
    // value.
    for (const Case& test : std::vector<Case>{
             {"BOOT_IMAGE=/vmlinuz quiet preempt=voluntary splash\n", Preemption::voluntary},
             {"preempt=lazy\n", Preemption::lazy},
             {"preempt=none\tro", Preemption::none},
             {"preempt=none preempt=full", Preemption::full},
             {"preempt=full preempt=unheard", Preemption::full},
             {"preempt=unheard", std::nullopt},
             {"root=/dev/sda1 ro -- preempt=full", std::nullopt},
             {"note=\"see preempt=full\" ro", std::nullopt},
             {"nopreempt=full sched_preempt=none", std::nullopt},
             {"quiet splash\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(test.command_line);
        EXPECT_EQ(preemption_on_command_line(test.command_line), test.expected);
    }
}

TEST(Preemption, TheBuildsDefaultIsInTheKernelConfig) {
    // The options around the choice, which share its names' beginnings.
    constexpr std::string_view around =
        "CONFIG_PREEMPT_BUILD=y\nCONFIG_PREEMPT_COUNT=y\nCONFIG_PREEMPTION=y\n"
        "CONFIG_PREEMPT_DYNAMIC=y\nCONFIG_PREEMPT_RCU=y\n";
    // Puts the chosen line between two that are not set, as in a real configuration where one
    // model of the choice is on. Passing a "not set" line gives a text in which no model is
    // chosen.
    const auto configuration = [around](std::string_view chosen) {
        return std::string(around) + "# CONFIG_PREEMPT_NONE is not set\n" + std::string(chosen) +
               "\n# CONFIG_PREEMPT_RT is not set\n";
    };
    struct Case {
        std::string text;
        std::optional<Preemption> expected;
    };
    // The case with "# CONFIG_PREEMPT is not set" shows that the options around it decide nothing:
    // PREEMPT_BUILD, PREEMPTION and PREEMPT_DYNAMIC are all on there, and still no default is
    // found. For Preemption::none the helper cannot be used, since it always says that option is
    // not set.
    for (const Case& test : std::vector<Case>{
             {configuration("CONFIG_PREEMPT_VOLUNTARY=y"), Preemption::voluntary},
             {configuration("CONFIG_PREEMPT=y"), Preemption::full},
             {configuration("CONFIG_PREEMPT_LAZY=y"), Preemption::lazy},
             {"CONFIG_PREEMPT_NONE=y\n" + std::string(around), Preemption::none},
             {configuration("# CONFIG_PREEMPT is not set"), std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(preemption_in_kernel_config(test.text), test.expected);
    }
}

// The report names a model as the kernel's configuration and version string do,
// and the readers take the models back from the names in the one table.
TEST(Preemption, EveryModelReadsBackFromItsNames) {
    // Walks the table itself, so a model added to it with a name for booting is tested against the
    // three readers below without a change here.
    for (const auto& [model, name] : names::preemption_models) {
        const std::string configured(name.configuration);
        SCOPED_TRACE(configured);
        // A model with no name for booting is left out of all three checks, the one of the
        // configuration included.
        if (!name.at_boot.empty()) {
            const std::string at_boot(name.at_boot);
            // The text starts with "none" outside the parentheses, so a reader that took the first
            // name would fail for the other models. For none itself it reads "none (none) full",
            // which is still to give none.
            EXPECT_EQ(preemption_in_debugfs("none (" + at_boot + ") full\n"), model);
            EXPECT_EQ(preemption_on_command_line("quiet preempt=" + at_boot + "\n"), model);
            EXPECT_EQ(preemption_in_kernel_config("CONFIG_" + configured + "=y\n"), model);
        }
    }
    // The models a version string names.
    for (const auto model : {Preemption::full, Preemption::dynamic, Preemption::real_time}) {
        const std::string configured(names::preemption_models[model].configuration);
        SCOPED_TRACE(configured);
        EXPECT_EQ(preemption_in_version("#1 SMP " + configured + " Mon Jan 1 2024"), model);
    }
}

}  // namespace
}  // namespace kiv::diagnostics
