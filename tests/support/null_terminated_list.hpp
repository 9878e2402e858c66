#pragma once

// The strings behind argv and envp, and the null-terminated pointers to them
// that exec and posix_spawn want. Built before fork: a child may only make
// async-signal-safe calls, so it must not allocate.

#include <string>
#include <utility>
#include <vector>

namespace test_support {

class NullTerminatedList {
  public:
    void add(std::string text) { strings_.push_back(std::move(text)); }
    char** get() {
        pointers_.clear();
        for (auto& text : strings_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace test_support
