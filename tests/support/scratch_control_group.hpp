#pragma once

// A control group made for a test and removed again when the test ends,
// however it ends. The kernel removes only an empty group, so the processes
// a test moves into it must have ended by then.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

class ScratchControlGroup {
  public:
    // Makes the group at `directory`, a new folder in a control group hierarchy.
    explicit ScratchControlGroup(std::string directory) : directory_(std::move(directory)) {
        if (mkdir(directory_.c_str(), 0755) != 0) {
            error_ = errno;
        }
    }
    ScratchControlGroup(const ScratchControlGroup&) = delete;
    ScratchControlGroup& operator=(const ScratchControlGroup&) = delete;
    ~ScratchControlGroup() {
        if (error_ == 0) {
            rmdir(directory_.c_str());
        }
    }

    // 0, or why the group could not be made.
    int error() const { return error_; }
    const std::string& directory() const { return directory_; }

    // Writes a value to one of the group's files, which the kernel made with
    // the group; 0, or the error number.
    int write(std::string_view file, std::string_view value) const {
        const std::string path = directory_ + "/" + std::string(file);
        const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (descriptor < 0) {
            return errno;
        }
        const bool written =
            ::write(descriptor, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        const int error = written ? 0 : errno;
        close(descriptor);
        return error;
    }

  private:
    std::string directory_;
    int error_ = 0;
};

}  // namespace test_support
