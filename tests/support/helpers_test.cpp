// The helpers the other tests lean on: a fault here would pass or fail tests
// for the wrong reason.

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "live_threads.hpp"
#include "median.hpp"
#include "parked_threads.hpp"
#include "temporary_files.hpp"

namespace {

// The inputs are out of order on purpose, so the sort inside median matters. {10, 1, 7, 3} sorts
// to 1, 3, 7, 10 and gives (3 + 7) / 2 = 5; {3, 3, 1, 1} gives (1 + 3) / 2 = 2, so duplicates
// count separately.
TEST(Median, IsTheMiddleOrTheMeanOfTheTwoMiddleValues) {
    struct Case {
        std::vector<double> values;
        double expected;
    };
    for (const Case& test : {
             Case{{4}, 4},
             Case{{9, 1, 5}, 5},
             Case{{8, 2}, 5},
             Case{{10, 1, 7, 3}, 5},
             Case{{3, 3, 1, 1}, 2},
         }) {
        EXPECT_EQ(test_support::median(test.values), test.expected)
            << testing::PrintToString(test.values);
    }
}

TEST(ParkedThreads, EachIsSetUpAndAliveOnceMadeAndGoneOnceReleased) {
    constexpr std::size_t count = 5;
    // Filled with 5, an index no thread has (they run from 0 to 4), so a set-up that never ran
    // shows up as a mismatch.
    std::vector<std::size_t> set_up_with(count, count);
    std::set<pid_t> tids;
    {
        // Each thread writes only its own element, so the callback takes no lock. The constructor
        // returns after every thread has counted itself in under the mutex, which makes these
        // writes visible to the checks below.
        const test_support::ParkedThreads parked(count, [&set_up_with](std::size_t index) {
            set_up_with[index] = index;
            pthread_setname_np(pthread_self(), ("parked-" + std::to_string(index)).c_str());
        });
        const std::set<pid_t> live = test_support::live_threads();
        for (std::size_t index = 0; index < count; ++index) {
            EXPECT_EQ(set_up_with[index], index);
            const pid_t tid = parked.tid(index);
            EXPECT_TRUE(live.contains(tid)) << index;
            const std::string comm = "/proc/self/task/" + std::to_string(tid) + "/comm";
            EXPECT_EQ(test_support::read_file(comm), "parked-" + std::to_string(index) + "\n");
            tids.insert(tid);
        }
        // The set merges equal ids, so a size of 5 proves that no two indexes gave the same
        // thread.
        EXPECT_EQ(tids.size(), count);
    }
    // Leaving the block ran the destructor, which joins the threads; the ids had to be saved
    // outside it to be looked up here.
    const std::set<pid_t> after = test_support::live_threads();
    for (const pid_t tid : tids) {
        EXPECT_FALSE(after.contains(tid)) << tid;
    }
}

TEST(TemporaryFiles, HoldTheirBytesAndAreRemovedWithAllTheyHold) {
    std::string folder_path;
    std::string file_path;
    // The length is given because the text holds a zero byte; without it the string would end
    // after "a".
    const std::string bytes("a\0b\nc", 5);
    {
        const test_support::TemporaryFolder folder("helpers_test");
        folder_path = folder.path();
        ASSERT_TRUE(std::filesystem::create_directories(folder / "nested/deeper"));
        ASSERT_TRUE(test_support::write_file(folder / "nested/deeper/file", bytes));
        EXPECT_EQ(test_support::read_file(folder / "nested/deeper/file"), bytes);

        const test_support::TemporaryFile file("helpers_test", bytes);
        file_path = file.path();
        EXPECT_EQ(file.contents(), bytes);
        EXPECT_NE(file_path, folder_path);
    }
    EXPECT_FALSE(std::filesystem::exists(folder_path)) << folder_path;
    EXPECT_FALSE(std::filesystem::exists(file_path)) << file_path;
    // The folder is gone by now, so the write has to report failure rather than bring the folder
    // back.
    EXPECT_FALSE(test_support::write_file(folder_path + "/file", bytes));
}

// A copy of a fixture is written to, never the fixture: its files are copies,
// its relative links lead within the copy, and it goes at the end.
TEST(FolderCopy, CopiesFilesAndKeepsLinksWithinTheCopy) {
    namespace fs = std::filesystem;
    const test_support::TemporaryFolder source("helpers_test");
    ASSERT_TRUE(fs::create_directories(source / "policy0"));
    ASSERT_TRUE(fs::create_directories(source / "cpu0"));
    ASSERT_TRUE(test_support::write_file(source / "policy0/governor", "powersave\n"));
    // A relative target is resolved from the link's own folder: cpu0/../policy0, here and in the
    // copy alike.
    fs::create_directory_symlink("../policy0", source / "cpu0/cpufreq");
    std::string copy_path;
    {
        const test_support::FolderCopy copy(source.path(), "helpers_test");
        copy_path = copy.path();
        EXPECT_TRUE(fs::is_symlink(copy / "cpu0/cpufreq"));
        EXPECT_EQ(fs::read_symlink(copy / "cpu0/cpufreq"), "../policy0");
        // Written through the copied link. Had that link led back to the source, the last check in
        // this block would read "performance".
        ASSERT_TRUE(test_support::write_file(copy / "cpu0/cpufreq/governor", "performance\n"));
        EXPECT_EQ(test_support::read_file(copy / "policy0/governor"), "performance\n");
        EXPECT_EQ(test_support::read_file(source / "policy0/governor"), "powersave\n");
    }
    EXPECT_FALSE(fs::exists(copy_path)) << copy_path;
    // std::filesystem::filesystem_error derives from std::system_error, so either type satisfies
    // this.
    EXPECT_THROW(test_support::FolderCopy(source / "missing", "helpers_test"), std::system_error);
}

}  // namespace
