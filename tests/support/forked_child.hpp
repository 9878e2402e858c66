#pragma once

// Runs a piece of a test in a forked child, for changes that last as long as
// the process and must not reach the rest of the tests: no_new_privs, a mount
// namespace, a control group, another user.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace test_support {

// Runs `body` in a forked child and gives back the text it returned. The body
// reports through its text, not through assertions, which would be lost with
// the child; by custom a text that starts with "skip: " says why the test
// cannot run here.
inline std::string in_a_child_process(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return {};
    }
    if (child == 0) {
        close(pipe_ends[0]);
        const std::string text = body();
        const bool written =
            write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::string text;
    std::array<char, 512> buffer;
    ssize_t count = 0;
    while ((count = read(pipe_ends[0], buffer.data(), buffer.size())) != 0) {
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(pipe_ends[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << text;
    return text;
}

}  // namespace test_support
