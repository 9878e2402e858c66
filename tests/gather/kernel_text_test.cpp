// The parsers of the kernel's texts, fed made-up files, and the reader that
// takes those files in.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gather.hpp"
#include "kernel_files.hpp"

namespace kiv::diagnostics {
namespace {

using namespace std::string_view_literals;

// Each size goes to the same path in a fresh directory, and opening with "w" truncates it, so no
// round sees bytes of the one before. After the loop the test turns to the error return and to a
// /proc file.
TEST(ReadFile, ReadsFilesOfEverySizeWhole) {
    char directory_template[] = "/tmp/kernel-text-test-XXXXXX";
    const char* directory = mkdtemp(directory_template);
    ASSERT_NE(directory, nullptr);
    const std::string path = std::string(directory) + "/file";
    // Around the first read's kilobyte, and beyond any doubling of it.
    for (const std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 2048UL, 300'001UL}) {
        SCOPED_TRACE(size);
        // The letters repeat every 26 bytes, which does not divide 1024, so a block lost or read
        // twice shifts what follows. Byte 1024, for one, is 'k' (1024 % 26 = 10), not the 'a' that
        // starts the file.
        std::string written(size, '\0');
        for (std::size_t index = 0; index < size; ++index) {
            written[index] = static_cast<char>('a' + index % 26);
        }
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(written.data(), 1, size, file), size);
        // Closing flushes the stream's buffer. The file is then read through its path, so bytes
        // still buffered would be missing from it.
        std::fclose(file);

        // The string starts out non-empty to show that a read replaces the old contents instead of
        // adding to them. The round of size 0 shows this best, since it must leave the string
        // empty.
        std::string read_back = "left over from an earlier read";
        ASSERT_EQ(read_file(AT_FDCWD, path.c_str(), read_back), 0);
        EXPECT_EQ(read_back, written);
    }
    unlink(path.c_str());
    rmdir(directory);

    std::string contents;
    // The result is the errno value itself, with 0 for success, not -1 with errno set.
    EXPECT_EQ(read_file(AT_FDCWD, "/nonexistent/file", contents), ENOENT);
    // A /proc file says nothing of its size; this one is rarely under a kilobyte.
    ASSERT_EQ(read_file(AT_FDCWD, "/proc/self/mountinfo", contents), 0);
    EXPECT_FALSE(contents.empty());
    EXPECT_EQ(contents.back(), '\n');
}

TEST(SecurityLabels, ListEachActiveModulesLabelOnce) {
    constexpr std::string_view apparmor = "/proc/self/attr/apparmor/current";
    constexpr std::string_view smack = "/proc/self/attr/smack/current";
    constexpr std::string_view current = "/proc/self/attr/current";
    // One read is a module's name, the path, the errno of reading it and the text. The shared file
    // comes with an empty name, as it does not say whose label it holds.
    struct Case {
        std::string_view name;
        std::vector<SecurityAttributeRead> reads;
        Fact<std::vector<SecurityLabel>> expected;
    };
    // ENOENT and EINVAL count as a module that is not there, but EACCES makes the whole list
    // unavailable, even though AppArmor's label was read. The sv suffix keeps the NUL inside the
    // SELinux text; a plain literal would end before it.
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
         std::vector<SecurityLabel>{{"apparmor", "unconfined"}}},
        {"SELinux, which has only the shared file and ends its label with NUL",
         {{"apparmor", apparmor, ENOENT, ""},
          {"smack", smack, ENOENT, ""},
          {"", current, 0, "system_u:system_r:foo_t:s0\0"sv}},
         std::vector<SecurityLabel>{{"", "system_u:system_r:foo_t:s0"}}},
        {"two modules stacked",
         {{"apparmor", apparmor, 0, "player (enforce)\n"},
          {"smack", smack, 0, "System\n"},
          {"", current, 0, "player (enforce)\n"}},
         std::vector<SecurityLabel>{{"apparmor", "player (enforce)"}, {"smack", "System"}}},
        {"an empty label says nothing",
         {{"apparmor", apparmor, 0, "\n"}, {"", current, EINVAL, ""}},
         std::vector<SecurityLabel>{}},
        {"a file that refuses to be read",
         {{"apparmor", apparmor, 0, "unconfined\n"}, {"smack", smack, EACCES, ""}},
         Unavailable{std::string(smack), system_error_text(EACCES)}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(security_labels_from(test.reads), test.expected);
    }
}

}  // namespace
}  // namespace kiv::diagnostics
