// The helpers the other tests lean on: a fault here would pass or fail tests
// for the wrong reason.

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "live_threads.hpp"
#include "median.hpp"
#include "parked_threads.hpp"
#include "temporary_files.hpp"

namespace {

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
    std::vector<std::size_t> set_up_with(count, count);
    std::set<pid_t> tids;
    {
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
        EXPECT_EQ(tids.size(), count);
    }
    const std::set<pid_t> after = test_support::live_threads();
    for (const pid_t tid : tids) {
        EXPECT_FALSE(after.contains(tid)) << tid;
    }
}

TEST(TemporaryFiles, HoldTheirBytesAndAreRemovedWithAllTheyHold) {
    std::string folder_path;
    std::string file_path;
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
    EXPECT_FALSE(test_support::write_file(folder_path + "/file", bytes));
}

}  // namespace
