// The floor for the utility: the library's interface with nothing behind it, so
// that process start, dynamic linking and the writes are all that is left.

#include <kiv/threads.hpp>

namespace kiv {

std::string print_priority_diagnostics() {
    return "Priority diagnostics: a fixed report from the floor library";
}

}  // namespace kiv
